"""The GNU parallel command line that runs a line's jobs.

Every board is one job. Boards of this host run as parallel's local jobs
(sshlogin ":"), a station's boards through that station's --sshlogin, each
bound to it by a host group ("SLOT@GROUP" as the job's one argument, the
sshlogin "@GROUP/N/ssh ... HOST"). parallel takes everything after an "@"
in any argument for a host group, so no plan text is ever an argument: the
job's own values (the port, the labels, the job's options) are lines of a
job file that a fixed wrapper reads by slot number where the job runs, and
no shell string is ever built from a plan line.

Each job writes its run record on standard output and its console on
standard error; parallel passes both on line by line (--line-buffer),
tagged with the slot (stream.py routes them).
"""

from __future__ import annotations

import os
import shlex
from dataclasses import dataclass

from .ports import Station

# The wrapper that runs one slot's boardctl job where the job runs: this
# host or the station. It reads its slot's lines from the job file beside
# it ("SLOT L labels", "SLOT A argument", each value with backslash and
# newline escaped as printf %b reads them) and runs boardctl with its record
# on a pipe that becomes standard output (a descriptor that is a socket, as
# sshd may hand out, cannot be opened again as /dev/fd/N; a pipe can) and
# its console on standard error. parallel's line buffer ends a line at a
# carriage return as well, and tags the next one wrongly, so the console's
# CRs travel as GS (tr) and stream.py puts them back; the console ends
# with the RS marker and a newline, as parallel would join an unended last
# line to the next job's output. The status is boardctl's. cat and tr
# ignore INT, TERM and HUP: they outlive boardctl's last lines (the
# interrupted end) and end when boardctl closes the pipes.
WRAPPER = r"""# boardline's job: runs slot $1's boardctl job from the job file beside it.
jobs=${0%/*}/jobs slot=$1 labels= have_labels=
set --
while IFS= read -r line; do
  case $line in
    "$slot L "*) have_labels=1 labels=$(printf '%bx' "${line#"$slot L "}"); labels=${labels%x} ;;
    "$slot A "*) value=$(printf '%bx' "${line#"$slot A "}"); set -- "$@" "${value%x}" ;;
  esac
done <"$jobs"
[ $# -gt 0 ] || { echo "boardline: no job for slot $slot in $jobs" >&2; exit 2; }
if [ -n "$have_labels" ]; then
  BOARDCTL_RECORD_LABELS=$labels
  export BOARDCTL_RECORD_LABELS
else
  unset BOARDCTL_RECORD_LABELS
fi
BOARDCTL_RECORD=/dev/fd/3
export BOARDCTL_RECORD
trap '' INT TERM HUP
exec 4>&1 7>&2
status=$( { { { trap - INT TERM HUP; "$@" 3>&1 1>&8 2>&8 4>&- 5>&- 7>&- 8>&-; echo $? >&5; } |
  cat >&4 4>&- 7>&- 8>&-; } 8>&1 | tr '\r' '\035' >&7 4>&- 7>&-; } 5>&1)
printf '\036\n' >&2
exit "${status:-1}"
"""

# The console's carriage return as it travels, and its end marker.
CR_MARK = b"\x1d"
END_MARK = b"\x1e"

LOCAL_GROUP = "local"


@dataclass
class Job:
    """One board's job as it runs where its board is."""

    slot: int
    station: Station | None
    argv: list[str]  # boardctl, -c, the port there, the job's options there
    labels: str | None  # BOARDCTL_RECORD_LABELS for the run; None leaves it unset


def _escaped(value: str) -> str:
    return value.replace("\\", "\\\\").replace("\n", "\\n")


def job_file(jobs: list[Job]) -> str:
    """The job file's text for these jobs (those of one host)."""
    lines: list[str] = []
    for job in jobs:
        if job.labels is not None:
            lines.append(f"{job.slot} L {_escaped(job.labels)}")
        lines += [f"{job.slot} A {_escaped(arg)}" for arg in job.argv]
    return "".join(line + "\n" for line in lines)


def write_job_dir(path: str, jobs: list[Job]) -> None:
    """Writes the wrapper and the job file of these jobs into the folder path."""
    os.makedirs(path, exist_ok=True)
    with open(os.path.join(path, "job.sh"), "w", encoding="utf-8") as out:
        out.write(WRAPPER)
    # A file name's bytes that are not UTF-8 reach boardctl as they were.
    with open(os.path.join(path, "jobs"), "w", encoding="utf-8", errors="surrogateescape") as out:
        out.write(job_file(jobs))


def group_of(station: Station | None, stations: list[Station]) -> str:
    """The host group of a station's jobs (or of this host's)."""
    return LOCAL_GROUP if station is None else f"s{stations.index(station) + 1}"


def sshlogin(station: Station, stations: list[Station], slots: int, ssh: str = "ssh") -> str:
    """parallel's --sshlogin for the station: its host group, the number of
    jobs it takes at once, and the user's ssh with the station's options.
    parallel splits it at white space; ports.py allows none in a host or
    user name, and the options are our own."""
    words = [ssh] + station.ssh_args() + [station.login()]
    for word in words:
        if not word or any(c.isspace() or c in "'\"\\$`;&|<>(),*?[]{}!#~" for c in word):
            raise ValueError(f"not an ssh word parallel can take: {word!r}")
    return f"@{group_of(station, stations)}/{slots}/{' '.join(words)}"


def parallel_argv(jobs: list[Job], stations: list[Station], job_dirs: dict[str, str],
                  joblog: str, jobs_at_once: int | None, parallel: str = "parallel",
                  ssh: str = "ssh") -> list[str]:
    """The parallel command that runs these jobs, in slot order.

    job_dirs maps each host group to the folder (on that host) holding its
    job.sh and jobs; jobs_at_once is the most jobs at once on each host
    (None: every board of that host at once)."""
    by_group: dict[str, int] = {}
    for job in jobs:
        group = group_of(job.station, stations)
        by_group[group] = by_group.get(group, 0) + 1
    most = max(by_group.values(), default=1)
    at_once = jobs_at_once or most
    argv = [parallel, "--will-cite", "--line-buffer", "--tagstring", "{1}", "--hostgroups",
            "--joblog", joblog, "--jobs", str(at_once)]
    for station in stations:
        group = group_of(station, stations)
        if group in by_group:
            argv += ["-S", sshlogin(station, stations, by_group[group], ssh)]
    if LOCAL_GROUP in by_group:
        argv += ["-S", f"@{LOCAL_GROUP}/{by_group[LOCAL_GROUP]}/:"]
    # The folder as the second argument: parallel quotes {2} for the shell
    # of the host the job runs on. None of ours holds an "@".
    argv += ["sh", "{2}/job.sh", "{1}", ":::"]
    argv += [f"{job.slot}@{group_of(job.station, stations)}" for job in jobs]
    argv += [":::+"] + [job_dirs[group_of(job.station, stations)] for job in jobs]
    for folder in argv[argv.index(":::+") + 1:]:
        if "@" in folder:
            raise ValueError(f"a job folder with an @ in it: {folder}")
    return argv


def quoted(argv: list[str]) -> str:
    """An argument list as one remote shell command, every word quoted."""
    return " ".join(shlex.quote(arg) for arg in argv)
