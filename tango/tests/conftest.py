"""Running Tango clients against the device server on simulated instruments.

The library sees instruments only in a process started by kq6082-sim, so
each test runs its client code as a child: ``kq6082-sim [options] --
python3 -c CODE``. The code starts the device in Tango's own test context
(`client.device()`, no database; with ``process=True`` the device server is
a child of the client, on the same simulated bus). The trace goes to a file
as JSON lines.

Environment: KQ6082_SIM names kq6082-sim (else it is looked up on PATH),
KQ6082_LIBRARY the library, as for the package itself.
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from pathlib import Path

import pytest

TESTS_DIRECTORY = Path(__file__).resolve().parent
TANGO_DIRECTORY = TESTS_DIRECTORY.parent


def packet(*leading: int) -> bytes:
    """An 8-byte command: the given leading bytes, then zeros."""
    return bytes(leading).ljust(8, b"\0")


OPEN_COMMAND = packet(0x02, 0x01)
CLOSE_COMMAND = packet(0x02, 0x00)
# The commands the device sends by itself: the status flags and the
# temperature, on open and when polled.
QUERIES = (packet(0x20), packet(0x21))


@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    trace: list[dict[str, object]]

    def commands(self, serial: str | None = None) -> list[bytes]:
        """The bulk OUT packets that went out, in order (of one instrument, if given)."""
        return [bytes.fromhex(str(line["data"])) for line in self.trace
                if line["request"] == "OUT" and serial in (None, line["serial"])]

    def settings(self, serial: str | None = None) -> list[bytes]:
        """The commands other than open, close and the device's own queries."""
        return [c for c in self.commands(serial)
                if c not in (OPEN_COMMAND, CLOSE_COMMAND, *QUERIES)]

    def results(self) -> dict[str, object]:
        """What the client printed with client.emit(), merged."""
        merged: dict[str, object] = {}
        for line in self.stdout.splitlines():
            if line.startswith("{"):
                merged.update(json.loads(line))
        return merged


class Simulator:
    def __init__(self, program: str, work: Path) -> None:
        self.program = program
        self.work = work
        self.runs = 0

    def environment(self) -> dict[str, str]:
        env = dict(os.environ)
        path = [str(TANGO_DIRECTORY), str(TESTS_DIRECTORY)]
        if env.get("PYTHONPATH"):
            path.append(env["PYTHONPATH"])
        env["PYTHONPATH"] = os.pathsep.join(path)
        locks = self.work / "locks"
        locks.mkdir(exist_ok=True)
        env["KQ6082_LOCK_DIR"] = str(locks)
        env["TMPDIR"] = str(self.work)  # the test context's file database
        env.pop("TANGO_HOST", None)  # the test context needs no database
        return env

    def run(self, code: str, *, options: tuple[str, ...] = (), timeout: float = 120) -> Run:
        """Runs client code (which may use everything in client.py) under
        kq6082-sim with `options` (default: one instrument, 10000001)."""
        self.runs += 1
        trace_file = self.work / f"trace-{self.runs}.jsonl"
        if not any(option.startswith("--serial") for option in options):
            options = (*options, "--serial", "10000001")
        command = [self.program, "--trace=json", "--trace-file", str(trace_file), *options,
                   "--", sys.executable, "-c",
                   "from client import *\n" + textwrap.dedent(code)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              env=self.environment(), cwd=self.work)
        trace = []
        if trace_file.exists():
            trace = [json.loads(line) for line in trace_file.read_text().splitlines() if line]
        return Run(done.returncode, done.stdout, done.stderr, trace)

    def ok(self, code: str, **kwargs: object) -> Run:
        result = self.run(code, **kwargs)  # type: ignore[arg-type]
        assert result.returncode == 0, (f"client failed ({result.returncode}):\n"
                                        f"{result.stdout}\n{result.stderr}")
        return result


@pytest.fixture
def sim(tmp_path: Path) -> Simulator:
    program = os.environ.get("KQ6082_SIM") or shutil.which("kq6082-sim")
    if not program:
        pytest.fail("kq6082-sim not found: set KQ6082_SIM to its path", pytrace=False)
    return Simulator(program, tmp_path)
