#!/usr/bin/env python3
"""The operator's page under a line of many boards, a browser watching:
boardline's own CPU and the time from a record line to its tile.

    bench/page_watch.py BUILD_DIR [--boards 64] [--kib 64] [--no-line-rate] [--runs N]

Runs `-n -uM` of a KIB image on BOARDS boardsim boards three times: through
`boardline --http 127.0.0.1:0 --serve` with headless chromium watching the
page (Start pressed from the page), the same with no browser (POST
/start), and through plain boardline with no page (launch to exit).
boardline's CPU is its own process's utime + stime (/proc/PID/stat, all its
threads, none of its children) over the run's wall time. The latency is
each progress and end line's "time" (boardctl's clock) to the first change
of its tile to that state, stamped by a MutationObserver in the page
(Date.now(), the same host clock). As root it all runs in a network
namespace of its own (browser_support.py).
Used by bench/page.sh.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "line"))
import browser_support  # noqa: E402
from browser_support import PageLine  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
FINAL = ("ok", "failed", "refused", "interrupted")


def own_cpu_s(pid: int) -> float:
    """utime + stime of process pid (its threads, not its children), in s."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(") ", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


class Arrivals:
    """When each line reached the combined record (boardline files a line as
    it takes it), by polling the file every 5 ms: ms since the epoch, one a
    line in the file's order."""

    def __init__(self, path: str) -> None:
        self.path = path
        self.times: list[float] = []
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self) -> None:
        kept = b""
        f = None
        while not self.done.is_set():
            if f is None:
                try:
                    f = open(self.path, "rb")
                except FileNotFoundError:
                    time.sleep(0.005)
                    continue
            chunk = f.read()
            now = time.time() * 1000
            if chunk:
                kept += chunk
                whole = kept.count(b"\n")
                self.times += [now] * whole
                kept = kept[kept.rindex(b"\n") + 1:] if whole else kept
            time.sleep(0.005)
        if f is not None:
            f.close()

    def stop(self) -> list[float]:
        self.done.set()
        self.thread.join()
        return self.times


def _figures(what: str, delays: list[float], goal: str = "") -> None:
    if delays:
        print(f"  {what}: median {statistics.median(delays):.0f} ms, max {max(delays):.0f} ms "
              f"over {len(delays)} lines{goal}")


def with_page(build: str, boards: list[list[str]], job: list[str], work: str,
              watched: bool) -> None:
    """One run through boardline --http --serve, Start pressed from the
    page in headless chromium (watched) or by a POST /start with no
    browser at all."""
    line = PageLine(build, boards, job, serve=True, work=os.path.join(work, f"page-{watched}"))
    os.makedirs(line.work)
    with contextlib.ExitStack() as stack:
        stack.enter_context(line)
        driver = stack.enter_context(browser_support.Browser()) if watched else None
        if driver is not None:
            driver.get(line.url)
            deadline = time.monotonic() + 60
            while driver.execute_script("return document.querySelectorAll('#tiles > .tile')"
                                        ".length") != len(boards):
                if time.monotonic() > deadline:
                    sys.exit("page_watch: the page never showed its tiles")
                time.sleep(0.2)
            driver.execute_script(browser_support.WATCH)
        idle_cpu, idle_at = own_cpu_s(line.process.pid), time.monotonic()
        time.sleep(5)
        idle = (own_cpu_s(line.process.pid) - idle_cpu) / (time.monotonic() - idle_at)
        arrivals = Arrivals(line.record_path)
        cpu, began = own_cpu_s(line.process.pid), time.monotonic()
        if driver is not None:
            driver.find_element("id", "start").click()
            # The browser is asked (not boardline) whether the run is over.
            done = "return Array.from(document.querySelectorAll('#tiles > .tile')).every(" \
                   "t => t.dataset.run === '1' && %s.includes(t.dataset.state)) && " \
                   "!document.getElementById('start').disabled" % list(FINAL)
            while not driver.execute_script(done):
                time.sleep(0.5)
        else:
            status, _ = line.post("/start")
            if status != 202:
                sys.exit(f"page_watch: POST /start answered {status}")
            # The record is read (not boardline asked) until every board has ended.
            while sum(1 for l in line.record() if l["event"] == "end") < len(boards):
                time.sleep(0.5)
        wall = time.monotonic() - began
        used = own_cpu_s(line.process.pid) - cpu
        lines = line.record()
        arrived = arrivals.stop()
        if driver is not None:
            changes = driver.execute_script("return window.__changes")
            since = driver.execute_script("return window.__since")
    ok = sum(1 for l in lines if l["event"] == "end" and l["outcome"] == "ok")
    how = "a browser watching" if watched else "no browser"
    print(f"boardline --http --serve, {how}: {used:.2f} s of CPU over {wall:.1f} s = "
          f"{100 * used / wall:.1f} % of one core ({ok} of {len(boards)} ok)"
          + (" (goal under 10 %)" if watched else ""))
    print(f"  idle before Start, {how}: {100 * idle:.2f} % of one core")
    if driver is not None and len(arrived) == len(lines):
        for events, what in ((("progress", "end"), "a record line"),
                             (("progress",), "a progress line"), (("end",), "an end line")):
            print(f"  {what}:")
            _figures("  written by boardctl to its tile",
                     browser_support.latencies(lines, changes, events, since=since),
                     " (goal within 1 s)" if len(events) > 1 else "")
            _figures("  written to taken by boardline (GNU parallel passing it on)",
                     [arrived[n] - browser_support.record_time_ms(l["time"])
                      for n, l in enumerate(lines) if l["event"] in events])
            _figures("  taken by boardline to its tile (the page)",
                     browser_support.latencies(lines, changes, events, arrived, since))


def without_page(build: str, boards: list[list[str]], job: list[str], work: str) -> None:
    plan = os.path.join(work, "plain.plan")
    sims = []
    try:
        with open(plan, "w") as f:
            for options in boards:
                sim = subprocess.Popen([os.path.join(build, "boardsim"), *options],
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                       stdin=subprocess.DEVNULL, text=True)
                sims.append(sim)
                f.write(sim.stdout.readline().strip() + "\n")
        env = dict(os.environ)
        env.pop("BOARDCTL_RECORD", None)
        began = time.monotonic()
        process = subprocess.Popen([browser_support.BOARDLINE, "--plain", "--boardctl",
                                    os.path.join(build, "boardctl"), "--logs",
                                    os.path.join(work, "plain-logs"), "--record",
                                    os.path.join(work, "plain.jsonl"), plan, "--", *job],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   stdin=subprocess.DEVNULL, env=env)
        used = 0.0
        # Read to the last: an ended process is a zombie, its times still there,
        # until it is waited for.
        while True:
            try:
                used = own_cpu_s(process.pid)
                with open(f"/proc/{process.pid}/stat") as f:
                    if f.read().rsplit(") ", 1)[1][0] == "Z":
                        break
            except FileNotFoundError:
                break
            time.sleep(0.1)
        wall = time.monotonic() - began
        process.wait()
    finally:
        for sim in sims:
            sim.terminate()
            sim.wait()
    print(f"boardline without --http, launch to exit: {used:.2f} s of CPU over {wall:.1f} s = "
          f"{100 * used / wall:.1f} % of one core")


def main() -> int:
    parser = argparse.ArgumentParser(prog="page_watch.py")
    parser.add_argument("build")
    parser.add_argument("--boards", type=int, default=64)
    parser.add_argument("--kib", type=int, default=64)
    parser.add_argument("--no-line-rate", action="store_true")
    parser.add_argument("--runs", type=int, default=1, help="each of the three lines N times")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    lacking = browser_support.missing()
    if lacking:
        sys.exit(f"page_watch: needs {', '.join(lacking)} (scripts/install-deps installs it)")
    browser_support.isolate()
    work = tempfile.mkdtemp(prefix="page-bench-")
    image = os.path.join(work, "fw.bin")
    with open(image, "wb") as f:
        f.write(os.urandom(options.kib * 1024))
    job = ["-n", "-uM", image]
    boards = [[] if options.no_line_rate else ["--line-rate"]] * options.boards
    rate = "without --line-rate" if options.no_line_rate else "at line rate"
    print(f"== {options.boards} boardsim boards {rate}, -n -uM of {options.kib} KiB "
          f"({os.cpu_count()} cores)")
    try:
        for n in range(1, options.runs + 1):
            if options.runs > 1:
                print(f"-- {n} of {options.runs}")
            round_ = os.path.join(work, str(n))
            os.makedirs(round_)
            with_page(build, boards, job, round_, watched=True)
            with_page(build, boards, job, round_, watched=False)
            without_page(build, boards, job, round_)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
