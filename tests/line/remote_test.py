#!/usr/bin/env python3
"""The line over ssh: boardline and boardctl.run() against real stations.

    tests/line/remote_test.py BUILD_DIR

Stations are network namespaces with an sshd each, 40 ms of round trip to
the controller (stations.py); boardline and run() run in the controller's
namespace through the user's ssh, here a wrapper naming the stations' keys.
Exits 77 (skipped) without root or without sshd, ip netns or vde.
"""

from __future__ import annotations

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import stations  # noqa: E402

BUILD = ""
BOARDLINE = os.environ.get("BOARDLINE", os.path.join(ROOT, "python", "boardline"))
FIRMWARE = os.path.join(ROOT, "examples", "firmware.hex")
DELAY_MS = 20  # each way: a 40 ms round trip
# The transfer gives up on packet 5 (four refusals in a row): a failed step
# with a result word of the board's own.
FAULT = ["--fault", "micro-data#5x4:refuse=BUSY"]


def read_jsonl(path: str) -> list[dict]:
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def ends_by_slot(lines: list[dict]) -> dict[int, dict]:
    return {line["slot"]: line for line in lines if line.get("event") == "end"}


def told(end: dict) -> dict:
    """How a run ended, as its own boardctl tells it. A step that names a
    file names the station's copy of it: the folder is left out."""
    step = end["first_failed_step"]
    if step is not None:
        step = re.sub(r" from \S*/", " from ", step)
    return {"exit_status": end["exit_status"], "outcome": end["outcome"],
            "result_word": end["result_word"], "first_failed_step": step}


class LineTest(unittest.TestCase):
    """Helpers shared by the cases: a plan, a boardline run, what it left."""

    line: stations.Line

    def setUp(self) -> None:
        self.work = tempfile.TemporaryDirectory(prefix="boardline-remote-")
        self.addCleanup(self.work.cleanup)

    def write_plan(self, ports: list[str]) -> str:
        plan = os.path.join(self.work.name, "plan.txt")
        with open(plan, "w") as f:
            f.write("".join(port + "\n" for port in ports))
        return plan

    def boardline_argv(self, ports: list[str], job: list[str]) -> list[str]:
        return self.line.controller(
            [sys.executable, BOARDLINE, "--plain", "--boardctl",
             os.path.join(BUILD, "boardctl"), "--record", self.record, "--logs", self.logs,
             self.write_plan(ports), "--", *job])

    def boardline(self, ports: list[str], job: list[str]) -> subprocess.CompletedProcess:
        return subprocess.run(self.boardline_argv(ports, job), env=self.line.env(),
                              capture_output=True, text=True, timeout=240,
                              stdin=subprocess.DEVNULL)

    @property
    def record(self) -> str:
        return os.path.join(self.work.name, "line.jsonl")

    @property
    def logs(self) -> str:
        return os.path.join(self.work.name, "logs")

    def own_boardctl(self, station: int, board: int, job: list[str]) -> dict:
        """The end line of boardctl's own record, run on the station by hand."""
        port = self.line.stations[station - 1].boards[board].port
        record = os.path.join(self.work.name, f"own-{station}-{board}.jsonl")
        done = self.line.ssh(station, f"BOARDCTL_RECORD={record} boardctl -c {port} "
                             + " ".join(job))
        ends = [line for line in read_jsonl(record) if line["event"] == "end"]
        self.assertEqual(len(ends), 1, done.stderr)
        self.assertEqual(ends[0]["exit_status"], done.returncode)
        return ends[0]

    def assert_nothing_left(self) -> None:
        """No job of ours runs on the controller or on any station."""
        deadline = time.monotonic() + 10
        left: dict[int, str] = {}
        while time.monotonic() < deadline:
            left = self.line.controller_pids()
            for station in range(1, len(self.line.stations) + 1):
                left.update(self.line.foreign_pids(station))
            if not left:
                return
            time.sleep(0.1)
        self.fail(f"left running: {left}")


class TwoStationsTest(LineTest):
    """2 stations x 2 good boards, and two more on each with the fault, one
    for each case: the fault strikes a board's first run only."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.line = stations.Line(BUILD, stations=2, boards=4, delay_ms=DELAY_MS,
                                 board_args={(s, b): FAULT for s in (1, 2) for b in (2, 3)})
        cls.line.up()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.line.down()

    def good(self) -> list[str]:
        return [s.url(b) for s in self.line.stations for b in (0, 1)]

    def test_every_board_ok(self) -> None:
        job = ["-n", "-uM", FIRMWARE]
        done = self.boardline(self.good(), job)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        lines = read_jsonl(self.record)
        ends = ends_by_slot(lines)
        self.assertEqual(sorted(ends), [1, 2, 3, 4])
        for slot, end in ends.items():
            self.assertEqual((end["outcome"], end["exit_status"]), ("ok", 0), end)
            self.assertEqual(end["station"], f"station{(slot + 1) // 2}")
        # Every run's lines came through, the steps among them, and each board's console.
        self.assertEqual({line["slot"] for line in lines if line["event"] == "step"},
                         {1, 2, 3, 4})
        logs = sorted(name for name in os.listdir(self.logs) if name.endswith(".log"))
        self.assertEqual(len(logs), 4, logs)
        for name in logs:
            with open(os.path.join(self.logs, name), errors="replace") as log:
                self.assertIn("MICRO update: 100%", log.read())
        self.assert_nothing_left()

    def test_a_failing_board_is_told_as_its_own_boardctl_tells_it(self) -> None:
        job = ["-n", "-uM", FIRMWARE]
        own = self.own_boardctl(1, 2, job)  # the twin, with the same fault
        self.assertNotEqual(own["exit_status"], 0)
        ports = self.good() + [self.line.stations[1].url(2)]
        done = self.boardline(ports, job)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        ends = ends_by_slot(read_jsonl(self.record))
        self.assertEqual(told(ends[5]), told(own))
        self.assertTrue(all(ends[slot]["outcome"] == "ok" for slot in (1, 2, 3, 4)))
        # The summary's line for the failure names the slot, its step, its word and status.
        summary = [text for text in done.stdout.splitlines() if text.startswith("FAILED slot 5 ")]
        self.assertEqual(len(summary), 1, done.stdout)
        for text in (ends[5]["first_failed_step"], own["result_word"], str(own["exit_status"])):
            self.assertIn(text, summary[0])

    def test_one_board_twice_in_a_plan_is_refused_before_any_board(self) -> None:
        station = self.line.stations[0]
        port = station.boards[0].port
        for twice in (f"ssh://{station.name}//dev/{port}", f"ssh://{station.name}/dev/{port}",
                      f"ssh://root@{station.name}/{port}", f"ssh://{station.name}:22/{port}"):
            with self.subTest(twice=twice):
                if os.path.exists(self.record):
                    os.remove(self.record)
                done = self.boardline([station.url(1), station.url(0), twice],
                                      ["-n", "-uM", FIRMWARE])
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertIn("plan.txt:3", done.stderr)
                self.assertEqual(read_jsonl(self.record), [])

    def test_run_on_a_station_port(self) -> None:
        """boardctl.run() over ssh, from the controller, with progress."""
        script = """
import json, sys
sys.path.insert(0, sys.argv[1])
import boardctl
seen = []
result = boardctl.run(sys.argv[2], ["-n", "-uM", sys.argv[3]], labels={"serial": "SN-7"},
                      on_progress=lambda p: seen.append([p.step, p.done, p.total]))
print(json.dumps({"ok": result.ok, "exit_status": result.exit_status,
                  "outcome": result.outcome, "result_word": result.result_word,
                  "first_failed_step": result.first_failed_step, "labels": result.labels,
                  "steps": [s.name for s in result.steps], "log": result.log, "seen": seen}))
"""
        job = ["-n", "-uM", FIRMWARE]
        own = self.own_boardctl(1, 3, job)
        for station, board, ok in ((2, 0, True), (2, 3, False)):
            with self.subTest(board=board):
                done = subprocess.run(
                    self.line.controller([sys.executable, "-c", script,
                                          os.path.join(ROOT, "python"),
                                          self.line.stations[station - 1].url(board), FIRMWARE]),
                    env=self.line.env(), capture_output=True, text=True, timeout=120)
                self.assertEqual(done.returncode, 0, done.stderr)
                result = json.loads(done.stdout)
                self.assertEqual(result["ok"], ok)
                self.assertEqual(result["labels"].get("serial"), "SN-7")
                if ok:
                    self.assertEqual((result["exit_status"], result["outcome"]), (0, "ok"))
                    self.assertIn("MICRO update: 100%", result["log"])
                    done_counts = [d for _, d, total in result["seen"] if total]
                    self.assertTrue(done_counts and done_counts[-1] == result["seen"][-1][2])
                else:
                    self.assertEqual(told(result), told(own))
        self.assert_nothing_left()


class StationsNotReadyTest(LineTest):
    """A good station beside one without boardctl, one of another version
    and one that is down: each named before its boards are tried."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.line = stations.Line(BUILD, stations=4, boards=1, delay_ms=DELAY_MS,
                                 bin_kinds={2: "none", 3: "other"})
        cls.line.up()
        cls.line.stop_sshd(4)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.line.down()

    def test_each_station_that_cannot_run_is_named_and_the_others_go_on(self) -> None:
        ports = [s.url(0) for s in self.line.stations]
        done = self.boardline(ports, ["-n", "-uM", FIRMWARE])
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        lines = read_jsonl(self.record)
        ends = ends_by_slot(lines)
        self.assertEqual(ends[1]["outcome"], "ok")
        for slot, why in ((2, "no boardctl"), (3, "boardctl 0.1"), (4, "Connection refused")):
            with self.subTest(slot=slot):
                named = [text for text in done.stderr.splitlines() if f"station{slot}" in text]
                self.assertTrue(named, done.stderr)
                self.assertIn(why, named[0])
                # Named before its board was tried: no run of it started.
                self.assertFalse([line for line in lines
                                  if line["slot"] == slot and line["event"] == "start"])
                self.assertNotEqual(ends.get(slot, {}).get("outcome"), "ok")
        # The boards of those stations received nothing.
        for station in self.line.stations[1:]:
            with open(station.boards[0].out) as out:
                self.assertEqual(out.read().strip(), station.boards[0].port)


class InterruptTest(LineTest):
    """Ctrl-C in the middle of a line: every job ends, here and on the stations."""

    @classmethod
    def setUpClass(cls) -> None:
        cls.line = stations.Line(BUILD, stations=2, boards=2, delay_ms=DELAY_MS,
                                 boardsim_args=["--line-rate"])
        cls.line.up()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.line.down()

    def test_ctrl_c_ends_every_job_and_every_record_says_interrupted(self) -> None:
        # 64 KiB at line rate: about 20 s a board, so the line is mid-run when stopped.
        firmware = os.path.join(self.work.name, "fw.bin")
        with open(firmware, "wb") as f:
            f.write(os.urandom(65536))
        ports = [s.url(b) for s in self.line.stations for b in (0, 1)]
        # And one board of this host: station 1's second board's pty is here too.
        ports[1] = self.line.stations[0].boards[1].port
        argv = self.boardline_argv(ports, ["-n", "-uM", firmware])
        # A terminal's Ctrl-C reaches the whole foreground process group.
        process = subprocess.Popen(argv, env=self.line.env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True, start_new_session=True,
                                   stdin=subprocess.DEVNULL)
        try:
            # Until every board has moved (a progress line of its own in the record).
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                moving = {line["slot"] for line in read_jsonl(self.record)
                          if line["event"] == "progress" and line.get("done")}
                if moving == {1, 2, 3, 4} or process.poll() is not None:
                    break
                time.sleep(0.1)
            self.assertEqual(moving, {1, 2, 3, 4})
            os.killpg(process.pid, signal.SIGINT)
            output = process.communicate(timeout=60)[0]
        finally:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
        self.assertNotEqual(process.returncode, 0, output)
        ends = ends_by_slot(read_jsonl(self.record))
        self.assertEqual(sorted(ends), [1, 2, 3, 4], output)
        for slot, end in ends.items():
            self.assertEqual(end["outcome"], "interrupted", (slot, end))
        self.assert_nothing_left()


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    stations.skip_unless_available()
    unittest.main()
