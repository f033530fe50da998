#!/usr/bin/env python3
"""cmake --install under a prefix of the test's own: boardline runs from
there on the module installed with it, not on the source tree's.

    tests/line/install_test.py BUILD_DIR
"""

from __future__ import annotations

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_boards  # noqa: E402

PAGE_ASSETS = ("index.html", "page.js", "page.css")

# Runs the installed boardline as its interpreter would, then names the
# module it took.
PROBE = """
import runpy, sys
sys.argv = ["boardline", "--help"]
try:
    runpy.run_path(BOARDLINE, run_name="__main__")
except SystemExit as e:
    print("exit", e.code)
print(sys.modules["boardctl"].__file__)
"""


class InstallTest(unittest.TestCase):
    def test_the_installed_boardline_runs_on_its_own_module(self) -> None:
        with tempfile.TemporaryDirectory(prefix="boardctl-install-") as prefix:
            done = subprocess.run(["cmake", "--install", sim_boards.BUILD, "--prefix", prefix],
                                  capture_output=True, text=True)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            boardline = os.path.join(prefix, "bin", "boardline")
            module = os.path.join(prefix, "lib", "python3", "dist-packages", "boardctl")
            self.assertTrue(os.path.isfile(os.path.join(module, "run.py")))
            # The operator's page, served from beside the module, byte for byte the tree's.
            for asset in PAGE_ASSETS:
                with open(os.path.join(module, "page_assets", asset), "rb") as installed, \
                        open(os.path.join(sim_boards.ROOT, "python", "boardctl", "page_assets",
                                          asset), "rb") as source:
                    self.assertEqual(installed.read(), source.read(), asset)
            with open(boardline, encoding="utf-8") as f:
                self.assertEqual(f.readline(), "#!/usr/bin/python3\n")
            env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
            line = subprocess.run([boardline, "--help"], capture_output=True, text=True,
                                  cwd="/", env=env)
            self.assertEqual(line.returncode, 0, line.stderr)
            self.assertIn("PLAN", line.stdout)
            probe = subprocess.run(
                ["/usr/bin/python3", "-c", f"BOARDLINE = {boardline!r}\n" + PROBE],
                capture_output=True, text=True, cwd="/", env=env)
            self.assertEqual(probe.stdout.splitlines()[-2:],
                             ["exit 0", os.path.join(os.path.realpath(module), "__init__.py")],
                             probe.stderr)


if __name__ == "__main__":
    if not os.path.exists("/usr/bin/python3"):
        print("SKIP: no /usr/bin/python3, which the installed boardline runs under")
        sys.exit(77)
    sim_boards.main()
