"""Every method's main path, at the wire of a simulated instrument."""

from __future__ import annotations

import json

import pytest
from conftest import CLOSE_COMMAND, OPEN_COMMAND, packet

SETTINGS = [
    ("set_frequency(2_400_000_000)", packet(0x10, 0x00, 0x8F, 0x0D, 0x18, 0x00)),
    ("set_rf_gain(12.5)", packet(0x11, 0, 0, 0x04, 0xE2)),
    ("set_rf_gain(-3.25)", packet(0x11, 0, 0, 0x81, 0x45)),
    ("set_rf_gain(-327.67)", packet(0x11, 0, 0, 0xFF, 0xFF)),
    ("set_rf_amplifier(True)", packet(0x12, 0x01)),
    ("set_rf_path(1)", packet(0x14, 0x01)),
    ("set_lo_out(False)", packet(0x17, 0x00)),
    ("set_rf_attenuation(3, 200)", packet(0x13, 0x03, 0xC8)),
    ("set_rf_filter(7)", packet(0x15, 0x07)),
    ("set_lo_filter(255)", packet(0x16, 0xFF)),
    ("set_dc_offset_dac(2, 0xABCD)", packet(0x1A, 0x02, 0xAB, 0xCD)),
    ("set_linearity_dac(255, 65535)", packet(0x1B, 0xFF, 0xFF, 0xFF)),
    ("init(1)", packet(0x01, 0x01)),
    ("store_current_state()", packet(0x1D, 0x00)),
    ("write_user_eeprom(0x7FFF, b'\\x5a')", packet(0x1F, 0x7F, 0xFF, 0x5A)),
    ("reg_write(0x31, 0x123456)", packet(0x31, 0x12, 0x34, 0x56)),
]


@pytest.mark.parametrize("call, command", SETTINGS, ids=[call for call, _ in SETTINGS])
def test_setting_sends_its_command(sim, call, command):
    run = sim.ok(f"""
        import kq6082
        with kq6082.open("10000001") as k:
            print(repr(k.{call}))
    """)
    assert run.lines() == ["None"]
    assert run.commands() == [OPEN_COMMAND, command, CLOSE_COMMAND]


# The simulated instrument's defaults: RF parameter Rk = 0xk1k2k3k4k5 (k =
# 0..4 as high nibble), erased user EEPROM, a calibration block at 4..43.
QUERIES = [
    ("k.reg_read(0x26, 3)", 0x3132333435, [packet(0x26, 3)]),
    ("k.status().__dict__", {"status_bit3": 0, "status_bit2": 0, "status_bit1": 0,
                             "status_bit0": 0}, [packet(0x20)]),
    ("k.read_user_eeprom(0x7FFE, 2).hex()", "ffff",
     [packet(0x23, 0x7F, 0xFE), packet(0x23, 0x7F, 0xFF)]),
    ("k.read_cal_eeprom(4).hex()", "00", [packet(0x24, 0x00, 0x04)]),
    ("k.read_cal_eeprom(0xFFFF).hex()", "ff", [packet(0x24, 0xFF, 0xFF)]),
    ("k.raw_transfer(bytes([0x26, 0, 0, 0, 0, 0, 0, 0])).hex()", "0102030405a5a5a5",
     [packet(0x26)]),
    ("k.rf_params().__dict__",
     {"q0_value": 0x0102030405, "q1_byte0": 0x15, "q1_byte1": 0x14, "q1_byte2": 0x13,
      "q1_byte3": 0x12, "q2_byte1": 0x24, "q2_byte0": 0x25, "q3_high": 0x3233,
      "q3_low": 0x3435, "q4_high": 0x4243, "q4_low": 0x4445},
     [packet(0x26, k) for k in range(5)]),
    ("k.device_info().__dict__",
     {"cal_word4": 100000000, "cal_word8": 200000000, "cal_real36": 1.0, "cal_real40": 1.0,
      "cal_word16": 1000000000, "cal_word12": 10000000},
     [packet(0x24, 0, address) for word in (4, 8, 12, 16, 36, 40)
      for address in range(word, word + 4)]),
]


@pytest.mark.parametrize("call, value, commands", QUERIES, ids=[q[0] for q in QUERIES])
def test_query_returns_the_instruments_answer(sim, call, value, commands):
    run = sim.ok(f"""
        import json, kq6082
        with kq6082.open("10000001") as k:
            print(json.dumps({call}))
    """)
    expected = pytest.approx(value) if isinstance(value, float) else value
    assert json.loads(run.stdout) == expected
    assert run.commands() == [OPEN_COMMAND, *commands, CLOSE_COMMAND]


def test_records_are_frozen_dataclasses_with_the_c_field_names(sim):
    run = sim.ok("""
        import dataclasses, kq6082
        with kq6082.open() as k:
            for record in (k.status(), k.device_info(), k.rf_params()):
                print(type(record).__name__, *[f.name for f in dataclasses.fields(record)])
                try:
                    setattr(record, dataclasses.fields(record)[0].name, 1)
                except dataclasses.FrozenInstanceError:
                    print("frozen")
    """)
    assert run.lines() == [
        "DeviceStatus status_bit3 status_bit2 status_bit1 status_bit0", "frozen",
        "DeviceInfo cal_word4 cal_word8 cal_real36 cal_real40 cal_word16 cal_word12", "frozen",
        "RfParams q0_value q1_byte0 q1_byte1 q1_byte2 q1_byte3 q2_byte1 q2_byte0 q3_high q3_low "
        "q4_high q4_low", "frozen",
    ]


def test_list_instruments_in_bus_order_beyond_the_first_guess(sim):
    serials = tuple(f"300000{i:02d}" for i in range(1, 21))  # more than the first array holds
    run = sim.ok("""
        import json, kq6082
        print(json.dumps(kq6082.list_instruments()))
    """, serials=serials)
    assert json.loads(run.stdout) == list(serials)
    assert run.commands() == []  # listing sends nothing


def test_open_without_serial_takes_the_only_instrument(sim):
    run = sim.ok("""
        import kq6082
        with kq6082.open() as k:
            print(k.serial)
    """, serials=("10000042",))
    assert run.lines() == ["10000042"]
    assert run.commands("10000042") == [OPEN_COMMAND, CLOSE_COMMAND]


def test_open_picks_the_named_instrument_among_several(sim):
    run = sim.ok("""
        import kq6082
        with kq6082.open("10000002") as k:
            k.set_rf_filter(1)
    """, serials=("10000001", "10000002", "10000003"))
    assert run.commands("10000002") == [OPEN_COMMAND, packet(0x15, 1), CLOSE_COMMAND]
    assert run.commands("10000001") == run.commands("10000003") == []


def test_eeprom_round_trip_with_a_progress_bar(sim):
    run = sim.ok("""
        import kq6082
        data = bytes((i * 37 + 11) % 256 for i in range(64))
        with kq6082.open() as k:
            k.write_user_eeprom(0x7FC0, data)
            back = k.read_user_eeprom(0x7FC0, len(data), progress=True)
        print(back == data)
    """)
    assert run.lines() == ["True"]
    assert "64/64" in run.stderr  # tqdm's bar reached the end
    writes = [c for c in run.commands() if c[0] == 0x1F]
    assert writes[0] == packet(0x1F, 0x7F, 0xC0, 11) and len(writes) == 64


def test_frequency_above_the_rated_range_is_set_with_a_warning(sim):
    run = sim.ok("""
        import warnings, kq6082
        with kq6082.open() as k, warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            k.set_frequency(6_000_000_000)
            k.set_frequency(6_000_000_001)
            k.set_frequency(7_000_000_000)
        for warning in caught:
            w = warning.message
            print(warning.category.__name__, warning.filename == "<string>", w.frequency, w.sent,
                  str(w) == kq6082.FrequencyRangeWarning.MESSAGE)
    """)
    assert run.lines() == [
        "FrequencyRangeWarning True 6000000001 6000000001 True",
        "FrequencyRangeWarning True 7000000000 6100000000 True",
    ]
    assert run.commands()[1:4] == [packet(0x10, 0x01, 0x65, 0xA0, 0xBC, 0x00),
                                   packet(0x10, 0x01, 0x65, 0xA0, 0xBC, 0x01),
                                   packet(0x10, 0x01, 0x6B, 0x96, 0x9D, 0x00)]


def test_a_sweep_above_the_rated_range_warns_once(sim):
    # Python's default filter shows a warning once per place and message: a
    # message with the frequency in it would print once per step, and add a
    # registry entry per step.
    run = sim.ok("""
        import sys, kq6082
        with kq6082.open() as k:
            for step in range(100):
                k.set_frequency(6_000_000_000 + 1_000_000 * (step + 1))
        registry = globals().get("__warningregistry__", {})
        print(len([key for key in registry if key != "version"]))
    """)
    assert run.lines() == ["1"]
    assert run.stderr.count("FrequencyRangeWarning") == 1


def test_numpy_numbers_and_whole_float_frequencies_are_taken(sim):
    run = sim.ok("""
        import numpy as np, kq6082
        with kq6082.open() as k:
            k.set_frequency(np.int64(2_400_000_000))
            k.set_frequency(2.4e9)
            k.set_frequency(np.float32(2.4e9))
            k.set_rf_gain(np.float32(12.5))
            k.set_rf_gain(np.int64(3))
            k.set_dc_offset_dac(np.uint8(1), np.int64(513))
            k.set_rf_filter(np.int32(7))
            k.write_user_eeprom(np.int64(0x10), np.array([1, 2, 255], dtype=np.int64))
            print(k.read_user_eeprom(np.int16(0x10), np.int64(3)).hex())
            for bad in (2.4e9 + 0.5, np.float64(1.5), float("inf")):
                try:
                    k.set_frequency(bad)
                except ValueError as error:
                    print("ValueError", error)
    """)
    frequency = packet(0x10, 0x00, 0x8F, 0x0D, 0x18, 0x00)
    assert run.commands()[1:8] == [frequency, frequency, frequency,
                                   packet(0x11, 0x00, 0x00, 0x04, 0xE2),
                                   packet(0x11, 0x00, 0x00, 0x01, 0x2C),
                                   packet(0x1A, 0x01, 0x02, 0x01), packet(0x15, 7)]
    assert run.lines() == ["0102ff", "ValueError hz must be a whole number, not 2400000000.5",
                           "ValueError hz must be a whole number, not 1.5",
                           "ValueError hz must be finite, not inf"]


def test_temperature_is_the_decoded_register(sim):
    # 13-bit magnitude over full scale 256 degrees, bit 13 the sign.
    run = sim.ok("""
        import json, kq6082
        with kq6082.open() as k:
            print(json.dumps([k.reg_read(0x21), k.temperature()]))
    """)
    raw, celsius = json.loads(run.stdout)
    sign = -1 if raw & 0x2000 else 1
    assert celsius == pytest.approx(sign * (raw & 0x1FFF) / 8191.0 * 256.0, rel=1e-6)
    assert run.commands() == [OPEN_COMMAND, packet(0x21), packet(0x21), CLOSE_COMMAND]


def test_the_readme_example(sim):
    run = sim.ok("""
        import kq6082
        with kq6082.open() as k: k.set_frequency(2_400_000_000); print(k.temperature())
    """)
    assert -256.0 <= float(run.stdout) <= 256.0
    assert run.commands() == [OPEN_COMMAND, packet(0x10, 0x00, 0x8F, 0x0D, 0x18), packet(0x21),
                              CLOSE_COMMAND]


def test_eeprom_progress_callable_and_stopping_a_transfer(sim):
    # The callable sees every byte; what it raises (Ctrl-C too) stops the
    # transfer before the next transaction and comes out of the call.
    run = sim.ok("""
        import kq6082
        seen = []
        def stop_after_five(done, total):
            seen.append((done, total))
            if done == 5:
                raise KeyboardInterrupt
        with kq6082.open() as k:
            k.write_user_eeprom(0x20, b"abcdefgh", progress=lambda done, total: seen.append(done))
            print(seen)
            seen.clear()
            print(k.read_cal_eeprom(0, 3, progress=lambda d, t: seen.append((d, t))).hex(), seen)
            seen.clear()
            for transfer in (lambda: k.write_user_eeprom(0, bytes(8), progress=stop_after_five),
                             lambda: k.read_user_eeprom(0, 8, progress=stop_after_five)):
                try:
                    transfer()
                except KeyboardInterrupt:
                    print("stopped", seen[-1])
    """)
    lines = run.lines()
    assert lines[0] == "[1, 2, 3, 4, 5, 6, 7, 8]"
    assert lines[1].endswith("[(1, 3), (2, 3), (3, 3)]")
    assert lines[2:] == ["stopped (5, 8)", "stopped (5, 8)"]
    commands = run.commands()
    assert len([c for c in commands if c[0] == 0x1F]) == 8 + 5
    assert len([c for c in commands if c[0] == 0x23]) == 5


@pytest.mark.parametrize("attached, asked", [
    ("10000001", "10000001XYZ"),  # the library compares the first 8 characters
    ("10000001ABC", "10000001"),
])
def test_serial_is_what_the_instrument_reports(sim, attached, asked):
    run = sim.ok(f"""
        import kq6082
        with kq6082.open({asked!r}) as k:
            print(k.serial)
    """, serials=(attached,))
    assert run.lines() == [attached]
