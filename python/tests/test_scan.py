"""Instruments this process cannot open are shown, and counted when no
serial number is given."""

from __future__ import annotations

import ast
import json
import re
from pathlib import Path

import pytest

from kq6082 import _usb, instrument, usb_error_name


def bus(*arguments: str) -> dict[str, tuple[str, ...]]:
    """kq6082-sim's instrument options as given (an option after a --serial
    is that instrument's)."""
    return {"serials": (), "options": arguments}


SCAN = """
    import json, kq6082
    print(json.dumps([[r.serial, r.bus, r.address, r.accessible, r.reason, r.usb_error]
                      for r in kq6082.scan()]))
    print(json.dumps(kq6082.list_instruments()))
"""


def test_scan_shows_an_instrument_that_cannot_be_opened_with_the_fix(sim):
    run = sim.ok(SCAN, **bus("--serial", "10000001", "--deny-open", "--serial", "10000002"))
    records, openable = (json.loads(line) for line in run.lines())
    assert [r[:4] for r in records] == [["10000001", 1, 2, False], ["10000002", 1, 3, True]]
    reason = records[0][4]
    assert "LIBUSB_ERROR_ACCESS" in reason and "udev rule 60-kq6082.rules" in reason
    assert records[0][5] == -3 and records[1][4:] == [None, None]
    assert openable == ["10000002"]
    assert run.commands() == []


def test_scan_of_an_instrument_whose_serial_cannot_be_read(sim):
    run = sim.ok(SCAN, **bus("--serial", "10000001", "--unreadable-serial"))
    records, openable = (json.loads(line) for line in run.lines())
    assert records == [[None, 1, 2, False, records[0][4], -9]]
    assert "LIBUSB_ERROR_PIPE" in records[0][4]
    assert openable == []


@pytest.mark.parametrize("instruments, named", [
    (("--serial", "10000001", "--deny-open", "--serial", "10000002"), ["10000001", "10000002"]),
    (("--serial", "10000001", "--deny-open"), ["10000001"]),
    (("--serial", "10000001", "--unreadable-serial", "--serial", "10000002"),
     ["bus 1 address 2", "10000002"]),
], ids=["one of two denied", "the only one denied", "one without a serial"])
def test_open_without_a_serial_refuses_when_one_cannot_be_opened(sim, instruments, named):
    # Opening "the other one" could be the wrong instrument.
    run = sim.ok("""
        import json, kq6082
        try:
            kq6082.open()
        except kq6082.NotFoundError as error:
            print(json.dumps(error.attached))
            print(json.dumps([r.accessible for r in error.instruments]))
            print(error)
    """, **bus(*instruments))
    attached, accessible, message = run.lines()
    assert json.loads(attached) == named
    assert json.loads(accessible) == [name == "10000002" for name in named]
    for name in named:
        assert name in message
    assert "udev rule" in message or "LIBUSB_ERROR_PIPE" in message
    assert run.commands() == []


def test_opening_a_denied_instrument_by_serial_says_why(sim):
    run = sim.ok("""
        import kq6082
        try:
            kq6082.open("10000001")
        except kq6082.NotFoundError as error:
            print(error.attached, error.usb_error)
            print(error)
    """, **bus("--serial", "10000001", "--deny-open"))
    assert run.lines()[0] == "['10000001'] -3"
    assert "udev rule 60-kq6082.rules" in run.lines()[1]


def test_what_to_do_is_worded_as_the_tool_and_the_server_word_it():
    # The programs' table (kUsbAdvice in the header-only core the tool, the
    # server and kq6082.hpp share), read from its source.
    source = (Path(__file__).resolve().parents[2] / "include" / "kq6082"
              / "attached_devices.hpp").read_text()
    table = source[source.index("kUsbAdvice[]"):]
    table = table[:table.index("};")]
    advice = {}
    for name, text in re.findall(r'\{(LIBUSB_ERROR_\w+),\s*((?:"(?:[^"\\]|\\.)*"\s*)+)\}', table):
        advice[name] = "".join(ast.literal_eval(part) for part in re.findall(r'"(?:[^"\\]|\\.)*"',
                                                                              text))
    assert len(advice) >= 5  # the table was found
    ours = {usb_error_name(code): _usb.fix_for(code) for code in range(-12, 0)}
    assert {name: ours.get(name) for name in advice} == advice
    other = re.search(r'return "(the instrument cannot be used[^"]*)"', source)
    assert other and _usb.fix_for(-99) == other[1]


# The library compares the first 8 characters of a serial, so it could open
# either of 10000001 and 100000012 for either name: neither is opened, by
# serial or otherwise, and both are named. Each row: the instruments, the
# call, then the instruments the error names as alike (None: the call opens
# the instrument it prints).
ALIKE = ["10000001", "100000012"]


@pytest.mark.parametrize("instruments, call, alike", [
    (ALIKE, 'open("10000001")', ALIKE),
    (ALIKE, 'open("100000012")', ALIKE),
    (ALIKE, 'open("10000001XYZ")', ALIKE),
    (ALIKE, "open()", ALIKE),
    (ALIKE[::-1], 'open("10000001")', ALIKE[::-1]),
    (["10000001", "100000021", "20000001"], 'open("100000021")', None),
], ids=["shorter serial", "longer serial", "longer, not attached", "without a serial",
        "other list order", "told apart by the 8th character"])
def test_instruments_the_library_cannot_tell_apart_are_not_opened(sim, instruments, call,
                                                                   alike):
    run = sim.ok(f"""
        import json, kq6082
        print(json.dumps(kq6082.list_instruments()))
        try:
            with kq6082.{call} as k:
                print("opened", k.serial)
        except kq6082.NotFoundError as error:
            print(json.dumps(error.alike))
            print(json.dumps(error.attached))
            print(error)
    """, serials=tuple(instruments))
    listed, *outcome = run.lines()
    assert json.loads(listed) == instruments  # each once, whole
    if alike is None:
        assert outcome == [f"opened {call.split(chr(34))[1]}"]
        return
    named, attached, message = outcome
    assert json.loads(named) == alike
    assert json.loads(attached) == instruments
    assert f"instruments {alike[0]} and {alike[1]} cannot be told apart" in message
    assert run.commands() == []  # neither instrument was driven


def test_asking_for_a_refused_instrument_does_not_open_its_look_alike(sim):
    # The library cannot open 10000001, so it would find 100000012 for it.
    run = sim.ok("""
        import kq6082
        try:
            kq6082.open("10000001")
        except kq6082.NotFoundError as error:
            print(error.usb_error)
            print(error)
    """, **bus("--serial", "10000001", "--deny-open", "--serial", "100000012"))
    assert run.lines()[0] == "-3"
    assert run.lines()[1].startswith("no instrument with serial number 10000001 could be "
                                     "opened: LIBUSB_ERROR_ACCESS")
    assert run.commands() == []


def test_look_alikes_are_worded_as_the_tool_words_them():
    # DescribeIndistinguishable in the header-only core the tool, the server
    # and kq6082.hpp share, read from its source.
    source = (Path(__file__).resolve().parents[2] / "include" / "kq6082"
              / "selection.hpp").read_text()
    body = source[source.index("std::string DescribeIndistinguishable("):]
    body = body[body.index("return "):body.index(";\n}")]
    pieces = re.findall(r'"(?:[^"\\]|\\.)*"|std::to_string\(KQ6082_SERIAL_MATCH_CHARS\)|\bnames\b',
                        body)
    assert len(pieces) > 3  # the function was found
    names = "10000001, 100000012 and 100000013"
    expected = "".join(
        names if piece == "names" else
        str(_usb.SERIAL_MATCH_CHARS) if piece.startswith("std::") else ast.literal_eval(piece)
        for piece in pieces)
    assert instrument._describe_alike(["10000001", "100000012", "100000013"]) == expected
