"""Arguments the instrument cannot take are refused before any traffic,
instead of being cut to their C width by ctypes or by the library."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest
from conftest import CLOSE_COMMAND, OPEN_COMMAND

from kq6082 import _lock

REFUSED = [
    ("set_frequency(-1)", "ValueError"),
    ("set_frequency(2**64)", "ValueError"),
    ("set_frequency(2.4e9 + 0.5)", "ValueError"),
    ("set_frequency('2400000000')", "TypeError"),
    ("set_rf_gain(327.68)", "ValueError"),
    ("set_rf_gain(float('nan'))", "ValueError"),
    ("set_rf_gain(float('-inf'))", "ValueError"),
    ("set_rf_gain('1')", "TypeError"),
    ("set_rf_amplifier(2)", "ValueError"),
    ("set_lo_out(-1)", "ValueError"),
    ("set_rf_path(2)", "ValueError"),
    ("set_rf_attenuation(256, 0)", "ValueError"),
    ("set_rf_attenuation(0, -1)", "ValueError"),
    ("set_rf_filter(True)", "TypeError"),
    ("set_lo_filter(300)", "ValueError"),
    ("set_dc_offset_dac(0, 70000)", "ValueError"),
    ("set_linearity_dac(256, 0)", "ValueError"),
    ("init(2)", "ValueError"),
    ("write_user_eeprom(0, [1, 256])", "ValueError"),
    ("write_user_eeprom(0x7FFE, b'abc')", "ValueError"),  # the range, before the first write
    ("write_user_eeprom(0x8000, b'a')", "ValueError"),
    ("write_user_eeprom(0, 3)", "TypeError"),
    ("read_user_eeprom(0x7FFF, 2)", "ValueError"),
    ("read_user_eeprom(-1)", "ValueError"),
    ("read_cal_eeprom(0x10000)", "ValueError"),
    ("read_cal_eeprom(0xFFFF, 2)", "ValueError"),
    ("reg_read(0x23, 0x10000)", "ValueError"),
    ("reg_read(256)", "ValueError"),
    ("reg_write(0x13, 0x10000)", "ValueError"),
    ("reg_write(0x31, -1)", "ValueError"),
    ("raw_transfer(b'')", "ValueError"),
]


def test_out_of_range_arguments_raise_before_any_traffic(sim):
    calls = [call for call, _ in REFUSED]
    run = sim.ok(f"""
        import kq6082
        with kq6082.open() as k:
            for call in {calls!r}:
                try:
                    eval("k." + call)
                    print("accepted")
                except (ValueError, TypeError) as error:
                    print(type(error).__name__)
    """)
    assert list(zip(calls, run.lines())) == REFUSED
    assert run.commands() == [OPEN_COMMAND, CLOSE_COMMAND]


LOCK_NAME_CASES = [
    (b"10000001", "kq6082-10000001.lock"),
    (b"1000000123", "kq6082-10000001.lock"),  # the library compares 8 characters
    (b"A.b_c-9", "kq6082-A.b_c-9.lock"),
    (b"../x y%", "kq6082-..%2Fx%20y%25.lock"),
    (b"", "kq6082-.lock"),
]


def cpp_lock_name_cases() -> list[tuple[bytes, str]]:
    """The C++ programs' table of serials and lock file names, from their
    test: every program must name a serial's lock file alike."""
    source = Path(__file__).resolve().parents[2] / "tests" / "tool_support" / "tool_support_test.cpp"
    literal = r'"(?:[^"\\]|\\.)*"'
    cases = []
    for serial, length, name in re.findall(
            rf'LockFileName\((?:std::string\()?({literal})(?:, (\d+)\))?\), ({literal})\)',
            source.read_text()):
        raw = ast.literal_eval("b" + serial)
        cases.append((raw[:int(length)] if length else raw, ast.literal_eval(name)))
    return cases


def test_lock_file_names_are_the_cpp_programs():
    cases = cpp_lock_name_cases()
    assert len(cases) >= 4  # the table was found
    assert [(serial, _lock.lock_file_name(serial)) for serial, _ in cases] == cases
    assert [(serial, _lock.lock_file_name(serial)) for serial, _ in LOCK_NAME_CASES] == \
        LOCK_NAME_CASES


def test_serial_must_be_ascii_text(sim):
    run = sim.ok("""
        import kq6082
        for serial in ("1000\\u00e9001", "1000\\x00001", b"10000001"):
            try:
                kq6082.open(serial)
            except (ValueError, TypeError) as error:
                print(type(error).__name__)
    """)
    assert run.lines() == ["ValueError", "ValueError", "TypeError"]
    assert run.commands() == []


def test_an_error_names_the_parameter_the_caller_passed(sim):
    calls = {"set_frequency(hz=-1)": "hz", "set_rf_gain(db=400)": "db",
             "set_rf_filter(n=256)": "n", "set_lo_filter(n='1')": "n",
             "set_dc_offset_dac(0, code=70000)": "code", "write_user_eeprom(0x7FFE, data=b'abc')":
             "len(data)", "write_user_eeprom(0, data=[1, 256])": "data"}
    run = sim.ok(f"""
        import kq6082
        with kq6082.open() as k:
            for call in {list(calls)!r}:
                try:
                    eval("k." + call)
                except (ValueError, TypeError) as error:
                    print(str(error).split(" ")[0])
    """)
    assert run.lines() == list(calls.values())
