"""The KQ6082 device under Tango's test contexts, on simulated instruments."""

from __future__ import annotations

import pytest
from conftest import OPEN_COMMAND, packet

# attribute, value written, what reading it gives, the command on the wire
SETTINGS = [
    ("frequency", "2.4e9", 2400000000, packet(0x10, 0x00, 0x8F, 0x0D, 0x18, 0x00)),
    ("rf_gain", "-3.25", -3.25, packet(0x11, 0, 0, 0x81, 0x45)),
    ("rf_attenuation", "[3, 200]", [3, 200], packet(0x13, 0x03, 0xC8)),
    ("rf_path", "1", 1, packet(0x14, 0x01)),
    ("rf_amplifier", "True", True, packet(0x12, 0x01)),
    ("rf_filter", "7", 7, packet(0x15, 0x07)),
    ("lo_filter", "255", 255, packet(0x16, 0xFF)),
    ("lo_out", "False", False, packet(0x17, 0x00)),
]


def test_writes_reach_the_wire_and_read_back(sim):
    writes = "\n".join(f"    dev.{name} = {value}\n    emit({name}=dev.{name})"
                       for name, value, _, _ in SETTINGS)
    run = sim.ok(f"""
with device("10000001") as dev:
    emit(unwritten=str(dev.read_attribute("frequency").quality))
{writes}
""")
    results = run.results()
    # The instrument cannot report its settings: none is known before it is written.
    assert results.pop("unwritten") == "ATTR_INVALID"
    assert results == {name: read for name, _, read, _ in SETTINGS}
    assert run.settings() == [command for *_, command in SETTINGS]


# attribute, value written, words the error must hold
OUT_OF_RANGE = [
    ("rf_gain", "1000", ["rf_gain", "-327.67 to 327.67 dB", "1000"]),
    ("rf_gain", "-327.68", ["-327.67 to 327.67 dB"]),
    ("frequency", "7e9", ["frequency", "0 to 6100000000", "7000000000"]),
    ("frequency", "-1", ["0 to 6100000000"]),
    ("frequency", "2.5", ["whole number"]),
    ("rf_path", "2", ["rf_path", "0 to 1"]),
    ("rf_filter", "256", ["rf_filter", "0 to 255"]),
    ("lo_filter", "-1", ["lo_filter", "0 to 255"]),
    ("rf_attenuation", "[1, 256]", ["rf_attenuation[1]", "0 to 255"]),
    ("rf_attenuation", "[1]", ["two values"]),
]


def test_out_of_range_writes_fail_naming_the_range_and_send_nothing(sim):
    attempts = "\n".join(f"    emit(**{{'{i}': failure(lambda: setattr(dev, '{name}', {value}))}})"
                         for i, (name, value, _) in enumerate(OUT_OF_RANGE))
    run = sim.ok(f"""
with device("10000001") as dev:
{attempts}
    emit(after=str(dev.read_attribute("rf_gain").quality), state=str(dev.state()))
""")
    results = run.results()
    for i, (name, value, words) in enumerate(OUT_OF_RANGE):
        error = results[str(i)]
        assert error is not None, f"{name} = {value} was taken"
        assert error["reason"] == "KQ6082_OutOfRange", error
        for word in words:
            assert word in error["desc"], (name, value, error)
    assert run.settings() == []
    # A refused value is not the setting, nor a fault of the instrument.
    assert results["after"] == "ATTR_INVALID"
    assert results["state"] == "ON"


def test_attributes_carry_units_formats_and_events(sim):
    run = sim.ok("""
with device("10000001") as dev:
    for name in ("frequency", "rf_gain", "temperature", "status_flags", "rf_attenuation"):
        c = dev.get_attribute_config(name)
        emit(**{name: [c.unit, c.format, c.writable == tango.AttrWriteType.READ_WRITE,
                       c.max_dim_x, c.alarms.max_warning, c.events.ch_event.abs_change,
                       c.events.per_event.period]})
    emit(polled=[a for a in ("status_flags", "temperature") if dev.is_attribute_polled(a)])
    emit(value=dev.temperature, flags=int(dev.status_flags))
""", options=("--temperature", "41.5", "--status", "0"))
    results = run.results()
    assert results["frequency"][:4] == ["Hz", "%.0f", True, 1]
    assert results["frequency"][4] == "6000000000"  # above the rated range: WARNING
    assert results["rf_gain"][:3] == ["dB", "%.2f", True]
    assert results["rf_attenuation"][2:4] == [True, 2]
    assert results["temperature"][:3] == ["°C", "%.2f", False]
    assert results["temperature"][5:] == ["0.1", "1000"]
    assert results["status_flags"][2] is False
    assert results["polled"] == ["status_flags", "temperature"]
    assert results["value"] == pytest.approx(41.5, abs=0.05)
    assert results["flags"] == 0


def test_commands_store_read_and_write_the_user_eeprom(sim, tmp_path):
    image = tmp_path / "user.bin"
    image.write_bytes(bytes([0x11, 0x22, 0x33]))
    run = sim.ok("""
with device("10000001") as dev:
    dev.StoreCurrentState()
    emit(read=list(dev.ReadUserEeprom([0, 3])))
    dev.WriteUserEeprom([0x7FFE, 0x5A, 0xA5])
    emit(back=list(dev.ReadUserEeprom([0x7FFE, 2])))
    emit(beyond=failure(lambda: dev.ReadUserEeprom([0x7FFF, 2])),
         wide=failure(lambda: dev.WriteUserEeprom([0x10, 256])),
         empty=failure(lambda: dev.WriteUserEeprom([])))
""", options=("--user-eeprom", str(image)))
    results = run.results()
    assert results["read"] == [0x11, 0x22, 0x33]
    assert results["back"] == [0x5A, 0xA5]
    assert "0 to 1" in results["beyond"]["desc"]  # only one byte is left from 0x7FFF
    assert "0 to 255" in results["wide"]["desc"]
    assert results["empty"]["reason"] == "KQ6082_OutOfRange"
    write = [packet(0x1F, 0x7F, 0xFE, 0x5A), packet(0x1F, 0x7F, 0xFF, 0xA5)]
    read_back = [packet(0x23, 0x7F, 0xFE), packet(0x23, 0x7F, 0xFF)]
    assert run.settings() == [packet(0x1D), packet(0x23, 0, 0), packet(0x23, 0, 1),
                              packet(0x23, 0, 2), *write, *read_back, *read_back]


def test_a_write_that_does_not_read_back_fails(sim):
    # The simulated EEPROM keeps what is written: the package's read is made
    # to lie, in the device server's process.
    run = sim.ok("""
import kq6082
real = kq6082.Instrument.read_user_eeprom
kq6082.Instrument.read_user_eeprom = lambda self, a, n=1: bytes(b ^ 1 for b in real(self, a, n))
with DeviceTestContext(KQ6082, properties={"serial": "10000001"}, process=True) as dev:
    emit(error=failure(lambda: dev.WriteUserEeprom([0x20, 0x5A])),
         state=str(dev.state()), status=dev.status())
""")
    results = run.results()
    assert results["error"]["reason"] == "KQ6082_VerifyFailed"
    assert "0x0020 reads 0x5B after writing 0x5A" in results["error"]["desc"]
    assert results["state"] == "FAULT"
    assert "0x0020" in results["status"]


def test_each_device_drives_its_own_instrument(sim):
    run = sim.ok("""
devices = [{"class": KQ6082, "devices": [
    {"name": "test/kq6082/a", "properties": {"serial": "10000001"}},
    {"name": "test/kq6082/b", "properties": {"serial": "10000002"}}]}]
with MultiDeviceTestContext(devices, process=True, timeout=30) as context:
    a, b = context.get_device("test/kq6082/a"), context.get_device("test/kq6082/b")
    a.rf_filter = 1
    b.rf_filter = 2
    emit(a=a.temperature, b=b.temperature, states=[str(a.state()), str(b.state())])
""", options=("--serial", "10000001", "--temperature", "20", "--serial", "10000002",
              "--temperature", "30"))
    results = run.results()
    assert results["a"] == pytest.approx(20, abs=0.05)
    assert results["b"] == pytest.approx(30, abs=0.05)
    assert results["states"] == ["ON", "ON"]
    assert run.settings("10000001") == [packet(0x15, 1)]
    assert run.settings("10000002") == [packet(0x15, 2)]


def test_state_follows_an_unplug_and_a_replug_with_the_settings_written_again(sim):
    run = sim.ok("""
with device("10000001") as dev:
    dev.frequency = 2.4e9
    dev.rf_attenuation = [3, 200]
    dev.lo_out = True
    gone = wait_for_state(dev, DevState.DISABLE)
    emit(gone=gone, write=failure(lambda: setattr(dev, "rf_filter", 1)))
    emit(back=wait_for_state(dev, DevState.ON), frequency=dev.frequency)
""", options=("--unplug-after", "12", "--replug-after", "1500"))
    results = run.results()
    assert results["gone"] == ("Instrument 10000001 was unplugged; it is opened again when it "
                               "returns.")
    assert results["write"]["reason"] == "KQ6082_NotAttached"
    assert results["back"] == "Instrument 10000001 is open and answering."
    assert results["frequency"] == 2400000000
    commands = run.settings()
    written = [packet(0x10, 0x00, 0x8F, 0x0D, 0x18, 0x00), packet(0x13, 0x03, 0xC8),
               packet(0x17, 0x01)]
    assert commands == written + written  # the filter was refused, not kept
    # The second open comes before the settings are written again.
    everything = run.commands()
    assert everything.count(OPEN_COMMAND) == 2
    assert everything.index(written[0], everything.index(OPEN_COMMAND, 1)) > 0


@pytest.mark.parametrize("options, properties, state, status", [
    (("--stall-in-from", "4"), "", "FAULT", "KQ6082_ERR_TRANSFER"),
    (("--status", "0x05"), "", "FAULT",
     "Instrument 10000001 reports a fault in its status flags 0x05 (bits 0, 2)."),
    (("--status", "0x05"), ", fault_flags=0x02", "ON", "open and answering"),
    (("--status", "0x05"), ", fault_flags=0x04", "FAULT", "(bits 2)"),
    ((), ", usb_timeout=0.0001", "FAULT",
     "The device property usb_timeout must be from 0.001 to 3600 seconds, not 0.0001."),
], ids=["transfer", "flags", "flags-ignored", "flags-masked", "property"])
def test_state_follows_a_fault(sim, options, properties, state, status):
    run = sim.ok(f"""
with device("10000001"{properties}) as dev:
    emit(status=wait_for_state(dev, DevState.{state}))
    emit(flags=failure(lambda: dev.status_flags) or int(dev.status_flags))
""", options=options)
    assert status in run.results()["status"]


def test_a_transfer_fault_clears_when_the_instrument_answers_again(sim):
    run = sim.ok("""
with device("10000001") as dev:
    emit(fault=wait_for_state(dev, DevState.FAULT))
    emit(again=wait_for_state(dev, DevState.ON))
""", options=("--fail-once", "5", "--fail-once", "6", "--fail-once", "7"))
    results = run.results()
    assert "instrument 10000001" in results["fault"].lower()
    assert results["again"] == "Instrument 10000001 is open and answering."


def test_state_is_disable_while_another_program_holds_the_instrument(sim):
    run = sim.ok("""
import subprocess, sys
holder = subprocess.Popen([sys.executable, "-c", "import kq6082\\n"
                           "with kq6082.open('10000001'): print('held', flush=True); input()"],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline() == "held\\n"
with device("10000001") as dev:
    emit(busy=wait_for_state(dev, DevState.DISABLE), read=failure(lambda: dev.temperature))
    holder.communicate("\\n")
    emit(free=wait_for_state(dev, DevState.ON))
""")
    results = run.results()
    assert "in use by process" in results["busy"]
    assert results["busy"].endswith("; it is opened when it is free.")
    assert results["read"]["reason"] == "KQ6082_NotAttached"
    assert results["free"] == "Instrument 10000001 is open and answering."


def test_state_is_alarm_outside_the_temperature_alarm_limits(sim):
    run = sim.ok("""
def limits(low, high):
    config = dev.get_attribute_config("temperature")
    config.alarms.min_alarm, config.alarms.max_alarm = low, high
    dev.set_attribute_config(config)
with device("10000001") as dev:
    limits("Not specified", "40")
    emit(inside=str(dev.state()))
    limits("Not specified", "30")
    emit(high=wait_for_state(dev, DevState.ALARM))
    wait_for(lambda: dev.read_attribute("temperature").quality == tango.AttrQuality.ATTR_ALARM)
    limits("36", "Not specified")
    emit(low=wait_for_state(dev, DevState.ALARM))
    limits("Not specified", "Not specified")
    emit(cleared=wait_for_state(dev, DevState.ON))
""", options=("--temperature", "34.5"))
    results = run.results()
    assert results["inside"] == "ON"
    assert results["high"] == ("The temperature of instrument 10000001, 34.50 °C, is above "
                               "its alarm limit of 30 °C.")
    assert "below its alarm limit of 36 °C" in results["low"]


# A client's event subscription to a device in a test context must end within
# about 10 s. Such a server (file database, "#dbase=no") publishes its heartbeat
# as .../dserver/kq6082/kq6082#dbase=no.heartbeat, while Debian 12's libtango
# 9.3.4 client subscribes to .../dserver/kq6082/kq6082.heartbeat: no heartbeat
# ever arrives, the client's keep-alive thread reports API_EventTimeout after
# 10 s, and about 10 s later its reconnect attempt crashes the client (SIGSEGV
# in EventConsumerKeepAliveThread::reconnect_to_zmq_channel), whatever the
# device does. Events over a longer time are tested with a real database
# (test_database.py), where the two names agree.
def test_temperature_events(sim):
    run = sim.ok("""
with device("10000001") as dev:
    change, periodic = [], []
    ids = [dev.subscribe_event("temperature", EventType.CHANGE_EVENT,
                               lambda e: change.append(e.err and e.errors[0].reason
                                                       or e.attr_value.value)),
           dev.subscribe_event("temperature", EventType.PERIODIC_EVENT,
                               lambda e: periodic.append(not e.err and e.attr_value.value))]
    wait_for(lambda: change)  # the value sent on subscribing
    # The instrument goes after its 40th transaction: the polling makes two a
    # second, these readings from the instrument itself make the rest now, so
    # it goes after the subscription however slowly the device started, and
    # the subscription ends within seconds.
    dev.set_source(tango.DevSource.DEV)
    deadline = time.monotonic() + 20
    while not failure(lambda: dev.temperature) and time.monotonic() < deadline:
        pass
    # Unplugged: the reading fails; re-plugged: it is back.
    wait_for(lambda: "KQ6082_NotAttached" in change and change[-1] != "KQ6082_NotAttached")
    wait_for(lambda: len(periodic) >= 3)
    for i in ids:
        dev.unsubscribe_event(i)
    emit(change=change, periodic=periodic)
""", options=("--temperature", "25", "--unplug-after", "40", "--replug-after", "1000"))
    results = run.results()
    change = results["change"]
    assert change[0] == pytest.approx(25, abs=0.05)
    assert change[-1] == pytest.approx(25, abs=0.05)
    gone = change.index("KQ6082_NotAttached")
    # A change event is sent when the value changes, not for every reading.
    assert len(set(map(str, change[:gone]))) == 1 and len(change[:gone]) <= 2
    assert any(value == pytest.approx(25, abs=0.05) for value in results["periodic"])


def test_run_sweep_steps_through_a_plan_in_the_sweep_engine(sim):
    run = sim.ok("""
import json
plan = {"points": [{"frequency": 1e9, "gain": 1.0}, {"frequency": 2e9, "gain": 1.0},
                   {"frequency": 2.4e9, "gain": 1.0, "filter": 7}], "dwell": 0.01}
with device("10000001") as dev:
    emit(done=dev.RunSweep(json.dumps(plan)), frequency=dev.frequency, gain=dev.rf_gain,
         filter=dev.rf_filter)
    emit(refused=failure(lambda: dev.RunSweep('[{"frequency": 1e9}, {"gain": 1000}]')),
         garbled=failure(lambda: dev.RunSweep('{"points": 3')))
""")
    results = run.results()
    assert (results["done"], results["frequency"], results["gain"], results["filter"]) == (
        3, 2400000000, 1.0, 7)
    assert "-327.67" in results["refused"]["desc"] and "327.67" in results["refused"]["desc"]
    assert results["refused"]["reason"] == results["garbled"]["reason"] == "KQ6082_OutOfRange"
    # Only what changes is sent, in the engine's order; the refused plan sends nothing.
    assert run.settings() == [packet(0x10, 0x00, 0x3B, 0x9A, 0xCA, 0x00), packet(0x11, 0, 0, 0, 0x64),
                              packet(0x10, 0x00, 0x77, 0x35, 0x94, 0x00),
                              packet(0x10, 0x00, 0x8F, 0x0D, 0x18, 0x00), packet(0x15, 0x07)]
