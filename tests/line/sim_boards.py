"""Simulated boards for the line's Python tests: boardsim as a program, each
board on its own pseudo-terminal, and the build directory the tests run.

    import sim_boards
    with sim_boards.Board("--fault", "micro-data#1:refuse") as board:
        boardctl.run(board.port, [...], boardctl=sim_boards.boardctl())

A test file ends with sim_boards.main(), which takes the build directory
as its one argument and puts the source tree's python/ first on the path.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import unittest
from typing import TYPE_CHECKING

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FIRMWARE = os.path.join(ROOT, "examples", "firmware.hex")
sys.path.insert(0, os.path.join(ROOT, "python"))

BUILD = os.environ.get("BOARDCTL_BUILD", os.path.join(ROOT, "build"))

if TYPE_CHECKING:
    from boardctl import Progress


def boardctl() -> str:
    return os.path.join(BUILD, "boardctl")


def alive(pid: int) -> bool:
    """Whether process pid still runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except FileNotFoundError:
        return False


def write_dataflash_image(folder: str) -> tuple[str, bytes]:
    """Writes folder/img.bin, a DataFlash image 40 bytes short of 100 blocks;
    returns its path and its bytes."""
    image = os.path.join(folder, "img.bin")
    data = bytes((i * 7 + 3) % 256 for i in range(100 * 132 - 40))
    with open(image, "wb") as f:
        f.write(data)
    return image, data


def interrupt_at_90(progress: Progress) -> None:
    """An on_progress that is Ctrl-C once the run is 90 % through."""
    if progress.percent >= 90:
        os.kill(os.getpid(), signal.SIGINT)


class Board:
    """One boardsim board; port is what boardctl -c takes ("pts/7"). Ended
    (SIGTERM, so it writes its summary) when the block is left."""

    def __init__(self, *options: str) -> None:
        self.options = list(options)
        self.port = ""
        self.summary = ""

    def __enter__(self) -> "Board":
        self.process = subprocess.Popen([os.path.join(BUILD, "boardsim"), *self.options],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        stdin=subprocess.DEVNULL, text=True)
        self.port = self.process.stdout.readline().strip()
        if not self.port:
            self.__exit__()
            raise RuntimeError(f"boardsim did not start: {self.summary}")
        return self

    def __exit__(self, *exc: object) -> None:
        self.process.terminate()
        _, self.summary = self.process.communicate()


def main() -> None:
    global BUILD
    if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
        BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main()
