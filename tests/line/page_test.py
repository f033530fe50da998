#!/usr/bin/env python3
"""boardline --http: the operator's page over HTTP (urllib and a small
Server-Sent Events reader) against a running boardline of boardsim boards.

    tests/line/page_test.py BUILD_DIR

As root the whole file runs again in a network namespace of its own
(browser_support.isolate): the page served beyond loopback is served on an
address of that namespace's loopback interface, and nothing reaches
outside it. Without root the tests beyond loopback are skipped.
"""

from __future__ import annotations

import http.client
import json
import os
import queue
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import browser_support  # noqa: E402
import sim_boards  # noqa: E402
from sim_boards import FIRMWARE, ROOT, Board  # noqa: E402

BOARDLINE = os.path.join(ROOT, "python", "boardline")
ASSETS = os.path.join(ROOT, "python", "boardctl", "page_assets")
UPDATE = ["-n", "-uM", FIRMWARE]
FAULT = ("--fault", "micro-data#1:refuse")
DONE_STATES = ("ok", "failed", "refused", "interrupted")
WAIT_S = 90  # how long a test waits for the line before it gives up


def fetch(url: str, method: str = "GET", headers: dict[str, str] | None = None
          ) -> tuple[int, dict[str, str], bytes]:
    """(status, headers, body) of one request; an error status as well."""
    request = urllib.request.Request(url, method=method, headers=headers or {},
                                     data=b"" if method == "POST" else None)
    try:
        with urllib.request.urlopen(request, timeout=30) as answer:
            return answer.status, dict(answer.headers), answer.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


class Events:
    """The page's event stream, read in a thread: (name, data) pairs, the
    data as JSON; the stream is read as strict UTF-8."""

    def __init__(self, url: str) -> None:
        where = urllib.parse.urlsplit(url)
        self.connection = http.client.HTTPConnection(where.hostname, where.port,
                                                     timeout=WAIT_S)
        self.connection.request("GET", "/events")
        self.sock = self.connection.sock
        self.response = self.connection.getresponse()
        self.kind = self.response.headers["Content-Type"]
        self.events: queue.Queue[tuple[str, object]] = queue.Queue()
        self.seen: list[tuple[str, object]] = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self) -> None:
        name, data = "message", []
        try:
            for raw in self.response:
                line = raw.decode("utf-8").rstrip("\n")
                if not line:
                    if data:
                        self.events.put((name, json.loads("\n".join(data))))
                    name, data = "message", []
                elif not line.startswith(":"):
                    field, _, value = line.partition(":")
                    value = value[1:] if value.startswith(" ") else value
                    if field == "event":
                        name = value
                    elif field == "data":
                        data.append(value)
        except (OSError, ValueError) as e:
            self.events.put(("error", repr(e)))
        self.events.put(("closed", None))

    def next(self) -> tuple[str, object]:
        event = self.events.get(timeout=WAIT_S)
        self.seen.append(event)
        if event[0] in ("error", "closed"):
            raise AssertionError(f"the event stream ended: {event}")
        return event

    def until(self, done) -> tuple[str, object]:
        """Reads events up to the first that done(name, data) takes."""
        while True:
            name, data = self.next()
            if done(name, data):
                return name, data

    def close(self) -> None:
        # The reader thread holds the stream: the socket is shut under it.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass  # ended already


def run_over(name: str, data: object) -> bool:
    return name == "summary" and not data["running"] and data["done"] == data["total"]


class Served:
    """A boardline serving its page, ended by SIGINT as Ctrl-C does."""

    def __init__(self, test: "PageCase", plan: str, job: list[str], *options: str,
                 address: str = "127.0.0.1:0") -> None:
        self.argv = [BOARDLINE, "--boardctl", sim_boards.boardctl(), "--plain",
                     "--record", test.record, "--logs", test.logs, "--http", address,
                     *options, plan, "--", *job]
        self.env = test.env
        self.stderr: list[str] = []
        self.url = ""
        self.stdout = ""
        self.status: int | None = None

    def __enter__(self) -> "Served":
        self.process = subprocess.Popen(self.argv, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                        env=self.env, text=True)
        listening = threading.Event()

        def read() -> None:
            for line in self.process.stderr:
                self.stderr.append(line)
                found = re.fullmatch(r"boardline: the operator's page: (http://\S+/)\n", line)
                if found:
                    self.url = found.group(1)
                    listening.set()
            listening.set()

        self.reader = threading.Thread(target=read, daemon=True)
        self.reader.start()
        listening.wait(WAIT_S)
        if not self.url:
            self.end()
            raise AssertionError("boardline did not serve its page: " + "".join(self.stderr))
        return self

    def end(self) -> int:
        if self.status is None:
            if self.process.poll() is None:
                self.process.send_signal(signal.SIGINT)
            self.stdout, _ = self.process.communicate(timeout=WAIT_S)
            self.reader.join()
            self.status = self.process.returncode
        return self.status

    def __exit__(self, *exc: object) -> None:
        self.end()

    def get(self, path: str, **headers: str) -> tuple[int, dict[str, str], bytes]:
        return fetch(self.url.rstrip("/") + path, headers=headers)

    def post(self, path: str, headers: dict[str, str] | None = None
             ) -> tuple[int, dict[str, str], bytes]:
        return fetch(self.url.rstrip("/") + path, "POST", headers)

    def state(self) -> dict:
        status, _, body = self.get("/state")
        assert status == 200, status
        return json.loads(body.decode("utf-8"))


class PageCase(unittest.TestCase):
    def setUp(self) -> None:
        self.work = tempfile.mkdtemp(prefix="page-test-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.env = dict(os.environ)
        for name in ("BOARDCTL_RECORD", "BOARDCTL_RECORD_LABELS"):
            self.env.pop(name, None)
        self.record = os.path.join(self.work, "line.jsonl")
        self.logs = os.path.join(self.work, "logs")

    def plan(self, *lines: str) -> str:
        path = os.path.join(self.work, "plan.txt")
        with open(path, "w", encoding="utf-8", errors="surrogateescape") as f:
            f.write("".join(line + "\n" for line in lines))
        return path

    def record_lines(self) -> list[dict]:
        if not os.path.exists(self.record):
            return []
        with open(self.record, encoding="utf-8", errors="surrogateescape") as f:
            return [json.loads(line) for line in f]

    def ends(self) -> list[dict]:
        return [line for line in self.record_lines() if line["event"] == "end"]


class PageTest(PageCase):
    def test_a_run_reaches_the_page_as_it_happens_and_its_results_stay(self) -> None:
        with Board() as a, Board(*FAULT) as b, Board() as c:
            plan = self.plan(f"{a.port} serial=SN-1", f"{b.port} serial=SN-2",
                             f"{c.port} serial=SN-3")
            with Served(self, plan, UPDATE) as line:
                events = Events(line.url)
                self.assertEqual(events.kind, "text/event-stream")
                name, first = events.next()
                self.assertEqual(name, "state")
                self.assertEqual(sorted(first), ["boards", "summary", "token_required"])
                self.assertEqual([t["slot"] for t in first["boards"]], [1, 2, 3])
                self.assertEqual([t["serial"] for t in first["boards"]],
                                 ["SN-1", "SN-2", "SN-3"])
                self.assertEqual((first["summary"]["run"], first["summary"]["total"],
                                  first["token_required"]), (1, 3, False))
                events.until(run_over)
                tiles = {t["slot"]: t for t in line.state()["boards"]}
                summary = line.state()["summary"]
                # A late client gets the present state at once, and it is /state's.
                late = Events(line.url)
                late_name, late_state = late.next()
                late.close()
                events.close()
            status = line.end()
        self.assertEqual(status, 1, line.stdout + "".join(line.stderr))
        boards = [data for name, data in events.seen if name == "board"]
        # Each board's tile went through its update, the good ones' progress
        # moving; each event is one board's.
        for slot in (1, 2, 3):
            mine = [t for t in boards if t["slot"] == slot]
            running = [t["percent"] for t in mine if t["state"] == "running" and t["step"] == 4]
            self.assertTrue(running, mine)
            if slot != 2:
                self.assertTrue(any(0 < p < 100 for p in running), mine)
            self.assertIn(mine[-1]["state"], DONE_STATES)
        ends = {line["slot"]: line for line in self.ends()}
        for slot in (1, 3):
            self.assertEqual((tiles[slot]["state"], tiles[slot]["percent"],
                              tiles[slot]["failed_step"]), ("ok", 100, None))
        failed = tiles[2]
        end = ends[2]
        self.assertEqual(failed["state"], "failed")
        # The step and the word its own boardctl filed.
        self.assertEqual(failed["failed_step"].split(" ", 1),
                         ["4", end["first_failed_step"]])
        self.assertEqual((failed["result_word"], failed["exit_status"]),
                         (end["result_word"], end["exit_status"]))
        self.assertEqual({k: summary[k] for k in ("run", "running", "total", "done", "ok",
                                                  "failed", "yield_percent")},
                         {"run": 1, "running": False, "total": 3, "done": 3, "ok": 2,
                          "failed": 1, "yield_percent": 66.7})
        self.assertIn("first-pass yield 66.7 % (2 of 3)", line.stdout)
        self.assertEqual(late_name, "state")
        self.assertEqual(late_state["boards"], list(tiles.values()))

    def test_a_board_that_took_up_an_interrupted_write_says_it_resumed(self) -> None:
        # Board 1's write is cut at 90 % and taken up with -R; board 2 has
        # no unfinished write in the record, so its -R is refused: its tile
        # must not say resumed although its run asked to.
        import boardctl

        cut_record = os.path.join(self.work, "cut.jsonl")
        image = os.path.join(self.work, "img.bin")
        data = bytes((i * 7 + 3) % 256 for i in range(100 * 132 - 40))
        with open(image, "wb") as f:
            f.write(data)
        flash = os.path.join(self.work, "flash.bin")
        write = ["-n", "-w", "400", "-1", image]

        def interrupt(progress: boardctl.Progress) -> None:
            if progress.percent >= 90:
                os.kill(os.getpid(), signal.SIGINT)

        with Board("--dataflash", flash) as a, Board() as b:
            cut = boardctl.run(a.port, write, on_progress=interrupt,
                               boardctl=sim_boards.boardctl(),
                               env=dict(self.env, BOARDCTL_RECORD=cut_record))
            self.assertEqual(cut.outcome, "interrupted")
            self.env["BOARDCTL_RESUME_RECORD"] = cut_record
            with Served(self, self.plan(a.port, b.port), ["-R", *write]) as line:
                Events(line.url).until(run_over)
                tiles = {t["slot"]: t for t in line.state()["boards"]}
            line.end()
        self.assertEqual((tiles[1]["state"], tiles[1]["resumed"]), ("ok", True), tiles[1])
        self.assertEqual((tiles[2]["state"], tiles[2]["resumed"]), ("refused", False), tiles[2])
        self.assertIn("  1: ok (resumed)", line.stdout)
        with open(flash, "rb") as f:
            f.seek(0x400)
            self.assertEqual(f.read(100 * 132), data + b"\xcc" * 40)

    def test_start_runs_the_plan_again_and_its_results_replace_the_last(self) -> None:
        # One board at a time: the second keeps its first run's tile while
        # the first runs again.
        with Board(*FAULT) as a, Board() as b:
            plan = self.plan(f"{a.port} serial=SN-1", f"{b.port} serial=SN-2")
            with Served(self, plan, UPDATE, "--jobs", "1") as line:
                events = Events(line.url)
                events.until(run_over)
                first = {t["slot"]: t for t in line.state()["boards"]}
                log_1 = line.get("/boards/1/log")[2]
                self.assertEqual(first[1]["state"], "failed")
                status, _, body = line.post("/start")
                self.assertEqual((status, json.loads(body)), (202, {"run": 2}))
                status, _, body = line.post("/start")
                self.assertEqual(status, 409, body)
                events.until(lambda n, d: n == "board" and d["slot"] == 1 and d["run"] == 2)
                # Board 2 has not begun its second run: its tile is the first run's.
                self.assertEqual(line.state()["boards"][1], first[2])
                events.until(run_over)
                second = {t["slot"]: t for t in line.state()["boards"]}
                log_2 = line.get("/boards/1/log")[2]
                record_2 = line.get("/boards/1/record")[2]
                events.close()
            status = line.end()
        self.assertEqual(status, 0, line.stdout + "".join(line.stderr))
        self.assertEqual([(t["state"], t["run"]) for t in second.values()],
                         [("ok", 2), ("ok", 2)])
        board_events = [(d["slot"], d["run"], d["state"]) for n, d in events.seen
                        if n == "board"]
        # A tile leaves its last result only for its next run's first line.
        for slot in (1, 2):
            runs = [(run, state) for s, run, state in board_events if s == slot]
            turn = next(i for i, (run, _) in enumerate(runs) if run == 2)
            self.assertEqual(runs[turn][1], "running", runs)
            self.assertTrue(all(run == 1 for run, _ in runs[:turn]), runs)
        # The combined record has both runs; each log and board record the last.
        ends = self.ends()
        self.assertEqual([(e["slot"], e["outcome"]) for e in ends],
                         [(1, "failed"), (2, "ok"), (1, "ok"), (2, "ok")])
        self.assertEqual(line.stdout.count("boardline: 2 boards: "), 2)
        self.assertNotEqual(log_1, log_2)
        with open(os.path.join(self.logs, sorted(os.listdir(self.logs))[0]), "rb") as f:
            self.assertEqual(f.read(), log_2)
        filed = [json.loads(text) for text in record_2.decode().splitlines()]
        self.assertEqual({f["run"] for f in filed}, {ends[2]["run"]})
        self.assertEqual(filed, [r for r in self.record_lines()
                                 if r["slot"] == 1 and r["run"] == ends[2]["run"]])

    def test_serve_waits_for_start_and_stop_interrupts_the_run(self) -> None:
        with Board() as a, Board() as b:
            plan = self.plan(f"{a.port} serial=SN-1", f"{b.port} serial=SN-2")
            with Served(self, plan, UPDATE, "--serve") as line:
                events = Events(line.url)
                _, state = events.next()
                self.assertEqual(state["summary"]["run"], 0)
                self.assertEqual([t["state"] for t in state["boards"]], ["waiting"] * 2)
                self.assertEqual(line.get("/report")[0], 404)
                self.assertEqual(line.post("/stop")[0], 409)
                # A page elsewhere in the operator's browser cannot start the line.
                for headers in ({"Origin": "http://elsewhere.example"},
                                {"Origin": "null"},
                                {"Host": "elsewhere.example:80"}):
                    self.assertEqual(line.post("/start", headers)[0], 403, headers)
                self.assertEqual(line.state()["summary"]["run"], 0)
                self.assertEqual(self.record_lines(), [])
                own = line.url.rstrip("/")
                status, _, _ = line.post("/start", {"Origin": own})
                self.assertEqual(status, 202)
                # Both boards well into the update, then Stop.
                going: set[int] = set()
                while going != {1, 2}:
                    name, data = events.next()
                    if name == "board" and data["percent"] > 0 and data["state"] == "running":
                        going.add(data["slot"])
                self.assertEqual(line.post("/stop")[0], 202)
                events.until(run_over)
                tiles = line.state()["boards"]
                report = line.get("/report")
                events.close()
                still = line.process.poll()
            status = line.end()
        self.assertIsNone(still, "boardline ended with its run; it should keep serving")
        self.assertEqual(status, 1, line.stdout + "".join(line.stderr))
        self.assertEqual([t["state"] for t in tiles], ["interrupted"] * 2)
        ends = self.ends()
        self.assertEqual(len(ends), 2)
        for end in ends:
            # boardctl's own interrupted end, not one boardline wrote for it.
            self.assertEqual((end["outcome"], end.get("written_by")), ("interrupted", None))
        self.assertEqual(report[0], 200)
        self.assertIn(b"interrupted", report[2])

    def test_a_signal_ends_the_run_under_way_and_the_server(self) -> None:
        for signum in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signum.name), Board() as a:
                if os.path.exists(self.record):
                    os.unlink(self.record)
                with Served(self, self.plan(f"{a.port} serial=SN-1"), UPDATE) as line:
                    events = Events(line.url)
                    events.until(lambda n, d: n == "board" and d["percent"] > 0)
                    line.process.send_signal(signum)
                    line.process.wait(WAIT_S)  # the one signal: a second ends the jobs at once
                    status = line.end()
                    events.close()
                    with self.assertRaises(OSError):
                        line.get("/state")
                self.assertEqual(status, 1, line.stdout + "".join(line.stderr))
                self.assertIn("boardline: 1 boards: 0 ok, 1 failed", line.stdout)
                self.assertEqual([(e["outcome"], e.get("written_by")) for e in self.ends()],
                                 [("interrupted", None)])

    def test_a_board_s_log_and_record_and_nothing_else(self) -> None:
        with Board() as a, Board() as b:
            plan = self.plan(f"{a.port} serial=SN-1", f"{b.port}")
            with Served(self, plan, ["-n", "-q", "SET FPGA SX35 0x10 0x20"]) as line:
                events = Events(line.url)
                events.until(run_over)
                events.close()
                answers = {path: line.get(path) for path in (
                    "/boards/1/log", "/boards/2/log", "/boards/1/record", "/boards/2/record",
                    "/", "/page.js", "/page.css", "/state", "/report")}
                missing = {path: line.get(path)[0] for path in (
                    "/boards/0/log", "/boards/3/log", "/boards/01/log", "/boards/-1/log",
                    "/boards/1/../../etc/passwd", "/boards/1/log/..", "/boards/%31/log",
                    "/boards/1/log?x", "/boards/1/log/", "/boards/1/", "/boards/1",
                    "/boards/99999999999/log", "/boards/1/joblog", "/etc/passwd",
                    "/../line.jsonl", "//state", "/page.js/", "/index.html", "/page_test.py",
                    "/boards/1/LOG", "/%2e%2e/plan.txt")}
                port = line.url.rsplit(":", 1)[1].rstrip("/")
                hosts = {host: line.get("/state", Host=host)[0] for host in (
                    f"localhost:{port}", f"127.0.0.1:{port}", f"elsewhere.example:{port}",
                    f"127.0.0.1.elsewhere.example:{port}", "127.0.0.1", f"127.0.0.2:{port}")}
                wrong = {f"{method} {path}": fetch(line.url.rstrip("/") + path, method)[0]
                         for method, path in (("POST", "/state"), ("GET", "/start"),
                                              ("PUT", "/start"), ("DELETE", "/boards/1/log"),
                                              ("POST", "/boards/1/record"), ("GET", "/stop"))}
        logs = sorted(os.listdir(self.logs))
        for slot in (1, 2):
            status, headers, body = answers[f"/boards/{slot}/log"]
            self.assertEqual((status, headers["Content-Type"]),
                             (200, "text/plain; charset=utf-8"))
            with open(os.path.join(self.logs, logs[slot - 1]), "rb") as f:
                self.assertEqual(body, f.read())
            self.assertTrue(body)
            status, headers, body = answers[f"/boards/{slot}/record"]
            self.assertEqual((status, headers["Content-Type"]), (200, "application/x-ndjson"))
            mine = [r for r in self.record_lines() if r["slot"] == slot]
            self.assertEqual([json.loads(t) for t in body.decode().splitlines()], mine)
        for path, (status, headers, _) in answers.items():
            self.assertEqual(status, 200, path)
            self.assertEqual((headers["X-Content-Type-Options"], headers["Cache-Control"],
                              headers["Content-Security-Policy"]),
                             ("nosniff", "no-store", "default-src 'self'"), path)
        self.assertEqual(missing, {path: 404 for path in missing})
        # Read only at the address served: a name made to point here is refused.
        self.assertEqual(hosts, {host: 200 if host.startswith(("localhost:", "127.0.0.1:"))
                                 else 403 for host in hosts})
        self.assertEqual(wrong, {key: 405 for key in wrong})

    def test_texts_reach_the_page_as_text(self) -> None:
        hostile = "<script>alert(\"x\")</script>'&"
        name = os.path.join(self.work, os.fsdecode(b"fw<script>\"'\xff.hex"))
        shutil.copy(FIRMWARE, name)
        with Board() as a:
            plan = self.plan(f"{a.port} serial={hostile}")
            with Served(self, plan, ["-n", "-uM", name]) as line:
                events = Events(line.url)
                events.until(run_over)
                events.close()
                status, _, raw = line.get("/state")
                record = line.get("/boards/1/record")[2]
            line.end()
        state = json.loads(raw.decode("utf-8"))  # strict: the JSON is UTF-8 whatever the bytes
        board = state["boards"][0]
        self.assertEqual((board["serial"], board["state"]), (hostile, "ok"))
        # Every event reached the page as JSON too, the name the same.
        steps = {d["step_name"] for n, d in events.seen if n == "board" and d["step"] == 4}
        self.assertEqual(len(steps), 1)
        self.assertIn("fw<script>\"'\ufffd.hex", steps.pop())
        # The board's record lines as boardline filed them, the byte as it was.
        with open(self.record, "rb") as f:
            self.assertEqual(record, f.read())

    def test_the_page_puts_texts_in_as_text_only(self) -> None:
        with open(os.path.join(ASSETS, "page.js"), encoding="utf-8") as f:
            script = f.read()
        for sink in ("innerHTML", "outerHTML", "insertAdjacentHTML", "document.write",
                     "eval(", "Function(", "setAttribute(\"on", "javascript:"):
            self.assertNotIn(sink, script)
        self.assertIn("textContent", script)
        for asset in os.listdir(ASSETS):
            with open(os.path.join(ASSETS, asset), encoding="utf-8") as f:
                text = f.read()
            # Nothing from outside the host, and no inline script to allow.
            self.assertNotRegex(text, r"(?i)(https?:)?//[a-z0-9.-]+\.[a-z]{2,}/|@import", asset)
            if asset.endswith(".html"):
                self.assertNotRegex(text, r"(?i)<script(?![^>]*\bsrc=)|\son[a-z]+=|style=", asset)

    def test_options_the_page_cannot_take_are_refused(self) -> None:
        short = os.path.join(self.work, "short")
        loose = os.path.join(self.work, "loose")
        two = os.path.join(self.work, "two")
        for path, text, mode in ((short, "abc123\n", 0o600), (loose, "x" * 32 + "\n", 0o640),
                                 (two, "x" * 20 + "\n" + "y" * 20 + "\n", 0o600)):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, mode)
        plan = self.plan("pts/999")
        cases = [
            ((["--serve"]), "--serve needs --http"),
            ((["--token-file", short]), "--token-file needs --http"),
            ((["--http", "abc"]), "PORT 0 to 65535"),
            ((["--http", "65536"]), "PORT 0 to 65535"),
            ((["--http", "127.0.0.1:"]), "PORT 0 to 65535"),
            ((["--http", "localhost:8080"]), "ADDR an IP address"),
            ((["--http", "[::1]8080"]), "[ADDR:]PORT"),
            ((["--http", "0", "--token-file", short]), "one line of 16 or more"),
            ((["--http", "0", "--token-file", two]), "one line of 16 or more"),
            ((["--http", "0", "--token-file", loose]), "open to group or others"),
            ((["--http", "0", "--token-file", os.path.join(self.work, "none")]),
             "cannot read the token file"),
        ]
        for options, words in cases:
            with self.subTest(options=options):
                done = subprocess.run([BOARDLINE, "--boardctl", sim_boards.boardctl(),
                                       "--record", self.record, "--logs", self.logs,
                                       *options, plan, "--", *UPDATE],
                                      capture_output=True, text=True, env=self.env,
                                      stdin=subprocess.DEVNULL, timeout=60)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("boardline: "), done.stderr)
                self.assertIn(words, done.stderr)
                self.assertFalse(os.path.exists(self.logs))
                self.assertFalse(os.path.exists(self.record))

    def test_an_address_already_taken_is_refused_before_any_board_runs(self) -> None:
        with socket.socket() as taken, Board() as a:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            done = subprocess.run([BOARDLINE, "--boardctl", sim_boards.boardctl(),
                                   "--record", self.record, "--logs", self.logs,
                                   "--http", str(port), self.plan(a.port), "--", *UPDATE],
                                  capture_output=True, text=True, env=self.env,
                                  stdin=subprocess.DEVNULL, timeout=60)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(done.stderr,
                         f"boardline: cannot serve the page on {port}: Address already in use\n")
        self.assertEqual(self.record_lines(), [])


class PageStateTest(unittest.TestCase):
    """The page's state and broadcaster on boards fed by hand, its clock a seam."""

    def test_a_board_s_changes_are_sent_at_most_each_interval_and_alone(self) -> None:
        from boardctl import page, view

        now = [100.0]
        lock = threading.Lock()
        boards = [view.Board(slot=n, port=f"pts/{n}", station=None, serial=None,
                             log_path=os.devnull) for n in (1, 2)]
        served = page.Page(boards, lock, None, lambda: None, clock=lambda: now[0])
        self.addCleanup(served.close)
        client = served.subscribe()

        def progress(board: view.Board, done: int) -> None:
            with lock:
                change = board.account.feed({"event": "progress", "step": 4, "name": "update",
                                             "done": done, "total": 100, "percent": done})
                board.took(change, now[0])
                served.board_changed(board)

        def board_events(wait: float) -> list[tuple[int, int]]:
            sent = []
            while True:
                try:
                    data = client.events.get(timeout=wait)
                except queue.Empty:
                    return sent
                name, _, body = data.decode().partition("\ndata: ")
                if name == "event: board":
                    tile = json.loads(body)
                    sent.append((tile["slot"], tile["percent"]))

        progress(boards[0], 1)
        self.assertEqual(board_events(1.0), [(1, 1)])
        for done in range(2, 51):
            progress(boards[0], done)
        # Within the interval (the clock stands still): nothing more is sent.
        self.assertEqual(board_events(0.5), [])
        now[0] += 0.3
        progress(boards[1], 7)
        # Then board 1's latest state once, and board 2 its own.
        self.assertEqual(board_events(1.0), [(1, 50), (2, 7)])
        # A board told of again with nothing new on its tile: no event.
        now[0] += 0.3
        progress(boards[1], 100)  # done: no time left that moves on
        self.assertEqual(board_events(1.0), [(2, 100)])
        now[0] += 0.3
        with lock:
            served.board_changed(boards[1])
        self.assertEqual(board_events(0.5), [])


    def test_a_client_that_falls_behind_is_dropped_not_held(self) -> None:
        from boardctl import page, view

        lock = threading.Lock()
        board = view.Board(slot=1, port="pts/1", station=None, serial=None,
                           log_path=os.devnull)
        now = [0.0]
        served = page.Page([board], lock, None, lambda: None, clock=lambda: now[0])
        self.addCleanup(served.close)
        backlog, page.CLIENT_BACKLOG = page.CLIENT_BACKLOG, 3
        self.addCleanup(setattr, page, "CLIENT_BACKLOG", backlog)
        slow = served.subscribe()  # reads nothing
        for done in range(1, 4):
            held = slow.events.qsize()
            now[0] += 0.3
            with lock:
                board.took(board.account.feed({"event": "progress", "step": 1, "name": "x",
                                               "done": done, "total": 9, "percent": done}),
                           now[0])
                served.board_changed(board)
            deadline = time.monotonic() + WAIT_S
            while slow.events.qsize() == held and not slow.dropped and \
                    time.monotonic() < deadline:
                time.sleep(0.01)
        # Its state and two events held, the third not: the client is let go.
        self.assertTrue(slow.dropped)
        self.assertEqual(slow.events.qsize(), 3)
        # A client that keeps up is served on.
        fresh = served.subscribe()
        self.assertIn(b'"percent":3', fresh.events.get(timeout=5))
        self.assertFalse(fresh.dropped)

    def test_bytes_that_are_not_utf8_reach_the_json_as_u_fffd(self) -> None:
        from boardctl import page, view

        # A plan is read with its odd bytes kept as surrogates.
        odd = os.fsdecode(b"<b>\"'\xff")
        board = view.Board(slot=1, port=f"/dev/tty{odd}", station=f"lab@st{odd}",
                           serial=f"SN{odd}", log_path=os.devnull)
        board.account.feed({"event": "start"})
        board.took(board.account.feed({"event": "progress", "step": 4, "name": f"fw{odd}",
                                       "done": 1, "total": 2, "percent": 50}), 0.0)
        tile = page.tile(board, 1, 1.0)
        text = json.dumps(tile, ensure_ascii=False).encode("utf-8")  # raises on a surrogate
        shown = json.loads(text)
        self.assertEqual((shown["port"], shown["station"], shown["serial"], shown["step_name"]),
                         ("/dev/tty<b>\"'\ufffd", "lab@st<b>\"'\ufffd", "SN<b>\"'\ufffd",
                          "fw<b>\"'\ufffd"))


@unittest.skipUnless(browser_support.isolated(),
                     "needs root: served beyond loopback in a network namespace of its own")
class BeyondLoopbackTest(PageCase):
    def address(self) -> str:
        return f"{browser_support.PAGE_ADDRESS}:0"

    def test_a_request_that_changes_anything_needs_the_token(self) -> None:
        with Board() as a:
            plan = self.plan(f"{a.port} serial=SN-1")
            with Served(self, plan, UPDATE, "--serve", address=self.address()) as line:
                self.assertTrue(line.url.startswith(f"http://{browser_support.PAGE_ADDRESS}:"))
                told = [text for text in line.stderr if "token" in text]
                path = os.path.join(self.logs, "page-token")
                self.assertEqual(told, [f"boardline: the page's token is in {path}\n"])
                self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
                with open(path) as f:
                    token = f.read().strip()
                self.assertGreaterEqual(len(token), 16)
                state = line.state()
                self.assertTrue(state["token_required"])
                page = b"".join(line.get(p)[2] for p in ("/", "/page.js", "/state"))
                self.assertNotIn(token.encode(), page)
                for headers in ({}, {"X-Boardline-Token": token[:-1]},
                                {"X-Boardline-Token": token + "x"},
                                {"X-Boardline-Token": ""}):
                    self.assertEqual(line.post("/start", headers)[0], 403, headers)
                    self.assertEqual(line.post("/stop", headers)[0], 403, headers)
                self.assertEqual(line.state()["summary"]["run"], 0)
                self.assertEqual(line.post("/start", {"X-Boardline-Token": token,
                                                      "Origin": "http://elsewhere.example"})[0],
                                 403)
                status, _, body = line.post("/start", {"X-Boardline-Token": token})
                self.assertEqual((status, json.loads(body)), (202, {"run": 1}))
                events = Events(line.url)
                events.until(run_over)
                events.close()
            line.end()
        self.assertEqual([e["outcome"] for e in self.ends()], ["ok"])
        # The token is in no output and no log.
        outputs = [line.stdout, "".join(line.stderr)]
        for name in os.listdir(self.logs):
            if name != "page-token":
                with open(os.path.join(self.logs, name), errors="replace") as f:
                    outputs.append(f.read())
        with open(self.record, errors="replace") as f:
            outputs.append(f.read())
        for text in outputs:
            self.assertNotIn(token, text)

    def test_a_token_file_given_is_the_token(self) -> None:
        path = os.path.join(self.work, "token")
        token = "a-token-of-the-station-0123456789"
        with open(path, "w") as f:
            f.write(token + "\n")
        os.chmod(path, 0o600)
        with Board() as a, Served(self, self.plan(f"{a.port} serial=SN-1"), UPDATE, "--serve",
                                  "--token-file", path, address=self.address()) as line:
            self.assertFalse(any("token" in text for text in line.stderr), line.stderr)
            self.assertFalse(os.path.exists(os.path.join(self.logs, "page-token")))
            self.assertEqual(line.post("/stop", {"X-Boardline-Token": "x" * 32})[0], 403)
            self.assertEqual(line.post("/stop", {"X-Boardline-Token": token})[0], 409)
        # No run was made: nothing failed.
        self.assertEqual(line.end(), 0, "".join(line.stderr))


if __name__ == "__main__":
    browser_support.isolate()
    sim_boards.main()
