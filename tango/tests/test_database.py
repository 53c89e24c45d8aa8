"""The device server as a facility runs it: registered in a Tango database
(tango-db's DataBaseds on MariaDB, both started here on 127.0.0.1 in a
temporary directory), found by clients through the database alone.

Needs mariadb-server, tango-db and python3-tango (scripts/install-deps.sh
tango). Run alone with ctest -L tango-db.
"""

from __future__ import annotations

import ctypes
import json
import os
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
from collections.abc import Callable, Iterator
from pathlib import Path

import pytest
from conftest import OPEN_COMMAND, Simulator, packet

# Where Debian's tango-db keeps the database's creation script (it sources
# the table and stored procedure files by their absolute paths).
TANGO_DB_SCHEMA = Path("/usr/share/dbconfig-common/data/tango-db/install/mysql")
DATABASE_SERVER = Path("/usr/lib/tango/DataBaseds")
DEVICE = "test/kq6082/1"
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
SERVER = "kq6082-tango/test"


def program(name: str, package: str) -> str:
    found = shutil.which(name, path=os.pathsep.join(
        [os.environ.get("PATH", ""), "/usr/sbin", "/usr/bin"]))
    if not found:
        pytest.fail(f"{name} not found (Debian package {package}; scripts/install-deps.sh "
                    f"tango)", pytrace=False)
    return found


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


def wait_until(what: str, check: Callable[[], object], seconds: float = 60) -> None:
    deadline = time.monotonic() + seconds
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not ready after {seconds} s")
        time.sleep(0.2)


def stop(process: subprocess.Popen[bytes]) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class TangoDatabase:
    """MariaDB with the tango schema, and DataBaseds on it, in `work`."""

    def __init__(self, work: Path) -> None:
        self.work = work
        self.processes: list[subprocess.Popen[bytes]] = []
        self.host = ""

    def start(self) -> None:
        if not TANGO_DB_SCHEMA.exists() or not DATABASE_SERVER.exists():
            pytest.fail("tango-db is not installed (scripts/install-deps.sh tango)",
                        pytrace=False)
        mariadbd = program("mariadbd", "mariadb-server")
        client = program("mariadb", "mariadb-client")
        user = subprocess.run(["id", "-un"], capture_output=True, text=True,
                              check=True).stdout.strip()
        data, sock = self.work / "mysql", self.work / "mysqld.sock"
        server_options = [f"--datadir={data}", f"--user={user}", "--skip-name-resolve",
                          "--innodb-buffer-pool-size=16M", "--innodb-log-file-size=4M"]
        subprocess.run([program("mariadb-install-db", "mariadb-server"), "--no-defaults",
                        *server_options, "--auth-root-authentication-method=normal",
                        "--skip-test-db"], check=True, capture_output=True, timeout=300)
        port = free_port()
        self.processes.append(subprocess.Popen(
            [mariadbd, "--no-defaults", *server_options, f"--socket={sock}", f"--port={port}",
             "--bind-address=127.0.0.1", f"--pid-file={self.work / 'mysqld.pid'}",
             f"--tmpdir={self.work}", f"--log-error={self.work / 'mysqld.log'}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        root = [client, "--no-defaults", f"--socket={sock}", "--user=root"]
        wait_until("mariadbd", lambda: self.processes[0].poll() is None and subprocess.run(
            [*root, "-e", "SELECT 1"], capture_output=True).returncode == 0)

        # The database device server's own account, with a password of this run.
        password = secrets.token_hex(16)
        subprocess.run([*root, "-e", "CREATE DATABASE tango; "
                        f"CREATE USER 'tango'@'127.0.0.1' IDENTIFIED BY '{password}'; "
                        "GRANT ALL ON tango.* TO 'tango'@'127.0.0.1';"],
                       check=True, capture_output=True, timeout=60)
        with TANGO_DB_SCHEMA.open("rb") as schema:
            subprocess.run([*root, "tango"], stdin=schema, check=True, capture_output=True,
                           timeout=120)

        tango_port = free_port()
        self.host = f"127.0.0.1:{tango_port}"
        env = dict(os.environ, TANGO_HOST=self.host, MYSQL_HOST=f"127.0.0.1:{port}",
                   MYSQL_USER="tango", MYSQL_PASSWORD=password, MYSQL_DATABASE="tango")
        log = (self.work / "DataBaseds.log").open("wb")
        self.processes.append(subprocess.Popen(
            [str(DATABASE_SERVER), "2", "-ORBendPoint", f"giop:tcp:127.0.0.1:{tango_port}"],
            env=env, stdout=log, stderr=subprocess.STDOUT))
        wait_until("DataBaseds", lambda: self.processes[-1].poll() is None and self.admin(
            "--ping-database", check=False).returncode == 0)

    def admin(self, *arguments: str, check: bool = True) -> subprocess.CompletedProcess[str]:
        """tango_admin with this database's TANGO_HOST."""
        return subprocess.run([program("tango_admin", "libtango-tools"), *arguments],
                              env=dict(os.environ, TANGO_HOST=self.host), capture_output=True,
                              text=True, check=check, timeout=60)

    def stop(self) -> None:
        for process in reversed(self.processes):
            stop(process)


@pytest.fixture
def database(tmp_path: Path) -> Iterator[TangoDatabase]:
    started = TangoDatabase(tmp_path)
    try:
        started.start()
        yield started
    finally:
        started.stop()


def deny_write_execute() -> None:
    """What the unit's MemoryDenyWriteExecute=yes does, where the kernel can
    do it for a process tree (PR_SET_MDWE, Linux 6.3): no memory becomes
    executable once written. (The package's ctypes callbacks need libffi to
    map their code twice then.)"""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0)  # older kernels: as it is


def start_device_server(sim: Simulator, database: TangoDatabase,
                        trace: Path) -> subprocess.Popen[bytes]:
    """kq6082-tango test under kq6082-sim (one instrument, 10000001), its
    CORBA and event ports on 127.0.0.1 only, refused writable executable
    memory as under its systemd unit."""
    env = sim.environment()
    env["TANGO_HOST"] = database.host
    return subprocess.Popen(
        [sim.program, "--trace=json", f"--trace-file={trace}",
         "--temperature", "27.25", "--serial", "10000001", "--",
         sys.executable, "-m", "kq6082_tango", "test", "-ORBendPoint", "giop:tcp:127.0.0.1:"],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        preexec_fn=deny_write_execute)


def client(database: TangoDatabase, code: str) -> dict[str, object]:
    """Client code with nothing but TANGO_HOST: no test context, no path to
    the device server's modules. It prints one JSON object."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TANGO_HOST": database.host,
           "HOME": str(database.work)}
    done = subprocess.run([sys.executable, "-c", "import json, tango\n" + code], env=env,
                          capture_output=True, text=True, timeout=120, cwd=database.work)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def commands(trace: Path) -> list[bytes]:
    return [bytes.fromhex(line["data"]) for line in map(json.loads, trace.read_text().splitlines())
            if line["request"] == "OUT"]


def test_a_registered_device_is_found_by_name_through_the_database(sim, database, tmp_path):
    database.admin("--add-server", SERVER, "KQ6082", DEVICE)
    database.admin("--add-property", DEVICE, "serial", "10000001")

    first = tmp_path / "first.jsonl"
    server = start_device_server(sim, database, first)
    try:
        wait_until("the device", lambda: database.admin("--ping-device", DEVICE,
                                                        check=False).returncode == 0)
        found = client(database, f"""
info = tango.Database().get_device_info("{DEVICE}")
dev = tango.DeviceProxy("{DEVICE}")
dev.frequency = 2.4e9
dev.rf_attenuation = [3, 200]
print(json.dumps({{"server": info.ds_full_name, "class": info.class_name,
                   "exported": info.exported, "temperature": dev.temperature,
                   "state": str(dev.state()), "eeprom": dev.ReadUserEeprom([0, 2]).tolist()}}))
""")
    finally:
        stop(server)
    assert found == {"server": SERVER, "class": "KQ6082", "exported": 1,
                     "temperature": pytest.approx(27.25, abs=0.05), "state": "ON",
                     "eeprom": [0xFF, 0xFF]}

    # Started again (on a new simulated instrument, which knows no setting),
    # the server writes what the database memorized, right after the open.
    second = tmp_path / "second.jsonl"
    server = start_device_server(sim, database, second)
    try:
        wait_until("the device", lambda: database.admin("--ping-device", DEVICE,
                                                        check=False).returncode == 0)
        again = client(database, f"""
dev = tango.DeviceProxy("{DEVICE}")
print(json.dumps({{"frequency": dev.frequency, "rf_attenuation": dev.rf_attenuation.tolist()}}))
""")
    finally:
        stop(server)
    assert again == {"frequency": 2400000000, "rf_attenuation": [3, 200]}
    sent = commands(second)
    assert sent[:3] == [OPEN_COMMAND, packet(0x10, 0x00, 0x8F, 0x0D, 0x18, 0x00),
                        packet(0x13, 0x03, 0xC8)]
