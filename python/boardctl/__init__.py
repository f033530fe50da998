"""The Python face of boardctl: one job on one board, its result an object.

    import boardctl
    result = boardctl.run("pts/3", ["-n", "-uM", "code.hex"], labels={"serial": "SN-0042"},
                          on_progress=lambda p: print(p.name, p.percent))
    assert result.ok, (result.result_word, result.first_failed_step)

The result is read from boardctl's own run record, live; boardline runs a
line of boards on the same account.
"""

from .plan import PlanLine, read_plan
from .ports import PlanRefused, Port, Station, parse_port
from .record import Progress, RunAccount, RunResult, StepResult, parse_record_line
from .run import run

# boardctl's version, which this module goes with (a test keeps them in step).
__version__ = "2.40"

__all__ = ["run", "RunResult", "StepResult", "Progress", "PlanRefused", "RunAccount",
           "parse_record_line", "read_plan", "PlanLine", "parse_port", "Port", "Station",
           "__version__"]
