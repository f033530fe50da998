#!/usr/bin/env python3
"""boardline --report opens in chromium with no network: printed to PDF,
it has every board's row, the yield and the chart.

    tests/line/report_pdf_test.py BUILD_DIR

Exits 77 (skipped) without chromium or poppler-utils, except under CI.
"""

from __future__ import annotations

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support  # noqa: E402
import sim_boards  # noqa: E402
from sim_boards import FIRMWARE, ROOT, Board  # noqa: E402

BOARDLINE = os.path.join(ROOT, "python", "boardline")
# The chart's fills (html_report.py): a failed step, and the two shades of the others.
FAILED_FILL = (0xC0, 0x30, 0x30)
STEP_FILLS = ((0x4A, 0x7A, 0xB5), (0x9C, 0xC0, 0xE0))


def read_ppm(path: str) -> tuple[int, int, bytes]:
    """A binary PPM (P6, 8 bits) as width, height and its RGB bytes."""
    with open(path, "rb") as f:
        data = f.read()
    fields = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    assert fields is not None and fields.group(3) == b"255", data[:20]
    width, height = int(fields.group(1)), int(fields.group(2))
    return width, height, data[fields.end():fields.end() + width * height * 3]


def rows_of(width: int, pixels: bytes, colour: tuple[int, int, int]) -> set[int]:
    """The pixel rows in which colour shows (exactly: bars are flat fills)."""
    want = bytes(colour)
    rows = set()
    stride = width * 3
    for y in range(len(pixels) // stride):
        line = pixels[y * stride:(y + 1) * stride]
        at = line.find(want)
        while at != -1 and at % 3:
            at = line.find(want, at + 1)
        if at != -1:
            rows.add(y)
    return rows


class ReportPdfTest(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="report-pdf-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = dict(os.environ)
        self.env.pop("BOARDCTL_RECORD", None)
        self.record = os.path.join(self.work, "line.jsonl")
        self.report = os.path.join(self.work, "batch.html")

    def batch(self) -> dict[int, dict]:
        """A batch of three boards, slot 2 refusing a firmware packet: the
        record's end line of each."""
        self.env["BOARDCTL_RECORD_LABELS"] = "work_order=WO 7731,operator=Ann"
        with Board() as a, Board("--fault", "micro-data#1:refuse") as b, Board() as c:
            plan = os.path.join(self.work, "plan.txt")
            with open(plan, "w") as f:
                f.write(f"{a.port} serial=SN-1\n{b.port} serial=SN-2\n{c.port} serial=SN-3\n")
            done = subprocess.run([BOARDLINE, "--boardctl", sim_boards.boardctl(), "--plain",
                                   "--record", self.record, "--logs",
                                   os.path.join(self.work, "logs"), "--report", self.report,
                                   plan, "--", "-n", "-uM", FIRMWARE],
                                  capture_output=True, text=True, env=self.env,
                                  stdin=subprocess.DEVNULL, timeout=120, cwd=self.work)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        with open(self.record, encoding="utf-8") as f:
            lines = [json.loads(line) for line in f]
        self.ports = {1: a.port, 2: b.port, 3: c.port}
        self.failed_steps = {line["slot"]: line["step"] for line in reversed(lines)
                             if line["event"] == "step" and line["result"] != 0}
        return {line["slot"]: line for line in lines if line["event"] == "end"}

    def print_to_pdf(self) -> str:
        out = os.path.join(self.work, "batch.pdf")
        profile = os.path.join(self.work, "profile")
        argv = browser_support.no_network(
            [browser_support.CHROMIUM, *browser_support.chromium_flags(profile),
             f"--print-to-pdf={out}", "--no-pdf-header-footer", f"file://{self.report}"])
        done = subprocess.run(argv, capture_output=True, text=True, timeout=60,
                              stdin=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0, done.stderr[-2000:])
        self.assertTrue(os.path.getsize(out) > 0, done.stderr[-2000:])
        return out

    def test_the_printed_report_has_every_board_and_the_chart(self) -> None:
        ends = self.batch()
        pdf = self.print_to_pdf()
        # In the order written: each row's cells one after the other, the
        # long ones wrapped over several lines.
        text = subprocess.run(["pdftotext", "-raw", pdf, "-"], capture_output=True,
                              text=True, check=True).stdout
        with open(FIRMWARE, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        starts = {slot: re.search(rf"(?m)^{slot} {re.escape(self.ports[slot])} SN-{slot} ",
                                  text) for slot in (1, 2, 3)}
        for slot, found in starts.items():
            self.assertIsNotNone(found, f"no row for slot {slot} in:\n{text}")
        heading = text.find("Each step's duration per board")
        self.assertGreater(heading, 0, text)
        bounds = sorted(found.start() for found in starts.values()) + [heading]
        for slot, found in starts.items():
            end = ends[slot]
            row = text[found.start():bounds[bounds.index(found.start()) + 1]]
            words = " ".join(row.split())
            if slot == 2:
                # The step and the word its own boardctl filed.
                self.assertEqual(end["outcome"], "failed")
                self.assertIn(f"failed: {end['result_word']} ({end['exit_status']})", words)
                # The step's name holds the firmware's path, which the cell
                # may wrap anywhere (after a hyphen, say): compared unwrapped.
                step = f"{self.failed_steps[2]} {end['first_failed_step']}"
                self.assertIn("".join(step.split()), "".join(row.split()))
            else:
                self.assertRegex(words, rf"^{slot} \S+ SN-{slot} ok ")
            self.assertIn(f" {end['duration_ms'] / 1000:.2f} s ", words)
            self.assertIn(sha, "".join(row.split()))
        flat = " ".join(text.split())
        self.assertIn("first-pass yield 66.7 % (2 of 3)", flat)
        self.assertIn("work_order WO 7731", flat)
        # The chart: its heading, then each board's slot label and the scale.
        self.assertIn("Each step's duration per board", flat)
        chart = flat[flat.index("Each step's duration per board"):]
        for slot in (1, 2, 3):
            self.assertIn(f"slot {slot} SN-{slot}", chart)
        self.assertRegex(chart, r"\b0 ?s\b")
        # Its bars are drawn: the failed step's red in slot 2's row, between
        # the other boards' rows of ordinary steps.
        image = os.path.join(self.work, "page")
        subprocess.run(["pdftoppm", "-r", "72", "-f", "1", "-l", "1", "-singlefile", pdf,
                        image], check=True)
        width, _, pixels = read_ppm(image + ".ppm")
        red = rows_of(width, pixels, FAILED_FILL)
        steps = set().union(*(rows_of(width, pixels, fill) for fill in STEP_FILLS))
        self.assertTrue(red, "no failed step's bar in the printed chart")
        self.assertTrue(steps, "no step's bar in the printed chart")
        self.assertLess(min(steps), min(red))
        self.assertGreater(max(steps), max(red))


if __name__ == "__main__":
    lacking = browser_support.missing()
    if shutil.which("pdftotext") is None or shutil.which("pdftoppm") is None:
        lacking.append("poppler-utils")
    lacking = [name for name in lacking if name in ("chromium", "poppler-utils")]
    if lacking:
        why = f"needs {', '.join(lacking)} (scripts/install-deps installs it)"
        print(f"{'FAILED' if os.environ.get('CI') == 'true' else 'SKIPPED'}: {why}")
        sys.exit(1 if os.environ.get("CI") == "true" else browser_support.SKIPPED)
    sim_boards.main()
