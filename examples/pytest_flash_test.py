"""Flashing a board from a pytest suite, with the boardctl module.

The fixture plays the board with boardsim on a pseudo-terminal; on a real
test bench it would hand out the port of the board on the needle bed. Run
it from the source tree (after cmake --build build):

    PYTHONPATH=python BOARDCTL=build/boardctl BOARDSIM=build/boardsim \\
        python3 -m pytest examples/pytest_flash_test.py

(with the package installed, PYTHONPATH is not needed).
"""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass
from typing import Iterator

import pytest

import boardctl

BOARDCTL = os.environ.get("BOARDCTL", "boardctl")
BOARDSIM = os.environ.get("BOARDSIM", "boardsim")
FIRMWARE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "firmware.hex")


@dataclass
class Board:
    port: str  # what boardctl -c takes
    image: str  # where the board writes the firmware it received


@pytest.fixture
def board(request: pytest.FixtureRequest, tmp_path) -> Iterator[Board]:
    """A simulated board; a test parametrized indirectly gives boardsim options."""
    image = str(tmp_path / "image.bin")
    options = getattr(request, "param", [])
    sim = subprocess.Popen([BOARDSIM, "--image-out", image, *options],
                           stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
    port = sim.stdout.readline().strip()
    try:
        assert port, "boardsim did not start"
        yield Board(port, image)
    finally:
        sim.terminate()
        sim.wait()
        sim.stdout.close()


def test_the_board_takes_its_firmware(board: Board) -> None:
    progress: list[boardctl.Progress] = []
    result = boardctl.run(board.port, ["-n", "-uM", FIRMWARE], labels={"serial": "SN-0042"},
                          on_progress=progress.append, boardctl=BOARDCTL)
    assert result.ok, result.log
    assert (result.outcome, result.result_word) == ("ok", "OK")
    assert result.labels == {"serial": "SN-0042"}
    update = next(step for step in result.steps if step.unit == "packet")
    assert (update.units, update.resends) == (25, 0)
    assert progress[-1].percent == 100
    # The board started the application it received: 25 packets of 128 bytes.
    assert os.path.getsize(board.image) == 25 * 128


@pytest.mark.parametrize("board", [["--fault", "micro-data#1:refuse"]], indirect=True)
def test_a_board_that_refuses_its_firmware_fails(board: Board) -> None:
    result = boardctl.run(board.port, ["-n", "-uM", FIRMWARE], boardctl=BOARDCTL)
    assert not result.ok
    assert (result.exit_status, result.outcome, result.result_word) == (12, "failed", "Hardware")
    assert result.first_failed_step == f"updating the MICRO firmware from {FIRMWARE}"
