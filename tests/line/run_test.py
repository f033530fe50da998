#!/usr/bin/env python3
"""boardctl.run() against boardsim boards: one job on one board, followed live.

    tests/line/run_test.py BUILD_DIR
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_boards  # noqa: E402
from sim_boards import FIRMWARE, Board, alive  # noqa: E402

import boardctl  # noqa: E402

run_module = sys.modules["boardctl.run"]  # the module: boardctl.run is the function

UPDATE = ["-n", "-uM", FIRMWARE]
UPDATE_STEP = f"updating the MICRO firmware from {FIRMWARE}"


class RunTest(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.TemporaryDirectory(prefix="boardctl-run-")
        self.addCleanup(self.work.cleanup)

    def stand_in(self, name: str, script: str) -> str:
        """Writes an executable shell script that stands in for boardctl."""
        tool = os.path.join(self.work.name, name)
        with open(tool, "w") as f:
            f.write(script)
        os.chmod(tool, 0o755)
        return tool

    def test_a_good_update_is_its_record_and_its_progress_in_order(self) -> None:
        seen: list[boardctl.Progress] = []
        log_path = os.path.join(self.work.name, "board.log")
        record = os.path.join(self.work.name, "station.jsonl")
        env = dict(os.environ, BOARDCTL_RECORD_LABELS="station=S3", BOARDCTL_RECORD=record)
        with Board() as board:
            result = boardctl.run(board.port, UPDATE, labels={"serial": "SN-0042"},
                                  on_progress=seen.append, boardctl=sim_boards.boardctl(),
                                  env=env, log_path=log_path)
        self.assertTrue(result.ok, result.log)
        self.assertEqual((result.exit_status, result.outcome, result.result_word,
                          result.first_failed_step), (0, "ok", "OK", None))
        self.assertEqual(result.port, board.port)
        # The environment's labels first, then the board's own, as boardctl filed them.
        self.assertEqual(result.labels, {"station": "S3", "serial": "SN-0042"})
        self.assertEqual(list(result.labels), ["station", "serial"])
        start, end = result.lines[0], result.lines[-1]
        self.assertEqual((start["event"], end["event"]), ("start", "end"))
        self.assertEqual(start["arguments"], ["-c", board.port, *UPDATE])
        self.assertEqual(result.run_id, start["run"])
        self.assertEqual(result.duration_ms, end["duration_ms"])
        # Every step line is a step, numbered as filed; the update carries its packets.
        steps = [line for line in result.lines if line["event"] == "step"]
        self.assertEqual([(s.number, s.name, s.duration_ms, s.result_word) for s in result.steps],
                         [(s["step"], s["name"], s["duration_ms"], s["result_word"])
                          for s in steps])
        update = next(s for s in result.steps if s.name == UPDATE_STEP)
        self.assertEqual((update.unit, update.units, update.bytes), ("packet", 25, 3200))
        self.assertEqual(update.sha256, start["inputs"][0]["sha256"])
        self.assertIsNotNone(update.sent_sha256)
        # The callbacks are the progress lines, every one, in the record's order.
        progress = [line for line in result.lines if line["event"] == "progress"]
        self.assertGreater(len(progress), 2)
        self.assertEqual([(p.step, p.name, p.done, p.total, p.percent) for p in seen],
                         [(p["step"], p["name"], p["done"], p["total"], p["percent"])
                          for p in progress])
        self.assertEqual([p.done for p in seen], sorted(p.done for p in seen))
        self.assertEqual((seen[-1].done, seen[-1].percent), (3200, 100))
        # The caller's own record file gets the run's lines as well.
        with open(record, encoding="utf-8") as f:
            self.assertEqual([json.loads(line) for line in f], result.lines)
        # The console is the log, in the result and in the file.
        self.assertIn("MICRO update: 100%", result.log)
        with open(log_path, encoding="utf-8", newline="") as f:
            self.assertEqual(f.read(), result.log)

    def test_a_failing_board_gives_what_its_own_record_says(self) -> None:
        # Each fault once on a board run through run(), once on a board whose
        # boardctl files its record in a file of its own: the two must agree.
        for fault, args in (("micro-data#1:refuse", UPDATE),
                            ("df-write#1:refuse", ["-n", "-w", "0x10000", "-1", FIRMWARE]),
                            ("micro-data#3:hangup", UPDATE)):
            with self.subTest(fault=fault):
                with Board("--fault", fault) as board:
                    result = boardctl.run(board.port, args, boardctl=sim_boards.boardctl())
                record = os.path.join(self.work.name, f"{fault}.jsonl")
                with Board("--fault", fault) as board:
                    direct = subprocess.run(
                        [sim_boards.boardctl(), "-c", board.port, *args],
                        env=dict(os.environ, BOARDCTL_RECORD=record), capture_output=True)
                with open(record, encoding="utf-8") as f:
                    end = [json.loads(line) for line in f][-1]
                self.assertNotEqual(direct.returncode, 0)
                self.assertFalse(result.ok)
                self.assertEqual((result.exit_status, result.outcome, result.result_word,
                                  result.first_failed_step),
                                 (direct.returncode, end["outcome"], end["result_word"],
                                  end["first_failed_step"]))
                failed = [s for s in result.steps if not s.ok]
                self.assertEqual(failed[0].name, end["first_failed_step"])

    def test_a_port_that_cannot_be_opened_is_a_result(self) -> None:
        listener = subprocess.run(
            [sys.executable, "-c", "import socket; s = socket.socket(); s.bind(('127.0.0.1', 0));"
             " print(s.getsockname()[1])"], capture_output=True, text=True)
        nothing = f"tcp://127.0.0.1:{listener.stdout.strip()}"  # bound once, now free
        for port in ("nosuch-board", nothing):
            with self.subTest(port=port):
                result = boardctl.run(port, UPDATE, boardctl=sim_boards.boardctl())
                self.assertEqual((result.exit_status, result.outcome, result.result_word,
                                  result.first_failed_step),
                                 (255, "failed", "Port not opened", "opening the port"))
                self.assertIn(f"Could not open serial port {port}", result.log)

    def test_a_record_file_that_cannot_be_opened_refuses_the_run(self) -> None:
        record = os.path.join(self.work.name, "none", "r.jsonl")
        with Board() as board:
            result = boardctl.run(board.port, UPDATE, boardctl=sim_boards.boardctl(),
                                  env=dict(os.environ, BOARDCTL_RECORD=record))
        self.assertEqual((result.exit_status, result.lines), (5, []))
        self.assertIn(f"Couldn't open the run record {record}", result.log)
        self.assertNotIn("micro-data", board.summary)

    def test_a_tool_that_is_not_there_is_a_result(self) -> None:
        result = boardctl.run("pts/0", UPDATE, boardctl=os.path.join(self.work.name, "none"))
        self.assertEqual((result.exit_status, result.outcome, result.lines), (127, "no record", []))
        self.assertIn("cannot run", result.log)

    def test_an_interrupt_ends_the_job_and_the_result_says_so(self) -> None:
        # The interrupt comes from the first progress callback, while the
        # update is under way: the tool gets it, files its end line, and the
        # result is that line's; nothing of the job is left running.
        for sig, exit_status in ((signal.SIGINT, 130), (signal.SIGTERM, 130)):
            with self.subTest(signal=sig.name):
                pids: list[int] = []

                def interrupt(progress: boardctl.Progress) -> None:
                    if not pids:
                        pids.extend(int(p) for p in subprocess.run(
                            ["pgrep", "-P", str(os.getpid()), "boardctl"],
                            capture_output=True, text=True).stdout.split())
                        os.kill(os.getpid(), sig)

                with Board() as board:
                    result = boardctl.run(board.port, UPDATE, on_progress=interrupt,
                                          boardctl=sim_boards.boardctl())
                self.assertEqual((result.exit_status, result.outcome, result.result_word),
                                 (exit_status, "interrupted", "Interrupted"))
                end = result.lines[-1]
                self.assertEqual((end["event"], end["signal"], end["interrupted_step"]),
                                 ("end", "SIGINT", UPDATE_STEP))
                self.assertEqual(len(pids), 1)
                self.assertFalse(alive(pids[0]))
                self.assertIs(signal.getsignal(signal.SIGTERM), signal.SIG_DFL)

    def test_a_write_interrupted_at_90_percent_is_taken_up_with_minus_r(self) -> None:
        # The caller's record gets the cut run's lines; -R reads them from
        # there while the resumed run's own lines come on the module's pipe.
        record = os.path.join(self.work.name, "record.jsonl")
        image, data = sim_boards.write_dataflash_image(self.work.name)
        flash = os.path.join(self.work.name, "flash.bin")
        env = dict(os.environ, BOARDCTL_RECORD=record)
        write = ["-n", "-w", "400", "-1", image]

        with Board("--dataflash", flash) as board:
            cut = boardctl.run(board.port, write, on_progress=sim_boards.interrupt_at_90,
                               boardctl=sim_boards.boardctl(), env=env)
            self.assertEqual(cut.outcome, "interrupted")
            resumed = boardctl.run(board.port, ["-R", *write], boardctl=sim_boards.boardctl(),
                                   env=env)
        self.assertTrue(resumed.ok, resumed.log)
        step = [line for line in resumed.lines
                if line.get("event") == "step" and line.get("image") == 1][0]
        self.assertEqual(step["resumed"]["run"], cut.lines[0]["run"])
        self.assertGreaterEqual(step["resumed"]["from_block"], 90)
        with open(flash, "rb") as f:
            f.seek(0x400)
            self.assertEqual(f.read(100 * 132), data + b"\xcc" * 40)
        with open(record) as f:
            self.assertIn(resumed.lines[0]["run"], f.read())

    def test_a_callback_that_raises_ends_the_job_and_goes_on_up(self) -> None:
        pids: list[int] = []

        def broken(progress: boardctl.Progress) -> None:
            pids.extend(int(p) for p in subprocess.run(
                ["pgrep", "-P", str(os.getpid()), "boardctl"],
                capture_output=True, text=True).stdout.split())
            raise ValueError("a bug in the caller")

        with Board() as board, self.assertRaisesRegex(ValueError, "a bug in the caller"):
            boardctl.run(board.port, UPDATE, on_progress=broken, boardctl=sim_boards.boardctl())
        self.assertEqual(len(pids), 1)
        self.assertFalse(alive(pids[0]))

    def test_a_second_interrupt_takes_the_next_step_at_once(self) -> None:
        # Lines the tool wrote in one burst, the first progress line's callback
        # interrupting: the lines after it are still taken. The second
        # progress line's callback interrupts again, and the tool, deaf to
        # SIGINT, gets SIGTERM then, not after the (here endless) grace.
        progress = '{"event":"progress","step":1,"name":"n","done":%d,"total":2,"percent":0}'
        burst = "\\n".join(['{"event":"start","run":"r1"}', progress % 0, progress % 1,
                            '{"event":"step","step":1,"name":"n","result":0}'])
        tool = self.stand_in(
            "deaf", f"#!/bin/sh\ntrap '' INT\nprintf '{burst}\\n' >>\"$BOARDCTL_RECORD\"\n"
            "while :; do sleep 0.05; done\n")
        self.addCleanup(setattr, run_module, "INTERRUPT_GRACE_S", run_module.INTERRUPT_GRACE_S)
        run_module.INTERRUPT_GRACE_S = 3600.0
        seen: list[int] = []

        def interrupt(p: boardctl.Progress) -> None:
            seen.append(p.done)
            os.kill(os.getpid(), signal.SIGINT)

        result = boardctl.run("pts/0", [], boardctl=tool, on_progress=interrupt)
        self.assertEqual(seen, [0, 1])
        self.assertEqual([line["event"] for line in result.lines],
                         ["start", "progress", "progress", "step"])
        self.assertEqual((result.exit_status, result.outcome), (143, "interrupted"))

    def test_a_tool_deaf_to_sigint_is_ended_by_sigterm(self) -> None:
        # A stand-in that files a start and ignores SIGINT: after the grace,
        # SIGTERM ends it, and with no end line the result says interrupted.
        tool = self.stand_in(
            "deaf", "#!/bin/sh\ntrap '' INT\n"
            "echo '{\"event\":\"start\",\"run\":\"r1\"}' >>\"$BOARDCTL_RECORD\"\n"
            "echo '{\"event\":\"progress\",\"step\":1,\"name\":\"n\",\"done\":0,"
            "\"total\":1,\"percent\":0}' >>\"$BOARDCTL_RECORD\"\n"
            "while :; do sleep 0.05; done\n")
        self.addCleanup(setattr, run_module, "INTERRUPT_GRACE_S", run_module.INTERRUPT_GRACE_S)
        run_module.INTERRUPT_GRACE_S = 0.2
        result = boardctl.run("pts/0", [], boardctl=tool,
                              on_progress=lambda p: os.kill(os.getpid(), signal.SIGINT))
        self.assertEqual((result.exit_status, result.outcome, result.run_id),
                         (128 + signal.SIGTERM, "interrupted", "r1"))

    def test_lines_that_are_no_record_lines_are_passed_over(self) -> None:
        # A line cut short (a full disk), noise, JSON that is no record line,
        # and a last line without its newline: the account keeps the good
        # lines only, and the end line decides the result.
        tool = self.stand_in(
            "noisy", "#!/bin/sh\nexec 4>>\"$BOARDCTL_RECORD\"\n"
            "printf '%s\\n' '{\"event\":\"start\",\"run\":\"r1\"}' '{\"event\":\"st'"
            " 'noise' '[1,2]' '{\"run\":\"r1\"}' >&4\n"
            "printf '%s' '{\"event\":\"end\",\"run\":\"r1\",\"exit_status\":0,"
            "\"outcome\":\"ok\",\"result_word\":\"OK\",\"first_failed_step\":null,"
            "\"duration_ms\":7}' >&4\n")
        result = boardctl.run("pts/0", [], boardctl=tool)
        self.assertEqual([line["event"] for line in result.lines], ["start", "end"])
        self.assertEqual((result.exit_status, result.outcome, result.duration_ms, result.run_id),
                         (0, "ok", 7, "r1"))

    def test_the_module_goes_with_its_boardctl(self) -> None:
        version = subprocess.run([sim_boards.boardctl(), "--version"], capture_output=True,
                                 text=True).stdout.split()
        self.assertEqual(version, ["boardctl", boardctl.__version__])


if __name__ == "__main__":
    sim_boards.main()
