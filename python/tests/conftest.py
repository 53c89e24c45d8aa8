"""Running Python snippets against simulated instruments.

The library finds instruments only in a process started by kq6082-sim (under
the umockdev preload with the simulator's bus), so each test runs its code in
a child: ``kq6082-sim [options] -- python -c CODE``, with the package the
tests imported, a private lock directory, and the trace on stderr.

Environment: KQ6082_SIM names the kq6082-sim program (else it is looked up
on PATH); KQ6082_LIBRARY the library, as for the package itself.
"""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys
import textwrap
from dataclasses import dataclass, field
from pathlib import Path

import pytest

import kq6082

TESTS_DIRECTORY = Path(__file__).resolve().parent
PACKAGE_PARENT = Path(kq6082.__file__).resolve().parent.parent


def pytest_report_header(config: pytest.Config) -> list[str]:
    return [f"kq6082 package: {Path(kq6082.__file__).resolve().parent}",
            f"kq6082 library: {os.environ.get('KQ6082_LIBRARY', 'libkq6082.so.1')}"]


@dataclass(frozen=True)
class TraceLine:
    """One event the simulated instrument saw: ``kind`` is "OUT" or "IN" for a
    bulk packet (``data`` its bytes), else the USB request ("RESET",
    "RELEASE_INTERFACE", "CONTROL", ...); ``note`` is the rest (arguments,
    the result)."""

    serial: str
    kind: str
    data: bytes = b""
    note: str = ""


# "kq6082-sim: [SERIAL] [SECONDS] REQUEST [DATA] [-> RESULT]": the seconds
# and the result are in the newer trace lines only.
_TRACE_LINE = re.compile(
    r"^kq6082-sim: \[(?P<serial>[^\]]*)\] (?:\d+\.\d+ )?(?P<kind>[A-Z_]+)(?P<rest>.*)$")
_HEX_BYTE = re.compile(r"[0-9a-f]{2}")


def parse_trace(stderr: str) -> list[TraceLine]:
    """The simulator's trace lines in a child's stderr, in order. (The one
    place that knows kq6082-sim's trace format.)"""
    lines = []
    for text in stderr.splitlines():
        match = _TRACE_LINE.match(text)
        if not match:
            continue
        words = match["rest"].split()
        data = bytearray()
        if match["kind"] in ("OUT", "IN"):
            while words and _HEX_BYTE.fullmatch(words[0]):
                data.append(int(words.pop(0), 16))
        lines.append(TraceLine(match["serial"], match["kind"], bytes(data), " ".join(words)))
    return lines


def packet(*leading: int) -> bytes:
    """An 8-byte command: the given leading bytes, then zeros."""
    return bytes(leading).ljust(8, b"\0")


OPEN_COMMAND = packet(0x02, 0x01)
CLOSE_COMMAND = packet(0x02, 0x00)


@dataclass
class Run:
    returncode: int
    stdout: str
    stderr: str
    trace: list[TraceLine] = field(default_factory=list)

    def commands(self, serial: str | None = None) -> list[bytes]:
        """The bulk OUT packets, in order (of one instrument, if given)."""
        return [line.data for line in self.trace
                if line.kind == "OUT" and serial in (None, line.serial)]

    def kinds(self) -> list[str]:
        return [line.kind for line in self.trace]

    def lines(self) -> list[str]:
        return self.stdout.splitlines()


class Simulator:
    """Runs snippets under kq6082-sim."""

    def __init__(self, program: str, lock_directory: Path) -> None:
        self.program = program
        self.lock_directory = lock_directory

    def environment(self, extra: dict[str, str] | None = None) -> dict[str, str]:
        env = dict(os.environ)
        # The child imports the package the tests imported, and the tests' helpers.
        path = [str(PACKAGE_PARENT), str(TESTS_DIRECTORY)]
        if env.get("PYTHONPATH"):
            path.append(env["PYTHONPATH"])
        env["PYTHONPATH"] = os.pathsep.join(path)
        env["KQ6082_LOCK_DIR"] = str(self.lock_directory)
        env.update(extra or {})
        return env

    def run(self, code: str, *, serials: tuple[str, ...] = ("10000001",),
            options: tuple[str, ...] = (), env: dict[str, str] | None = None,
            timeout: float = 120) -> Run:
        # Options first: they apply to every instrument added after them.
        command = [self.program, "--trace", *options]
        for serial in serials:
            command += ["--serial", serial]
        command += ["--", sys.executable, "-c", textwrap.dedent(code)]
        done = subprocess.run(command, capture_output=True, text=True, timeout=timeout,
                              env=self.environment(env))
        return Run(done.returncode, done.stdout, done.stderr, parse_trace(done.stderr))

    def ok(self, code: str, **kwargs: object) -> Run:
        """run() that expects the snippet to succeed."""
        result = self.run(code, **kwargs)  # type: ignore[arg-type]
        assert result.returncode == 0, f"snippet failed ({result.returncode}):\n{result.stderr}"
        return result


def _simulator_program() -> str:
    program = os.environ.get("KQ6082_SIM") or shutil.which("kq6082-sim")
    if not program:
        pytest.fail("kq6082-sim not found: set KQ6082_SIM to its path", pytrace=False)
    return program


@pytest.fixture(autouse=True)
def lock_directory(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A private lock directory for every test, its process and its children,
    so that tests running side by side never share a lock."""
    directory = tmp_path / "locks"
    directory.mkdir()
    monkeypatch.setenv("KQ6082_LOCK_DIR", str(directory))
    return directory


@pytest.fixture
def sim(lock_directory: Path) -> Simulator:
    return Simulator(_simulator_program(), lock_directory)
