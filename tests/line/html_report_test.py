#!/usr/bin/env python3
"""boardline --report: the batch's HTML report, against boardsim boards.

    tests/line/html_report_test.py BUILD_DIR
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
from html.parser import HTMLParser

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_boards  # noqa: E402
from sim_boards import FIRMWARE, ROOT, Board  # noqa: E402

BOARDLINE = os.path.join(ROOT, "python", "boardline")


class Page(HTMLParser):
    """What a reader of the report gets: every element with its attributes,
    each table row's cell texts by the row's id, the SVG's bars, the text."""

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.elements: list[tuple[str, dict[str, str | None]]] = []
        self.rows: dict[str, list[str]] = {}
        self.bars: list[tuple[int, int]] = []
        self.text: list[str] = []
        self._row: str | None = None
        self._cell: list[str] | None = None

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        a = dict(attrs)
        self.elements.append((tag, a))
        if tag == "tr":
            self._row = a.get("id")
            if self._row:
                self.rows[self._row] = []
        elif tag == "td" and self._row:
            self._cell = []
        elif tag == "rect" and a.get("class") == "bar":
            self.bars.append((int(a["data-slot"] or 0), int(a["data-step"] or 0)))

    def handle_endtag(self, tag: str) -> None:
        if tag == "td" and self._cell is not None and self._row:
            self.rows[self._row].append("".join(self._cell))
            self._cell = None
        elif tag == "tr":
            self._row = None

    def handle_data(self, data: str) -> None:
        self.text.append(data)
        if self._cell is not None:
            self._cell.append(data)


def read_page(path: str) -> tuple[bytes, Page]:
    with open(path, "rb") as f:
        raw = f.read()
    page = Page()
    page.feed(raw.decode("utf-8"))  # strict: the file is UTF-8 whatever the inputs' names
    return raw, page


class ReportTest(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="html-report-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = dict(os.environ)
        self.env.pop("BOARDCTL_RECORD", None)
        self.record = os.path.join(self.work, "line.jsonl")
        self.report = os.path.join(self.work, "out", "batch.html")

    def boardline(self, plan_lines: list[str], job: list[str]) -> subprocess.CompletedProcess:
        plan = os.path.join(self.work, "plan.txt")
        with open(plan, "w") as f:
            f.write("".join(line + "\n" for line in plan_lines))
        return subprocess.run([BOARDLINE, "--boardctl", sim_boards.boardctl(), "--plain",
                               "--record", self.record, "--logs",
                               os.path.join(self.work, "logs"), "--report", self.report,
                               plan, "--", *job],
                              capture_output=True, env=self.env, stdin=subprocess.DEVNULL,
                              timeout=120, cwd=self.work)

    def ends(self) -> dict[int, dict]:
        with open(self.record, encoding="utf-8", errors="surrogateescape") as f:
            lines = [json.loads(line) for line in f]
        return {line["slot"]: line for line in lines if line["event"] == "end"}

    def steps(self) -> set[tuple[int, int]]:
        with open(self.record, encoding="utf-8", errors="surrogateescape") as f:
            lines = [json.loads(line) for line in f]
        return {(line["slot"], line["step"]) for line in lines if line["event"] == "step"}

    def assert_self_contained(self, page: Page, raw: bytes) -> None:
        for tag, attrs in page.elements:
            self.assertNotIn(tag, ("script", "link", "iframe", "img", "object", "embed"))
            for name in ("src", "href", "xlink:href", "action"):
                value = attrs.get(name)
                if value is not None:
                    self.assertTrue(value.startswith("#") or value.startswith("data:"),
                                    f"<{tag} {name}={value!r}>")
        self.assertNotRegex(raw.decode("utf-8"), r"(?i)url\(|@import")

    def test_a_batch_with_a_failure_has_every_board_its_yield_and_chart(self) -> None:
        self.env["BOARDCTL_RECORD_LABELS"] = "work_order=WO 7731,operator=Ann"
        with Board() as a, Board("--fault", "micro-data#1:refuse") as b, Board() as c:
            done = self.boardline([f"{a.port} serial=SN-1", f"{b.port} serial=SN-2",
                                   f"{c.port} serial=SN-3,bay=3"], ["-n", "-uM", FIRMWARE])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        raw, page = read_page(self.report)
        ends = self.ends()
        with open(FIRMWARE, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(sorted(page.rows), ["slot-1", "slot-2", "slot-3"])
        for slot, serial in ((1, "SN-1"), (2, "SN-2"), (3, "SN-3")):
            cells = page.rows[f"slot-{slot}"]
            _, _, shown_serial, result, failed, duration, resends, inputs = cells
            end = ends[slot]
            self.assertEqual(shown_serial, serial)
            self.assertIn(sha, inputs)
            self.assertEqual(duration, f"{end['duration_ms'] / 1000:.2f} s")
            self.assertRegex(resends, r"^\d+$")
            if slot == 2:
                self.assertEqual(end["outcome"], "failed")
                # The step and the word its own boardctl filed.
                self.assertTrue(failed.endswith(end["first_failed_step"]), failed)
                self.assertIn(f"{end['result_word']} ({end['exit_status']})", result)
            else:
                self.assertEqual((result, failed), ("ok", ""))
        text = " ".join(page.text)
        self.assertIn("first-pass yield 66.7 % (2 of 3)", text)
        # The batch's labels: those every board shares, not a board's own.
        label_rows = re.findall(r"<tr><th>([^<]*)</th><td>([^<]*)</td></tr>",
                                raw.decode("utf-8"))
        labels = dict(label_rows)
        self.assertEqual(labels, {"work_order": "WO 7731", "operator": "Ann"})
        # One bar per board and step of the record, and none else.
        self.assertEqual(sorted(page.bars), sorted(self.steps()))
        self.assertEqual(len(page.bars), len(set(page.bars)))
        self.assert_self_contained(page, raw)

    def test_the_signer_of_each_boards_files_is_in_the_summary_and_the_report(self) -> None:
        # A station that asks for signatures: each board's record files who
        # signed its firmware; boardline shows it per board, and a board
        # whose file is not the one signed shows why it was refused.
        certs = os.path.join(self.work, "certs")
        made = subprocess.run(["bash", os.path.join(ROOT, "tests", "support",
                                                    "make_test_certs.sh"), certs],
                              capture_output=True, text=True)
        self.assertEqual(made.returncode, 0, made.stderr)
        firmware = os.path.join(self.work, "fw.hex")
        shutil.copy(FIRMWARE, firmware)
        signed = subprocess.run(["openssl", "cms", "-sign", "-binary", "-outform", "DER", "-in",
                                 firmware, "-signer", os.path.join(certs, "signer.pem"),
                                 "-inkey", os.path.join(certs, "signer.key"),
                                 "-out", firmware + ".p7s"], capture_output=True, text=True)
        self.assertEqual(signed.returncode, 0, signed.stderr)
        with open(os.path.join(certs, "signer.pem"), "rb") as f:
            pem = f.read().decode("ascii")
        der = subprocess.run(["openssl", "x509", "-outform", "DER"], input=pem.encode("ascii"),
                             capture_output=True).stdout
        cert_sha = hashlib.sha256(der).hexdigest()
        self.env["BOARDCTL_SIGNERS"] = os.path.join(certs, "signing-ca.pem")
        with Board() as a, Board() as b:
            done = self.boardline([f"{a.port} serial=SN-1", f"{b.port} serial=SN-2"],
                                  ["-n", "-uM", firmware])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        _, page = read_page(self.report)
        summary = done.stdout.decode("utf-8")
        for slot, port in ((1, a.port), (2, b.port)):
            self.assertIn(f", signed by CN=release signer (certificate {cert_sha})",
                          page.rows[f"slot-{slot}"][7])
            self.assertIn(f"signed slot {slot} {port} SN-{slot}: CN=release signer "
                          f"({cert_sha[:16]})\n", summary)
        # Another byte in the file: refused before the port, and said so.
        with open(firmware, "ab") as f:
            f.write(b"\n")
        with Board() as c:
            done = self.boardline([f"{c.port} serial=SN-3"], ["-n", "-uM", firmware])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        _, page = read_page(self.report)
        self.assertIn(", signature refused: was made over other bytes than the file's",
                      page.rows["slot-1"][7])
        self.assertIn(f"signed slot 1 {c.port} SN-3: refused: {firmware}: was made over other "
                      "bytes than the file's\n", done.stdout.decode("utf-8"))

    def test_texts_from_labels_and_file_names_show_as_text(self) -> None:
        # boardctl refuses a label that is not UTF-8: the odd byte comes in a file name.
        hostile = "<script>alert(\"x\")</script>'"
        name = os.path.join(self.work, os.fsdecode(b"fw<script>\"'\xff.hex"))
        shutil.copy(FIRMWARE, name)
        self.env["BOARDCTL_RECORD_LABELS"] = f"work_order={hostile}"
        with Board() as a:
            done = self.boardline([f"{a.port} serial=\"<b>SN\""], ["-n", "-uM", name])
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        raw, page = read_page(self.report)
        body = raw.decode("utf-8")
        self.assertNotRegex(body, r"(?i)<script|<b>")
        self.assertNotIn("\"'", body)
        self.assertNotIn(b"\xff", raw)
        text = "".join(page.text)
        self.assertIn(hostile, text)
        self.assertIn("fw<script>\"'\ufffd.hex", text)
        self.assertEqual(page.rows["slot-1"][2], "\"<b>SN\"")
        self.assert_self_contained(page, raw)

    def test_bytes_that_are_not_utf8_anywhere_show_as_text(self) -> None:
        # A plan is read with its odd bytes kept (as surrogates): a port, a
        # serial label, a step's name may hold them by the time they render.
        from boardctl import html_report
        from boardctl.view import Board as LineBoard
        odd = "\udcff<i>\udcfe\""
        board = LineBoard(slot=1, port=f"pts/{odd}", station=None, serial=f"SN{odd}",
                          log_path="")
        for line in ({"event": "start", "run": "r1", "labels": {"serial": f"SN{odd}"},
                      "inputs": [{"role": "firmware", "name": f"fw{odd}.hex",
                                  "sha256": "ab" * 32}]},
                     {"event": "step", "step": 1, "name": f"step {odd}", "duration_ms": 5,
                      "result": 12, "result_word": f"Hardware{odd}"},
                     {"event": "end", "outcome": "failed", "exit_status": 12,
                      "result_word": f"Hardware{odd}", "first_failed_step": f"step {odd}",
                      "duration_ms": 5}):
            board.account.feed(line)
        board.result = board.account.result(12, "", board.port)
        raw = html_report.render([board]).encode("utf-8")  # raises on a surrogate left
        self.assertNotIn(b"<i>", raw)
        page = Page()
        page.feed(raw.decode("utf-8"))
        cells = page.rows["slot-1"]
        shown = "\ufffd<i>\ufffd\""
        self.assertEqual(cells[1:5], [f"pts/{shown}", f"SN{shown}",
                                      f"failed: Hardware{shown} (12)", f"1 step {shown}"])
        self.assertIn(f"fw{shown}.hex", cells[7])


if __name__ == "__main__":
    sim_boards.main()
