"""Debian's chromium, headless, for the line's tests in a real browser and the
page's benchmark, with nothing it sends leaving the host.

    import browser_support
    browser_support.skip_unless_available()
    browser_support.isolate()          # first thing: as root, re-runs in a namespace
    with browser_support.Browser() as driver:
        driver.get(url)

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

import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
CHROMIUM = next((p for p in ("/usr/lib/chromium/chromium", "/usr/bin/chromium")
                 if os.access(p, os.X_OK)), "/usr/bin/chromium")
CHROMEDRIVER = "/usr/bin/chromedriver"
# Served beyond loopback: inside the namespace only, on its loopback interface.
PAGE_ADDRESS = "10.251.0.1"
_ISOLATED = "BOARDLINE_TEST_ISOLATED"
WINDOW = (1280, 800)


def missing() -> list[str]:
    """What a test in the browser lacks here, by package name."""
    lacking = []
    if not os.access(CHROMIUM, os.X_OK):
        lacking.append("chromium")
    if not os.access(CHROMEDRIVER, os.X_OK):
        lacking.append("chromium-driver")
    try:
        import selenium  # noqa: F401
    except ImportError:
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
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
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
