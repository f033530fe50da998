"""Reading parallel's tagged output live and routing each line to its slot.

parallel (--line-buffer --tagstring {1}) writes every whole line of a job
as "SLOT<TAB>line" the moment the job writes it: the run records on its
standard output, the consoles on its standard error. A line without a slot
in front is parallel's own (a warning), passed on as it is.
"""

from __future__ import annotations

import re
import threading
from typing import BinaryIO, Callable

from .engine import CR_MARK, END_MARK

# on_line(slot, line): the line with its end (b"\n", or b"\r" for a
# console's progress line); slot None for parallel's own.
LineHandler = Callable[[int | None, bytes], None]

# parallel ends a line at a newline or at a carriage return (a progress
# line redrawn), and tags each.
_LINE = re.compile(rb"[^\r\n]*(?:\r|\n)")


def split_tag(raw: bytes) -> tuple[int | None, bytes]:
    """The slot and the line of one tagged line."""
    tag, tab, rest = raw.partition(b"\t")
    if tab and tag.isdigit() and not tag.startswith(b"0"):
        return int(tag), rest
    return None, raw


def read_tagged(stream: BinaryIO, on_line: LineHandler) -> None:
    """Reads stream to its end, calling on_line for each line as it comes."""
    held = b""
    while True:
        chunk = stream.read1(1 << 16) if hasattr(stream, "read1") else stream.read(1 << 16)
        if not chunk:
            break
        held += chunk
        end = 0
        for match in _LINE.finditer(held):
            on_line(*split_tag(match.group()))
            end = match.end()
        held = held[end:]
    if held:
        on_line(*split_tag(held))


def start_reader(stream: BinaryIO, on_line: LineHandler) -> threading.Thread:
    """read_tagged in a thread of its own; join it to wait for the end."""
    thread = threading.Thread(target=read_tagged, args=(stream, on_line), daemon=True)
    thread.start()
    return thread


class Console:
    """One board's console log, written as its lines come. The wrapper ends
    every console with END_MARK and a newline so that parallel never joins
    an unended last line to another job's: the mark is taken off and the
    text stays as boardctl wrote it."""

    def __init__(self, path: str) -> None:
        self.path = path
        self._out = open(path, "wb")

    def add(self, line: bytes) -> None:
        """A line with its end, as parallel passed it on."""
        if line.endswith(END_MARK + b"\n"):
            line = line[: -len(END_MARK) - 1]
        self._out.write(line.replace(CR_MARK, b"\r"))
        self._out.flush()

    def note(self, text: str) -> None:
        """A line of boardline's own in the log (a station's failure)."""
        self._out.write(text.encode() + b"\n")
        self._out.flush()

    def close(self) -> None:
        if not self._out.closed:
            self._out.close()

    def text(self) -> str:
        with open(self.path, "rb") as log:
            return log.read().decode("utf-8", "replace")
