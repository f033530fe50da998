"""boardline: one boardctl job on every board of a plan, at once.

    boardline [OPTIONS] PLAN -- BOARDCTL-ARGS...

Reads the plan (plan.py) and refuses it, or the options, with status 2
before any board is touched; makes each station ready (stations.py); runs
every board's job under GNU parallel (engine.py), reading the records and
consoles live (stream.py) into each board's account, the combined record,
the logs and the view (view.py); ends with the summary (report.py). Exits
0 when every board succeeded, 1 when any failed or the line was
interrupted.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from contextlib import contextmanager
from datetime import datetime, timezone
from typing import Callable, Iterator

from . import engine, html_report, page, report, stations, stream
from .labels import ENV as LABELS_ENV
from .labels import join_labels
from .plan import PlanLine, PlanRefused, read_plan
from .ports import Station
from .record import parse_record_line
from .view import Board, PipeView, TerminalView

USAGE = "boardline [OPTIONS] PLAN -- BOARDCTL-ARGS..."
# How long an interrupted boardctl here has to file its own end.
INTERRUPT_GRACE_S = 2.0
REFUSED = 2


class Refused(Exception):
    """The options or the plan are refused: status 2, nothing touched."""


def _options(argv: list[str]) -> tuple[argparse.Namespace, list[str]]:
    parser = argparse.ArgumentParser(
        prog="boardline", usage=USAGE,
        description="Runs one boardctl job on every board of PLAN at once.")
    parser.add_argument("plan", metavar="PLAN", help="the plan: one board a line, PORT [LABELS]")
    parser.add_argument("--record", metavar="FILE",
                        help="append every run's record lines, with slot and station, to FILE")
    parser.add_argument("--logs", metavar="DIR", default="boardline-logs",
                        help="one console log per board in DIR (default boardline-logs)")
    parser.add_argument("--boardctl", metavar="PATH", default="boardctl",
                        help="the boardctl of this host (default: boardctl on PATH)")
    parser.add_argument("--jobs", metavar="N", type=int,
                        help="at most N boards at once on this host and on each station "
                             "(default: all)")
    parser.add_argument("--report", metavar="FILE",
                        help="write the batch's report, one self-contained HTML file, to FILE")
    parser.add_argument("--plain", action="store_true",
                        help="one plain line per change, even on a terminal")
    parser.add_argument("--http", metavar="[ADDR:]PORT",
                        help="serve the operator's page on ADDR:PORT (ADDR 127.0.0.1 unless "
                             "given; PORT 0: any free port)")
    parser.add_argument("--serve", action="store_true",
                        help="with --http: run nothing at launch; the page's Start runs the "
                             "plan, as often as it is pressed")
    parser.add_argument("--token-file", metavar="FILE",
                        help="with --http: the token a request that changes anything must "
                             "carry (default beyond loopback: a new one in the log folder)")
    parser.add_argument("--version", action="version", version=f"boardline {_version()}")
    if "--" not in argv:
        if any(a in ("-h", "--help", "--version") for a in argv):
            parser.parse_args(argv)
        raise Refused(f"usage: {USAGE}\n(the boardctl job after --)")
    cut = argv.index("--")
    try:
        options = parser.parse_args(argv[:cut])
    except SystemExit as e:
        if e.code == 0:
            raise
        raise Refused("") from None
    job = argv[cut + 1:]
    if not job:
        raise Refused(f"usage: {USAGE}\n(no boardctl job after --)")
    if "-c" in job or any(a.startswith("--port") for a in job):
        raise Refused("the plan names the ports: no -c in the job")
    if options.jobs is not None and options.jobs < 1:
        raise Refused("--jobs takes 1 or more")
    options.token = None
    if options.http is None:
        for name, given in (("--serve", options.serve), ("--token-file", options.token_file)):
            if given:
                raise Refused(f"{name} needs --http")
    else:
        try:
            options.http_address = page.parse_address(options.http)
            if options.token_file is not None:
                options.token = page.read_token_file(options.token_file)
        except page.PageRefused as e:
            raise Refused(str(e)) from None
    return options, job


def _version() -> str:
    from . import __version__
    return __version__


def _now() -> str:
    return datetime.now(timezone.utc).isoformat(timespec="milliseconds").replace("+00:00", "Z")


_LOG_NAME = re.compile(r"[^A-Za-z0-9._:+-]")


def log_name(slot: int, port: str) -> str:
    """A board's log file: its slot, then its port with anything but
    letters, digits and ._:+- as '_' (ssh://lab@st2/pts/3 -> 02-ssh_lab_st2_pts_3.log)."""
    name = _LOG_NAME.sub("_", port.replace("://", "_"))
    return f"{slot:02d}-{name[:80]}.log"


def _serial(labels: str) -> str | None:
    for pair in labels.split(","):
        key, _, value = pair.partition("=")
        if key == "serial":
            return value
    return None


def plan_boards(plan: list[PlanLine], logs: str) -> list[Board]:
    """A board of the plan for each of its lines, in its order, no run yet."""
    return [Board(slot=n, port=line.port.text,
                  station=line.port.station.name if line.port.station else None,
                  serial=_serial(line.labels),
                  log_path=os.path.join(logs, log_name(n, line.port.text)))
            for n, line in enumerate(plan, 1)]


class Line:
    """One run of the line: its boards, their accounts, the combined record."""

    def __init__(self, plan: list[PlanLine], job: list[str], options: argparse.Namespace,
                 record) -> None:
        self.plan = plan
        self.job = job
        self.options = options
        self.record = record
        self.lock = threading.Lock()
        self.boards = plan_boards(plan, options.logs)
        # Told of each board that took a line or its result, the lock held (the page).
        self.listeners: list[Callable[[Board], None]] = []
        self.consoles = {b.slot: stream.Console(b.log_path) for b in self.boards}
        # A line per board redrawn in place needs them all on the screen at once.
        plain = options.plain or not sys.stdout.isatty() or \
            shutil.get_terminal_size((80, 24)).lines <= len(self.boards)
        self.view = PipeView(sys.stdout) if plain else TerminalView(sys.stdout)
        self.env_labels = os.environ.get(LABELS_ENV, "")
        self.interrupt: int | None = None

    # The record lines, as parallel passes them on.
    def on_record(self, slot: int | None, line: bytes) -> None:
        board = self.boards[slot - 1] if slot and slot <= len(self.boards) else None
        parsed = parse_record_line(line) if board else None
        if board is None or parsed is None:
            return  # a line cut short, or noise: the record readers pass it over too
        with self.lock:
            self._file(board, line.decode("utf-8", "surrogateescape"), parsed)
            change = board.account.feed(parsed)
            began = board.took(change, time.monotonic())
            self.view.changed(board, change, began)
            if parsed.get("event") == "end":
                board.result = board.account.result(int(parsed.get("exit_status", 1)), "",
                                                    board.port)
                self.view.done(board)
            self.tell(board)

    def tell(self, board: Board) -> None:
        """Tells the listeners of a board's change (the lock held)."""
        for listener in self.listeners:
            listener(board)

    def end_jobs(self, process: list[subprocess.Popen]) -> None:
        """Ends every job: each boardctl of this host first, by the pid its
        start line names, so that it files its own interrupted end; then
        parallel, which ends the rest (the stations' jobs: its wrapper there
        ends the job when the ssh session goes)."""
        signum = self.interrupt or signal.SIGINT
        waiting = []
        with self.lock:
            for board in self.boards:
                start, end = board.account.start, board.account.end
                if board.station is None and start and end is None:
                    pid = start.get("pid")
                    if isinstance(pid, int) and _is_boardctl(pid):
                        try:
                            os.kill(pid, signum)
                            waiting.append(board)
                        except OSError:
                            pass
        deadline = time.monotonic() + INTERRUPT_GRACE_S
        while waiting and time.monotonic() < deadline and \
                any(b.account.end is None for b in waiting):
            time.sleep(0.02)
        self.end_parallel(process)

    def end_parallel(self, process: list[subprocess.Popen]) -> None:
        # INT is what parallel answers at once, even before its jobs start.
        for p in process:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)

    def on_console(self, slot: int | None, line: bytes) -> None:
        if slot and slot <= len(self.boards):
            self.consoles[slot].add(line)
        else:
            # parallel's own words
            sys.stderr.write(line.decode("utf-8", "replace"))

    def _file(self, board: Board, text: str, parsed: dict) -> None:
        """Appends the run's own line, with its slot and station, to the
        combined record: the line as boardctl wrote it, the two keys put
        before its closing brace, in one write."""
        text = text.rstrip()
        extra = json.dumps({"slot": board.slot, "station": board.station},
                           ensure_ascii=False, separators=(",", ":"))[1:]
        if text.endswith("}") and len(parsed) > 0:
            out = text[:-1] + "," + extra
        else:
            out = json.dumps(parsed, ensure_ascii=False, separators=(",", ":"))[:-1] + "," + extra
        board.filed.append(out)
        if self.record is not None:
            os.write(self.record, (out + "\n").encode("utf-8", "surrogateescape"))

    def file_own(self, board: Board, line: dict) -> None:
        """A line boardline writes for a board whose run could not: into
        the board's account and the combined record."""
        line = {"event": "end", "run": board.account.start.get("run") if board.account.start
                else None, "time": _now(), **line, "port": board.port,
                "written_by": "boardline"}
        text = json.dumps(line, ensure_ascii=False, separators=(",", ":"))
        with self.lock:
            self._file(board, text, line)
            board.account.feed(line)
            self.tell(board)


def _is_boardctl(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return b"boardctl" in f.read().split(b"\0")[0]
    except OSError:
        return False


def _joblog(path: str) -> list[tuple[str, int]]:
    """(host, status) of each job in the order parallel was given them;
    a job killed by signal N as 128 + N."""
    rows: list[tuple[int, str, int]] = []
    try:
        with open(path, encoding="utf-8", errors="replace") as log:
            next(log, None)
            for line in log:
                cells = line.rstrip("\n").split("\t")
                if len(cells) >= 8 and cells[0].isdigit():
                    status, sig = int(cells[6]), int(cells[7])
                    rows.append((int(cells[0]), cells[1], 128 + sig if sig else status))
    except OSError:
        return []
    return [(host, status) for _, host, status in sorted(rows)]


def _input_files(job: list[str]) -> list[str]:
    """The job's arguments that are files here: what a station is sent."""
    return [arg for arg in job if os.path.isfile(arg)]


def _boardctl_version(boardctl: str) -> str:
    try:
        done = subprocess.run([boardctl, "--version"], capture_output=True, text=True,
                              stdin=subprocess.DEVNULL)
    except OSError as e:
        raise Refused(f"cannot run {boardctl}: {e.strerror}") from None
    return done.stdout.splitlines()[0].strip() if done.stdout.strip() else ""


def run_line(options: argparse.Namespace, job: list[str]) -> int:
    parallel = shutil.which("parallel")
    if parallel is None:
        raise Refused("GNU parallel is not installed (apt-get install parallel)")
    try:
        plan = read_plan(options.plan, options.boardctl)
    except PlanRefused as e:
        raise Refused(str(e)) from None
    station_list: list[Station] = []
    for line in plan:
        station = line.port.station
        if station is not None and all(s.key != station.key for s in station_list):
            station_list.append(station)
    version = _boardctl_version(options.boardctl) if station_list else ""
    try:
        os.makedirs(options.logs, exist_ok=True)
    except OSError as e:
        raise Refused(f"cannot make the log folder {options.logs}: {e.strerror}") from None
    record = None
    if options.record:
        try:
            folder = os.path.dirname(options.record)
            if folder:
                os.makedirs(folder, exist_ok=True)
            record = os.open(options.record, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        except OSError as e:
            raise Refused(f"cannot append to {options.record}: {e.strerror}") from None

    try:
        if options.http is None:
            return _run_alone(plan, job, options, record, station_list, version, parallel)
        return _run_served(plan, job, options, record, station_list, version, parallel)
    finally:
        if record is not None:
            os.close(record)


@contextmanager
def _signals(handler: Callable[[int, object], None]) -> Iterator[None]:
    previous = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    for s in previous:
        signal.signal(s, handler)
    try:
        yield
    finally:
        for s, was in previous.items():
            signal.signal(s, was)


def _interrupt(line: Line, process: list[subprocess.Popen], signum: int) -> None:
    """Ends a run as a signal does: the first ends every job in its order,
    a second ends parallel at once."""
    first = line.interrupt is None
    line.interrupt = signum
    if first:
        threading.Thread(target=line.end_jobs, args=(process,), daemon=True).start()
    else:
        line.end_parallel(process)


def _staged(line: Line, plan: list[PlanLine], job: list[str], options: argparse.Namespace,
            station_list: list[Station], version: str, parallel: str,
            process: list[subprocess.Popen]) -> int:
    """One run of the line in a staging folder of its own."""
    stage = tempfile.mkdtemp(prefix="boardline-", dir="/tmp" if "@" in tempfile.gettempdir()
                             else None)
    try:
        return _run(line, plan, job, options, station_list, version, stage, parallel,
                    process)
    finally:
        for console in line.consoles.values():
            console.close()
        shutil.rmtree(stage, ignore_errors=True)


def _run_alone(plan: list[PlanLine], job: list[str], options: argparse.Namespace, record,
               station_list: list[Station], version: str, parallel: str) -> int:
    """The line run once, without the page."""
    line = Line(plan, job, options, record)
    process: list[subprocess.Popen] = []
    with _signals(lambda signum, _frame: _interrupt(line, process, signum)):
        return _staged(line, plan, job, options, station_list, version, parallel, process)


def _run_served(plan: list[PlanLine], job: list[str], options: argparse.Namespace, record,
                station_list: list[Station], version: str, parallel: str) -> int:
    """The line with its page: a run at launch unless --serve, then one
    each time Start is pressed, until Ctrl-C or SIGTERM."""
    host, port = options.http_address
    token = options.token
    lock = threading.Lock()
    current: dict = {"line": None, "process": [], "stop": False}
    # current's, between the main thread (its signal handler too) and Stop
    guard = threading.RLock()
    quit_ = threading.Event()

    def stop(signum: int = signal.SIGINT) -> None:
        with guard:
            if current["line"] is None:
                current["stop"] = True  # Start pressed, its run not yet made
            else:
                _interrupt(current["line"], current["process"], signum)

    served = page.Page(plan_boards(plan, options.logs), lock, token, stop)
    try:
        server = page.Server(host, port, served)
    except OSError as e:
        served.close()
        raise Refused(f"cannot serve the page on {options.http}: {e.strerror}") from None
    if token is None and not page.is_loopback(host):
        try:
            token, path = page.make_token(options.logs)
        except OSError as e:
            server.server_close()
            served.close()
            raise Refused(f"cannot write the page's token in {options.logs}: "
                          f"{e.strerror}") from None
        served.token = token
        sys.stderr.write(f"boardline: the page's token is in {path}\n")
    server.start()
    sys.stderr.write(f"boardline: the operator's page: {server.url}\n")
    sys.stderr.flush()

    # The main loop sees quit_ within its wait's half second: the handler
    # takes no lock the main thread may hold.
    def interrupted(signum: int, _frame: object) -> None:
        quit_.set()
        stop(signum)

    status = 0
    try:
        with _signals(interrupted):
            if not options.serve:
                served.request_start()
            while not quit_.is_set():
                if not served.wanted.wait(0.5):
                    continue
                if quit_.is_set():
                    break
                served.wanted.clear()
                line = Line(plan, job, options, record)
                line.lock = lock
                line.listeners.append(served.board_changed)
                process: list[subprocess.Popen] = []
                with guard:
                    current.update(line=line, process=process)
                    if current["stop"]:
                        line.interrupt = signal.SIGINT
                    current["stop"] = False
                served.run_began(line.boards)
                try:
                    status = _staged(line, plan, job, options, station_list, version,
                                     parallel, process)
                finally:
                    served.run_ended()
                    with guard:
                        current.update(line=None, process=[], stop=False)
    finally:
        server.shutdown()
        server.server_close()
        served.close()
    return status


def _run(line: Line, plan: list[PlanLine], job: list[str], options: argparse.Namespace,
         station_list: list[Station], version: str, stage: str, parallel: str,
         process: list[subprocess.Popen]) -> int:
    boards = line.boards
    files = _input_files(job)
    hashes = {path: stations.sha256_of(path) for path in files}
    labels = {b.slot: join_labels(line.env_labels, plan[b.slot - 1].labels) or None
              for b in boards}
    run_name = f"run-{os.getpid()}-{int(time.time() * 1000)}"
    line.view.start(boards)

    # Each station made ready at once: its version, then its files.
    def ready(station: Station) -> tuple[Station, stations.Sent | str]:
        mine = [b for b in boards if plan[b.slot - 1].port.station is not None
                and plan[b.slot - 1].port.station.key == station.key]
        there = {path: stations.remote_path(path, sha) for path, sha in hashes.items()}
        jobs = [engine.Job(b.slot, station, ["boardctl", "-c", plan[b.slot - 1].port.port,
                                             *[there.get(a, a) for a in job]],
                           labels[b.slot]) for b in mine]
        folder = os.path.join(stage, f"station-{station_list.index(station) + 1}")
        engine.write_job_dir(folder, jobs)
        try:
            return station, stations.prepare(station, version, hashes, folder, run_name)
        except stations.StationFailed as e:
            return station, str(e)

    sent: dict[tuple, stations.Sent] = {}
    if station_list and line.interrupt is None:
        with concurrent.futures.ThreadPoolExecutor(len(station_list)) as pool:
            for station, outcome in pool.map(ready, station_list):
                if isinstance(outcome, str):
                    slots = [b.slot for b in boards
                             if plan[b.slot - 1].port.station is not None
                             and plan[b.slot - 1].port.station.key == station.key]
                    sys.stderr.write(f"boardline: {outcome}; its boards are not run "
                                     f"(slot {', '.join(map(str, slots))})\n")
                    for slot in slots:
                        board = boards[slot - 1]
                        line.consoles[slot].note(f"boardline: {outcome}")
                        line.file_own(board, {"exit_status": 255, "outcome": "not run",
                                              "result_word": "Station not ready",
                                              "reason": outcome, "first_failed_step": None})
                else:
                    sent[station.key] = outcome

    local = [engine.Job(b.slot, None, [line.options.boardctl, "-c", plan[b.slot - 1].port.port,
                                       *job], labels[b.slot])
             for b in boards if plan[b.slot - 1].port.station is None]
    remote = [engine.Job(b.slot, plan[b.slot - 1].port.station, [], labels[b.slot])
              for b in boards if plan[b.slot - 1].port.station is not None
              and plan[b.slot - 1].port.station.key in sent]
    jobs = sorted(local + remote, key=lambda j: j.slot)
    job_dirs = {engine.LOCAL_GROUP: os.path.join(stage, "local")}
    engine.write_job_dir(job_dirs[engine.LOCAL_GROUP], local)
    for station in station_list:
        if station.key in sent:
            job_dirs[engine.group_of(station, station_list)] = f"{stations.CACHE}/{run_name}"
    joblog = os.path.join(line.options.logs, "joblog.tsv")
    statuses: dict[int, int] = {}
    if jobs and line.interrupt is None:
        argv = engine.parallel_argv(jobs, station_list, job_dirs, joblog, line.options.jobs,
                                    parallel)
        env = dict(os.environ, PARALLEL_SHELL="/bin/sh")
        # parallel in a process group of its own: a Ctrl-C on the terminal
        # reaches boardline alone, which ends the jobs in its order.
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=env, process_group=0)
        process.append(proc)
        if line.interrupt is not None:
            line.end_parallel(process)
        readers = [stream.start_reader(proc.stdout, line.on_record),
                   stream.start_reader(proc.stderr, line.on_console)]
        proc.wait()
        for reader in readers:
            reader.join()
        for job_, (_, status) in zip(jobs, _joblog(joblog)):
            statuses[job_.slot] = status

    for board in boards:
        account = board.account
        if account.end is None:
            if line.interrupt is not None:
                name = signal.Signals(line.interrupt).name
                line.file_own(board, {"exit_status": 128 + line.interrupt,
                                      "outcome": "interrupted", "signal": name,
                                      "first_failed_step": None})
        end = account.end or {}
        status = statuses.get(board.slot, int(end.get("exit_status", 255)))
        if end and "exit_status" in end and end.get("written_by") != "boardline":
            status = int(end["exit_status"])
        line.consoles[board.slot].close()
        board.result = account.result(status, line.consoles[board.slot].text(), board.port,
                                      interrupted=line.interrupt is not None)
        if not end or end.get("written_by") == "boardline":
            line.view.done(board)
        with line.lock:
            line.tell(board)
    line.view.close()
    sys.stdout.write(report.summary(boards))
    sys.stdout.flush()
    status = 0 if all(b.result and b.result.ok for b in boards) else 1
    if options.report:
        try:
            html_report.write(options.report, boards)
        except OSError as e:
            sys.stderr.write(f"boardline: cannot write the report {options.report}: "
                             f"{e.strerror}\n")
            return 1
    return status


def main(argv: list[str] | None = None) -> int:
    args = sys.argv[1:] if argv is None else argv
    try:
        options, job = _options(args)
        return run_line(options, job)
    except Refused as e:
        if str(e):
            for text in str(e).splitlines():
                sys.stderr.write(f"boardline: {text}\n")
        return REFUSED
