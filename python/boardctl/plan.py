"""The plan: which boards a line runs, one a line.

    # station 3, shift 2
    pts/3            serial=SN-0042,operator=anna
    tcp://10.0.0.7:2001
    ssh://lab@station2/ttyUSB0   serial=SN-0043,work_order=WO 7731

Each line is PORT [LABELS]: a port as ports.parse_port takes it, then
(after blanks) the rest of the line as the labels, key=value,... as
BOARDCTL_RECORD_LABELS takes them (a value may hold blanks inside). Blank
lines and lines whose first non-blank character is '#' are passed over.

A plan is read whole or refused, before any board is touched, with every
fault found named by its file and line: an unknown scheme, a malformed
ssh:// port, a port boardctl does not take, labels boardctl would refuse
(alone or joined to the environment's), and one port named twice under any
spelling. Two local names are one port when boardctl's own claim says so
(`boardctl --port-claim`: pts/3, /dev/pts/3 and a link to it; localhost and
127.0.0.1); two station ports when they are on one station (host and ssh
port; the user makes no other station) and name one port there, a leading
/dev/ aside.
"""

from __future__ import annotations

import os
import subprocess
from dataclasses import dataclass

from .labels import ENV as LABELS_ENV
from .labels import join_labels, labels_fault
from .ports import Port, PlanRefused, parse_port

__all__ = ["PlanLine", "PlanRefused", "read_plan", "claim_keys"]


@dataclass
class PlanLine:
    number: int  # the line in the file, from 1
    port: Port
    labels: str  # the line's own "key=value,..." text, as given ("" for none)


def claim_keys(ports: list[str], boardctl: str = "boardctl") -> dict[str, set[str] | str]:
    """Asks boardctl which names are one port: for each name the keys its
    claim goes by, or the reason boardctl does not take it. Raises
    PlanRefused when boardctl cannot be run."""
    if not ports:
        return {}
    try:
        done = subprocess.run([boardctl, "--port-claim", *ports], capture_output=True,
                              text=True, errors="replace", stdin=subprocess.DEVNULL)
    except OSError as e:
        raise PlanRefused(f"cannot run {boardctl} --port-claim: {e.strerror}") from None
    out = [line.split("\t", 1) for line in done.stdout.splitlines()]
    reasons = [line for line in done.stderr.splitlines() if line.strip()]
    # One line for each name it takes, in order; one on standard error for
    # each it does not. A name has no blank (the plan splits on them).
    answer: dict[str, set[str] | str] = {}
    for name in ports:
        if out and out[0][0] == name and len(out[0]) == 2:
            answer[name] = set(out.pop(0)[1].split())
        else:
            reason = reasons.pop(0) if reasons else f"{boardctl} --port-claim said nothing"
            reason = reason.removeprefix("boardctl: ")
            hint = reason.find(" (a port is ")
            answer[name] = reason[:hint] if hint > 0 else reason
    return answer


def read_plan(path: str, boardctl: str = "boardctl",
              env_labels: str | None = None) -> list[PlanLine]:
    """Reads the plan at path; raises PlanRefused naming every fault as
    "PATH:LINE: why", one a line. boardctl answers the local ports' claims;
    env_labels (default: BOARDCTL_RECORD_LABELS) are the labels every run
    gets before a line's own."""
    if env_labels is None:
        env_labels = os.environ.get(LABELS_ENV, "")
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise PlanRefused(f"cannot read the plan {path}: {e.strerror}") from None
    faults: list[str] = []
    env_fault = labels_fault(env_labels)
    if env_fault:
        faults.append(f"{LABELS_ENV}: {env_fault}")
    lines: list[PlanLine] = []
    for number, raw in enumerate(data.split(b"\n"), 1):
        text = raw.decode("utf-8", "surrogateescape").strip()
        if not text or text.startswith("#"):
            continue
        where = f"{path}:{number}"
        parts = text.split(None, 1)
        try:
            port = parse_port(parts[0])
        except PlanRefused as e:
            faults.append(f"{where}: {e}")
            continue
        labels = parts[1] if len(parts) > 1 else ""
        fault = labels_fault(labels)
        if fault is None and not env_fault:
            joined = labels_fault(join_labels(env_labels, labels))
            if joined:
                fault = f"with {LABELS_ENV} before them, {joined}"
        if fault:
            faults.append(f"{where}: labels: {fault}")
            continue
        lines.append(PlanLine(number=number, port=port, labels=labels))

    # One board, one line: the first line that names it keeps it.
    keys = claim_keys([line.port.port for line in lines if line.port.station is None],
                      boardctl)
    owner: dict[object, PlanLine] = {}
    for line in lines:
        where = f"{path}:{line.number}"
        if line.port.station is None:
            claim = keys[line.port.port]
            if isinstance(claim, str):
                faults.append(f"{where}: {claim}")
                continue
            line_keys: set[object] = set(claim)
        else:
            line_keys = {line.port.remote_key}
        for key in sorted(line_keys, key=str):
            first = owner.get(key)
            if first is not None:
                faults.append(f'{where}: "{line.port.text}" is the port of line '
                              f'{first.number} ("{first.port.text}")')
                break
        else:
            for key in line_keys:
                owner[key] = line
    if not lines and not faults:
        faults.append(f"{path}: no boards in the plan")
    if faults:
        faults.sort(key=_line_order(path))
        raise PlanRefused("\n".join(faults))
    return lines


def _line_order(path: str):
    """Sort key: faults by line, the environment's first."""
    def order(fault: str) -> int:
        head = fault[len(path) + 1:].split(":", 1)[0] if fault.startswith(path + ":") else ""
        return int(head) if head.isdigit() else 0
    return order
