#!/usr/bin/env python3
"""The module installs with pip from the source tree, offline.

    tests/line/pip_test.py BUILD_DIR

Into a virtual environment of the test's own (seeing the system's
setuptools and wheel), from a copy of python/ so that the build leaves
nothing in the tree: `import boardctl` then finds the installed copy, and
the installed boardline runs. Exits 77 without pip, setuptools or wheel.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sim_boards  # noqa: E402

PYTHON = sys.executable


def missing() -> str | None:
    for module in ("pip", "setuptools", "wheel", "venv"):
        if subprocess.run([PYTHON, "-c", f"import {module}"], capture_output=True).returncode:
            return module
    return None


class PipTest(unittest.TestCase):
    def test_pip_installs_the_module_and_boardline(self) -> None:
        with tempfile.TemporaryDirectory(prefix="boardctl-pip-") as work:
            tree = os.path.join(work, "python")
            shutil.copytree(os.path.join(sim_boards.ROOT, "python"), tree,
                            ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
            env_dir = os.path.join(work, "env")
            subprocess.run([PYTHON, "-m", "venv", "--system-site-packages", "--without-pip",
                            env_dir], check=True)
            python = os.path.join(env_dir, "bin", "python3")
            # The system's pip, seen through the system's site, installs into the environment.
            done = subprocess.run(
                [python, "-m", "pip", "install", "--no-index", "--no-build-isolation", tree],
                capture_output=True, text=True, cwd=work)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            found = subprocess.run([python, "-c", "import boardctl; print(boardctl.__file__)"],
                                   capture_output=True, text=True, cwd=work,
                                   env={**os.environ, "PYTHONPATH": ""})
            self.assertTrue(found.stdout.startswith(env_dir + os.sep), found.stdout + found.stderr)
            # The operator's page is package data, installed beside the module.
            module = os.path.dirname(found.stdout.strip())
            for asset in ("index.html", "page.js", "page.css"):
                self.assertTrue(os.path.isfile(os.path.join(module, "page_assets", asset)), asset)
            line = subprocess.run([os.path.join(env_dir, "bin", "boardline"), "--help"],
                                  capture_output=True, text=True, cwd=work)
            self.assertEqual(line.returncode, 0, line.stderr)
            self.assertIn("PLAN", line.stdout)



if __name__ == "__main__":
    lacking = missing()
    if lacking:
        print(f"SKIP: {PYTHON} has no {lacking} (scripts/install-deps brings it)")
        sys.exit(77)
    sim_boards.main()
