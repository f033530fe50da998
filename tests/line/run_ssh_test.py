#!/usr/bin/env python3
"""boardctl.run() on an ssh:// port, through a stand-in for ssh.

    tests/line/run_ssh_test.py BUILD_DIR

The stand-in notes its arguments and runs the remote command here with
sh -c, as sshd has the login shell run it, in a home directory of the
test's own: the quoting, the files sent and checked on the station, the
record coming back over standard output and the end of a remote job are
exercised for real. Real stations (network namespaces with sshd) are
tests/line/stations.py's.
"""

from __future__ import annotations

import hashlib
import json
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_boards  # noqa: E402
from sim_boards import FIRMWARE, Board  # noqa: E402

import boardctl  # noqa: E402
from boardctl.transfer import TransferFailed, send_files  # noqa: E402

STAND_IN = """#!/usr/bin/env python3
import json, os, sys
args = sys.argv[1:]
with open(os.environ["SSH_CALLS"], "a") as f:
    f.write(json.dumps(args) + "\\n")
refusal = os.environ.get("SSH_REFUSES")
if refusal:
    sys.stderr.write(refusal + "\\n")
    sys.exit(255)
# ssh hands the words after the destination to the login shell as one line.
command = " ".join(args[args.index("--") + 1:])
os.chdir(os.environ["HOME"])
os.execvp("sh", ["sh", "-c", command])
"""


class RunOverSshTest(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.TemporaryDirectory(prefix="boardctl-ssh-")
        self.addCleanup(self.work.cleanup)
        self.home = os.path.join(self.work.name, "station-home")
        os.mkdir(self.home)
        self.ssh = os.path.join(self.work.name, "ssh")
        with open(self.ssh, "w") as f:
            f.write(STAND_IN)
        os.chmod(self.ssh, 0o755)
        self.calls = os.path.join(self.work.name, "calls.jsonl")
        # The station's PATH has the built boardctl; this host's env is the ssh's.
        self.env = dict(os.environ, HOME=self.home, SSH_CALLS=self.calls,
                        PATH=f"{sim_boards.BUILD}:{os.environ['PATH']}")
        self.env.pop("BOARDCTL_RECORD_LABELS", None)

    def run_job(self, port: str, args: list[str], **options) -> boardctl.RunResult:
        options.setdefault("env", self.env)
        return boardctl.run(port, args, ssh=self.ssh, **options)

    def ssh_calls(self) -> list[list[str]]:
        with open(self.calls, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    def test_a_job_on_a_station_sends_its_file_once_and_reads_the_record_back(self) -> None:
        # A file name and labels a shell would take apart if a word went unquoted.
        firmware = os.path.join(self.work.name, "fw 'v2' $(touch x); b.hex")
        with open(FIRMWARE, "rb") as src, open(firmware, "wb") as dst:
            dst.write(src.read())
        labels = "serial=SN 0042,note=it's $HOME `x` \"q\""
        seen: list[boardctl.Progress] = []
        with Board() as board:
            port = f"ssh://lab@station7:2222/{board.port}"
            record = os.path.join(self.work.name, "here.jsonl")
            env = dict(self.env, BOARDCTL_RECORD=record)
            results = [self.run_job(port, ["-n", "-uM", firmware], labels=labels, env=env,
                                    on_progress=seen.append) for _ in range(2)]
        # The station's record comes back into this host's record file.
        with open(record, encoding="utf-8") as f:
            self.assertEqual([json.loads(line) for line in f],
                             results[0].lines + results[1].lines)
        for result in results:
            self.assertEqual((result.exit_status, result.outcome, result.port), (0, "ok", port),
                             result.log)
            self.assertEqual(result.labels, {"serial": "SN 0042",
                                             "note": "it's $HOME `x` \"q\""})
            self.assertIn("MICRO update: 100%", result.log)
        # The job ran on the station's copy, found under its hash.
        with open(FIRMWARE, "rb") as f:
            sha = hashlib.sha256(f.read()).hexdigest()
        start = results[0].lines[0]
        remote = start["arguments"][-1]
        self.assertEqual(os.path.dirname(remote),
                         os.path.join(self.home, ".cache", "boardline", sha))
        self.assertEqual(start["inputs"][0]["sha256"], sha)
        self.assertEqual(start["arguments"][:4], ["-c", board.port, "-n", "-uM"])
        self.assertFalse(os.path.exists(os.path.join(self.home, "x")))
        # Progress came back over ssh's standard output, line by line.
        self.assertEqual([p.percent for p in seen if p.percent == 100], [100, 100])
        # Every call: keys only, the station's port and login, then the command.
        calls = self.ssh_calls()
        for call in calls:
            self.assertEqual(call[:6], ["-o", "BatchMode=yes", "-p", "2222", "lab@station7", "--"])
        sends = [call for call in calls if "cat >" in call[-1]]
        self.assertEqual(len(sends), 1, "the file is sent once, found there the second time")
        self.assertEqual(len(calls), 5)  # look, send, job; look, job

    def test_arguments_reach_the_station_as_given(self) -> None:
        # A console line that a shell would take for a redirection, and one
        # with blanks and quotes; neither is a file, so neither is sent.
        for line in (">DII:48:0180", "SET FPGA SX35 0x10 0x20 ; echo 'x' \"$y\""):
            with self.subTest(line=line), Board() as board:
                result = self.run_job(f"ssh://station7/{board.port}", ["-q", line])
                self.assertEqual(result.lines[0]["arguments"], ["-c", board.port, "-q", line])
                self.assertEqual(os.listdir(self.home), [])

    def test_a_copy_that_does_not_hash_as_the_file_is_not_used(self) -> None:
        station = boardctl.parse_port("ssh://station7/pts/0").station
        firmware = os.path.join(self.work.name, "fw.hex")
        with open(firmware, "wb") as f:
            f.write(b"the file here\n")
        sha = hashlib.sha256(b"the file here\n").hexdigest()
        cached = os.path.join(self.home, ".cache", "boardline", sha)
        os.makedirs(cached)
        # A copy gone bad on the station is sent again, and checked.
        with open(os.path.join(cached, "fw.hex"), "wb") as f:
            f.write(b"the file her3\n")
        placed = send_files(station, [firmware, firmware], ssh=self.ssh, env=self.env)
        self.assertEqual(placed, {firmware: os.path.join(cached, "fw.hex")})
        with open(placed[firmware], "rb") as f:
            self.assertEqual(f.read(), b"the file here\n")
        # A station whose sha256sum sees other bytes than were sent: refused,
        # and nothing is moved into place.
        os.remove(placed[firmware])
        liar = os.path.join(self.work.name, "bin")
        os.mkdir(liar)
        with open(os.path.join(liar, "cat"), "w") as f:
            f.write("#!/bin/sh\nexec sed s/here/her3/\n")
        os.chmod(os.path.join(liar, "cat"), 0o755)
        env = dict(self.env, PATH=f"{liar}:{self.env['PATH']}")
        with self.assertRaisesRegex(TransferFailed, f"fw.hex was not placed whole .*{sha}"):
            send_files(station, [firmware], ssh=self.ssh, env=env)
        self.assertFalse(os.path.exists(os.path.join(cached, "fw.hex")))

    def test_a_station_that_cannot_run_the_job_is_a_result_with_a_hint(self) -> None:
        for case, env, tool, status, hint in (
                ("asks for a password",
                 {"SSH_REFUSES": "lab@station7: Permission denied (publickey,password)."},
                 "boardctl", 255, "hint: lab@station7 took none of your keys, and no password "
                                  "is asked (BatchMode=yes): ssh-copy-id lab@station7"),
                ("down", {"SSH_REFUSES": "ssh: connect to host station7 port 22: "
                                         "Connection refused"},
                 "boardctl", 255, "hint: nothing answers ssh on lab@station7"),
                ("has no boardctl", {}, "boardctl-not-here", 127,
                 "hint: boardctl-not-here is not installed on lab@station7")):
            with self.subTest(case=case):
                result = self.run_job("ssh://lab@station7/pts/0", ["-n", "-uM", FIRMWARE],
                                      env={**self.env, **env}, station_boardctl=tool)
                self.assertEqual((result.ok, result.exit_status, result.outcome),
                                 (False, status, "no record"))
                self.assertIn(hint, result.log)

    def test_an_interrupt_ends_the_job_on_the_station(self) -> None:
        # Ctrl-C here closes ssh's input; the station's side ends its boardctl,
        # whose end line still comes back.
        pids: list[int] = []

        def interrupt(progress: boardctl.Progress) -> None:
            if not pids:
                pids.extend(int(p) for p in subprocess.run(
                    ["pgrep", "-f", "^" + os.path.join(sim_boards.BUILD, "boardctl") + " -c " +
                     board.port + " "], capture_output=True, text=True).stdout.split())
                os.kill(os.getpid(), signal.SIGINT)

        with Board() as board:
            env = dict(self.env, PATH=os.environ["PATH"])
            result = self.run_job(f"ssh://station7/{board.port}", ["-n", "-uM", FIRMWARE],
                                  on_progress=interrupt, env=env,
                                  station_boardctl=os.path.join(sim_boards.BUILD, "boardctl"))
            self.assertEqual(len(pids), 1)
            self.assertFalse(os.path.exists(f"/proc/{pids[0]}"))
        self.assertEqual((result.exit_status, result.outcome), (143, "interrupted"))
        end = result.lines[-1]
        self.assertEqual((end["event"], end["signal"]), ("end", "SIGTERM"))

    def test_minus_r_on_a_station_reads_the_record_of_this_host(self) -> None:
        # The cut run's lines come back into this host's record; -R sends a
        # copy with the inputs, which the station's boardctl reads.
        image, data = sim_boards.write_dataflash_image(self.work.name)
        record = os.path.join(self.work.name, "here.jsonl")
        env = dict(self.env, BOARDCTL_RECORD=record)
        write = ["-n", "-w", "400", "-1", image]

        flash = os.path.join(self.work.name, "flash.bin")
        with Board("--dataflash", flash) as board:
            port = f"ssh://station7/{board.port}"
            cut = self.run_job(port, write, env=env, on_progress=sim_boards.interrupt_at_90)
            self.assertEqual(cut.outcome, "interrupted", cut.log)
            resumed = self.run_job(port, ["-R", *write], env=env)
        self.assertTrue(resumed.ok, resumed.log)
        step = [line for line in resumed.lines
                if line.get("event") == "step" and line.get("image") == 1][0]
        self.assertEqual(step["resumed"]["run"], cut.run_id)
        with open(flash, "rb") as f:
            f.seek(0x400)
            self.assertEqual(f.read(100 * 132), data + b"\xcc" * 40)


if __name__ == "__main__":
    sim_boards.main()
