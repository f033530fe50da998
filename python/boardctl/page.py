"""The operator's page: boardline's line as a tile per board, live, in a browser.

boardline --http serves it (http.server, one thread per request): the page,
its script and style (page_assets/), the line's state as JSON, its changes
as Server-Sent Events, Start and Stop, and each board's log and record
from boardline's own files. Every figure is rendered from the boards'
accounts (view.Board) and report.py, as the summary and the report are:
nothing is counted here.

Changes are coalesced per board: a board whose record lines come by the
hundred a second is sent at most every COALESCE_S, its latest state, and
only that board's tile. Nothing a request carries reaches a command line,
a path or the plan: a request asks for one of the fixed paths below, a
board by its slot in the plan, or the one Start and Stop the line has.
"""

from __future__ import annotations

import hmac
import http.server
import ipaddress
import json
import os
import queue
import re
import secrets
import socket
import stat
import threading
import time
from datetime import datetime, timezone
from typing import Callable

from . import html_report, report
from .view import Board

COALESCE_S = 0.25  # at most one event per board this often
KEEPALIVE_S = 15.0  # a comment on a quiet event stream, so proxies keep it open
TOKEN_HEADER = "X-Boardline-Token"
TOKEN_MIN = 16
# A client that falls this many events behind is dropped; its EventSource
# reconnects and starts again from the present state.
CLIENT_BACKLOG = 2000

ASSETS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page_assets")
_ASSETS = {
    "/": ("index.html", "text/html; charset=utf-8"),
    "/page.js": ("page.js", "text/javascript; charset=utf-8"),
    "/page.css": ("page.css", "text/css; charset=utf-8"),
}
_BOARD_PATH = re.compile(r"/boards/([1-9][0-9]{0,5})/(log|record)")
_HEADERS = (
    ("Cache-Control", "no-store"),
    ("X-Content-Type-Options", "nosniff"),
    # The page's script and style are boardline's own files, never inline.
    ("Content-Security-Policy", "default-src 'self'"),
    ("Referrer-Policy", "no-referrer"),
)


class PageRefused(Exception):
    """An --http address or a token file boardline cannot take."""


def parse_address(text: str) -> tuple[str, int]:
    """[ADDR:]PORT as --http takes it: ADDR an IP address (IPv6 in
    brackets), 127.0.0.1 when left out; PORT 0 to 65535, 0 any free one."""
    host, port = "127.0.0.1", text
    if text.startswith("["):
        inner, sep, port = text[1:].partition("]:")
        if not sep:
            raise PageRefused(f"--http takes [ADDR:]PORT: {text}")
        host = inner
    elif ":" in text:
        host, _, port = text.rpartition(":")
    if not re.fullmatch(r"[0-9]{1,5}", port) or int(port) > 65535:
        raise PageRefused(f"--http takes [ADDR:]PORT, PORT 0 to 65535: {text}")
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        raise PageRefused(f"--http takes [ADDR:]PORT, ADDR an IP address: {text}") from None
    if text.startswith("[") and address.version != 6:
        raise PageRefused(f"--http takes [ADDR:]PORT: {text}")
    return str(address), int(port)


def is_loopback(host: str) -> bool:
    address = ipaddress.ip_address(host)
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped:
        address = address.ipv4_mapped
    return address.is_loopback


def read_token_file(path: str) -> str:
    """The token of a --token-file: the file whole, one line of 16 or more
    printable characters, readable by its owner alone."""
    try:
        with open(path, "rb") as f:
            if os.fstat(f.fileno()).st_mode & (stat.S_IRWXG | stat.S_IRWXO):
                raise PageRefused(f"the token file {path} is open to group or others "
                                  f"(chmod 600 it)")
            data = f.read(4097)
    except OSError as e:
        raise PageRefused(f"cannot read the token file {path}: {e.strerror}") from None
    text = data[:-1] if data.endswith(b"\n") else data
    if not re.fullmatch(rb"[\x21-\x7e]{%d,4096}" % TOKEN_MIN, text):
        raise PageRefused(f"the token file {path} must hold one line of {TOKEN_MIN} or more "
                          f"printable characters, no blanks")
    return text.decode("ascii")


def make_token(folder: str) -> tuple[str, str]:
    """A new token, written to folder/page-token (mode 0600); (token, path)."""
    token = secrets.token_urlsafe(24)
    path = os.path.join(folder, "page-token")
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        f.write(token + "\n")
    return token, path


def _clean(text: str | None) -> str | None:
    """A text for the page's JSON: bytes that are not UTF-8 (kept as
    surrogates by the readers) as U+FFFD, the rest as it is."""
    if text is None:
        return None
    return str(text).encode("utf-8", "surrogateescape").decode("utf-8", "replace")


def tile(board: Board, run: int, now: float) -> dict:
    """One board's tile: where it is and how its run stands."""
    result = board.result
    if result is None:
        state = "running" if board.account.lines else "waiting"
    elif result.ok:
        state = "ok"
    elif result.outcome in ("refused", "interrupted"):
        state = result.outcome
    else:
        state = "failed"
    progress = board.account.progress
    percent = progress.percent if progress and progress.step == board.step else 0
    if state == "ok":
        percent = 100
    failed_step = None
    if result is not None and not result.ok:
        number, name = report.failed_step(board)
        if name:
            failed_step = f"{number} {name}" if number is not None else name
    return {
        "slot": board.slot,
        "port": _clean(board.port),
        "station": _clean(board.station),
        "serial": _clean(board.serial),
        "state": state,
        "run": run,
        "step": board.step,
        "step_name": _clean(board.step_name),
        "percent": max(0, min(percent, 100)),
        "seconds_left": _rounded(board.seconds_left(now)) if result is None else None,
        "failed_step": _clean(failed_step),
        "result_word": _clean(result.result_word) if result is not None else None,
        "exit_status": result.exit_status if result is not None else None,
        "resumed": board.account.resumed,
    }


def _rounded(seconds: float | None) -> float | None:
    return None if seconds is None else round(seconds, 1)


def _iso(t: float) -> str:
    return datetime.fromtimestamp(t, timezone.utc).isoformat(timespec="seconds") \
        .replace("+00:00", "Z")


class _Client:
    def __init__(self) -> None:
        self.events: queue.Queue[bytes | None] = queue.Queue(CLIENT_BACKLOG)
        self.dropped = False  # fell behind: its stream is ended


def _event(name: str, data: dict) -> bytes:
    return f"event: {name}\ndata: {json.dumps(data, separators=(',', ':'))}\n\n".encode()


class Page:
    """The line's state as the page shows it, and its clients.

    board_changed() is called with the line's lock held (the lock given
    here, which the runner hands each run's Line); the tiles are rendered
    under it too. Start sets wanted for the runner; Stop calls on_stop."""

    def __init__(self, boards: list[Board], lock: threading.Lock, token: str | None,
                 on_stop: Callable[[], None], clock: Callable[[], float] = time.monotonic,
                 keepalive_s: float = KEEPALIVE_S) -> None:
        self.lock = lock
        self.token = token
        self.on_stop = on_stop
        self.clock = clock
        self.keepalive_s = keepalive_s
        # Each slot's board as its tile shows it: the last run's until the
        # next run's first line for that board.
        self.shown = list(boards)
        self.shown_run = [0] * len(boards)
        self.boards: list[Board] = []  # the run under way's, or the last one's
        self.last_done: list[Board] | None = None  # the last finished run, for /report
        self.run = 0
        self.running = False
        self.started: float | None = None  # wall clock, for the page
        self.started_at = 0.0
        self.ended_at: float | None = None
        self.wanted = threading.Event()  # Start pressed, the runner to begin
        self._clients: list[_Client] = []
        self._cond = threading.Condition()
        self._dirty: set[int] = set()
        self._summary_dirty = False
        self._sent_at: dict[int, float] = {}
        self._last: dict[int, bytes] = {}  # each board's last event: one alike is not sent
        self._summary_at = -1e9
        self._render = threading.Lock()  # one snapshot or flush at a time: none stale
        self._closed = False
        self._flusher = threading.Thread(target=self._flush, daemon=True)
        self._flusher.start()

    # The runner's side.
    def request_start(self) -> int | None:
        """Asks for a run; its number, or None while one is under way."""
        with self.lock:
            if self.running:
                return None
            self.running = True
            self.run += 1
            self.started, self.started_at, self.ended_at = time.time(), self.clock(), None
            self.boards = []
            self.wanted.set()
        self._mark(summary=True)
        return self.run

    def run_began(self, boards: list[Board]) -> None:
        with self.lock:
            self.boards = boards
        self._mark(summary=True)

    def run_ended(self) -> None:
        with self.lock:
            self.running = False
            self.ended_at = self.clock()
            self.last_done = self.boards
        self._mark(summary=True)

    def board_changed(self, board: Board) -> None:
        """A board of the run under way took a line or a result (the
        line's lock held)."""
        slot = board.slot
        if self.shown[slot - 1] is not board:
            self.shown[slot - 1] = board
            self.shown_run[slot - 1] = self.run
        self._mark(slot=slot, summary=board.result is not None)

    def stop(self) -> bool:
        """Stop pressed: False when no run is under way."""
        with self.lock:
            if not self.running:
                return False
            self.on_stop()  # under the lock: the run cannot end in between
        return True

    def close(self) -> None:
        with self._cond:
            self._closed = True
            self._cond.notify_all()
            clients, self._clients = self._clients, []
        for client in clients:
            try:
                client.events.put_nowait(None)
            except queue.Full:
                pass

    # What the page shows.
    def summary(self) -> dict:
        """The run's figures (the line's lock held)."""
        done = [b for b in self.boards if b.result is not None]
        ok, count, percent = report.first_pass_yield(done)
        end = self.ended_at if self.ended_at is not None else self.clock()
        return {
            "run": self.run, "running": self.running, "total": len(self.shown),
            "done": count, "ok": ok, "failed": count - ok,
            "yield_percent": round(percent, 1) if count else None,
            "elapsed_s": round(end - self.started_at, 1) if self.started is not None else 0.0,
            "started": _iso(self.started) if self.started is not None else None,
        }

    def tile(self, slot: int) -> dict:
        return tile(self.shown[slot - 1], self.shown_run[slot - 1], self.clock())

    def state(self) -> dict:
        with self.lock:
            return {"summary": self.summary(),
                    "boards": [self.tile(n) for n in range(1, len(self.shown) + 1)],
                    "token_required": self.token is not None}

    def board_files(self, slot: int) -> tuple[str, list[str]] | None:
        """Board slot's log path and its record lines of its last run; None
        for a slot not in the plan."""
        if not 1 <= slot <= len(self.shown):
            return None
        with self.lock:
            board = self.shown[slot - 1]
            return board.log_path, list(board.filed)

    def report_html(self) -> str | None:
        with self.lock:
            boards = self.last_done
            return html_report.render(boards) if boards else None

    # The event streams.
    def subscribe(self) -> _Client:
        """A new client, its first event the present state."""
        client = _Client()
        with self._render:
            client.events.put_nowait(_event("state", self.state()))
            with self._cond:
                self._clients.append(client)
        return client

    def unsubscribe(self, client: _Client) -> None:
        with self._cond:
            if client in self._clients:
                self._clients.remove(client)

    def _mark(self, slot: int | None = None, summary: bool = False) -> None:
        with self._cond:
            # The flusher is woken only for news: a board already waiting for
            # its interval is sent in its latest state anyway.
            news = (slot is not None and slot not in self._dirty) or \
                (summary and not self._summary_dirty)
            if slot is not None:
                self._dirty.add(slot)
            self._summary_dirty |= summary
            if news:
                self._cond.notify()

    def _flush(self) -> None:
        while True:
            with self._cond:
                while True:
                    if self._closed:
                        return
                    now = self.clock()
                    due = {s for s in self._dirty
                           if self._sent_at.get(s, -1e9) + COALESCE_S <= now}
                    summary = self._summary_dirty and self._summary_at + COALESCE_S <= now
                    if due or summary:
                        break
                    waits = [self._sent_at[s] + COALESCE_S - now for s in self._dirty]
                    if self._summary_dirty:
                        waits.append(self._summary_at + COALESCE_S - now)
                    self._cond.wait(max(min(waits), 0.001) if waits else None)
                self._dirty -= due
                for s in due:
                    self._sent_at[s] = now
                if summary:
                    self._summary_dirty = False
                    self._summary_at = now
            with self._render:
                with self.lock:
                    tiles = {s: _event("board", self.tile(s)) for s in sorted(due)}
                    events = [data for s, data in tiles.items() if data != self._last.get(s)]
                    self._last.update(tiles)
                    if summary:
                        events.append(_event("summary", self.summary()))
                with self._cond:
                    clients = list(self._clients)
                for client in clients:
                    for data in events:
                        try:
                            client.events.put_nowait(data)
                        except queue.Full:
                            self.unsubscribe(client)
                            client.dropped = True
                            break


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False

    def __init__(self, host: str, port: int, page: Page) -> None:
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        super().__init__((host, port), _Handler)
        self.page = page
        self.host = host
        self.port = self.server_address[1]
        self.any_address = ipaddress.ip_address(host).is_unspecified
        shown = f"[{host}]" if ":" in host else host
        self.netloc = f"{shown}:{self.port}"
        # The names a browser may give the address: on loopback, localhost too
        # (no page elsewhere can make that name point here).
        self.hosts = {self.netloc}
        if is_loopback(host):
            self.hosts.add(f"localhost:{self.port}")
        self.url = f"http://{self.netloc}/"

    def start(self) -> threading.Thread:
        thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.2},
                                  daemon=True)
        thread.start()
        return thread


class _Handler(http.server.BaseHTTPRequestHandler):
    server: Server
    protocol_version = "HTTP/1.1"
    server_version = "boardline"
    sys_version = ""

    def log_message(self, format: str, *args: object) -> None:
        pass  # no request log: the console is the line's

    def _send(self, status: int, body: bytes = b"", kind: str = "text/plain; charset=utf-8",
              extra: tuple[tuple[str, str], ...] = ()) -> None:
        self.send_response(status)
        for name, value in _HEADERS + extra:
            self.send_header(name, value)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _json(self, status: int, data: dict) -> None:
        self._send(status, json.dumps(data, separators=(",", ":")).encode(),
                   "application/json")

    def _host_ok(self) -> bool:
        """The Host the browser asked for is the address served (a name that
        some page elsewhere made point here is not)."""
        host = self.headers.get("Host", "")
        return self.server.any_address or host in self.server.hosts

    def _may_change(self) -> str | None:
        """Why a request that changes something is refused, or None."""
        origin = self.headers.get("Origin")
        if origin is not None and origin != "http://" + self.headers.get("Host", ""):
            return "not from the page's own origin"
        token = self.server.page.token
        if token is not None:
            given = self.headers.get(TOKEN_HEADER, "")
            if not hmac.compare_digest(given.encode("utf-8", "replace"), token.encode()):
                return "the token is missing or wrong"
        return None

    def _target(self) -> str:
        # The path as the request line has it: http.server folds a leading
        # "//", and a path here is matched whole, as it came.
        parts = self.requestline.split(" ")
        return parts[1] if len(parts) == 3 else self.path

    def do_GET(self) -> None:
        if not self._host_ok():
            return self._send(403, b"not the address served\n")
        path = self.path = self._target()
        page = self.server.page
        if path in ("/start", "/stop"):
            return self._method()
        if path in _ASSETS:
            name, kind = _ASSETS[path]
            with open(os.path.join(ASSETS, name), "rb") as f:
                return self._send(200, f.read(), kind)
        if path == "/state":
            return self._json(200, page.state())
        if path == "/events":
            return self._events()
        if path == "/report":
            text = page.report_html()
            if text is None:
                return self._send(404, b"no run has ended yet\n")
            body = text.encode("utf-8")
            return self._send(200, body, "text/html; charset=utf-8")
        match = _BOARD_PATH.fullmatch(path)
        files = page.board_files(int(match.group(1))) if match else None
        if files is None:
            return self._send(404, b"not found\n")
        log_path, lines = files
        if match.group(2) == "log":
            try:
                with open(log_path, "rb") as f:
                    body = f.read().decode("utf-8", "replace").encode("utf-8")
            except FileNotFoundError:
                body = b""
            return self._send(200, body)
        body = "".join(line + "\n" for line in lines).encode("utf-8", "surrogateescape")
        return self._send(200, body, "application/x-ndjson")

    def do_HEAD(self) -> None:
        if self._target() == "/events":
            return self._method()  # a stream has no head to give
        self.do_GET()

    def do_POST(self) -> None:
        self.path = self._target()
        length = self.headers.get("Content-Length", "0")
        if length.isdigit() and int(length) <= 65536:
            self.rfile.read(int(length))  # a body is taken and passed over
        else:
            self.close_connection = True  # a body not taken: nothing after it is read
        if self.path not in ("/start", "/stop"):
            return self._other()
        if not self._host_ok():
            return self._send(403, b"not the address served\n")
        why = self._may_change()
        if why is not None:
            return self._send(403, (why + "\n").encode())
        page = self.server.page
        if self.path == "/start":
            run = page.request_start()
            if run is None:
                return self._json(409, {"error": "a run is under way"})
            return self._json(202, {"run": run})
        if not page.stop():
            return self._json(409, {"error": "no run is under way"})
        return self._json(202, {"run": page.run})

    def _method(self) -> None:
        allow = "POST" if self.path in ("/start", "/stop") else "GET, HEAD"
        self._send(405, b"method not allowed\n", extra=(("Allow", allow),))

    def do_PUT(self) -> None:
        self._other()

    def do_DELETE(self) -> None:
        self._other()

    def do_PATCH(self) -> None:
        self._other()

    def do_OPTIONS(self) -> None:
        self._other()

    def _other(self) -> None:
        self.path = self._target()
        known = self.path in _ASSETS or self.path in ("/state", "/events", "/report",
                                                      "/start", "/stop") \
            or _BOARD_PATH.fullmatch(self.path) is not None
        if known:
            self._method()
        else:
            self._send(404, b"not found\n")

    def _events(self) -> None:
        page = self.server.page
        self.send_response(200)
        for name, value in _HEADERS:
            self.send_header(name, value)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        client = page.subscribe()
        try:
            self.wfile.write(b"retry: 1000\n\n")
            while True:
                try:
                    data = client.events.get(timeout=page.keepalive_s)
                except queue.Empty:
                    data = b": keep-alive\n\n"
                if data is None or client.dropped:
                    return
                self.wfile.write(data)
                self.wfile.flush()
        except OSError:
            pass
        finally:
            page.unsubscribe(client)
