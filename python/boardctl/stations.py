"""ssh stations: made ready before any of their boards is tried.

A station runs the jobs of its own boards with its own boardctl. Before
them, one ssh session (the user's own ssh: keys, ~/.ssh/config; no
password prompt: BatchMode) asks the station for its boardctl's version,
sends it the job's input files and the line's job file, and has it hash
what arrived; a round trip costs, so a station is asked once. A station
that is down, wants a password, has no boardctl or another version, or
does not hold the files whole is named with a hint, and its boards are
failed slots; the other stations go on.
"""

from __future__ import annotations

import io
import os
import shlex
import subprocess
import tarfile
from dataclasses import dataclass

from .ports import Station
from .ssh import SSH_FAILED, ssh_hint
from .transfer import CACHE, sha256_of

# The job folders of lines that started longer ago than this are swept.
STALE_RUN_MIN = 24 * 60

# An answer within this long, or the station counts as down.
CONNECT_TIMEOUT_S = 10

_NO_BOARDCTL = "boardline: no boardctl"


class StationFailed(Exception):
    """str() says what is wrong with the station and what to do about it."""


@dataclass
class Sent:
    """What a station holds for a line, each path under the login's home."""

    paths: dict[str, str]  # a local input file -> its copy there
    wrapper: str  # the job wrapper there
    jobs: str  # the job file there


def remote_path(path: str, sha256: str) -> str:
    """Where the station keeps a local input file, under its home: by its
    SHA-256 (lines of one file share one copy), under its own name."""
    return f"{CACHE}/{sha256}/{os.path.basename(path)}"


def _ssh(station: Station, script: str, ssh: str) -> list[str]:
    # The login shell there need not be a POSIX one: the script runs under sh.
    return [ssh, *station.ssh_args(), "-o", f"ConnectTimeout={CONNECT_TIMEOUT_S}",
            station.login(), "--", "sh -c " + shlex.quote(script)]


def _unreachable(station: Station, stderr: str) -> StationFailed:
    said = " ".join(line.strip() for line in stderr.splitlines() if line.strip())
    hint = ssh_hint(said, station) or f"hint: is {station.name} up, and its sshd running?"
    return StationFailed(f"station {station.name} cannot be reached "
                         f"(ssh: {said or 'no answer'}); {hint}")


def prepare(station: Station, version: str, hashes: dict[str, str], job_dir: str, run: str,
            ssh: str = "ssh") -> Sent:
    """Makes the station ready for its boards' jobs in one ssh session:
    checks that its boardctl --version says version (this host's), places
    the input files (local path: SHA-256, copied to remote_path) and the
    job folder job_dir (job.sh, jobs) under CACHE/run, and checks each by
    SHA-256 there. Raises StationFailed."""
    there = {path: remote_path(path, sha) for path, sha in hashes.items()}
    expected = {there[path]: sha for path, sha in hashes.items()}
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w") as tar:
        for path in hashes:
            tar.add(path, arcname=there[path][len(CACHE) + 1:], recursive=False)
        for name in ("job.sh", "jobs"):
            local = os.path.join(job_dir, name)
            tar.add(local, arcname=f"{run}/{name}", recursive=False)
            expected[f"{CACHE}/{run}/{name}"] = sha256_of(local)
    names = sorted(expected)
    script = "\n".join([
        "cd || exit 1",
        f"boardctl --version 2>/dev/null | head -n 1 | grep . || echo {shlex.quote(_NO_BOARDCTL)}",
        # The files land in place and sha256sum says what arrived, before
        # any job can use one.
        f"mkdir -p {shlex.quote(CACHE)} && tar -x -f - -C {shlex.quote(CACHE)} && "
        f"sha256sum {' '.join(shlex.quote(n) for n in names)}",
        # A line's job folder stays when it ends (taking it off would cost
        # each station one more session); those of lines older than a day
        # go here, in the session paid anyway.
        f"find {shlex.quote(CACHE)} -maxdepth 1 -name 'run-*' -mmin +{STALE_RUN_MIN} "
        "-exec rm -rf {} + 2>/dev/null; true",
    ])
    try:
        done = subprocess.run(_ssh(station, script, ssh), input=archive.getvalue(),
                              capture_output=True)
    except OSError as e:
        raise StationFailed(f"station {station.name}: cannot run {ssh}: {e.strerror}") from None
    out = done.stdout.decode("utf-8", "replace").splitlines()
    stderr = done.stderr.decode("utf-8", "replace")
    if done.returncode == SSH_FAILED and not out:
        raise _unreachable(station, stderr)
    answer = out[0].strip() if out else ""
    if not answer.startswith("boardctl "):
        raise StationFailed(f"station {station.name} has no boardctl on its PATH; "
                            f"hint: install {version} there")
    if answer != version:
        raise StationFailed(f"station {station.name} has {answer}, this host {version}; "
                            f"hint: install {version} there")
    arrived = {}
    for text in out[1:]:
        sha, _, name = text.partition("  ")
        arrived[name] = sha
    for name in names:
        if arrived.get(name) != expected[name]:
            said = stderr.strip() or "no message"
            raise StationFailed(f"station {station.name}: {name} did not arrive whole "
                                f"(SHA-256 {arrived.get(name) or 'none'} there, "
                                f"{expected[name]} here: {said})")
    return Sent(paths=there, wrapper=f"{CACHE}/{run}/job.sh", jobs=f"{CACHE}/{run}/jobs")
