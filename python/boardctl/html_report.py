"""The batch's report: one self-contained HTML file to file with the work order.

It renders the boards' results (record.py), as the summary (report.py)
does, and asks report.py for the figures they share (the yield, the step a
board failed in), so the two cannot disagree. The file stands alone: its
style is inline, its chart inline SVG, no script, no font or image from
anywhere; it prints on A4 as it is. Every text from a plan, a label, a
file name or a record is escaped where it is written here (_text).
"""

from __future__ import annotations

import html
import os
import tempfile

from . import report
from .record import input_signers
from .view import Board, shown

# The chart: a row per board, its steps as bars one after the other.
ROW_H = 18
LABEL_W = 150
CHART_W = 520

STYLE = """
body { font: 10pt sans-serif; margin: 1.5em; color: #000; }
h1 { font-size: 14pt; } h2 { font-size: 11pt; margin: 1em 0 .3em; }
table { border-collapse: collapse; margin-bottom: .8em; }
th, td { border: 1px solid #888; padding: 2px 6px; text-align: left; vertical-align: top; }
td.hash { font-family: monospace; font-size: 8pt; word-break: break-all; }
.ok { color: #060; } .failed { color: #a00; font-weight: bold; }
section.board { page-break-inside: avoid; break-inside: avoid; }
@media print { body { margin: 0; } a { color: inherit; text-decoration: none; } }
@page { size: A4; margin: 15mm; }
"""


def _text(value: object) -> str:
    """A text as the page may show it: bytes that are not UTF-8 (kept as
    surrogates by the readers) as U+FFFD, control characters as '?', and
    every markup character escaped, quotes too."""
    text = str(value)
    text = text.encode("utf-8", "surrogateescape").decode("utf-8", "replace")
    return html.escape(shown(text), quote=True)


def batch_labels(boards: list[Board]) -> dict[str, str]:
    """The labels every board with a record shares (work order, operator)."""
    shared: dict[str, str] | None = None
    for board in boards:
        if board.result is None or board.account.start is None:
            continue
        labels = board.result.labels
        shared = dict(labels) if shared is None else \
            {k: v for k, v in shared.items() if labels.get(k) == v}
    return shared or {}


def _verdict(board: Board) -> tuple[str, str]:
    result = board.result
    assert result is not None
    if result.ok:
        return "ok", "ok"
    return "failed", f"{result.outcome or 'failed'}: {result.result_word} ({result.exit_status})"


def _inputs(board: Board) -> str:
    start = board.account.start or {}
    rows = []
    signers = {(s.role, s.name): s for s in input_signers(start)}
    for item in start.get("inputs") or []:
        if isinstance(item, dict):
            row = (f"{_text(item.get('role', ''))} {_text(item.get('name', ''))}: "
                   f"{_text(item.get('sha256', ''))}")
            signer = signers.get((str(item.get("role", "")), str(item.get("name", ""))))
            if signer is not None and signer.refused is None:
                row += (f", signed by {_text(signer.subject or '')} "
                        f"(certificate {_text(signer.sha256 or '')})")
            elif signer is not None:
                row += f", signature refused: {_text(signer.refused or '')}"
            rows.append(row)
    return "<br>".join(rows)


def _board_row(board: Board) -> str:
    result = board.result
    assert result is not None
    css, verdict = _verdict(board)
    number, name = report.failed_step(board) if not result.ok else (None, "")
    failed = ""
    if name:
        failed = f"{number} {name}" if number is not None else name
    resends = sum(step.resends for step in result.steps)
    cells = [
        f"<td>{board.slot}</td>",
        f"<td>{_text(board.port)}{' on ' + _text(board.station) if board.station else ''}</td>",
        f"<td>{_text(board.serial or '')}</td>",
        f'<td class="{css}">{_text(verdict)}</td>',
        f"<td>{_text(failed)}</td>",
        f"<td>{result.duration_ms / 1000:.2f} s</td>",
        f"<td>{resends}</td>",
        f'<td class="hash">{_inputs(board)}</td>',
    ]
    return f'<tr id="slot-{board.slot}">' + "".join(cells) + "</tr>"


def _chart(boards: list[Board]) -> str:
    """Each board's steps as bars, widths by duration, on one scale."""
    longest = max((sum(s.duration_ms for s in b.result.steps) for b in boards
                   if b.result is not None), default=0) or 1
    scale = CHART_W / longest
    height = ROW_H * len(boards) + 24
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{LABEL_W + CHART_W + 10}" '
             f'height="{height}" role="img" aria-label="each step\'s duration per board">']
    shades = ("#4a7ab5", "#9cc0e0")
    for row, board in enumerate(boards):
        assert board.result is not None
        y = row * ROW_H + 2
        label = f"slot {board.slot}" + (f" {board.serial}" if board.serial else "")
        parts.append(f'<text x="0" y="{y + ROW_H - 6}" font-size="10">{_text(label)}</text>')
        x = float(LABEL_W)
        for n, step in enumerate(board.result.steps):
            width = max(step.duration_ms * scale, 0.5)
            fill = "#c03030" if not step.ok else shades[n % 2]
            parts.append(
                f'<rect class="bar" data-slot="{board.slot}" data-step="{step.number}" '
                f'x="{x:.1f}" y="{y}" width="{width:.1f}" height="{ROW_H - 4}" fill="{fill}">'
                f"<title>slot {board.slot}, step {step.number} {_text(step.name)}: "
                f"{step.duration_ms / 1000:.2f} s</title></rect>")
            x += step.duration_ms * scale
    axis_y = ROW_H * len(boards) + 16
    parts.append(f'<text x="{LABEL_W}" y="{axis_y}" font-size="9">0 s</text>')
    parts.append(f'<text x="{LABEL_W + CHART_W}" y="{axis_y}" font-size="9" '
                 f'text-anchor="end">{longest / 1000:.2f} s</text>')
    parts.append("</svg>")
    return "\n".join(parts)


def render(boards: list[Board], title: str = "boardline report") -> str:
    """The report's HTML for boards that all have a result."""
    ok, total, percent = report.first_pass_yield(boards)
    labels = batch_labels(boards)
    out = ["<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
           f"<title>{_text(title)}</title>", f"<style>{STYLE}</style></head><body>",
           f"<h1>{_text(title)}</h1>"]
    if labels:
        out.append('<table class="labels">')
        out += [f"<tr><th>{_text(k)}</th><td>{_text(v)}</td></tr>" for k, v in labels.items()]
        out.append("</table>")
    out.append(f'<p class="yield">{total} boards: {ok} ok, {total - ok} failed; '
               f"first-pass yield {percent:.1f} % ({ok} of {total})</p>")
    out.append("<h2>Boards</h2><table class=\"boards\"><tr><th>slot</th><th>port</th>"
               "<th>serial</th><th>result</th><th>first failed step</th><th>duration</th>"
               "<th>resends</th><th>inputs (SHA-256)</th></tr>")
    out += [_board_row(board) for board in boards]
    out.append("</table>")
    out.append("<h2>Each step's duration per board</h2>")
    out.append(_chart(boards))
    out.append("</body></html>")
    return "\n".join(out) + "\n"


def write(path: str, boards: list[Board]) -> None:
    """Writes the report to path whole (a reader never sees half of it);
    raises OSError."""
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    fd, temp = tempfile.mkstemp(prefix=".report-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(render(boards))
        os.chmod(temp, 0o644)
        os.replace(temp, path)
    except BaseException:
        try:
            os.unlink(temp)
        except OSError:
            pass
        raise
