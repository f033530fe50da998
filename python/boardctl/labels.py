"""Run labels: the key=value,... text of BOARDCTL_RECORD_LABELS.

Checked here by boardctl's own rules (`man boardctl`, BOARDCTL_RECORD_LABELS),
so that a plan with a bad label is refused before any board is touched,
instead of every board of that line failing with status 3 one after the
other. boardctl checks the text again when it runs; the two must agree.
"""

from __future__ import annotations

import re

MAX_TEXT = 4096  # bytes of the whole text
MAX_PAIRS = 32
MAX_KEY = 64  # bytes of a key
MAX_VALUE = 256  # bytes of a value
_SHOWN_PAIR = 40  # most bytes of a pair a reason shows

ENV = "BOARDCTL_RECORD_LABELS"

_KEY = re.compile(r"[A-Za-z][A-Za-z0-9_.-]*\Z")
_CONTROL = re.compile(r"[\x00-\x1f\x7f]")


def _shown(pair: str) -> str:
    """The pair quoted as boardctl shows it: control bytes, quotes and
    backslashes as \\xNN, long pairs cut with "..."."""
    out, used = [], 0
    for c in pair:
        width = len(c.encode("utf-8", "surrogatepass"))
        if used >= _SHOWN_PAIR:
            out.append("...")
            break
        used += width
        if _CONTROL.match(c) or c in '"\\':
            out.append(f"\\x{ord(c):02x}")
        elif "\udc80" <= c <= "\udcff":  # a byte that was not UTF-8
            out.append(f"\\x{ord(c) - 0xdc00:02x}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def labels_fault(text: str) -> str | None:
    """Why boardctl would refuse the text, in its words ("pair 2 \\"b\\": no
    '=' between key and value"); None when it takes it. An empty text is no
    labels. Bytes that were not UTF-8 come as surrogate escapes."""
    size = len(text.encode("utf-8", "surrogateescape"))
    if size > MAX_TEXT:
        return f"the text has {size} bytes, at most {MAX_TEXT}"
    if not text:
        return None
    keys: list[str] = []
    for number, pair in enumerate(text.split(","), 1):
        def refuse(reason: str) -> str:
            return f"pair {number} {_shown(pair)}: {reason}"
        if number > MAX_PAIRS:
            return refuse(f"more than {MAX_PAIRS} pairs")
        if not pair:
            return refuse("an empty pair")
        key, equals, value = pair.partition("=")
        if not equals:
            return refuse("no '=' between key and value")
        if not key:
            return refuse("an empty key")
        if not ("A" <= key[0] <= "Z" or "a" <= key[0] <= "z"):
            return refuse("a key starts with a letter")
        if not _KEY.match(key):
            return refuse("a key holds only letters, digits, '_', '.' and '-'")
        if len(key) > MAX_KEY:
            return refuse(f"a key has at most {MAX_KEY} bytes")
        if not value:
            return refuse("an empty value")
        if len(value.encode("utf-8", "surrogateescape")) > MAX_VALUE:
            return refuse(f"a value has at most {MAX_VALUE} bytes")
        if _CONTROL.search(value):
            return refuse("a value holds a control character")
        if any("\udc80" <= c <= "\udcff" for c in value):
            return refuse("a value is not valid utf-8")
        if value[0] == " " or value[-1] == " ":
            return refuse("a value starts or ends with a space")
        if key in keys:
            return refuse(f"the key of pair {keys.index(key) + 1} again")
        keys.append(key)
    return None


def labels_text(labels: str | dict[str, str] | None) -> str:
    """The labels as BOARDCTL_RECORD_LABELS takes them ("" for none)."""
    if labels is None:
        return ""
    if isinstance(labels, dict):
        return ",".join(f"{key}={value}" for key, value in labels.items())
    return labels


def join_labels(*texts: str | None) -> str:
    """The texts' pairs one after the other (the environment's first, then a
    line's own), none for empty ones."""
    return ",".join(t for t in texts if t)
