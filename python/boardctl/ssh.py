"""Commands on a station, over the user's own ssh.

Keys and ~/.ssh/config are the user's; BatchMode=yes makes a station that
wants a password fail at once instead of prompting in the middle of a line.
The remote side's shell is the user's login shell, which need not be a
POSIX one: every command runs under sh -c, its script built from quoted
words only.
"""

from __future__ import annotations

import shlex

from .ports import Station

# ssh's own exit status for a failure of its own (no connection, no login).
SSH_FAILED = 255


def ssh_command(station: Station, script: str, ssh: str = "ssh") -> list[str]:
    """The argument list that runs the POSIX shell script on the station."""
    return [ssh, *station.ssh_args(), station.login(), "--", "sh -c " + shlex.quote(script)]


def quoted(words: list[str]) -> str:
    return " ".join(shlex.quote(w) for w in words)


# ssh's words for each way a login fails, and what to do about it.
_HINTS = (
    ("Permission denied",
     "{name} took none of your keys, and no password is asked (BatchMode=yes): "
     "ssh-copy-id {copy} puts your key there"),
    ("Host key verification failed",
     "{name}'s host key is not known here: ssh {copy} once by hand to check and keep it"),
    ("Could not resolve hostname", "{name} is not a host name this machine resolves"),
    ("Connection refused", "nothing answers ssh on {name}: is its sshd running?"),
    ("Connection timed out", "{name} does not answer: is it up, and on this network?"),
    ("No route to host", "{name} does not answer: is it up, and on this network?"),
    ("Network is unreachable", "{name} does not answer: is it up, and on this network?"),
)


def ssh_hint(stderr: str, station: Station) -> str | None:
    """A hint line for ssh's complaint on standard error, None when it has none."""
    copy = station.login() if station.ssh_port is None else \
        f"-p {station.ssh_port} {station.login()}"
    for words, hint in _HINTS:
        if words in stderr:
            return "hint: " + hint.format(name=station.name, copy=copy)
    return None
