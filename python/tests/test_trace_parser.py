"""The tests read kq6082-sim's trace; both its older and its newer text
lines must come out alike."""

from conftest import TraceLine, parse_trace

TRACE = """\
kq6082-sim: instrument 10000001 at bus 001 device 002
kq6082-sim: [10000001] RESET
kq6082-sim: [10000001] OUT 02 01 00 00 00 00 00 00
kq6082-sim: [10000001] IN  02 a5 a5 a5 a5 a5 a5 a5
Traceback (most recent call last):
kq6082-sim: [10000002] 0.027819 CONTROL GET_DESCRIPTOR STRING 3 [80 06 03 03 09 04 ff 00] 12 03 -> ok
kq6082-sim: [10000002] 0.034650 OUT 21 00 00 00 00 00 00 00 -> ok
kq6082-sim: [10000002] 5.036110 IN -> ENOENT (taken back by the host)
kq6082-sim: [10000002] 5.040000 RELEASE_INTERFACE 0 -> ok
"""


def test_both_trace_line_forms():
    assert parse_trace(TRACE) == [
        TraceLine("10000001", "RESET"),
        TraceLine("10000001", "OUT", bytes([2, 1, 0, 0, 0, 0, 0, 0])),
        TraceLine("10000001", "IN", bytes([2] + [0xA5] * 7)),
        TraceLine("10000002", "CONTROL",
                  note="GET_DESCRIPTOR STRING 3 [80 06 03 03 09 04 ff 00] 12 03 -> ok"),
        TraceLine("10000002", "OUT", bytes([0x21, 0, 0, 0, 0, 0, 0, 0]), "-> ok"),
        TraceLine("10000002", "IN", b"", "-> ENOENT (taken back by the host)"),
        TraceLine("10000002", "RELEASE_INTERFACE", note="0 -> ok"),
    ]
