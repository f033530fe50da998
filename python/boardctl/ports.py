"""A port as a plan line or run() takes it.

Either a port as boardctl's -c takes it on this host (a device, rfc2217://,
tcp://, socket://, the +tls forms), or ssh://[USER@]HOST[:SSHPORT]/PORT: a
board on a station's own port, where the job runs on the station. The text
is read here once; everything after uses the parsed value.
"""

from __future__ import annotations

import re
from dataclasses import dataclass


class PlanRefused(Exception):
    """A plan, a plan line or a port text that cannot be taken. Raised
    before any board is touched; str() says why (read_plan puts the file and
    line in front: "plan.txt:3: ...")."""


# The schemes boardctl -c opens itself; anything else before "://" is no port.
LOCAL_SCHEMES = ("rfc2217", "tcp", "socket", "rfc2217+tls", "tcp+tls")
SSH_SCHEME = "ssh"

_SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*)://")
# A host name or an IPv4 address; [IPv6] apart. Never a leading '-': ssh
# would take it for an option.
_HOST = re.compile(r"^[A-Za-z0-9_](?:[A-Za-z0-9_.-]*[A-Za-z0-9_])?$")
_IPV6 = re.compile(r"^[0-9A-Fa-f:.]+(?:%[A-Za-z0-9_.-]+)?$")
_USER = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]*$")


@dataclass(frozen=True)
class Station:
    """A host that runs boardctl next to its boards, reached by the user's own ssh."""

    user: str | None
    host: str
    ssh_port: int | None

    def login(self) -> str:
        """"[user@]host", as ssh takes it (an IPv6 address without brackets)."""
        return f"{self.user}@{self.host}" if self.user else self.host

    def ssh_args(self) -> list[str]:
        """ssh's options for this station: keys only, never a password prompt."""
        args = ["-o", "BatchMode=yes"]
        if self.ssh_port is not None:
            args += ["-p", str(self.ssh_port)]
        return args

    @property
    def name(self) -> str:
        """"[user@]host[:port]", as the combined record names the station."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        text = f"{self.user}@{host}" if self.user else host
        return f"{text}:{self.ssh_port}" if self.ssh_port is not None else text

    @property
    def key(self) -> tuple[str, int]:
        """What makes two stations one: the host as spelt (case aside) and the
        ssh port, 22 when not given; the user does not make another station."""
        return (self.host.lower(), 22 if self.ssh_port is None else self.ssh_port)


@dataclass(frozen=True)
class Port:
    """A parsed port. text is as given; port is what boardctl -c takes where
    the job runs (this host, or the station)."""

    text: str
    station: Station | None
    port: str

    @property
    def remote_key(self) -> tuple[str, int, str] | None:
        """For a station's port, what makes two plan lines one board: the
        station and the port with a leading /dev/ taken off (pts/3 and
        /dev/pts/3 are one). None for a port of this host."""
        if self.station is None:
            return None
        port = self.port[len("/dev/"):] if self.port.startswith("/dev/") else self.port
        return self.station.key + (port,)


def _parse_ssh(text: str) -> Port:
    rest = text[len("ssh://"):]
    slash = rest.find("/")
    if slash < 0:
        raise PlanRefused(f'"{text}": ssh://[USER@]HOST[:SSHPORT]/PORT expected, no /PORT')
    authority, port = rest[:slash], rest[slash + 1:]
    user: str | None = None
    if "@" in authority:
        user, authority = authority.rsplit("@", 1)
        if not _USER.match(user):
            raise PlanRefused(f'"{text}": the user "{user}" is no user name')
    ssh_port: int | None = None
    if authority.startswith("["):
        close = authority.find("]")
        host = authority[1:close] if close > 0 else ""
        after = authority[close + 1:] if close > 0 else ""
        if close < 0 or not _IPV6.match(host) or (after and not after.startswith(":")):
            raise PlanRefused(f'"{text}": "{authority}" is no [IPv6 address]')
        port_text = after[1:] if after else None
    else:
        host, colon, port_text_or = authority.partition(":")
        port_text = port_text_or if colon else None
        if not _HOST.match(host):
            raise PlanRefused(f'"{text}": "{host}" is no host name')
    if port_text is not None:
        if not port_text.isdigit() or not 1 <= int(port_text) <= 65535 or \
                port_text.startswith("0"):
            raise PlanRefused(f'"{text}": the ssh port "{port_text}" is not 1 to 65535')
        ssh_port = int(port_text)
    if not port:
        raise PlanRefused(f'"{text}": no port after the station')
    # ssh://station/dev/ttyUSB0 names the station's /dev/ttyUSB0, as the URL
    # reads; no device lives under /dev/dev.
    if port.startswith("dev/"):
        port = "/" + port
    if _SCHEME.match(port) and port.split("://")[0] == SSH_SCHEME:
        raise PlanRefused(f'"{text}": a station\'s port cannot be another station')
    return Port(text=text, station=Station(user=user, host=host, ssh_port=ssh_port), port=port)


def parse_port(text: str) -> Port:
    """Reads a port text. Raises PlanRefused for a malformed ssh:// port and
    for a scheme that is no kind of port ("xyz://"). A local port is taken as
    written: boardctl is the judge of its form (read_plan asks it)."""
    if not text:
        raise PlanRefused("an empty port")
    scheme = _SCHEME.match(text)
    if scheme:
        name = scheme.group(1).lower()
        if name == SSH_SCHEME:
            return _parse_ssh(text)
        if name not in LOCAL_SCHEMES:
            kinds = ", ".join(f"{s}://" for s in LOCAL_SCHEMES + (SSH_SCHEME,))
            raise PlanRefused(f'"{text}": "{scheme.group(1)}://" is no kind of port '
                              f"(a device, or {kinds})")
    return Port(text=text, station=None, port=text)
