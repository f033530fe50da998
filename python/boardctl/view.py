"""The line's live view: one line per board.

On a terminal every board has a line of its own, redrawn in place: its
slot, its serial label, the step under way, a progress bar, the time that
step has left, and the verdict once the board is done. On a pipe (or with
--plain) one plain line is written per change of state: a step begun, a
step ended, a board done. Both render the boards' accounts (record.py) as
the record lines fill them; nothing is counted here.
"""

from __future__ import annotations

import re
import shutil
import threading
import time
from dataclasses import dataclass, field
from typing import TextIO

from .record import Progress, RunAccount, RunResult, StepResult

BAR = 20  # cells of the progress bar
REDRAW_S = 0.2  # the terminal is redrawn at most this often

_CONTROL = re.compile(r"[\x00-\x1f\x7f-\x9f]")


def shown(text: str) -> str:
    """A text from a plan, a label or a record as it may reach a terminal:
    control characters (an escape sequence among them) as '?'."""
    return _CONTROL.sub("?", text)


@dataclass
class Board:
    """One board of the line: where it is, and its account as it fills."""

    slot: int
    port: str  # as the plan names it
    station: str | None  # "[user@]host[:port]", None for this host
    serial: str | None  # its "serial" label
    log_path: str
    account: RunAccount = field(default_factory=RunAccount)
    result: RunResult | None = None
    # The step under way and when its first progress line came (for the time left).
    step: int | None = None
    step_name: str = ""
    step_since: float = 0.0
    # Its record lines of this run as boardline filed them (slot and station in).
    filed: list[str] = field(default_factory=list)

    def took(self, change: Progress | StepResult | None, now: float) -> bool:
        """Notes what a record line changed; True when a new step began (its
        first progress line). A step without progress lines is shown once
        it ends."""
        if isinstance(change, Progress) and change.step != self.step:
            self.step, self.step_name, self.step_since = change.step, change.name, now
            return True
        if isinstance(change, StepResult) and (self.step is None or change.number > self.step):
            self.step, self.step_name = change.number, change.name
        return False

    def verdict(self) -> str:
        result = self.result
        if result is None:
            return ""
        if result.ok:
            return "ok (resumed)" if self.account.resumed else "ok"
        if result.outcome == "interrupted":
            return "interrupted"
        return f"FAILED ({result.exit_status} {result.result_word})"

    def seconds_left(self, now: float) -> float | None:
        """The time the step under way has left at the rate it has come so
        far; None before its first progress or once it is done."""
        progress = self.account.progress
        if progress is None or progress.step != self.step or not progress.done \
                or progress.done >= progress.total:
            return None
        rate = progress.done / max(now - self.step_since, 1e-3)
        return (progress.total - progress.done) / rate

    def time_left(self, now: float) -> str:
        left = self.seconds_left(now)
        if left is None:
            return ""
        return f"{left:.0f} s left" if left < 600 else f"{left / 60:.0f} min left"

    def label(self) -> str:
        serial = f" {shown(self.serial)}" if self.serial else ""
        return f"{self.slot:>3}{serial}"


class PipeView:
    """One plain line per change of state."""

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self._lock = threading.Lock()

    def start(self, boards: list[Board]) -> None:
        pass

    def changed(self, board: Board, change: Progress | StepResult | None, began: bool) -> None:
        if began:
            self._say(f"{board.label()}: step {board.step} {shown(board.step_name)}")
        elif isinstance(change, StepResult) and not change.ok:
            self._say(f"{board.label()}: step {change.number} {shown(change.name)}: "
                      f"{shown(change.result_word)}")

    def done(self, board: Board) -> None:
        self._say(f"{board.label()}: {board.verdict()}")

    def close(self) -> None:
        pass

    def _say(self, text: str) -> None:
        with self._lock:
            self.out.write(text + "\n")
            self.out.flush()


class TerminalView:
    """A line per board, redrawn in place."""

    def __init__(self, out: TextIO) -> None:
        self.out = out
        self.boards: list[Board] = []
        self._lock = threading.Lock()
        self._drawn = 0
        self._dirty = False
        self._stop = threading.Event()
        self._ticker: threading.Thread | None = None

    def start(self, boards: list[Board]) -> None:
        self.boards = boards
        self._draw()
        self._ticker = threading.Thread(target=self._tick, daemon=True)
        self._ticker.start()

    def changed(self, board: Board, change: Progress | StepResult | None, began: bool) -> None:
        self._dirty = True

    def done(self, board: Board) -> None:
        self._dirty = True

    def close(self) -> None:
        self._stop.set()
        if self._ticker:
            self._ticker.join()
        self._draw()

    def _tick(self) -> None:
        # Redrawn on a clock, not per line: 32 boards' progress lines would
        # otherwise redraw the screen hundreds of times a second. The time
        # left moves on too when no line comes.
        while not self._stop.wait(REDRAW_S):
            if self._dirty or any(b.result is None and b.step is not None for b in self.boards):
                self._draw()

    def line(self, board: Board, now: float, width: int) -> str:
        verdict = board.verdict()
        progress = board.account.progress
        if board.step is None and not verdict:
            text = f"{board.label()}  waiting"
        else:
            percent = progress.percent if progress and progress.step == board.step else 0
            if board.result is not None and board.result.ok:
                percent = 100
            filled = BAR * max(0, min(percent, 100)) // 100
            bar = "#" * filled + "." * (BAR - filled)
            step = f"{board.step} {shown(board.step_name)}" if board.step else ""
            tail = verdict or board.time_left(now)
            text = f"{board.label()}  [{bar}] {percent:>3}%  {tail:<14} {step}"
        return text[: max(width - 1, 10)]

    def _draw(self) -> None:
        with self._lock:
            now = time.monotonic()
            width = shutil.get_terminal_size((100, 24)).columns
            parts = []
            if self._drawn:
                parts.append(f"\x1b[{self._drawn}F")  # back to the first board's line
            for board in self.boards:
                parts.append("\x1b[2K" + self.line(board, now, width) + "\n")
            self.out.write("".join(parts))
            self.out.flush()
            self._drawn = len(self.boards)
            self._dirty = False
