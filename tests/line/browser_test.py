#!/usr/bin/env python3
"""The operator's page in a real browser: headless chromium (selenium and
chromium-driver) against boardline --http on boardsim boards.

    tests/line/browser_test.py BUILD_DIR

As root the whole test runs in a network namespace of its own
(browser_support.isolate): nothing it sends can leave the host. Exits 77
(skipped) without chromium, chromium-driver or python3-selenium, except
under CI. Prints the time from a record line to its tile's change in the
page (measured, not asserted).
"""

from __future__ import annotations

import glob
import json
import os
import re
import shutil
import statistics
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support  # noqa: E402
import sim_boards  # noqa: E402
from browser_support import PageLine, width_percent  # noqa: E402

WAIT_S = 40.0  # the longest any step of a test waits for the page
FINAL = ("ok", "failed", "refused", "interrupted")
# DataFlash far from the PROD marker at 0; a few KiB, so that a board at line
# rate shows its bar at several values (a progress line each ~120 ms).
WRITE_AT = "10000"
KIB = 8
# Gives up on the second block of its first run: the write fails, "Hardware";
# the runs after it pass.
FAULT = "df-write#2x4:refuse=HARDWARE"
# Slow enough that a board is still writing long after the others are done.
SLOW = ["--line-rate", "--fault", "df-write*:delay=60"]

# Every tile as the page shows it now.
TILES = """
return Array.from(document.querySelectorAll('#tiles > .tile')).map(tile => {
  const text = sel => { const e = tile.querySelector(sel); return e ? e.textContent : null; };
  const href = sel => {
    const e = tile.querySelector(sel);
    return e ? e.getAttribute('href') : null;
  };
  const fill = tile.querySelector('.bar > .fill');
  return {id: tile.id, state: tile.dataset.state, run: tile.dataset.run,
          slot: text('.slot'), serial: text('.serial'), step: text('.step'),
          width: fill ? fill.style.width : null, left: text('.left'),
          verdict: text('.verdict'), failed_step: text('.failed-step'), word: text('.word'),
          log: href('a.log'), record: href('a.record')};
});
"""

SUMMARY = """
const text = id => {
  const e = document.getElementById(id);
  return e ? e.textContent.trim() : null;
};
return {run: text('run'), done: text('done'), total: text('total'), ok: text('ok'),
        failed: text('failed'), yield: text('yield'), elapsed: text('elapsed'),
        status: text('status'),
        start_disabled: document.getElementById('start').disabled,
        stop_disabled: document.getElementById('stop').disabled};
"""


# Whether an element of a tile shows whole: drawn, and inside the boxes of every
# element around it up to the tile (a box that clips, by overflow, an ellipsis
# or a clamp to some lines, would hide what lies outside it).
SHOWN_WHOLE = """
const [tile, selector] = arguments;
const el = document.getElementById(tile).querySelector(selector);
if (!el) return 'missing';
const r = el.getBoundingClientRect();
if (r.width === 0 || r.height === 0) return 'not drawn';
for (let box = el.parentElement; box; box = box.parentElement) {
  const b = box.getBoundingClientRect();
  if (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1)
    return 'cut by ' + box.className;
  if (box.id === tile) break;
}
return 'whole';
"""


def failed_step_number(lines: list[dict], slot: int, run: str) -> int:
    """The number of the first step of slot's run whose result was not 0."""
    return next(line["step"] for line in lines if line.get("slot") == slot
                and line.get("run") == run and line["event"] == "step" and line["result"] != 0)


class PageTest(unittest.TestCase):
    driver = None

    @classmethod
    def setUpClass(cls) -> None:
        cls.browser = browser_support.Browser()
        cls.driver = cls.browser.__enter__()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.browser.__exit__(None, None, None)

    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="browser-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.data = os.path.join(self.work, "data.bin")
        with open(self.data, "wb") as f:
            f.write(os.urandom(KIB * 1024))
        self.job = ["-n", "-w", WRITE_AT, "-1", self.data]

    def line(self, boards: list[list[str]], **kwargs) -> PageLine:
        work = tempfile.mkdtemp(dir=self.work, prefix="line-")
        line = PageLine(sim_boards.BUILD, boards, kwargs.pop("job", self.job), work=work,
                        **kwargs)
        self.enterContext(line)
        return line

    # Waiting for the page (never a check of how fast it came).
    def until(self, script: str, what: str, *args: object):
        deadline = time.monotonic() + WAIT_S
        while True:
            value = self.driver.execute_script(script, *args)
            if value:
                return value
            if time.monotonic() > deadline:
                self.fail(f"the page never showed {what}; tiles: "
                          f"{self.driver.execute_script(TILES)}; summary: "
                          f"{self.driver.execute_script(SUMMARY)}")
            time.sleep(0.05)

    def until_tiles(self, what: str, check) -> list[dict]:
        deadline = time.monotonic() + WAIT_S
        while True:
            tiles = self.driver.execute_script(TILES)
            if tiles and check(tiles):
                return tiles
            if time.monotonic() > deadline:
                self.fail(f"the page never showed {what}; tiles: {tiles}; summary: "
                          f"{self.driver.execute_script(SUMMARY)}")
            time.sleep(0.05)

    def until_run_done(self, run: int, count: int) -> list[dict]:
        """The tiles once run is over: every board's verdict shown, and the
        summary no longer running (Start may be pressed again)."""
        def over(tiles: list[dict]) -> bool:
            summary = self.driver.execute_script(SUMMARY)
            return len(tiles) == count and all(
                t["run"] == str(run) and t["state"] in FINAL for t in tiles) and \
                summary["run"] == str(run) and summary["done"] == str(count) and \
                not summary["start_disabled"]
        return self.until_tiles(f"run {run} over on {count} boards", over)

    def open(self, line: PageLine, fragment: str = "") -> None:
        self.driver.get(line.url + fragment)
        self.until("return document.querySelectorAll('#tiles > .tile').length > 0",
                   "its tiles")

    def changes(self) -> list[dict]:
        return self.driver.execute_script("return window.__changes")

    def test_a_line_from_start_to_its_yield_and_again(self) -> None:
        line = self.line([["--line-rate"], ["--fault", FAULT], [], []], serve=True)
        self.open(line)
        tiles = self.driver.execute_script(TILES)
        self.assertEqual([t["id"] for t in tiles], ["tile-1", "tile-2", "tile-3", "tile-4"])
        for n, tile in enumerate(tiles, 1):
            self.assertEqual(tile["state"], "waiting", tile)
            self.assertIn(str(n), tile["slot"])
            self.assertEqual(tile["serial"], f"SN-{n}")
            self.assertEqual((tile["log"], tile["record"]),
                             (f"/boards/{n}/log", f"/boards/{n}/record"))
        summary = self.driver.execute_script(SUMMARY)
        self.assertEqual((summary["start_disabled"], summary["stop_disabled"]), (False, True))
        self.assertEqual(line.record(), [])  # --serve: nothing runs before Start

        self.driver.execute_script(browser_support.WATCH)
        self.driver.find_element("id", "start").click()
        tiles = self.until_run_done(1, 4)
        lines = line.record()
        ends = {l["slot"]: l for l in lines if l["event"] == "end"}
        self.assertEqual({t["id"]: t["state"] for t in tiles},
                         {"tile-1": "ok", "tile-2": "failed", "tile-3": "ok", "tile-4": "ok"})
        # The failed board: the step and word its own boardctl filed, and printed.
        end = ends[2]
        self.assertEqual((end["outcome"], end.get("written_by")), ("failed", None))
        number = failed_step_number(lines, 2, end["run"])
        failed = next(t for t in tiles if t["id"] == "tile-2")
        self.assertEqual(failed["failed_step"], f"{number} {end['first_failed_step']}")
        self.assertEqual(failed["word"], end["result_word"])
        self.assertIn(f"step {number} {end['first_failed_step']}", failed["verdict"])
        self.assertIn(end["result_word"], failed["verdict"])
        # The operator reads the word on the tile, not only in its text.
        self.assertEqual(self.driver.execute_script(SHOWN_WHOLE, "tile-2", ".word"), "whole")
        with open(glob.glob(os.path.join(line.logs, "02-*.log"))[0],
                  encoding="utf-8", errors="replace") as f:
            self.assertIn(end["result_word"], f.read())
        for tile in tiles:
            if tile["id"] != "tile-2":
                self.assertFalse(tile["failed_step"] or tile["word"], tile)
        summary = self.driver.execute_script(SUMMARY)
        self.assertEqual({k: summary[k] for k in ("run", "done", "total", "ok", "failed",
                                                  "yield")},
                         {"run": "1", "done": "4", "total": "4", "ok": "3", "failed": "1",
                          "yield": "75.0 %"})
        self.assertEqual((summary["start_disabled"], summary["stop_disabled"]), (False, True))

        # The bar moved through several values on its way, never back.
        changes = self.changes()
        widths = [width_percent(c["width"]) for c in changes
                  if c["id"] == "tile-1" and c["state"] == "running"]
        between = [w for w in widths if w is not None and 0 < w < 100]
        self.assertGreaterEqual(len(set(between)), 3, widths)
        self.assertEqual(between, sorted(between), widths)
        lefts = [c["left"] for c in changes if c["id"] == "tile-1" and c["state"] == "running"]
        self.assertTrue(any(re.fullmatch(r"\d+ (s|min) left", left or "") for left in lefts),
                        lefts)
        self.latency("a line of 4 boards", lines, changes)

        # Start again: the new run's results replace the old ones. The failed
        # board keeps its verdict until its own next run begins.
        self.driver.execute_script("window.__changes = [];")
        self.driver.find_element("id", "start").click()
        tiles = self.until_run_done(2, 4)
        self.assertEqual({t["state"] for t in tiles}, {"ok"})
        for tile in tiles:
            self.assertFalse(tile["failed_step"] or tile["word"], tile)
        second = [(c["run"], c["state"]) for c in self.changes() if c["id"] == "tile-2"]
        first_of_run_2 = next(n for n, c in enumerate(second) if c[0] == "2")
        self.assertEqual(set(second[:first_of_run_2]) - {("1", "failed")}, set(), second)
        self.assertEqual(second[first_of_run_2], ("2", "running"), second)
        summary = self.driver.execute_script(SUMMARY)
        self.assertEqual((summary["run"], summary["ok"], summary["failed"], summary["yield"]),
                         ("2", "4", "0", "100.0 %"))
        lines = line.record()
        starts = [l for l in lines if l["event"] == "start"]
        self.assertEqual(len(starts), 8)  # both runs, appended to one record
        self.assertEqual(len({l["run"] for l in starts}), 8)

        # A browser that comes late sees the present state at once: the line
        # is idle, nothing more is on its way.
        first = self.driver.current_window_handle
        self.driver.switch_to.new_window("tab")
        try:
            self.open(line)
            late = self.driver.execute_script(TILES)
            self.assertEqual([(t["id"], t["state"], t["run"]) for t in late],
                             [(t["id"], t["state"], t["run"]) for t in tiles])
            self.assertEqual(self.driver.execute_script(SUMMARY)["yield"], "100.0 %")
        finally:
            self.driver.close()
            self.driver.switch_to.window(first)
        line.__exit__()
        self.assertEqual(line.returncode, 0, "".join(line.stderr))  # the last run's

    def latency(self, what: str, lines: list[dict], changes: list[dict]) -> None:
        """Prints (does not check) how long a record line took to show on
        its tile: measured, on this host's one clock."""
        for events in (("progress",), ("end",)):
            since = self.driver.execute_script("return window.__since")
            delays = browser_support.latencies(lines, changes, events, since=since)
            if delays:
                print(f"\n{what}: a{'n' if events[0] == 'end' else ''} {events[0]} line to "
                      f"its tile: median {statistics.median(delays):.0f} ms, max "
                      f"{max(delays):.0f} ms over {len(delays)} lines", file=sys.stderr)

    def test_stop_interrupts_the_line(self) -> None:
        line = self.line([SLOW, []], serve=True)
        self.open(line)
        self.driver.find_element("id", "start").click()
        self.until_tiles("board 1 writing", lambda tiles: tiles[0]["state"] == "running"
                         and (width_percent(tiles[0]["width"]) or 0) > 0)
        self.assertFalse(self.driver.execute_script(SUMMARY)["stop_disabled"])
        self.driver.find_element("id", "stop").click()
        tiles = self.until_run_done(1, 2)
        self.assertEqual(tiles[0]["state"], "interrupted")
        end = next(l for l in line.record() if l["event"] == "end" and l["slot"] == 1)
        # boardctl filed its own interrupted end, as on Ctrl-C.
        self.assertEqual((end["outcome"], end.get("written_by")), ("interrupted", None))
        summary = self.driver.execute_script(SUMMARY)
        self.assertEqual((summary["done"], summary["start_disabled"], summary["stop_disabled"]),
                         ("2", False, True))
        self.assertNotEqual(summary["failed"], "0")
        self.assertEqual(line.post("/stop")[0], 409)  # no run to stop

    def test_only_the_changed_tile_is_redrawn(self) -> None:
        line = self.line([[], [], [], SLOW])
        # The line runs at launch; the browser comes when three boards are
        # done and the fourth is writing, and sees that at once.
        deadline = time.monotonic() + WAIT_S
        while True:
            state = line.state()
            boards = state["boards"]
            if all(b["state"] == "ok" for b in boards[:3]) and \
                    boards[3]["state"] == "running" and boards[3]["percent"] > 0:
                break
            self.assertLess(time.monotonic(), deadline, state)
            time.sleep(0.05)
        self.open(line)
        tiles = self.driver.execute_script(TILES)
        self.assertEqual([t["state"] for t in tiles], ["ok", "ok", "ok", "running"])
        self.assertGreater(width_percent(tiles[3]["width"]) or 0, 0)
        self.driver.execute_script(browser_support.WATCH)
        tiles = self.until_run_done(1, 4)  # the run's end included
        self.assertEqual(tiles[3]["state"], "ok")
        counts = self.driver.execute_script("return window.__counts")
        widths = {c["width"] for c in self.changes() if c["id"] == "tile-4"}
        self.assertGreaterEqual(len(widths), 2, self.changes())  # it did progress meanwhile
        self.assertEqual({k: v for k, v in counts.items() if k != "tile-4"}, {}, counts)
        self.latency("one board of 4 still writing", line.record(), self.changes())

    def test_nothing_on_the_page_runs_anything_but_the_plan(self) -> None:
        line = self.line([[]], serve=True)
        self.open(line)
        forms = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('form, textarea, select, input'))"
            ".map(e => e.id)")
        self.assertIn(forms, ([], ["token"]))
        buttons = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('button')).map(e => e.id)")
        self.assertEqual(sorted(buttons), ["start", "stop"])
        other = os.path.join(self.work, "other.bin")
        bodies = [
            ("application/json", json.dumps({
                "job": ["-n", "-r", "0", "16", other], "plan": "pts/0 serial=X",
                "boardctl": "/bin/sh", "args": ["-c", "touch " + other]}).encode()),
            ("application/x-www-form-urlencoded",
             f"job=-n+-r+0+16+{other}&boardctl=/bin/sh".encode()),
        ]
        for run, (kind, body) in enumerate(bodies, 1):
            status, reply = line.post("/start", body, {"Content-Type": kind})
            self.assertEqual(status, 202, reply)
            self.until_run_done(run, 1)
        starts = [l for l in line.record() if l["event"] == "start"]
        self.assertEqual([l["arguments"] for l in starts],
                         [["-c", line.ports[0], *self.job]] * 2)
        self.assertFalse(os.path.exists(other))

    def test_texts_show_as_text(self) -> None:
        # A serial label with markup and quotes (the plan takes it), and a file
        # name with markup, quotes and a byte that is not UTF-8 (the step's name).
        serial = "<script>window.__pwned=1</script>\"'<b>"
        name = os.path.join(self.work, os.fsdecode(
            b"fw<img src=x onerror=window.__pwned=2>\"'\xff.bin"))
        shutil.copy(self.data, name)
        line = self.line([["--fault", FAULT]], serials=[serial],
                         job=["-n", "-w", WRITE_AT, "-1", name])
        self.open(line)
        tiles = self.until_run_done(1, 1)
        tile = tiles[0]
        self.assertEqual(tile["serial"], serial)
        self.assertEqual(tile["state"], "failed")
        shown = "fw<img src=x onerror=window.__pwned=2>\"'\ufffd.bin"
        self.assertIn(shown, tile["failed_step"])
        self.assertIn(shown, tile["verdict"])
        self.assertEqual(self.driver.execute_script("return typeof window.__pwned"),
                         "undefined")
        found = self.driver.execute_script(
            "return [document.querySelectorAll('#tiles script, #tiles img, #tiles b').length,"
            " Array.from(document.scripts).map(s => s.getAttribute('src'))]")
        self.assertEqual(found, [0, ["/page.js"]])
        # The board's log (its console: the file's name among it) and the
        # batch's report, opened from the page, show them as text too.
        self.driver.get(line.url + "boards/1/log")
        shown_log = self.driver.execute_script(
            "return [document.contentType, document.querySelectorAll('img, script, b').length,"
            " typeof window.__pwned, document.body.innerText]")
        self.assertEqual(shown_log[:3], ["text/plain", 0, "undefined"])
        self.assertIn("fw<img src=x onerror=window.__pwned=2>\"'", shown_log[3])
        self.driver.get(line.url + "report")
        shown_report = self.driver.execute_script(
            "return [document.querySelectorAll('img, script, b').length, typeof window.__pwned,"
            " document.getElementById('slot-1').cells[2].textContent]")
        self.assertEqual(shown_report, [0, "undefined", serial])

    def test_beyond_loopback_a_change_needs_the_token(self) -> None:
        if not browser_support.isolated():
            if os.environ.get("CI") == "true":
                self.fail("a page beyond loopback needs the test's own namespace (root)")
            self.skipTest("a page beyond loopback needs the test's own namespace (root)")
        token = "t0ken-" + os.urandom(12).hex()
        token_file = os.path.join(self.work, "token")
        with open(token_file, "w") as f:
            f.write(token + "\n")
        os.chmod(token_file, 0o600)
        line = self.line([[]], serve=True, address=browser_support.PAGE_ADDRESS,
                         options=["--token-file", token_file])
        self.assertTrue(line.url.startswith(f"http://{browser_support.PAGE_ADDRESS}:"),
                        line.url)
        for headers in ({}, {"X-Boardline-Token": "not-" + token},
                        {"X-Boardline-Token": token[:-1]}):
            for path in ("/start", "/stop"):
                status, _ = line.post(path, b"", headers)
                self.assertIn(status, (401, 403), (path, headers))
        self.assertTrue(line.state()["token_required"])
        for path in ("/", "/page.js", "/state"):
            self.assertNotIn(token.encode(), line.request("GET", path)[1])
        # The page's Start without the token: refused, and it says so.
        self.open(line)
        self.assertTrue(self.driver.find_element("id", "token").is_displayed())
        self.driver.find_element("id", "start").click()
        self.until("return document.getElementById('status').textContent.trim() !== ''",
                   "the refusal")
        self.assertRegex(self.driver.execute_script(SUMMARY)["status"], r"(?i)refused|token")
        self.assertEqual(line.state()["summary"]["run"], 0)
        self.assertEqual(line.record(), [])
        # With the token typed in its field, then given in the address's fragment.
        self.driver.find_element("id", "token").send_keys(token)
        self.driver.find_element("id", "start").click()
        self.until_run_done(1, 1)
        self.open(line, f"#token={token}")
        self.driver.find_element("id", "start").click()
        self.until_run_done(2, 1)
        self.assertEqual(len([l for l in line.record() if l["event"] == "start"]), 2)


if __name__ == "__main__":
    browser_support.skip_unless_available()
    browser_support.isolate()
    sim_boards.main()
