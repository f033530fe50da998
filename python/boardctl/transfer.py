"""Input files sent to a station once, and checked there by SHA-256.

A file goes to ~/.cache/boardline/SHA256/NAME on the station: its name
holds its contents' hash, so a file already there from an earlier run is
not sent again, and two files of one name never meet. Every file, sent now
or found there, is checked on the station against the hash of the local
file before a job may use it; a file is moved into place only whole and
checked, so a cut transfer leaves no file that looks sent.
"""

from __future__ import annotations

import hashlib
import os
import re
import shlex
import subprocess

from .ports import Station
from .ssh import ssh_command, ssh_hint

CACHE = ".cache/boardline"


class TransferFailed(Exception):
    """A file could not be placed on the station; str() says which and why."""


def sha256_of(path: str) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def _remote_name(path: str) -> str:
    # The station's shell sees the name quoted, but a name kept plain reads
    # well in the station's record and listing.
    name = re.sub(r"[^A-Za-z0-9._+-]", "_", os.path.basename(path)) or "file"
    return "_" + name if name.startswith("-") else name


def _failure(what: str, done: subprocess.CompletedProcess, station: Station) -> TransferFailed:
    said = done.stderr.decode("utf-8", "replace").strip()
    text = f"{what} on {station.name}: {said or f'exit status {done.returncode}'}"
    hint = ssh_hint(said, station)
    return TransferFailed(f"{text}\n{hint}" if hint else text)


def send_files(station: Station, paths: list[str], ssh: str = "ssh",
               env: dict[str, str] | None = None) -> dict[str, str]:
    """Places the local files on the station; returns each path given with
    the absolute path of its copy there. ssh runs in env (default: ours).
    Raises TransferFailed (the station unreachable, a disk full, a copy that
    does not hash as the file here) and OSError for a local file that cannot
    be read."""
    wanted: dict[str, tuple[str, str]] = {}  # path -> (sha256, path under the home)
    for path in paths:
        if path not in wanted:
            sha = sha256_of(path)
            wanted[path] = (sha, f"{CACHE}/{sha}/{_remote_name(path)}")
    if not wanted:
        return {}
    # One look first: the home's path, and which copies are there and whole.
    look = ["cd || exit 1", "pwd"]
    for sha, rel in wanted.values():
        look.append(f"if printf '%s  %s\\n' {sha} {shlex.quote(rel)} | sha256sum -c --status - "
                    "2>/dev/null; then echo have; else echo miss; fi")
    done = subprocess.run(ssh_command(station, "\n".join(look), ssh), capture_output=True,
                          stdin=subprocess.DEVNULL, env=env)
    answer = done.stdout.decode("utf-8", "surrogateescape").splitlines()
    if done.returncode != 0 or len(answer) != len(wanted) + 1:
        raise _failure("cannot look for the input files", done, station)
    home = answer[0]
    for (path, (sha, rel)), state in zip(wanted.items(), answer[1:]):
        if state == "have":
            continue
        part = shlex.quote(rel + ".part")
        send = (f"set -e; cd; mkdir -p {shlex.quote(os.path.dirname(rel))}; cat >{part}; "
                f"printf '%s  %s\\n' {sha} {part} | sha256sum -c --status -; "
                f"mv -f {part} {shlex.quote(rel)}")
        with open(path, "rb") as f:
            done = subprocess.run(ssh_command(station, send, ssh), stdin=f, capture_output=True,
                                  env=env)
        if done.returncode != 0:
            raise _failure(f"{path} was not placed whole (SHA-256 {sha})", done, station)
    return {path: f"{home}/{rel}" for path, (_, rel) in wanted.items()}
