"""boardctl.run(): one job on one board, followed live through its record.

boardctl writes its run record on a pipe of ours (BOARDCTL_RECORD names
/dev/fd/N; each line is one write, shorter than PIPE_BUF), and its console
output on another. Both are read as they come, with one selector, so that
neither pipe fills while the other is waited for; every record line goes
into the run's account at once, which is what calls on_progress.

On a station (ssh://) the same command runs there under the user's ssh: the
record comes back on ssh's standard output, the console on its standard
error. The remote side watches its standard input: when ssh's input closes
(we end the job, or the connection is gone), boardctl there is sent SIGTERM
and files its "interrupted" end line, so no job is left running on a
station.
"""

from __future__ import annotations

import os
import selectors
import shlex
import signal
import subprocess
import sys
import threading
import time
from collections import deque
from typing import Callable, IO

from .labels import ENV as LABELS_ENV
from .labels import join_labels, labels_text
from .ports import Port, parse_port
from .record import Progress, RunAccount, RunResult, parse_record_line
from .ssh import SSH_FAILED, quoted, ssh_command, ssh_hint
from .transfer import TransferFailed, send_files

# How long an ended job may take to file its end line before the next,
# harder signal (SIGINT or closed input, then SIGTERM, then SIGKILL).
INTERRUPT_GRACE_S = 5.0


# A process group of its own: Ctrl-C on the terminal reaches us alone, and we
# end the job, so that its end line is read before we return. Never a
# session of its own: boardctl opens the port without O_NOCTTY, so as a
# session leader the board's line would become its controlling terminal,
# and a line that hangs up would end it with SIGHUP.
_OWN_GROUP: dict = ({"process_group": 0} if sys.version_info >= (3, 11)
                    else {"preexec_fn": os.setpgrp})


class _Terminated(KeyboardInterrupt):
    """SIGTERM while a job runs: handled as Ctrl-C is."""


def run(port: str, args: list[str], labels: str | dict[str, str] | None = None,
        on_progress: Callable[[Progress], None] | None = None,
        boardctl: str = "boardctl", env: dict[str, str] | None = None,
        log_path: str | None = None, station_boardctl: str = "boardctl",
        ssh: str = "ssh") -> RunResult:
    """Runs `boardctl -c PORT ARGS...` on one board and returns its result.

    port: a port of this host as boardctl -c takes it, or
    ssh://[USER@]HOST[:SSHPORT]/PORT (the job runs on the station with
    station_boardctl, its input files among args sent there first).
    labels: the board's record labels, after those of BOARDCTL_RECORD_LABELS
    in env (default: this process's environment, which boardctl runs in).
    on_progress: called with each progress line as it arrives, in order.
    log_path: the console output is also written there as it comes.
    BOARDCTL_RECORD in env: the run's record lines are appended there too,
    as boardctl would have (a file that cannot be opened: status 5); with
    -R among args, boardctl reads the interrupted run from that file
    (BOARDCTL_RESUME_RECORD), sent to the station first for a station's port.

    A board's failure, a port that cannot be opened, a station that cannot
    be reached or has no boardctl: each is a result (ok False), never an
    exception; only a port text that is no port raises PlanRefused. Ctrl-C
    or SIGTERM while it runs ends the job (the tool gets SIGINT, then
    SIGTERM) and returns its result, outcome "interrupted".
    """
    parsed = parse_port(port)
    base_env = dict(os.environ if env is None else env)
    label_text = join_labels(base_env.get(LABELS_ENV, ""), labels_text(labels))
    log = _Log(log_path)
    # A record file of the caller's keeps getting its runs' lines, as
    # boardctl would have written them there itself.
    record_copy = None
    if base_env.get("BOARDCTL_RECORD"):
        try:
            record_copy = os.open(base_env["BOARDCTL_RECORD"],
                                  os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
        except OSError as e:
            log.note(f"***ERROR: Couldn't open the run record {base_env['BOARDCTL_RECORD']}: "
                     f"{e.strerror}")
            log.close()
            return RunAccount().result(5, log.text(), parsed.text)
    restore = _catch_sigterm()
    try:
        if parsed.station is None:
            return _run_here(parsed, args, label_text, on_progress, boardctl, base_env, log,
                             record_copy)
        return _run_on_station(parsed, args, label_text, on_progress, station_boardctl,
                               base_env, log, ssh, record_copy)
    finally:
        restore()
        log.close()
        if record_copy is not None:
            os.close(record_copy)


class _Log:
    """The console text, kept and (with a path) written as it comes."""

    def __init__(self, path: str | None) -> None:
        self.parts: list[bytes] = []
        self.file: IO[bytes] | None = open(path, "ab") if path else None

    def add(self, data: bytes) -> None:
        self.parts.append(data)
        if self.file:
            self.file.write(data)
            self.file.flush()

    def note(self, text: str) -> None:
        self.add(text.encode("utf-8") + b"\n")

    def text(self) -> str:
        return b"".join(self.parts).decode("utf-8", "replace")

    def close(self) -> None:
        if self.file:
            self.file.close()


def _run_here(port: Port, args: list[str], label_text: str,
              on_progress: Callable[[Progress], None] | None, boardctl: str,
              env: dict[str, str], log: _Log, record_copy: int | None) -> RunResult:
    account = RunAccount()
    record_read, record_write = os.pipe()
    env = dict(env)
    if "-R" in args and env.get("BOARDCTL_RECORD"):
        # Our pipe takes this run's record; -R reads the earlier runs' file.
        env["BOARDCTL_RESUME_RECORD"] = os.path.abspath(env["BOARDCTL_RECORD"])
    env["BOARDCTL_RECORD"] = f"/dev/fd/{record_write}"
    if label_text:
        env[LABELS_ENV] = label_text
    else:
        env.pop(LABELS_ENV, None)
    try:
        child = subprocess.Popen([boardctl, "-c", port.port, *args], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 pass_fds=(record_write,), env=env, **_OWN_GROUP)
    except OSError as e:
        os.close(record_read)
        log.note(f"cannot run {boardctl}: {e.strerror}")
        return account.result(127, log.text(), port.text)
    finally:
        os.close(record_write)

    def end(stage: int) -> None:
        child.send_signal((signal.SIGINT, signal.SIGTERM, signal.SIGKILL)[min(stage, 2)])

    try:
        status, interrupted = _follow(child, record_read, child.stdout.fileno(), account,
                                      on_progress, log, end, record_copy)
    finally:
        os.close(record_read)
    return account.result(status, log.text(), port.text, interrupted=interrupted)


def input_files(args: list[str]) -> list[str]:
    """The local files a job reads, among its arguments: every argument that
    names a file here, but the FILE of -r ADDR LEN FILE and of -o FILE,
    which the job writes."""
    written: set[int] = set()
    for i, arg in enumerate(args):
        if arg == "-r":
            written.add(i + 3)
        elif arg == "-o":
            written.add(i + 1)
    return [a for i, a in enumerate(args) if i not in written and os.path.isfile(a)]


def _remote_script(boardctl: str, port: str, args: list[str], label_text: str,
                   resume_record: str | None = None) -> str:
    """The station's side of a job: boardctl with its record on fd 3 (ssh's
    standard output) and its console on standard error, ended with SIGTERM
    when our side closes ssh's input. An asynchronous command of sh reads
    /dev/null, hence the copy of the input on fd 4. resume_record: the
    station's copy of the record -R reads."""
    assign = "BOARDCTL_RECORD=/dev/fd/3"
    if resume_record:
        assign += f" BOARDCTL_RESUME_RECORD={shlex.quote(resume_record)}"
    if label_text:
        assign += f" {LABELS_ENV}={shlex.quote(label_text)}"
    job = f"{assign} {quoted([boardctl, '-c', port, *args])} 3>&1 1>&2 4<&-"
    return "\n".join([
        "exec 4<&0 </dev/null",
        f"{job} &",
        "p=$!",
        "{ read -r _ <&4; kill -TERM $p; } >/dev/null 2>&1 &",
        "w=$!",
        "exec 4<&-",
        "wait $p; s=$?",
        "kill $w 2>/dev/null",
        "exit $s",
    ])


def _run_on_station(port: Port, args: list[str], label_text: str,
                    on_progress: Callable[[Progress], None] | None, boardctl: str,
                    env: dict[str, str], log: _Log, ssh: str,
                    record_copy: int | None) -> RunResult:
    account = RunAccount()
    station = port.station
    assert station is not None
    files = input_files(args)
    # -R reads the earlier runs from the caller's record: the station gets a copy.
    resume_record = env.get("BOARDCTL_RECORD") if "-R" in args else None
    if resume_record and os.path.isfile(resume_record) and resume_record not in files:
        files.append(resume_record)
    try:
        placed = send_files(station, files, ssh, env) if files else {}
    except (TransferFailed, OSError) as e:
        log.note(f"boardline: {e}")
        return account.result(SSH_FAILED, log.text(), port.text)
    except KeyboardInterrupt:
        # Before the job: the copy under way is left as a .part, never used.
        log.note(f"boardline: interrupted while sending the input files to {station.name}")
        return account.result(128 + signal.SIGINT, log.text(), port.text, interrupted=True)
    remote_args = [placed.get(a, a) for a in args]
    command = ssh_command(station, _remote_script(boardctl, port.port, remote_args, label_text,
                                                  placed.get(resume_record or "")), ssh)
    try:
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=env, **_OWN_GROUP)
    except OSError as e:
        log.note(f"cannot run {ssh}: {e.strerror}")
        return account.result(127, log.text(), port.text)

    def end(stage: int) -> None:
        if stage == 0:
            child.stdin.close()  # the station ends its boardctl
        else:
            child.send_signal(signal.SIGTERM if stage == 1 else signal.SIGKILL)

    status, interrupted = _follow(child, child.stdout.fileno(), child.stderr.fileno(), account,
                                  on_progress, log, end, record_copy)
    if not account.lines:
        # Nothing from boardctl: ssh's own failure, or no boardctl there.
        text = log.text()
        hint = ssh_hint(text, station) if status == SSH_FAILED else None
        if status == 127:
            hint = (f"hint: {boardctl} is not installed on {station.name}, or not on the "
                    "PATH of a command run over ssh there")
        if hint:
            log.note(hint)
    if child.stdin and not child.stdin.closed:
        child.stdin.close()
    return account.result(status, log.text(), port.text, interrupted=interrupted)


def _follow(child: subprocess.Popen, record_fd: int, log_fd: int, account: RunAccount,
            on_progress: Callable[[Progress], None] | None, log: _Log,
            end: Callable[[int], None], record_copy: int | None = None) -> tuple[int, bool]:
    """Reads the record and the console until both close, then waits for the
    child, each record line also written to record_copy when given. An
    interrupt (or SIGTERM) calls end(0), and end(1), end(2) while
    the child takes longer than the grace. Returns the exit status as the
    shell sees it and whether the job was interrupted. Any other exception
    (one raised by on_progress) ends the child the same way and goes on up."""
    selector = selectors.DefaultSelector()
    selector.register(record_fd, selectors.EVENT_READ, "record")
    selector.register(log_fd, selectors.EVENT_READ, "log")
    pending = b""
    unread_lines: deque[bytes] = deque()
    stage = -1
    deadline = 0.0
    interrupted = False
    try:
        while True:
            try:
                # Lines read but not yet taken first: an interrupt raised by a
                # callback leaves the lines after its own for the next turn.
                while unread_lines:
                    raw = unread_lines.popleft()
                    line = parse_record_line(raw)
                    if line is None:
                        continue
                    if record_copy is not None:
                        os.write(record_copy, raw + b"\n")  # one write: lines never mix
                    changed = account.feed(line)
                    if on_progress is not None and isinstance(changed, Progress):
                        on_progress(changed)
                if stage >= 0 and time.monotonic() >= deadline:
                    if stage == 2:
                        break  # killed; whatever still holds its pipes is not waited for
                    stage += 1
                    end(stage)
                    deadline = time.monotonic() + INTERRUPT_GRACE_S
                if not selector.get_map():
                    break
                timeout = max(0.0, deadline - time.monotonic()) if stage >= 0 else None
                for key, _ in selector.select(timeout):
                    data = os.read(key.fd, 65536)
                    if not data:
                        selector.unregister(key.fd)
                    if key.data == "log":
                        if data:
                            log.add(data)
                        continue
                    pending += data
                    *complete, pending = pending.split(b"\n")
                    if not data and pending:
                        complete, pending = complete + [pending], b""
                    unread_lines.extend(complete)
            except KeyboardInterrupt:
                # Each further Ctrl-C takes the next, harder step at once.
                interrupted = True
                stage = min(stage + 1, 2)
                end(stage)
                deadline = time.monotonic() + INTERRUPT_GRACE_S
            except BaseException:
                for s in range(max(stage + 1, 0), 3):
                    end(s)
                    try:
                        child.wait(INTERRUPT_GRACE_S)
                        break
                    except subprocess.TimeoutExpired:
                        continue
                raise
        while True:
            try:
                child.wait()
                break
            except KeyboardInterrupt:
                interrupted = True
                end(2)
    finally:
        selector.close()
        for stream in (child.stdout, child.stderr):
            if stream:
                stream.close()
    status = child.returncode
    return (128 - status if status < 0 else status), interrupted


def _catch_sigterm() -> Callable[[], None]:
    """SIGTERM raises _Terminated while a job runs (in the main thread, when
    nobody else handles it); returns what puts the old handler back."""
    if threading.current_thread() is not threading.main_thread() or \
            signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL:
        return lambda: None

    def terminated(signum: int, frame: object) -> None:
        raise _Terminated()

    signal.signal(signal.SIGTERM, terminated)
    return lambda: signal.signal(signal.SIGTERM, signal.SIG_DFL)
