"""Debian's chromium, headless, for the line's tests in a real browser, the
page's benchmark and its picture in the docs, with nothing it sends leaving
the host; and boardline serving its page for a plan of boardsim boards.

    import browser_support
    browser_support.skip_unless_available()
    browser_support.isolate()          # first thing: as root, re-runs in a namespace
    with browser_support.PageLine(build, [["--line-rate"], []], JOB) as line, \
            browser_support.Browser() as driver:
        driver.get(line.url)
        driver.execute_script(browser_support.WATCH)   # every tile's changes, stamped

How nothing leaves the host. As root, isolate() runs the whole program again
inside a network namespace of its own (unshare -n) whose one interface is a
loopback, brought up, carrying 127.0.0.1 and PAGE_ADDRESS (a non-loopback
address that still never leaves the kernel, for the page served beyond
loopback); there is no route anywhere else, and isolate() checks that before
going on. boardline, boardsim, chromedriver and chromium all run in it.
Without root there is no namespace: chromium's resolver maps every name but
127.0.0.1 to "not found" and its own background traffic (updates, sync,
metrics, the first-run pages) is switched off, so it can reach only what a
test names by address, and the tests name 127.0.0.1 alone.

Skips (exit 77) when chromium, chromium-driver or python3-selenium is missing,
except under CI (CI=true), which must run these tests (exit 1 then).
"""

from __future__ import annotations

import contextlib
import importlib.util
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import urllib.error
import urllib.request

SKIPPED = 77
CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium", "/usr/bin/chromium")
                 if os.access(p, os.X_OK)), "/usr/bin/chromium")
CHROMEDRIVER = "/usr/bin/chromedriver"
# Served beyond loopback: inside the namespace only, on its loopback interface.
PAGE_ADDRESS = "10.251.0.1"
_ISOLATED = "BOARDLINE_TEST_ISOLATED"
WINDOW = (1280, 800)
BOARDLINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python",
                         "boardline")


def missing() -> list[str]:
    """What a test in the browser lacks here, by package name."""
    lacking = []
    if not os.access(CHROMIUM, os.X_OK):
        lacking.append("chromium")
    if not os.access(CHROMEDRIVER, os.X_OK):
        lacking.append("chromium-driver")
    if importlib.util.find_spec("selenium") is None:
        lacking.append("python3-selenium")
    return lacking


def skip_unless_available() -> None:
    """Exits 77 (ctest's skip) when the browser is not installed, or 1
    under CI, which must run the tests."""
    lacking = missing()
    if not lacking:
        return
    why = f"needs {', '.join(lacking)} (scripts/install-deps installs it)"
    if os.environ.get("CI") == "true":
        print(f"FAILED: {why}")
        sys.exit(1)
    print(f"SKIPPED: {why}")
    sys.exit(SKIPPED)


def isolated() -> bool:
    """Whether this program runs in the namespace isolate() made."""
    return os.environ.get(_ISOLATED) == str(os.getpid())


def isolate() -> None:
    """As root, runs this program again (same arguments) in a network
    namespace of its own and exits with its status; inside, brings the
    loopback up with PAGE_ADDRESS on it and checks that nothing else is
    there. Without root, returns at once."""
    if os.geteuid() != 0:
        return
    if os.environ.get(_ISOLATED) is None:
        # unshare execs in place: the program's pid is the one it is given.
        inner = "export BOARDLINE_TEST_ISOLATED=$$; exec \"$0\" \"$@\""
        done = subprocess.run(["unshare", "-n", "--", "sh", "-c", inner, sys.executable,
                               *sys.argv])
        sys.exit(done.returncode)
    if not isolated():
        return  # a child of an isolated program: in its namespace already
    ip = shutil.which("ip", path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin") or "ip"
    subprocess.run([ip, "link", "set", "lo", "up"], check=True)
    subprocess.run([ip, "addr", "add", f"{PAGE_ADDRESS}/32", "dev", "lo"], check=True)
    links = subprocess.run([ip, "-o", "link", "show"], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    names = [line.split(":")[1].strip() for line in links]
    if names != ["lo"]:
        raise RuntimeError(f"the test's namespace has interfaces other than lo: {names}")
    routes = subprocess.run([ip, "route", "show"], capture_output=True, text=True,
                            check=True).stdout.strip()
    if routes:
        raise RuntimeError(f"the test's namespace has a route out: {routes}")


def chromium_flags(profile: str) -> list[str]:
    """chromium's flags for a test: headless, a profile of the test's own,
    no background traffic, no name resolved but 127.0.0.1."""
    flags = [
        "--headless=new",
        f"--user-data-dir={profile}",
        f"--window-size={WINDOW[0]},{WINDOW[1]}",
        # IP literals go through the rules too: the two the tests serve on pass.
        f"--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE {PAGE_ADDRESS}",
        "--no-proxy-server",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-domain-reliability",
        "--metrics-recording-only",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-dev-shm-usage",
        "--hide-scrollbars",
    ]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")  # chromium's sandbox refuses to start as root
    return flags


def no_network(argv: list[str]) -> list[str]:
    """argv run with no network: in a namespace of its own as root (its
    loopback down, nothing to reach at all); otherwise as it is (the
    resolver rule of chromium_flags() is all there is)."""
    if os.geteuid() == 0 and not isolated():
        return ["unshare", "-n", "--", *argv]
    return argv


class Browser:
    """A selenium WebDriver on headless chromium (chromium-driver), its
    profile in a temporary folder, removed on leaving the block."""

    def __init__(self, window: tuple[int, int] = WINDOW) -> None:
        self.window = window

    def __enter__(self):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="browser-test-profile-")
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in chromium_flags(self.profile):
            if flag.startswith("--window-size="):
                flag = f"--window-size={self.window[0]},{self.window[1]}"
            options.add_argument(flag)
        self.log = os.path.join(self.profile, "chromedriver.log")
        service = Service(executable_path=CHROMEDRIVER, log_path=self.log)
        try:
            self.driver = webdriver.Chrome(service=service, options=options)
        except BaseException:
            shutil.rmtree(self.profile, ignore_errors=True)
            raise
        self.driver.set_script_timeout(30)
        return self.driver

    def __exit__(self, *exc: object) -> None:
        try:
            self.driver.quit()
        finally:
            shutil.rmtree(self.profile, ignore_errors=True)


_PAGE_LINE = re.compile(r"boardline: the operator's page: (http://\S+/)")


class PageLine:
    """boardline serving its page (--http ADDRESS:0) for a plan of boardsim
    boards, one a board options list, all given one job; its output read
    as it comes. Ended with SIGTERM on leaving the block (status kept).

        with PageLine(build, [["--line-rate"], []], JOB, serve=True) as line:
            line.url, line.post("/start"), line.record()
    """

    def __init__(self, build: str, boards: list[list[str]], job: list[str], *,
                 serials: list[str] | None = None, serve: bool = False,
                 address: str = "127.0.0.1", options: list[str] | None = None,
                 work: str | None = None) -> None:
        self.build = build
        self.board_options = boards
        self.job = job
        self.serials = serials or [f"SN-{n}" for n in range(1, len(boards) + 1)]
        self.serve = serve
        self.address = address
        self.options = options or []
        self.own_work = work is None
        self.work = work or tempfile.mkdtemp(prefix="page-line-")
        self.record_path = os.path.join(self.work, "line.jsonl")
        self.logs = os.path.join(self.work, "logs")
        self.stderr: list[str] = []
        self.stdout: list[str] = []
        self.returncode: int | None = None

    def __enter__(self) -> "PageLine":
        self.stack = contextlib.ExitStack()
        try:
            self._start()
        except BaseException:
            self.__exit__()
            raise
        return self

    def _start(self) -> None:
        self.boards = []
        for options in self.board_options:
            process = subprocess.Popen([os.path.join(self.build, "boardsim"), *options],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       stdin=subprocess.DEVNULL, text=True)
            self.stack.callback(_end, process)
            port = process.stdout.readline().strip()
            if not port:
                raise RuntimeError(f"boardsim {options} did not start")
            self.boards.append(port)
        self.ports = self.boards
        plan = os.path.join(self.work, "plan.txt")
        with open(plan, "w", encoding="utf-8") as f:
            for port, serial in zip(self.boards, self.serials):
                f.write(f"{port} serial={serial}\n")
        env = dict(os.environ)
        env.pop("BOARDCTL_RECORD", None)
        argv = [BOARDLINE, "--boardctl", os.path.join(self.build, "boardctl"), "--plain",
                "--record", self.record_path, "--logs", self.logs,
                "--http", f"{self.address}:0", *(["--serve"] if self.serve else []),
                *self.options, plan, "--", *self.job]
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=env, cwd=self.work)
        served = threading.Event()

        def read_stderr() -> None:
            for raw in self.process.stderr:
                text = raw.decode("utf-8", "replace")
                self.stderr.append(text)
                found = _PAGE_LINE.search(text)
                if found:
                    self.url = found.group(1)
                    served.set()
            served.set()

        def read_stdout() -> None:
            for raw in self.process.stdout:
                self.stdout.append(raw.decode("utf-8", "replace"))

        self.readers = [threading.Thread(target=read_stderr, daemon=True),
                        threading.Thread(target=read_stdout, daemon=True)]
        for reader in self.readers:
            reader.start()
        served.wait(30)
        if not hasattr(self, "url"):
            raise RuntimeError("boardline did not serve its page:\n" + "".join(self.stderr))

    def __exit__(self, *exc: object) -> None:
        process = getattr(self, "process", None)
        if process is not None and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process is not None:
            self.returncode = process.returncode
            for reader in self.readers:
                reader.join(5)
            process.stdout.close()
            process.stderr.close()
        self.stack.close()
        if self.own_work:
            shutil.rmtree(self.work, ignore_errors=True)

    def request(self, method: str, path: str, body: bytes | None = None,
                headers: dict[str, str] | None = None) -> tuple[int, bytes]:
        """The status and body of a request to the page's server (never
        through a proxy)."""
        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
        request = urllib.request.Request(self.url.rstrip("/") + path, data=body,
                                         method=method, headers=headers or {})
        try:
            with opener.open(request, timeout=30) as reply:
                return reply.status, reply.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def post(self, path: str, body: bytes = b"", headers: dict[str, str] | None = None
             ) -> tuple[int, bytes]:
        return self.request("POST", path, body, headers)

    def state(self) -> dict:
        status, body = self.request("GET", "/state")
        if status != 200:
            raise RuntimeError(f"GET /state: {status} {body[:200]!r}")
        return json.loads(body)

    def record(self) -> list[dict]:
        """The combined record's lines so far."""
        try:
            with open(self.record_path, encoding="utf-8", errors="surrogateescape") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []


def _end(process: subprocess.Popen) -> None:
    process.terminate()
    process.wait()
    process.stdout.close()


def record_time_ms(stamp: str) -> float:
    """A record line's "time" (ISO, UTC, milliseconds) in ms since the epoch,
    as the browser's Date.now() counts them."""
    from datetime import datetime
    return datetime.fromisoformat(stamp.replace("Z", "+00:00")).timestamp() * 1000


# Watches the tiles: for every change a snapshot of the tile it was in, and
# the mutations counted per tile ("(tiles)" for #tiles itself). Date.now() is
# the host's clock, the one a record line's "time" is on.
WATCH = """
window.__changes = []; window.__counts = {}; window.__since = Date.now();
const snap = tile => {
  const fill = tile.querySelector('.bar > .fill');
  const text = sel => { const e = tile.querySelector(sel); return e ? e.textContent : null; };
  return {id: tile.id, t: Date.now(), state: tile.dataset.state, run: tile.dataset.run,
          width: fill ? fill.style.width : null, step: text('.step'), left: text('.left'),
          failed_step: text('.failed-step'), word: text('.word')};
};
window.__watch = new MutationObserver(records => {
  const seen = new Set();
  for (const r of records) {
    const node = r.target.nodeType === 1 ? r.target : r.target.parentElement;
    const tile = node && node.closest('.tile');
    const key = tile ? tile.id : '(tiles)';
    window.__counts[key] = (window.__counts[key] || 0) + 1;
    if (tile) seen.add(tile);
  }
  for (const tile of seen) window.__changes.push(snap(tile));
});
window.__watch.observe(document.getElementById('tiles'),
                       {subtree: true, childList: true, attributes: true, characterData: true});
"""


def width_percent(width: str | None) -> float | None:
    """A progress bar's fill width ("42%") as a number."""
    if not width or not width.endswith("%"):
        return None
    return float(width[:-1])


def latencies(lines: list[dict], changes: list[dict],
              events: tuple[str, ...] = ("progress", "end"),
              origins: list[float] | None = None, since: float = 0) -> list[float]:
    """How long each record line took to show on its tile (ms), from WATCH's
    changes: a progress line to its tile's first change to that step at that
    percent or beyond, an end line to its tile's verdict. A line the page coalesced
    away (a later one came within the same quarter second) counts by the
    one that showed. With origins (ms, one a line), from those instead of
    each line's "time". Lines written before since (WATCH's window.__since,
    when it began) are left out."""
    by_tile: dict[str, list[dict]] = {}
    for change in changes:
        by_tile.setdefault(change["id"], []).append(change)
    delays = []
    for n, line in enumerate(lines):
        after = by_tile.get(f"tile-{line.get('slot')}", [])
        written = record_time_ms(line["time"]) if "time" in line else None
        if written is None or written < since:
            continue
        if line["event"] not in events:
            continue
        if line["event"] == "progress":
            step = f"step {line.get('step')} "
            shown = next((c for c in after if c["t"] >= written - 1 and c["state"] == "running"
                          and (c["step"] or "").startswith(step)
                          and (width_percent(c["width"]) or 0) >= line["percent"]), None)
        elif line["event"] == "end":
            shown = next((c for c in after if c["t"] >= written - 1
                          and c["state"] == line["outcome"]), None)
        else:
            continue
        if shown is not None:
            delays.append(shown["t"] - (origins[n] if origins else written))
    return delays
