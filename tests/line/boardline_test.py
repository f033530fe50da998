#!/usr/bin/env python3
"""boardline against boardsim boards on pseudo-terminals, on this host, and
through a stand-in ssh that runs a station's side here (the real stations,
in network namespaces, are stations_line_test.py's).

    tests/line/boardline_test.py BUILD_DIR
"""

from __future__ import annotations

import contextlib
import fcntl
import json
import os
import pty
import re
import select
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_boards  # noqa: E402
from sim_boards import FIRMWARE, ROOT, Board, alive  # noqa: E402

BOARDLINE = os.path.join(ROOT, "python", "boardline")
UPDATE = ["-n", "-uM", FIRMWARE]
UPDATE_STEP = "updating the MICRO firmware from"

# A stand-in for ssh: runs the remote command here, in a home of the
# station's own ($FAKE_STATIONS/HOST) with that station's bin/ first on
# PATH, in a session of its own, so that ending this process looks to the
# remote side like a connection that went away. A station whose folder
# holds "down" or "password" fails as ssh does.
FAKE_SSH = r"""#!/bin/sh
while [ $# -gt 0 ]; do
  case $1 in -o|-p|-l|-F|-i) shift 2 ;; --) shift; break ;; -*) shift ;; *) break ;; esac
done
host=${1#*@}; shift
[ "$1" = -- ] && shift
home=$FAKE_STATIONS/$host
echo "$host" >>"$FAKE_STATIONS/logins"
if [ ! -d "$home" ] || [ -e "$home/down" ]; then
  echo "ssh: connect to host $host port 22: Connection refused" >&2; exit 255
fi
if [ -e "$home/password" ]; then
  echo "$host: Permission denied (publickey,password)." >&2; exit 255
fi
cd "$home" || exit 255
HOME=$home PATH=$home/bin:$FAKE_PATH exec setsid -w sh -c "$*"
"""


def record_lines(path: str) -> list[dict]:
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


class LineTest(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="boardline-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.work])
        self.stations = os.path.join(self.work, "stations")
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        os.makedirs(self.stations)
        with open(os.path.join(bin_dir, "ssh"), "w") as f:
            f.write(FAKE_SSH)
        os.chmod(os.path.join(bin_dir, "ssh"), 0o755)
        self.env = dict(os.environ, PATH=bin_dir + ":" + os.environ["PATH"],
                        FAKE_STATIONS=self.stations, FAKE_PATH=os.environ["PATH"])
        self.env.pop("BOARDCTL_RECORD_LABELS", None)
        self.env.pop("BOARDCTL_RECORD", None)
        self.record = os.path.join(self.work, "line.jsonl")
        self.logs = os.path.join(self.work, "logs")

    def station(self, name: str, boardctl: str | None = None) -> None:
        """A station's home here; its boardctl the built one unless given."""
        bin_dir = os.path.join(self.stations, name, "bin")
        os.makedirs(bin_dir)
        if boardctl != "none":
            target = os.path.join(bin_dir, "boardctl")
            if boardctl is None:
                os.symlink(sim_boards.boardctl(), target)
            else:
                with open(target, "w") as f:
                    f.write(boardctl)
                os.chmod(target, 0o755)

    def plan(self, *lines: str) -> str:
        path = os.path.join(self.work, "plan.txt")
        with open(path, "w") as f:
            f.write("# the line under test\n\n" + "".join(line + "\n" for line in lines))
        return path

    def boardline(self, plan: str, job: list[str], *options: str,
                  **kw) -> subprocess.CompletedProcess:
        return subprocess.run([BOARDLINE, "--boardctl", sim_boards.boardctl(),
                               "--record", self.record, "--logs", self.logs, *options, plan,
                               "--", *job], capture_output=True, text=True, env=self.env,
                              stdin=subprocess.DEVNULL, timeout=120, **kw)

    def runs(self) -> dict[int, list[dict]]:
        """The combined record's lines by slot."""
        by_slot: dict[int, list[dict]] = {}
        for line in record_lines(self.record):
            by_slot.setdefault(line["slot"], []).append(line)
        return by_slot

    def test_every_board_ok_has_its_runs_lines_and_its_log(self) -> None:
        # Job folders of earlier lines on the station: one of two days ago, one of now.
        self.station("st1")
        cache = os.path.join(self.stations, "st1", ".cache", "boardline")
        for name in ("run-1-1", "run-2-2"):
            os.makedirs(os.path.join(cache, name))
        os.utime(os.path.join(cache, "run-1-1"), (time.time() - 2 * 86400,) * 2)
        with Board() as a, Board() as b, Board() as c:
            plan = self.plan(f"{a.port} serial=SN-1", f"/dev/{b.port}",
                             f"ssh://lab@st1/{c.port}  serial=SN 3,bay=3")
            self.env["BOARDCTL_RECORD_LABELS"] = "line=L7"
            done = self.boardline(plan, UPDATE)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        runs = self.runs()
        self.assertEqual(sorted(runs), [1, 2, 3])
        for slot, port, station, labels in (
                (1, a.port, None, {"line": "L7", "serial": "SN-1"}),
                (2, f"/dev/{b.port}", None, {"line": "L7"}),
                (3, c.port, "lab@st1", {"line": "L7", "serial": "SN 3", "bay": "3"})):
            lines = runs[slot]
            self.assertEqual([line["event"] for line in (lines[0], lines[-1])], ["start", "end"])
            self.assertEqual({line["run"] for line in lines}, {lines[0]["run"]})
            self.assertTrue(all(line["station"] == station for line in lines), lines)
            self.assertEqual(lines[0]["port"], port)
            self.assertEqual((lines[-1]["outcome"], lines[-1]["exit_status"]), ("ok", 0))
            self.assertEqual(lines[-1]["labels"], labels)
            self.assertIn("progress", {line["event"] for line in lines})
            self.assertEqual([line["step"] for line in lines if line["event"] == "step"],
                             [1, 2, 3, 4, 5, 6])
        # The station ran its own job on a copy of the file, checked there.
        inputs = runs[3][0]["inputs"][0]
        with open(FIRMWARE, "rb") as f:
            import hashlib
            sha = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(inputs["sha256"], sha)
        self.assertEqual(inputs["name"], f".cache/boardline/{sha}/firmware.hex")
        self.assertTrue(os.path.isfile(os.path.join(self.stations, "st1", inputs["name"])))
        # The line's own job folder stays there, the one of a line a day old is gone.
        runs_there = {name for name in os.listdir(cache) if name.startswith("run-")}
        self.assertEqual(len(runs_there), 2, runs_there)
        self.assertIn("run-2-2", runs_there)
        ours = (runs_there - {"run-2-2"}).pop()
        self.assertTrue(os.path.isfile(os.path.join(cache, ours, "jobs")), ours)
        # Each board's console in its own log, the station's too, whole.
        logs = sorted(os.listdir(self.logs))
        self.assertEqual([name for name in logs if name.endswith(".log")],
                         [f"01-{a.port.replace('/', '_')}.log",
                          f"02-_dev_{b.port.replace('/', '_')}.log",
                          f"03-ssh_lab_st1_{c.port.replace('/', '_')}.log"])
        for name in logs:
            if name.endswith(".log"):
                with open(os.path.join(self.logs, name), "rb") as f:
                    text = f.read()
                self.assertIn(b"MICRO update: 100%\n", text, name)
                self.assertIn(b"\rMICRO update: 096%\r", text, name)
                self.assertNotIn(b"\x1e", text)
        # The job ran on its station, the others here (parallel's job log).
        with open(os.path.join(self.logs, "joblog.tsv")) as f:
            hosts = [row.split("\t")[1] for row in f.read().splitlines()[1:]]
        self.assertEqual(sorted(host.split()[-1] for host in hosts), [":", ":", "lab@st1"])
        self.assertIn("3 boards: 3 ok, 0 failed; first-pass yield 100.0 % (3 of 3)",
                      done.stdout)

    def test_a_failing_board_is_named_as_its_record_says_and_the_rest_run(self) -> None:
        with Board() as a, Board("--fault", "micro-data#1:refuse") as b, Board() as c:
            self.station("st1")
            plan = self.plan(a.port, f"{b.port} serial=SN-0042", f"ssh://st1/{c.port}")
            done = self.boardline(plan, UPDATE)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        runs = self.runs()
        end = runs[2][-1]
        failed = [line for line in runs[2] if line["event"] == "step" and line["result"] != 0]
        self.assertEqual((end["exit_status"], end["outcome"], end["result_word"]),
                         (12, "failed", "Hardware"))
        self.assertEqual(end["first_failed_step"], failed[0]["name"])
        log = os.path.join(self.logs, f"02-{b.port.replace('/', '_')}.log")
        self.assertEqual(
            [line for line in done.stdout.splitlines() if line.startswith("FAILED")],
            [f'FAILED slot 2 {b.port} SN-0042: step {failed[0]["step"]} '
             f'"{end["first_failed_step"]}": {end["result_word"]} ({end["exit_status"]}); '
             f'log {log}'])
        with open(log) as f:
            self.assertIn("Hardware", f.read())
        for slot in (1, 3):
            self.assertEqual(runs[slot][-1]["outcome"], "ok")
        self.assertIn("3 boards: 2 ok, 1 failed; first-pass yield 66.7 % (2 of 3)",
                      done.stdout)

    def test_the_summary_figures_are_the_records(self) -> None:
        with Board() as a, Board("--fault", "micro-data#1:refuse") as b, Board() as c:
            done = self.boardline(self.plan(a.port, b.port, c.port), UPDATE)
        self.assertEqual(done.returncode, 1)
        steps: dict[str, list[tuple[int, int]]] = {}
        for slot, lines in self.runs().items():
            for line in lines:
                if line["event"] == "step":
                    steps.setdefault(line["name"], []).append((line["duration_ms"], slot))
        shown = {}
        for row in done.stdout.splitlines():
            match = re.match(r"(.+?)\s+(\d+\.\d\d) s\s+(\d+\.\d\d) s \(slot (\d+)\)$", row)
            if match:
                shown[match.group(1)] = (match.group(2), match.group(3), int(match.group(4)))
        self.assertEqual(set(shown), set(steps))
        for name, times in steps.items():
            slowest = max(times)
            self.assertEqual(shown[name], (f"{statistics.median(t for t, _ in times) / 1000:.2f}",
                                           f"{slowest[0] / 1000:.2f}", slowest[1]), name)

    def test_a_plan_the_line_cannot_take_touches_no_board(self) -> None:
        noted = os.path.join(self.work, "ran")
        stand_in = os.path.join(self.work, "boardctl-noting")
        with open(stand_in, "w") as f:
            f.write(f'#!/bin/sh\n[ "$1" = -c ] && echo "$2" >>"{noted}"\n'
                    f'exec "{sim_boards.boardctl()}" "$@"\n')
        os.chmod(stand_in, 0o755)
        with Board() as a, Board() as b:
            for lines, said in (
                    ((a.port, b.port, f"/dev/{a.port}"),
                     f'plan.txt:5: "/dev/{a.port}" is the port of line 3 ("{a.port}")'),
                    ((a.port, f"ssh://st1/{b.port}", f"ssh://me@st1:22/dev/{b.port}"),
                     f'plan.txt:5: "ssh://me@st1:22/dev/{b.port}" is the port of line 4'),
                    ((a.port, "xyz://host:1"), "plan.txt:4:"),
                    ((a.port, f"{b.port} serial"), "plan.txt:4: labels:")):
                plan = self.plan(*lines)
                done = subprocess.run(
                    [BOARDLINE, "--boardctl", stand_in, "--record", self.record,
                     "--logs", self.logs, plan, "--", *UPDATE], capture_output=True, text=True,
                    env=self.env, stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(done.returncode, 2, (lines, done.stderr))
                self.assertIn(said, done.stderr)
                self.assertFalse(os.path.exists(noted), lines)
                self.assertFalse(os.path.exists(self.logs), lines)
                self.assertFalse(os.path.exists(self.record), lines)
            self.assertFalse(os.path.exists(os.path.join(self.stations, "logins")))
        # The options too: no job, or a port in the job.
        for job in ([], ["-c", "pts/1", "-n"]):
            done = self.boardline(self.plan("pts/1"), job)
            self.assertEqual(done.returncode, 2, done.stderr)
            self.assertFalse(os.path.exists(self.logs))

    def test_a_station_not_ready_is_named_and_the_others_run(self) -> None:
        for name, boardctl in (("nobc", "none"), ("old", "#!/bin/sh\necho boardctl 0.1\n"),
                               ("down", None), ("pw", None), ("good", None)):
            self.station(name, boardctl)
        open(os.path.join(self.stations, "down", "down"), "w").close()
        open(os.path.join(self.stations, "pw", "password"), "w").close()
        with Board() as a, Board() as b:
            plan = self.plan(a.port, "ssh://nobc/pts/1", "ssh://old/pts/1", "ssh://down/pts/1",
                             "ssh://pw/pts/1", f"ssh://good/{b.port}")
            done = self.boardline(plan, UPDATE)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        version = subprocess.run([sim_boards.boardctl(), "--version"], capture_output=True,
                                 text=True).stdout.strip()
        for slot, station, said in (
                (2, "nobc", "station nobc has no boardctl on its PATH"),
                (3, "old", f"station old has boardctl 0.1, this host {version}"),
                (4, "down", "station down cannot be reached"),
                (5, "pw", "ssh-copy-id pw")):
            self.assertIn(said, done.stderr)
            self.assertRegex(done.stdout, rf"FAILED slot {slot} ssh://{station}/pts/1 on "
                                          rf"{station}: .*log ")
            end = self.runs()[slot][-1]
            self.assertEqual((end["event"], end["outcome"], end["written_by"]),
                             ("end", "not run", "boardline"))
            self.assertIn(said, end["reason"])
            log = os.path.join(self.logs, f"0{slot}-ssh_{station}_pts_1.log")
            with open(log) as f:
                self.assertIn(said, f.read())
        runs = self.runs()
        for slot in (1, 6):
            self.assertEqual(runs[slot][-1]["outcome"], "ok", runs[slot][-1])
        # No board of a station that was not ready was tried: boardline's
        # line is all their record holds.
        for slot in (2, 3, 4, 5):
            self.assertEqual(len(runs[slot]), 1, runs[slot])

    def test_an_interrupt_ends_every_job_and_each_record_says_so(self) -> None:
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name), \
                    Board("--line-rate") as a, Board("--line-rate") as b, \
                    Board("--line-rate") as c:
                if not os.path.exists(os.path.join(self.stations, "st1")):
                    self.station("st1")
                with contextlib.suppress(FileNotFoundError):
                    os.remove(self.record)
                plan = self.plan(a.port, b.port, f"ssh://st1/{c.port}")
                line = subprocess.Popen(
                    [BOARDLINE, "--boardctl", sim_boards.boardctl(), "--record", self.record,
                     "--logs", self.logs, plan, "--", *UPDATE], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, env=self.env, stdin=subprocess.DEVNULL)
                # Every board well into its update, then the interrupt.
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    if os.path.exists(self.record):
                        lines = record_lines_tolerant(self.record)
                        if {l["slot"] for l in lines if l["event"] == "progress"
                                and l.get("percent", 0) >= 8} == {1, 2, 3}:
                            break
                    time.sleep(0.05)
                line.send_signal(signum)
                out, err = line.communicate(timeout=60)
                self.assertEqual(line.returncode, 1, out + err)
                runs = self.runs()
                self.assertEqual(sorted(runs), [1, 2, 3])
                for slot, lines in runs.items():
                    end = lines[-1]
                    self.assertEqual((end["event"], end["outcome"]), ("end", "interrupted"),
                                     (slot, end))
                    # No boardctl of the line is left running, here or "there"
                    # (a station's wrapper ends its job once it sees ssh gone).
                    pid = lines[0]["pid"]
                    deadline = time.monotonic() + 20
                    while alive(pid) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertFalse(alive(pid), (slot, lines[0]))
                # The boards here said so themselves.
                for slot in (1, 2):
                    self.assertNotIn("written_by", runs[slot][-1])
                    self.assertEqual(runs[slot][-1]["signal"], signum.name)
                self.assertEqual(len(re.findall(r"FAILED slot \d .*\(1[34]\d\)", out)), 3, out)
                left = subprocess.run(["pgrep", "-f", self.logs], capture_output=True, text=True)
                self.assertEqual(left.stdout, "")

    def test_the_pipe_view_is_one_line_per_change(self) -> None:
        with Board() as a, Board("--fault", "micro-data#1:refuse") as b:
            done = self.boardline(self.plan(f"{a.port} serial=SN-1", b.port), UPDATE, "--plain")
        view = [line for line in done.stdout.splitlines() if re.match(r"\s+\d[ :]", line)]
        self.assertEqual(len(view), len(set(view)), view)
        self.assertIn("  1 SN-1: ok", view)
        self.assertIn("  2: FAILED (12 Hardware)", view)
        began = [line for line in view if re.match(r"\s+1 SN-1: step \d+ ", line)]
        self.assertTrue(any(UPDATE_STEP in line for line in began), view)
        self.assertTrue(any(re.match(rf"\s+2: step 4 {UPDATE_STEP}.*: Hardware$", line)
                            for line in view), view)
        self.assertNotIn("\x1b", done.stdout)

    def test_a_terminal_too_short_for_the_boards_gets_plain_lines(self) -> None:
        with Board() as a, Board() as b:
            master, slave = pty.openpty()
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 2, 250, 0, 0))
            line = subprocess.Popen(
                [BOARDLINE, "--boardctl", sim_boards.boardctl(), "--logs", self.logs,
                 self.plan(a.port, b.port), "--", *UPDATE], stdout=slave,
                stderr=subprocess.DEVNULL, env=self.env, stdin=subprocess.DEVNULL)
            os.close(slave)
            screen = read_all(master)
            line.wait(timeout=60)
        self.assertEqual(line.returncode, 0)
        self.assertNotIn(b"\x1b[", screen)
        self.assertIn(b"  1: ok\r\n", screen)

    def test_the_terminal_view_redraws_a_line_per_board(self) -> None:
        # A file name with an escape sequence in it, which the step names.
        firmware = os.path.join(self.work, "fw\x1b[2J.hex")
        with open(FIRMWARE, "rb") as f, open(firmware, "wb") as out:
            out.write(f.read())
        with Board() as a, Board("--fault", "micro-data#1:refuse") as b:
            plan = self.plan(f"{a.port} serial=SN-1", b.port)
            master, slave = pty.openpty()
            # Wide enough for the test folder's long names.
            fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
            line = subprocess.Popen(
                [BOARDLINE, "--boardctl", sim_boards.boardctl(), "--logs", self.logs, plan,
                 "--", "-n", "-uM", firmware], stdout=slave, stderr=subprocess.DEVNULL, env=self.env,
                stdin=subprocess.DEVNULL)
            os.close(slave)
            screen = read_all(master)
            line.wait(timeout=60)
        self.assertEqual(line.returncode, 1)
        text = screen.decode("utf-8", "replace").replace("\r\n", "\n")
        frames = text.split("\x1b[2F")
        self.assertGreater(len(frames), 2, text)  # redrawn in place, more than once
        last = frames[-1].split("boardline:")[0]
        rows = [row.replace("\x1b[2K", "") for row in last.split("\n")[:2]]
        self.assertRegex(rows[0], r"^  1 SN-1  \[#{20}\] 100%  ok\s+6 ")
        self.assertRegex(rows[1], r"^  2  \[[#.]{20}\] +\d+%  FAILED \(12 Hardware\)")
        # A progress bar partly filled on the way, with the time left.
        self.assertRegex(text, r"\[#+\.+\] +\d+%  \d+ s left +4 " + UPDATE_STEP +
                         r" .*/fw\?\[2J\.hex")
        # The file name's escape sequence never reached the terminal.
        self.assertNotIn("\x1b[2J", text)


def read_all(master: int) -> bytes:
    """What a pty's other end wrote until it closed; the pty is closed after."""
    screen = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            break
        try:
            data = os.read(master, 1 << 16)
        except OSError:
            break
        if not data:
            break
        screen += data
    os.close(master)
    return screen


def record_lines_tolerant(path: str) -> list[dict]:
    """The lines of a record being written: a last line not yet whole is left out."""
    lines = []
    with open(path, encoding="utf-8") as f:
        for raw in f:
            try:
                lines.append(json.loads(raw))
            except ValueError:
                pass
    return lines


if __name__ == "__main__":
    sim_boards.main()
