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


@pytest.fixture(scope="module")
def database(tmp_path_factory: pytest.TempPathFactory) -> Iterator[TangoDatabase]:
    """One database for this file's tests (each registers a server of its own)."""
    started = TangoDatabase(tmp_path_factory.mktemp("database"))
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


def start_device_server(sim: Simulator, database: TangoDatabase, trace: Path,
                        instance: str = "test",
                        world: tuple[str, ...] = ("--temperature", "27.25"),
                        ) -> subprocess.Popen[bytes]:
    """kq6082-tango INSTANCE under kq6082-sim (one instrument, 10000001, in
    `world`), its CORBA and event ports on 127.0.0.1 only, refused writable
    executable memory as under its systemd unit."""
    env = sim.environment()
    env["TANGO_HOST"] = database.host
    return subprocess.Popen(
        [sim.program, "--trace=json", f"--trace-file={trace}", *world, "--serial", "10000001",
         "--", sys.executable, "-m", "kq6082_tango", instance,
         "-ORBendPoint", "giop:tcp:127.0.0.1:"],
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


def test_events_and_states_follow_the_simulated_world(sim, database, tmp_path):
    """Change events and the state over half a minute of a changing world.

    This runs on the database, not in a test context: there libtango 9.3.4
    misses the server's heartbeats and the client crashes about 20 s after
    subscribing (see test_device.py). Any error event (API_EventTimeout when
    heartbeats are missed) fails the test."""
    # 25 °C for 15 s (the device is up and subscribed to by then), then 40 °C
    # (reached within 0.2 s), and status bit 2 from 18 s on.
    profile = tmp_path / "world.txt"
    profile.write_text("0 25.0 0\n15 25.0\n15.2 40.0\n18 40.0 0x04\n600 40.0\n")
    device = "test/kq6082/events"
    database.admin("--add-server", "kq6082-tango/events", "KQ6082", device)
    database.admin("--add-property", device, "serial", "10000001")
    server = start_device_server(sim, database, tmp_path / "trace.jsonl", "events",
                                 ("--profile", str(profile)))
    try:
        wait_until("the device", lambda: database.admin("--ping-device", device,
                                                        check=False).returncode == 0)
        results = client(database, f"""
import time
def wait(condition, what, seconds=40):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise SystemExit(f"{{what}}: not after {{seconds}} s ({{dev.status()}})")
        time.sleep(0.1)
def collect(values, convert):
    def push(event):
        if event.err:
            errors.append(event.errors[0].reason)
        else:
            values.append(convert(event.attr_value.value))
    return push
dev = tango.DeviceProxy("{device}")
config = dev.get_attribute_config("temperature")
config.alarms.max_alarm = "30"
dev.set_attribute_config(config)
temperatures, flags, errors, states = [], [], [], {{}}
ids = [dev.subscribe_event("temperature", tango.EventType.CHANGE_EVENT,
                           collect(temperatures, float)),
       dev.subscribe_event("status_flags", tango.EventType.CHANGE_EVENT, collect(flags, int))]
for state in (tango.DevState.ON, tango.DevState.ALARM, tango.DevState.FAULT):
    wait(lambda: dev.state() == state, str(state))
    states[str(state)] = dev.status()
wait(lambda: flags[-1:] == [4] and temperatures[-1:] and temperatures[-1] > 39.9, "the events")
for i in ids:
    dev.unsubscribe_event(i)
print(json.dumps({{"states": states, "temperatures": temperatures, "flags": flags,
                  "errors": errors}}))
""")
    finally:
        stop(server)
    assert "open and answering" in results["states"]["ON"]
    assert "above its alarm limit of 30 °C" in results["states"]["ALARM"]
    assert "status flags 0x04 (bits 2)" in results["states"]["FAULT"]
    assert results["errors"] == []
    temperatures = results["temperatures"]
    assert temperatures[0] == pytest.approx(25, abs=0.05)
    assert temperatures[-1] == pytest.approx(40, abs=0.05)
    # One event per change of 0.1 °C or more: none while the value stays put.
    changes = changes_only(temperatures)
    assert all(abs(b - a) >= 0.1 for a, b in zip(changes, changes[1:])), temperatures
    assert len(changes) <= 4, temperatures
    assert changes_only(results["flags"]) == [0, 4]


def changes_only(events: list) -> list:
    """Change events without the first poll's repeat of the value Tango sent
    on subscribing."""
    return events[1:] if events[1:2] == events[:1] else events
