#!/usr/bin/env python3
"""Stations in network namespaces, for the line's tests and benchmark.

A controller namespace holds a bridge; each station is a namespace of its own
joined to it by a veth pair, with its own sshd (its own host key and config,
key authentication only, listening on the station's address alone), its own
boardsim boards on pseudo-terminals and a bin directory of its own on PATH
(the built boardctl, nothing, or a stand-in of another version). With a delay,
each station's link runs through a vde hub and a wirefilter in the controller
namespace, which delays both directions (the kernel here has no netem).

Every address lives inside these namespaces: nothing leaves the host. The
controller reaches the stations through an ssh wrapper that names the
fixture's own ssh config (ssh reads ~/.ssh/config from the password file's
home, not from $HOME, so a wrapper first on PATH is what every caller honours:
GNU parallel, boardctl.run(), a shell). Everything is torn down on leaving the
context, at exit, and namespaces left by a run that was killed are swept at
the next start.

    with Line(build, stations=2, boards=2, delay_ms=20) as line:
        subprocess.run(line.controller(["boardline", ...]), env=line.env())

As a program (bench/line.sh, docs/stations.md):

    tests/line/stations.py --build build --stations 4 --boards 4 --delay-ms 20 \\
        -- COMMAND...

runs COMMAND in the controller namespace with STATIONS_JSON naming a file that
describes the line, PATH starting with the ssh wrapper, then tears it all down;
it exits with COMMAND's status, 77 when stations cannot be made here.
"""

from __future__ import annotations

import argparse
import atexit
import glob
import itertools
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

SKIPPED = 77
_PREFIX = "bl"  # namespace names: bl<pid>l<K>c (controller), bl<pid>l<K>s<N> (station N)
_SUBNET = "10.77.0"  # inside the namespaces only; each line has a bridge of its own
_CONTROLLER_ADDRESS = f"{_SUBNET}.1"
_WAIT_S = 10.0  # for a board to name its pty or an sshd to listen


class Unavailable(Exception):
    """Stations cannot be made on this machine (not root, a tool missing)."""


def _missing_tools(delay: bool) -> list[str]:
    tools = ["ip", "sshd", "ssh", "ssh-keygen"]
    if delay:
        tools += ["vde_switch", "wirefilter"]
    path = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    return [tool for tool in tools if shutil.which(tool, path=path) is None]


def check_available(delay: bool = True) -> None:
    """Raises Unavailable with the reason when stations cannot be made here."""
    if os.geteuid() != 0:
        raise Unavailable("network namespaces need root")
    missing = _missing_tools(delay)
    if missing:
        raise Unavailable(f"needs {', '.join(missing)} (scripts/install-deps installs it)")
    probe = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True)
    if probe.returncode != 0:
        raise Unavailable(f"ip netns does not work here: {probe.stderr.strip()}")


def skip_unless_available(delay: bool = True) -> None:
    """For a test program: exits 77 (ctest's skip) when stations cannot be
    made here, or 1 under CI, which must run them."""
    try:
        check_available(delay)
    except Unavailable as why:
        if os.environ.get("CI") == "true" and os.geteuid() == 0:
            print(f"FAILED: {why}")
            sys.exit(1)
        print(f"SKIPPED: {why}")
        sys.exit(SKIPPED)


def _tool(name: str) -> str:
    found = shutil.which(name, path=os.environ.get("PATH", "") + ":/usr/sbin:/sbin")
    if found is None:
        raise Unavailable(f"needs {name}")
    return found


def _run(argv: list[str], ns: str | None = None) -> None:
    if ns is not None:
        argv = ["ip", "netns", "exec", ns] + argv
    done = subprocess.run(argv, capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {done.stderr.strip()}")


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _ns_pids(ns: str) -> set[int]:
    done = subprocess.run(["ip", "netns", "pids", ns], capture_output=True, text=True)
    return {int(word) for word in done.stdout.split()}


def _end_ns(ns: str) -> None:
    """Ends every process in namespace ns, then the namespace (its links go with it)."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        pids = _ns_pids(ns)
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + 2.0
        while pids and time.monotonic() < deadline:
            pids = {pid for pid in pids if _alive(pid)}
            time.sleep(0.02)
        if not pids:
            break
    subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def sweep_stale() -> None:
    """Removes the namespaces and work directories of a fixture whose
    process is gone (a killed run)."""
    listing = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in listing.splitlines():
        match = re.match(rf"({_PREFIX}(\d+)l\d+[cs]\d*)\b", line)
        if match and not _alive(int(match.group(2))):
            _end_ns(match.group(1))
    for path in glob.glob(os.path.join(tempfile.gettempdir(), "boardctl-stations-*-*")):
        match = re.match(r"boardctl-stations-(\d+)-", os.path.basename(path))
        if match and not _alive(int(match.group(1))):
            shutil.rmtree(path, ignore_errors=True)


_lines = itertools.count(1)


def _mac(n: int, side: int) -> str:
    return f"02:6c:{side:02x}:00:00:{n:02x}"


@dataclass
class Board:
    port: str  # "pts/7": what boardctl -c takes, here and on the station
    process: subprocess.Popen = field(repr=False)
    out: str  # boardsim's standard output (the port name, then what it received)
    err: str  # boardsim's standard error (its summary at the end)


@dataclass
class Station:
    number: int  # 1-based
    name: str  # the ssh host alias: "station1"
    ns: str
    address: str
    dir: str
    bin: str  # first on the station's PATH
    boards: list[Board] = field(default_factory=list)
    sshd: subprocess.Popen | None = field(default=None, repr=False)
    own_pids: set[int] = field(default_factory=set)  # the fixture's: sshd, boards, shaping

    def url(self, board: int) -> str:
        """The plan's port of board `board` (0-based): ssh://station1/pts/7."""
        return f"ssh://{self.name}/{self.boards[board].port}"

    def ser2net_url(self, board: int) -> str:
        """Board `board` (0-based) through the station's ser2net, by address."""
        return f"rfc2217://{self.address}:{2001 + board}"


class Line:
    """A controller and `stations` stations of `boards` boards each.

    bin_kinds maps a station number to "boardctl" (the built one, the
    default), "none" (no boardctl on its PATH) or "other" (a stand-in whose
    --version names another version). delay_ms delays each direction of each
    station's link (the round trip is twice that). boardsim_args are given to
    every board; board_args[(station, board)] adds to one board's (0-based
    board). With ser2net, each station also serves its boards through
    ser2net, as docs/stations.md's station block does, on ports 2001, 2002...
    of its address (Station.ser2net_url)."""

    def __init__(
        self,
        build: str,
        stations: int = 2,
        boards: int = 2,
        delay_ms: int = 0,
        bin_kinds: dict[int, str] | None = None,
        boardsim_args: list[str] | None = None,
        board_args: dict[tuple[int, int], list[str]] | None = None,
        work: str | None = None,
        ser2net: bool = False,
    ) -> None:
        self.build = os.path.abspath(build)
        self.count = stations
        self.boards_each = boards
        self.delay_ms = delay_ms
        self.bin_kinds = bin_kinds or {}
        self.boardsim_args = boardsim_args or []
        self.board_args = board_args or {}
        self.with_ser2net = ser2net
        self._own_work = work is None
        self.dir = work or tempfile.mkdtemp(prefix=f"boardctl-stations-{os.getpid()}-")
        # K tells apart the lines of one process.
        tag = f"{_PREFIX}{os.getpid()}l{next(_lines)}"
        self.ns = f"{tag}c"
        self._tag = tag
        self.stations: list[Station] = []
        self._processes: list[subprocess.Popen] = []
        self._namespaces: list[str] = []
        self._up = False

    # -- bringing it up -------------------------------------------------
    def __enter__(self) -> "Line":
        self.up()
        return self

    def __exit__(self, *exc: object) -> None:
        self.down()

    def up(self) -> None:
        check_available(self.delay_ms > 0)
        sweep_stale()
        atexit.register(self.down)
        self._up = True
        try:
            self._keys()
            self._controller()
            for number in range(1, self.count + 1):
                self.stations.append(self._station(number))
            self._ssh_config()
        except BaseException:
            self.down()
            raise

    def _spawn(self, argv: list[str], ns: str, log: str, **kw: object) -> subprocess.Popen:
        with open(log, "wb") as out:
            process = subprocess.Popen(
                ["ip", "netns", "exec", ns] + argv,
                stdout=out,
                stderr=subprocess.STDOUT if "stderr" not in kw else kw.pop("stderr"),
                start_new_session=True,
                **kw,  # type: ignore[arg-type]
            )
        self._processes.append(process)
        return process

    def _keys(self) -> None:
        keygen = _tool("ssh-keygen")
        self.key = os.path.join(self.dir, "id_ed25519")
        _run([keygen, "-q", "-t", "ed25519", "-N", "", "-C", "controller", "-f", self.key])
        shutil.copy(self.key + ".pub", os.path.join(self.dir, "authorized_keys"))

    def _controller(self) -> None:
        _run(["ip", "netns", "add", self.ns])
        self._namespaces.append(self.ns)
        _run(["ip", "link", "set", "lo", "up"], self.ns)
        _run(["ip", "link", "add", "line", "type", "bridge"], self.ns)
        _run(["ip", "link", "set", "line", "address", _mac(0, 0xFF), "up"], self.ns)
        _run(["ip", "addr", "add", f"{_CONTROLLER_ADDRESS}/24", "dev", "line"], self.ns)

    def _station(self, number: int) -> Station:
        ns = f"{self._tag}s{number}"
        home = os.path.join(self.dir, f"station{number}")
        os.makedirs(home)
        station = Station(
            number=number,
            name=f"station{number}",
            ns=ns,
            address=f"{_SUBNET}.{10 + number}",
            dir=home,
            bin=os.path.join(home, "bin"),
        )
        _run(["ip", "netns", "add", ns])
        self._namespaces.append(ns)
        _run(["ip", "link", "set", "lo", "up"], ns)
        # The station's end goes straight into its namespace; the other end
        # stays in the controller's, on the bridge or on the delay's own bridge.
        near = f"st{number}"
        _run(["ip", "link", "add", near, "type", "veth", "peer", "name", "eth0", "netns", ns], self.ns)
        _run(["ip", "link", "set", "eth0", "address", _mac(number, 1), "up"], ns)
        _run(["ip", "addr", "add", f"{station.address}/24", "dev", "eth0"], ns)
        if self.delay_ms > 0:
            self._delay(station, near)
        else:
            _run(["ip", "link", "set", near, "master", "line", "up"], self.ns)
        # Static neighbours: no ARP exchange through the delay, none lost under load.
        _run(["ip", "neigh", "replace", _CONTROLLER_ADDRESS, "lladdr", _mac(0, 0xFF),
              "dev", "eth0", "nud", "permanent"], ns)
        _run(["ip", "neigh", "replace", station.address, "lladdr", _mac(number, 1),
              "dev", "line", "nud", "permanent"], self.ns)
        self._bin(station)
        self._sshd(station)
        for board in range(self.boards_each):
            station.boards.append(self._board(station, board))
        if self.with_ser2net:
            self._ser2net(station)
        return station

    def _delay(self, station: Station, near: str) -> None:
        """near -> own bridge + tap A; vde hub on A; wirefilter A <-> tap B; B on the line."""
        n = station.number
        tap_a, tap_b, bridge = f"da{n}", f"db{n}", f"dl{n}"
        for tap in (tap_a, tap_b):
            _run(["ip", "tuntap", "add", "dev", tap, "mode", "tap"], self.ns)
        _run(["ip", "link", "add", bridge, "type", "bridge"], self.ns)
        for link in (near, tap_a):
            _run(["ip", "link", "set", link, "master", bridge, "up"], self.ns)
        _run(["ip", "link", "set", bridge, "up"], self.ns)
        _run(["ip", "link", "set", tap_b, "master", "line", "up"], self.ns)
        sock = os.path.join(station.dir, "vde")
        # Both read commands from their standard input and end at its end:
        # an open pipe keeps them going, in the foreground, ours to end.
        hub = self._spawn([_tool("vde_switch"), "--hub", "--tap", tap_a, "--sock", sock],
                          self.ns, os.path.join(station.dir, "vde_switch.log"),
                          stdin=subprocess.PIPE)
        deadline = time.monotonic() + _WAIT_S
        while not os.path.exists(os.path.join(sock, "ctl")) and time.monotonic() < deadline:
            time.sleep(0.02)
        self._spawn([_tool("wirefilter"), "-v", f"{sock}:tap://{tap_b}", "-d", str(self.delay_ms)],
                    self.ns, os.path.join(station.dir, "wirefilter.log"),
                    stdin=subprocess.PIPE)
        station.own_pids.add(hub.pid)

    def _bin(self, station: Station) -> None:
        os.makedirs(station.bin)
        kind = self.bin_kinds.get(station.number, "boardctl")
        target = os.path.join(station.bin, "boardctl")
        if kind == "boardctl":
            os.symlink(os.path.join(self.build, "boardctl"), target)
        elif kind == "other":
            with open(target, "w") as stand_in:
                stand_in.write('#!/bin/sh\n[ "$1" = --version ] && echo "boardctl 0.1" && exit 0\n'
                               'echo "boardctl 0.1: not this version" >&2\nexit 1\n')
            os.chmod(target, 0o755)
        elif kind != "none":
            raise ValueError(f"unknown bin kind {kind!r}")

    def _sshd(self, station: Station) -> None:
        host_key = os.path.join(station.dir, "host_key")
        _run([_tool("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C", station.name,
              "-f", host_key])
        config = os.path.join(station.dir, "sshd_config")
        with open(config, "w") as out:
            out.write(f"""\
ListenAddress {station.address}
Port 22
HostKey {host_key}
PidFile none
AuthorizedKeysFile {os.path.join(self.dir, "authorized_keys")} .ssh/authorized_keys
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PrintMotd no
MaxStartups 200
MaxSessions 200
Subsystem sftp internal-sftp
SetEnv PATH={station.bin}:/usr/local/bin:/usr/bin:/bin
""")
        # sshd wants its privilege separation directory even when it is not a service here.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        # The station's root has a home of its own (a mount namespace with
        # /root bound to it): what a line sends there stays there, and the
        # host's shell start-up files play no part.
        home = os.path.join(station.dir, "home")
        os.makedirs(home)
        station.sshd = self._spawn(
            [_tool("unshare"), "--mount", "--propagation", "private", "sh", "-c",
             'mount --bind "$1" /root && exec "$2" -D -e -f "$3"', "sh", home, _tool("sshd"),
             config], station.ns, os.path.join(station.dir, "sshd.log"), stdin=subprocess.DEVNULL)
        station.own_pids.add(station.sshd.pid)
        self._wait_listening(station, station.sshd, 22, "sshd.log")

    def _wait_listening(self, station: Station, server: subprocess.Popen, port: int,
                        log: str) -> None:
        """Waits until server listens on the station's address, port `port`."""
        # /proc/PID/net/tcp is the table of that process's namespace.
        want = "%08X:%04X" % (int.from_bytes(
            bytes(int(part) for part in station.address.split(".")), "little"), port)
        table = f"/proc/{server.pid}/net/tcp"
        deadline = time.monotonic() + _WAIT_S
        while time.monotonic() < deadline:
            if server.poll() is not None:
                break
            try:
                with open(table) as tcp:
                    if any(line.split()[1] == want and line.split()[3] == "0A"
                           for line in tcp.readlines()[1:]):
                        return
            except OSError:
                pass
            time.sleep(0.02)
        with open(os.path.join(station.dir, log)) as text:
            raise RuntimeError(f"{log.split('.')[0]} of {station.name} does not listen on "
                               f"{port}: {text.read()}")

    def _board(self, station: Station, board: int) -> Board:
        base = os.path.join(station.dir, f"board{board}")
        args = self.boardsim_args + self.board_args.get((station.number, board), [])
        with open(base + ".err", "wb") as err:
            process = self._spawn([os.path.join(self.build, "boardsim")] + args, station.ns,
                                  base + ".txt", stderr=err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + _WAIT_S
        port = ""
        while time.monotonic() < deadline and not port:
            with open(base + ".txt") as out:
                port = out.readline().strip()
            if not port:
                if process.poll() is not None:
                    break
                time.sleep(0.02)
        if not port:
            with open(base + ".err") as err:
                raise RuntimeError(f"boardsim on {station.name} did not start: {err.read()}")
        station.own_pids.add(process.pid)
        return Board(port=port, process=process, out=base + ".txt", err=base + ".err")

    def _ser2net(self, station: Station) -> None:
        config = os.path.join(station.dir, "ser2net.yaml")
        with open(config, "w") as out:
            for i, board in enumerate(station.boards):
                out.write(f"""\
connection: &board{i + 1}
  accepter: telnet(rfc2217),tcp(nodelay),{station.address},{2001 + i}
  connector: serialdev,/dev/{board.port},38400n81,local
  options:
    kickolduser: false
    chardelay: false
""")
        process = self._spawn([_tool("ser2net"), "-n", "-d", "-u", "-c", config,
                               "-P", config + ".pid"], station.ns,
                              os.path.join(station.dir, "ser2net.log"), stdin=subprocess.DEVNULL)
        station.own_pids.add(process.pid)
        for i in range(len(station.boards)):
            self._wait_listening(station, process, 2001 + i, "ser2net.log")

    def _ssh_config(self) -> None:
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        with open(self.known_hosts, "w") as out:
            for station in self.stations:
                with open(os.path.join(station.dir, "host_key.pub")) as key:
                    kind, blob = key.read().split()[:2]
                out.write(f"{station.name},{station.address} {kind} {blob}\n")
        self.ssh_config = os.path.join(self.dir, "ssh_config")
        with open(self.ssh_config, "w") as out:
            for station in self.stations:
                out.write(f"Host {station.name}\n  HostName {station.address}\n")
            out.write(f"""\
Host *
  User root
  IdentityFile {self.key}
  IdentitiesOnly yes
  UserKnownHostsFile {self.known_hosts}
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  BatchMode yes
  ConnectTimeout 5
  LogLevel ERROR
""")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        self.ssh_wrapper = os.path.join(self.bin, "ssh")
        with open(self.ssh_wrapper, "w") as out:
            out.write(f'#!/bin/sh\nexec {_tool("ssh")} -F {self.ssh_config} "$@"\n')
        os.chmod(self.ssh_wrapper, 0o755)
        with open(os.path.join(self.dir, "stations.json"), "w") as out:
            json.dump(self.describe(), out, indent=1)

    # -- using it -------------------------------------------------------
    def controller(self, argv: list[str]) -> list[str]:
        """argv run in the controller namespace."""
        return ["ip", "netns", "exec", self.ns] + argv

    def env(self, base: dict[str, str] | None = None) -> dict[str, str]:
        """The environment of a command on the controller: the ssh wrapper
        first on PATH (and as PARALLEL_SSH), the built boardctl next."""
        env = dict(os.environ if base is None else base)
        env["PATH"] = f"{self.bin}:{self.build}:{env.get('PATH', '/usr/bin:/bin')}"
        env["PARALLEL_SSH"] = self.ssh_wrapper
        env["STATIONS_JSON"] = os.path.join(self.dir, "stations.json")
        return env

    def ssh(self, station: int, command: str, timeout: float = 60) -> subprocess.CompletedProcess:
        """command (a shell line) run on station `station` (1-based) from the controller."""
        return subprocess.run(
            self.controller([self.ssh_wrapper, self.stations[station - 1].name, command]),
            capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    def rtt_ms(self, station: int, count: int = 5) -> float:
        """The mean round trip to station `station` by ping from the controller."""
        done = subprocess.run(
            self.controller(["ping", "-n", "-q", "-c", str(count), "-i", "0.2",
                             self.stations[station - 1].address]),
            capture_output=True, text=True)
        match = re.search(r"= [\d.]+/([\d.]+)/", done.stdout)
        if match is None:
            raise RuntimeError(f"ping: {done.stdout}{done.stderr}")
        return float(match.group(1))

    def foreign_pids(self, station: int) -> dict[int, str]:
        """Processes in station `station`'s namespace that the fixture did not
        start (what a job left running there), with their command lines."""
        own = self.stations[station - 1].own_pids
        found = {}
        for pid in _ns_pids(self.stations[station - 1].ns) - own:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    found[pid] = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                pass
        # sshd's listener forks a child per connection: only what runs under it counts.
        return {pid: text for pid, text in found.items() if _alive(pid)}

    def controller_pids(self) -> dict[int, str]:
        """Processes in the controller namespace besides the delay's own."""
        own = {process.pid for process in self._processes}
        found = {}
        for pid in _ns_pids(self.ns) - own:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    found[pid] = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                pass
        return found

    def stop_sshd(self, station: int) -> None:
        """Station `station` is down: its sshd ends and its port refuses connections."""
        sshd = self.stations[station - 1].sshd
        assert sshd is not None
        os.killpg(sshd.pid, signal.SIGTERM)
        sshd.wait()

    def describe(self) -> dict:
        return {
            "controller": self.ns,
            "ssh": self.ssh_wrapper,
            "ssh_config": self.ssh_config,
            "delay_ms": self.delay_ms,
            "stations": [
                {
                    "name": station.name,
                    "ns": station.ns,
                    "address": station.address,
                    "bin": station.bin,
                    "ports": [board.port for board in station.boards],
                    "urls": [station.url(i) for i in range(len(station.boards))],
                    "ser2net_urls": [station.ser2net_url(i) for i in range(len(station.boards))]
                    if self.with_ser2net else [],
                }
                for station in self.stations
            ],
        }

    # -- tearing it down ------------------------------------------------
    def down(self) -> None:
        if not self._up:
            return
        self._up = False
        try:
            self._end_processes()
        finally:
            for ns in reversed(self._namespaces):
                _end_ns(ns)
            self._namespaces.clear()
            if self._own_work:
                shutil.rmtree(self.dir, ignore_errors=True)
            atexit.unregister(self.down)

    def _end_processes(self) -> None:
        for process in self._processes:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in self._processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()
            if process.stdin is not None:
                process.stdin.close()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True, help="build directory (boardctl, boardsim)")
    parser.add_argument("--stations", type=int, default=2)
    parser.add_argument("--boards", type=int, default=2, help="boards on each station")
    parser.add_argument("--delay-ms", type=int, default=0,
                        help="delay of each direction of each station's link")
    parser.add_argument("--boardsim-arg", action="append", default=[],
                        help="an argument for every boardsim (repeatable)")
    parser.add_argument("--ser2net", action="store_true",
                        help="serve each station's boards through ser2net too")
    parser.add_argument("--dir", help="work directory, kept (default: a temporary one, removed)")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="-- COMMAND...")
    options = parser.parse_args()
    command = options.command[1:] if options.command[:1] == ["--"] else options.command
    if not command:
        parser.error("needs -- COMMAND")
    # SIGTERM and SIGHUP tear down as Ctrl-C does.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(128 + 15))
    if options.dir:
        os.makedirs(options.dir, exist_ok=True)
    try:
        line = Line(options.build, options.stations, options.boards, options.delay_ms,
                    boardsim_args=options.boardsim_arg, work=options.dir, ser2net=options.ser2net)
        with line:
            return subprocess.run(line.controller(command), env=line.env()).returncode
    except Unavailable as why:
        print(f"stations.py: {why}", file=sys.stderr)
        return SKIPPED
    except RuntimeError as why:
        print(f"stations.py: {why}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
