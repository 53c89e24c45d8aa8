"""Checks of Python arguments before they reach ctypes, which would cut an
out-of-range integer to its C width without a word (a DAC code of 70000
would be sent as 4464)."""

from __future__ import annotations

import math
import operator
from typing import Any

U8 = 0xFF
U16 = 0xFFFF
U64 = 0xFFFF_FFFF_FFFF_FFFF

USER_EEPROM_SIZE = 0x8000
CAL_EEPROM_SIZE = 0x10000

# The gain goes out as a 15-bit magnitude in hundredths of a dB; beyond
# that the library would drop the high bits.
RF_GAIN_LIMIT_DB = 327.67

# Operand widths in bytes of the write registers, and argument widths of the
# read registers, as the library's header lists them.
WRITE_REGISTER_BYTES = {
    0x01: 1, 0x02: 1, 0x03: 1, 0x10: 5, 0x11: 4, 0x12: 1, 0x13: 2, 0x14: 1, 0x15: 1,
    0x16: 1, 0x17: 1, 0x1A: 3, 0x1B: 3, 0x1D: 1, 0x1F: 3, 0x31: 3,
}
READ_ARGUMENT_BYTES = {0x20: 1, 0x21: 1, 0x23: 2, 0x24: 2, 0x26: 1}


def integer(name: str, value: Any, maximum: int, minimum: int = 0) -> int:
    """An int within [minimum, maximum]; a bool or float is refused."""
    if isinstance(value, (bool, float)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not minimum <= number <= maximum:
        raise ValueError(f"{name} must be from {minimum} to {maximum}, not {number}")
    return number


def flag(name: str, value: Any) -> int:
    """True/False (or 1/0): the library keeps only bit 0, so 2 would mean 0."""
    if isinstance(value, bool):
        return int(value)
    return integer(name, value, 1)


def gain(value: Any) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"gain must be a float, not {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number) or abs(number) > RF_GAIN_LIMIT_DB:
        raise ValueError(f"gain must be from {-RF_GAIN_LIMIT_DB} to {RF_GAIN_LIMIT_DB} dB, "
                         f"not {number}")
    return number


def eeprom_range(address: Any, count: Any, size: int) -> tuple[int, int]:
    """A block [address, address + count) that lies wholly inside an EEPROM
    of `size` bytes."""
    start = integer("address", address, size - 1)
    length = integer("count", count, size - start)
    return start, length


def data_bytes(data: Any) -> bytes:
    """Bytes to write: a bytes-like object or a sequence of ints 0..255."""
    if isinstance(data, (int, str)):
        raise TypeError(f"data must be bytes, not {type(data).__name__}")
    try:
        return bytes(data)
    except ValueError:
        raise ValueError("data must hold bytes from 0 to 255") from None


def register_operand(reg: Any, value: Any, widths: dict[int, int], what: str) -> tuple[int, int]:
    """A register number and an operand that fits the register's width (a
    register the library does not know is left for it to refuse)."""
    number = integer("reg", reg, U8)
    width = widths.get(number)
    maximum = U64 if width is None else (1 << (8 * width)) - 1
    return number, integer(what, value, maximum)
