"""The summary at the end of a line, rendered from the boards' results.

    boardline: 4 boards: 3 ok, 1 failed; first-pass yield 75.0 % (3 of 4)
    step                                      median   slowest
    checking the inputs                       0.00 s    0.00 s (slot 2)
    updating the MICRO firmware from fw.hex   2.41 s    2.43 s (slot 3)
    FAILED slot 2 pts/5 SN-0043: step 4 "updating the MICRO firmware from fw.hex": Hardware (12); log boardline-logs/02-pts_5.log

With BOARDCTL_SIGNERS on the stations, a line per board names who signed
its files before the failures:

    signed slot 1 pts/4 SN-0042: CN=release signer (2088f765d5f19d45)

Every figure is read from the results (record.py), which hold what each
board's own record said.
"""

from __future__ import annotations

import statistics

from .record import input_signers
from .view import Board, shown


def failed_step(board: Board) -> tuple[int | None, str]:
    """The number and name of the step a board failed in, as its record
    names it: its first failed step, or the step an interrupt ended."""
    result = board.result
    assert result is not None
    failed = next((s for s in result.steps if not s.ok), None)
    if failed is not None:
        return failed.number, failed.name
    if result.first_failed_step:
        return None, result.first_failed_step
    end = next((line for line in reversed(result.lines) if line.get("event") == "end"), {})
    progress = board.account.progress
    if end.get("interrupted_step"):
        name = str(end["interrupted_step"])
        return (progress.step if progress and progress.name == name else None), name
    if progress is not None:
        return progress.step, progress.name
    return None, ""


def _seconds(ms: float) -> str:
    return f"{ms / 1000:.2f} s"


def first_pass_yield(boards: list[Board]) -> tuple[int, int, float]:
    """(boards ok, boards, the first-pass yield in percent) of this run."""
    ok = sum(1 for board in boards if board.result is not None and board.result.ok)
    total = len(boards)
    return ok, total, 100.0 * ok / total if total else 0.0


def signers_text(board: Board) -> str:
    """Who signed the board's files, once each: "CN=release signer
    (2088f765d5f19d45)", a refused signature as "refused: <why>"; "" when its
    station asked for no signatures."""
    seen: list[str] = []
    for signer in input_signers(board.account.start):
        text = (f"{signer.subject} ({(signer.sha256 or '')[:16]})" if signer.refused is None
                else f"refused: {signer.name}: {signer.refused}")
        if text not in seen:
            seen.append(text)
    return "; ".join(seen)


def summary(boards: list[Board]) -> str:
    """The summary's text, one line a line, for boards that all have a result."""
    ok, total, yield_ = first_pass_yield(boards)
    lines = [f"boardline: {total} boards: {ok} ok, {total - ok} failed; "
             f"first-pass yield {yield_:.1f} % ({ok} of {total})"]
    # Steps by name, in the order they first come.
    durations: dict[str, list[tuple[int, int]]] = {}
    for board in boards:
        assert board.result is not None
        for step in board.result.steps:
            durations.setdefault(step.name, []).append((step.duration_ms, board.slot))
    if durations:
        width = min(max(len(name) for name in durations), 60)
        lines.append(f"{'step':<{width}}  {'median':>8}  {'slowest':>8}")
        for name, times in durations.items():
            slowest, slot = max(times)
            median = statistics.median(ms for ms, _ in times)
            lines.append(f"{shown(name):<{width}}  {_seconds(median):>8}  "
                         f"{_seconds(slowest):>8} (slot {slot})")
    for board in boards:
        signed = signers_text(board)
        if signed:
            serial = f" {shown(board.serial)}" if board.serial else ""
            lines.append(f"signed slot {board.slot} {shown(board.port)}{serial}: {shown(signed)}")
    for board in boards:
        result = board.result
        assert result is not None
        if result.ok:
            continue
        number, name = failed_step(board)
        where = f"step {number} " if number is not None else ""
        serial = f" {shown(board.serial)}" if board.serial else ""
        station = f" on {shown(board.station)}" if board.station else ""
        step = f'{where}"{shown(name)}"' if name else "no step"
        lines.append(f"FAILED slot {board.slot} {shown(board.port)}{serial}{station}: {step}: "
                     f"{shown(result.result_word)} ({result.exit_status}); "
                     f"log {shown(board.log_path)}")
    return "\n".join(lines) + "\n"
