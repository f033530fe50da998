#!/usr/bin/env python3
"""The plan file: read whole or refused, every fault named by its line.

    tests/line/plan_test.py BUILD_DIR

Local ports are told apart by boardctl's own claim (the built boardctl);
labels are checked by the module as boardctl checks them, and the table of
labels is put to boardctl too, so the two cannot drift apart.
"""

from __future__ import annotations

import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_boards  # noqa: E402
from sim_boards import Board  # noqa: E402

import boardctl  # noqa: E402
from boardctl.labels import labels_fault  # noqa: E402


class PlanTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls) -> None:
        cls.board = Board().__enter__()
        cls.addClassCleanup(cls.board.__exit__)
        cls.work = tempfile.TemporaryDirectory(prefix="boardctl-plan-")
        cls.addClassCleanup(cls.work.cleanup)
        cls.link = os.path.join(cls.work.name, "board-link")
        os.symlink("/dev/" + cls.board.port, cls.link)

    def read(self, text: str, env_labels: str = "") -> list[boardctl.PlanLine]:
        path = os.path.join(self.work.name, "plan.txt")
        with open(path, "wb") as f:
            f.write(text.encode("utf-8", "surrogateescape"))
        return boardctl.read_plan(path, boardctl=sim_boards.boardctl(), env_labels=env_labels)

    def refusals(self, text: str, env_labels: str = "") -> list[str]:
        """The refusal's lines, each with the plan's path cut to "plan:"."""
        with self.assertRaises(boardctl.PlanRefused) as refused:
            self.read(text, env_labels)
        path = os.path.join(self.work.name, "plan.txt")
        return [line.replace(path + ":", "plan:", 1) for line in str(refused.exception).split("\n")]

    def test_a_plan_it_takes(self) -> None:
        pts = self.board.port
        lines = self.read("# station 3, shift 2\n\n   \n"
                          f"{pts}   serial=SN-0042,work_order=WO 7731\r\n"
                          "  # an indented comment\n"
                          "tcp://127.0.0.1:2001\n"
                          "ssh://lab@station2:2222/ttyUSB0 serial=SN-0043\n"
                          "ssh://station2/dev/ttyUSB1\n"
                          "ssh://station3//dev/pts/4\n")
        self.assertEqual(
            [(l.number, l.port.text, l.port.port, l.labels) for l in lines],
            [(4, pts, pts, "serial=SN-0042,work_order=WO 7731"),
             (6, "tcp://127.0.0.1:2001", "tcp://127.0.0.1:2001", ""),
             (7, "ssh://lab@station2:2222/ttyUSB0", "ttyUSB0", "serial=SN-0043"),
             (8, "ssh://station2/dev/ttyUSB1", "/dev/ttyUSB1", ""),
             (9, "ssh://station3//dev/pts/4", "/dev/pts/4", "")])
        station = lines[2].port.station
        self.assertEqual((station.user, station.host, station.ssh_port, station.login(),
                          station.name), ("lab", "station2", 2222, "lab@station2",
                                          "lab@station2:2222"))
        self.assertEqual(station.ssh_args(), ["-o", "BatchMode=yes", "-p", "2222"])
        self.assertEqual(lines[3].port.station.ssh_args(), ["-o", "BatchMode=yes"])
        self.assertIsNone(lines[0].port.station)

    def test_one_port_twice_is_refused_under_any_spelling(self) -> None:
        pts = self.board.port
        free = socket.socket()
        free.bind(("127.0.0.1", 0))
        net = free.getsockname()[1]
        free.close()
        for first, second in (
                (pts, pts),
                (pts, "/dev/" + pts),
                ("/dev/" + pts, self.link),
                (f"rfc2217://localhost:{net}", f"tcp://127.0.0.1:{net}"),
                (f"tcp+tls://127.0.0.1:{net}", f"socket://[::1]:{net}"),
                ("ssh://st/pts/3", "ssh://st//dev/pts/3"),
                ("ssh://st/dev/pts/3", "ssh://lab@ST:22/pts/3"),
                ("ssh://[fd00::1]:2222/ttyUSB0", "ssh://u@[fd00::1]:2222/dev/ttyUSB0")):
            with self.subTest(first=first, second=second):
                self.assertEqual(
                    self.refusals(f"# two names\n{first}\npts/99\n{second} serial=2\n"),
                    [f'plan:4: "{second}" is the port of line 2 ("{first}")'])
        # Not one port: another station, another ssh port, another device there.
        lines = self.read("ssh://st/pts/3\nssh://st2/pts/3\nssh://st:2222/pts/3\n"
                          "ssh://st/pts/4\npts/3\n")
        self.assertEqual(len(lines), 5)

    def test_faults_are_named_by_their_lines(self) -> None:
        faults = self.refusals(
            "# a comment\n"
            "xyz://host:1\n"
            "ssh://station\n"
            "ssh://-oProxyCommand=sh/pts/1\n"
            "ssh://st:0/pts/1\n"
            "ssh://st:99999/pts/1\n"
            "ssh:///pts/1\n"
            "ssh://st/\n"
            "ssh://@st/pts/1\n"
            "ssh://[fd00::1/pts/1\n"
            "ssh://st/ssh://other/pts/1\n"
            "rfc2217:/127.0.0.1:2001\n"
            "tcp://127.0.0.1\n"
            "pts/5 serial=1,serial=2\n"
            "pts/6 serial\n")
        self.assertEqual(len(faults), 14, faults)
        expected = [
            (2, '"xyz://host:1": "xyz://" is no kind of port'),
            (3, '"ssh://station": ssh://[USER@]HOST[:SSHPORT]/PORT expected'),
            (4, '"-oProxyCommand=sh" is no host name'),
            (5, 'the ssh port "0" is not 1 to 65535'),
            (6, 'the ssh port "99999" is not 1 to 65535'),
            (7, '"" is no host name'),
            (8, "no port after the station"),
            (9, 'the user "" is no user name'),
            (10, '"[fd00::1" is no [IPv6 address]'),
            (11, "a station's port cannot be another station"),
            (12, '"rfc2217:/" is no "rfc2217://"'),
            (13, "no :PORT after the host"),
            (14, 'labels: pair 2 "serial=2": the key of pair 1 again'),
            (15, "labels: pair 1 \"serial\": no '=' between key and value"),
        ]
        for (number, words), fault in zip(expected, faults):
            self.assertTrue(fault.startswith(f"plan:{number}: ") and words in fault,
                            f"line {number}: {fault}")

    def test_labels_are_joined_to_the_environments(self) -> None:
        self.assertEqual(self.read("pts/5 serial=SN-1\n", env_labels="station=S3")[0].labels,
                         "serial=SN-1")
        self.assertEqual(
            self.refusals("pts/5 station=S4\n", env_labels="station=S3"),
            ['plan:1: labels: with BOARDCTL_RECORD_LABELS before them, '
             'pair 2 "station=S4": the key of pair 1 again'])
        self.assertEqual(
            self.refusals("pts/5\n", env_labels="station"),
            ["BOARDCTL_RECORD_LABELS: pair 1 \"station\": no '=' between key and value"])

    def test_an_empty_plan_and_a_missing_one(self) -> None:
        self.assertEqual(self.refusals("# nothing yet\n\n"), ["plan: no boards in the plan"])
        with self.assertRaisesRegex(boardctl.PlanRefused, "cannot read the plan .*none"):
            boardctl.read_plan(os.path.join(self.work.name, "none"))

    def test_labels_are_refused_as_boardctl_refuses_them(self) -> None:
        # Each text once to the module, once to boardctl as BOARDCTL_RECORD_LABELS:
        # the same verdict and, for a refusal, the same reason.
        long_pairs = ",".join(f"k{i}=v" for i in range(33))
        cases = [
            "serial=SN-0042,work_order=WO 7731,operator=anna", "note=a=b c", "k=ü€😀",
            "a=1,a=2", "1a=b", "_a=b", "a b=c", "a=", "=a", "a= b", "a=b ", ",", "a=1,",
            ",a=1", "a=1,,b=2", "a", "k=" + "v" * 256, "k=" + "v" * 257, "k" * 64 + "=v",
            "k" * 65 + "=v", "k=a\x01b", "k=a\x7fb", 'k="quoted\\"', "k=\udcff", "k=\udcc3",
            long_pairs, long_pairs[:long_pairs.rindex(",")], "k=" + "x" * 60,
            "k=" + "é" * 30 + "x", "k=v," * 1100,
        ]
        for text in cases:
            with self.subTest(text=text):
                said = subprocess.run(
                    [sim_boards.boardctl(), "-c", "nosuch-board", "-q", "WAIT 0"],
                    env={**os.environ, "BOARDCTL_RECORD_LABELS": text},
                    capture_output=True)
                out = said.stdout.decode("utf-8", "surrogateescape")
                found = re.search(r"\*\*\*ERROR: BOARDCTL_RECORD_LABELS: (.*)", out)
                theirs = found.group(1).rstrip("\r") if found else None
                self.assertEqual(said.returncode, 3 if theirs else 255, out)
                self.assertEqual(labels_fault(text), theirs)


if __name__ == "__main__":
    sim_boards.main()
