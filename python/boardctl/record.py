"""One run's account, read from its record lines.

boardctl writes its run record as JSON Lines ("start", "progress", "step",
"end"; `man boardctl`, ENVIRONMENT). Everything a caller learns about a run
comes from those lines, kept once here: the progress callbacks, the result
object and boardline's view are renderings of the same account, so they
cannot disagree with what boardctl itself filed.
"""

from __future__ import annotations

import json
import signal
from dataclasses import dataclass, field


@dataclass
class StepResult:
    """One finished step, as its "step" line files it."""

    name: str
    number: int
    result: int
    result_word: str
    duration_ms: int
    unit: str | None
    units: int
    bytes: int
    resends: int
    sha256: str | None
    sent_sha256: str | None

    @property
    def ok(self) -> bool:
        return self.result == 0


@dataclass
class Progress:
    """How far the step under way has come, as its "progress" line files it."""

    step: int
    name: str
    done: int
    total: int
    percent: int


@dataclass
class RunResult:
    """How one job on one board ended.

    outcome is the end line's ("ok", "failed", "refused", "interrupted"), or
    "interrupted" / "no record" when no end line came (the tool was killed,
    or never started: a station that could not be reached, a missing tool).
    """

    port: str
    exit_status: int
    outcome: str
    result_word: str
    first_failed_step: str | None
    steps: list[StepResult]
    labels: dict[str, str]
    log: str
    duration_ms: int
    run_id: str | None
    lines: list[dict] = field(default_factory=list)

    @property
    def ok(self) -> bool:
        return self.exit_status == 0


# The signals after which a run counts as interrupted when it could not say
# so itself: the ones boardctl answers with an "interrupted" end line.
_INTERRUPTS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


@dataclass
class InputSigner:
    """Who signed one input file, as the start line files it when the
    station asks for signatures (BOARDCTL_SIGNERS): the signer's subject and
    the SHA-256 of its certificate, or why the signature was refused."""

    role: str
    name: str
    subject: str | None
    sha256: str | None
    refused: str | None


def input_signers(start: dict | None) -> list[InputSigner]:
    """The signers of a start line's inputs, in their order; empty when the
    run was not asked for signatures."""
    signers = []
    for item in (start or {}).get("inputs") or []:
        if not isinstance(item, dict) or "signer" not in item:
            continue
        signer = item["signer"] if isinstance(item["signer"], dict) else {}
        subject, sha256 = signer.get("subject"), signer.get("sha256")
        signers.append(InputSigner(
            role=str(item.get("role", "")), name=str(item.get("name", "")),
            subject=str(subject) if subject is not None else None,
            sha256=str(sha256) if sha256 is not None else None,
            refused=str(item["signature_refused"]) if "signature_refused" in item else None))
    return signers


def parse_record_line(text: str | bytes) -> dict | None:
    """The record line as an object; None for a line that is not one (a line
    cut by a full disk, noise): readers pass such lines over."""
    try:
        line = json.loads(text)
    except ValueError:
        return None
    if not isinstance(line, dict) or not isinstance(line.get("event"), str):
        return None
    return line


def _step_of(line: dict) -> StepResult:
    return StepResult(
        name=str(line.get("name", "")),
        number=int(line.get("step", 0)),
        result=int(line.get("result", 0)),
        result_word=str(line.get("result_word", "")),
        duration_ms=int(line.get("duration_ms", 0)),
        unit=line.get("unit"),
        units=int(line.get("units", 0)),
        bytes=int(line.get("bytes", 0)),
        resends=int(line.get("resends", 0)),
        sha256=line.get("sha256"),
        sent_sha256=line.get("sent_sha256"),
    )


def _progress_of(line: dict) -> Progress:
    return Progress(
        step=int(line.get("step", 0)),
        name=str(line.get("name", "")),
        done=int(line.get("done", 0)),
        total=int(line.get("total", 0)),
        percent=int(line.get("percent", 0)),
    )


class RunAccount:
    """One run's account, fed its record lines as they come."""

    def __init__(self) -> None:
        self.lines: list[dict] = []
        self.steps: list[StepResult] = []
        self.start: dict | None = None
        self.end: dict | None = None
        self.progress: Progress | None = None
        # A step took up what an earlier run left (-R): its line says where
        # it resumed, or which run had completed it.
        self.resumed = False

    def feed(self, line: dict) -> Progress | StepResult | None:
        """Takes one record line; returns what it changed: the step's new
        progress, the step that ended, or None (start, end, other events)."""
        self.lines.append(line)
        event = line.get("event")
        if event == "start":
            self.start = line
        elif event == "progress":
            self.progress = _progress_of(line)
            return self.progress
        elif event == "step":
            if line.get("resumed") or line.get("completed_by"):
                self.resumed = True
            step = _step_of(line)
            self.steps.append(step)
            return step
        elif event == "end":
            self.end = line
        return None

    def result(self, exit_status: int, log: str, port: str,
               interrupted: bool = False) -> RunResult:
        """The run's result. exit_status is the process's (a child killed by
        signal N as 128 + N, as the shell sees it); interrupted says that the
        run was ended on purpose, for a run that could not file its end."""
        end = self.end
        labels = (end or {}).get("labels") or (self.start or {}).get("labels") or {}
        run_id = (self.start or end or {}).get("run")
        if end is not None:
            outcome = str(end.get("outcome", ""))
            # An interrupted run's end line names the step under way, no result.
            word = end.get("result_word") or ("Interrupted" if outcome == "interrupted" else "")
            return RunResult(
                port=port, exit_status=exit_status, outcome=outcome, result_word=str(word),
                first_failed_step=end.get("first_failed_step"), steps=list(self.steps),
                labels=dict(labels), log=log, duration_ms=int(end.get("duration_ms", 0)),
                run_id=run_id, lines=list(self.lines))
        killed = exit_status - 128 in [int(s) for s in _INTERRUPTS]
        outcome = "interrupted" if interrupted or killed else "no record"
        failed = next((s for s in self.steps if not s.ok), None)
        return RunResult(
            port=port, exit_status=exit_status, outcome=outcome,
            result_word="Interrupted" if outcome == "interrupted" else "No record",
            first_failed_step=failed.name if failed else None, steps=list(self.steps),
            labels=dict(labels), log=log, duration_ms=sum(s.duration_ms for s in self.steps),
            run_id=run_id, lines=list(self.lines))
