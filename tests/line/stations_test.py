#!/usr/bin/env python3
"""The stations fixture itself: what the line's remote tests rest on.

    tests/line/stations_test.py BUILD_DIR

Exits 77 (skipped) without root or without sshd, ip netns or vde.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stations  # noqa: E402

BUILD = ""
FIRMWARE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../examples/firmware.hex")


def namespaces() -> set[str]:
    """This process's namespaces (other tests may make theirs meanwhile)."""
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {name for name in (line.split()[0] for line in listing.splitlines() if line.strip())
            if re.fullmatch(rf"bl{os.getpid()}l\d+[cs]\d*", name)}


class StationsTest(unittest.TestCase):
    def test_a_delayed_line_comes_up_and_goes_away_whole(self) -> None:
        line = stations.Line(BUILD, stations=3, boards=1, delay_ms=20,
                             bin_kinds={2: "none", 3: "other"})
        with line:
            self.assertEqual(namespaces(), {line.ns} | {s.ns for s in line.stations})
            # Each direction is held 20 ms: the round trip cannot be shorter than 40 ms.
            self.assertGreaterEqual(line.rtt_ms(1, count=3), 40.0)

            # The station runs the built boardctl on its own board, logged in by key.
            board = line.stations[0].boards[0].port
            done = line.ssh(1, f"boardctl -c {board} -n -uM {os.path.abspath(FIRMWARE)}")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("MICRO update: 100%", done.stdout)
            self.assertEqual(line.ssh(1, "boardctl --version").stdout,
                             subprocess.run([os.path.join(BUILD, "boardctl"), "--version"],
                                            capture_output=True, text=True).stdout)
            # Station 2 has no boardctl; station 3 has one of another version.
            self.assertNotEqual(line.ssh(2, "command -v boardctl").returncode, 0)
            self.assertEqual(line.ssh(3, "boardctl --version").stdout, "boardctl 0.1\n")

            # Without the fixture's key the station lets nobody in: no password is asked.
            stranger = subprocess.run(
                line.controller(["ssh", "-F", "/dev/null", "-o", "BatchMode=yes",
                                 "-o", "IdentitiesOnly=yes", "-o", "IdentityFile=/nonexistent",
                                 "-o", f"UserKnownHostsFile={line.known_hosts}",
                                 f"root@{line.stations[0].address}", "true"]),
                capture_output=True, text=True, stdin=subprocess.DEVNULL)
            self.assertEqual(stranger.returncode, 255)
            self.assertIn("Permission denied (publickey)", stranger.stderr)

            # A command left running on a station is seen there; stopping sshd takes it down.
            line.ssh(1, "setsid sleep 300 </dev/null >/dev/null 2>&1 &")
            self.assertTrue(any("sleep 300" in text for text in line.foreign_pids(1).values()))
            line.stop_sshd(1)
            self.assertEqual(line.ssh(1, "true").returncode, 255)
            pids = {p.pid for p in line._processes}
        self.assertEqual(namespaces(), set())
        self.assertFalse(os.path.exists(line.dir))
        alive = [pid for pid in pids if os.path.exists(f"/proc/{pid}")]
        self.assertEqual(alive, [])

    def test_a_failing_test_still_tears_down_both_its_lines(self) -> None:
        with self.assertRaises(ZeroDivisionError):
            with stations.Line(BUILD, stations=1, boards=1), \
                    stations.Line(BUILD, stations=1, boards=1):
                self.assertEqual(len(namespaces()), 4)
                1 / 0
        self.assertEqual(namespaces(), set())

    def test_a_killed_runs_namespaces_are_swept(self) -> None:
        # A child builds a line and is killed before it can tear down.
        child = subprocess.Popen(
            [sys.executable, "-c",
             "import sys, os, signal; sys.path.insert(0, sys.argv[1]); import stations;"
             "l = stations.Line(sys.argv[2], stations=1, boards=1); l.up();"
             "print(l.ns, l.dir, flush=True); os.kill(os.getpid(), signal.SIGKILL)",
             os.path.dirname(os.path.abspath(__file__)), BUILD],
            stdout=subprocess.PIPE, text=True)
        left, work = child.communicate()[0].split()
        def left_behind() -> list[str]:
            listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
            return [ns for ns in listing.stdout.split() if re.fullmatch(rf"{left[:-1]}[cs]\d*", ns)]

        self.assertEqual(len(left_behind()), 2)
        self.assertTrue(os.path.isdir(work))
        stations.sweep_stale()
        self.assertEqual(left_behind(), [])
        self.assertFalse(os.path.exists(work))


if __name__ == "__main__":
    BUILD = os.path.abspath(sys.argv.pop(1))
    stations.skip_unless_available()
    unittest.main()
