"""Checks of Python arguments before they reach ctypes, which would cut an
out-of-range integer to its C width without a word (a DAC code of 70000
would be sent as 4464)."""

from __future__ import annotations

import math
import numbers
import operator
from typing import Any, SupportsFloat, SupportsIndex, Union

# What the setters take, for a type checker: anything with __index__ (int,
# numpy.int64) for an integer, anything with __float__ too (float,
# numpy.float32) for a real number. The checks below refuse the rest at run
# time (bool, NaN, a float that is not whole where an integer is needed).
Integral = SupportsIndex
Real = Union[SupportsFloat, SupportsIndex]

U8 = 0xFF
U16 = 0xFFFF
U64 = 0xFFFF_FFFF_FFFF_FFFF

# The library header's limits (kq6082.h; a test holds these to it).
USER_EEPROM_SIZE = 32768  # KQ6082_USER_EEPROM_SIZE
CAL_EEPROM_SIZE = 65536  # KQ6082_CAL_EEPROM_SIZE
FREQUENCY_RATED_HZ = 6_000_000_000  # KQ6082_FREQUENCY_RATED_HZ
FREQUENCY_MAX_HZ = 6_100_000_000  # KQ6082_FREQUENCY_MAX_HZ
# The gain goes out as a 15-bit magnitude in hundredths of a dB; beyond
# that the library would drop the high bits.
RF_GAIN_MIN_DB = -327.67  # KQ6082_RF_GAIN_MIN_DB
RF_GAIN_MAX_DB = 327.67  # KQ6082_RF_GAIN_MAX_DB
EEPROM_USER = 0  # KQ6082_EEPROM_USER
EEPROM_CAL = 1  # KQ6082_EEPROM_CAL

# kq6082_SetTimeout's range, in milliseconds.
TIMEOUT_MIN_MS = 1
TIMEOUT_MAX_MS = 3_600_000

# Operand widths in bytes of the write registers, and argument widths of the
# read registers, as the library's header lists them (KQ6082_REGISTER_TABLE; a test
# holds these to it).
WRITE_REGISTER_BYTES = {
    0x01: 1, 0x02: 1, 0x03: 1, 0x10: 5, 0x11: 4, 0x12: 1, 0x13: 2, 0x14: 1, 0x15: 1,
    0x16: 1, 0x17: 1, 0x1A: 3, 0x1B: 3, 0x1D: 1, 0x1F: 3, 0x31: 3,
}
READ_ARGUMENT_BYTES = {0x20: 1, 0x21: 1, 0x23: 2, 0x24: 2, 0x26: 1}


def integer(name: str, value: Any, maximum: int, minimum: int = 0) -> int:
    """An integral number (int, numpy.int64, anything with __index__) within
    [minimum, maximum]; a bool or a float is refused."""
    if isinstance(value, (bool, float)):
        raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None
    if not minimum <= number <= maximum:
        raise ValueError(f"{name} must be from {minimum} to {maximum}, not {number}")
    return number


def real(name: str, value: Any) -> float:
    """A real number (int, float, numpy.float32, ...) as a finite float; a
    bool is refused."""
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, not {number}")
    return number


def whole_number(name: str, value: Any, maximum: int) -> int:
    """An integral number, or a real one that is whole (2.4e9 Hz), within
    [0, maximum]."""
    if isinstance(value, numbers.Real) and not isinstance(value, (bool, numbers.Integral)):
        number = real(name, value)
        if not number.is_integer():
            raise ValueError(f"{name} must be a whole number, not {number}")
        return integer(name, int(number), maximum)
    return integer(name, value, maximum)


def flag(name: str, value: Any) -> int:
    """True/False (or 1/0): the library keeps only bit 0, so 2 would mean 0."""
    if isinstance(value, bool):
        return int(value)
    return integer(name, value, 1)


def gain(name: str, value: Any) -> float:
    number = real(name, value)
    if not RF_GAIN_MIN_DB <= number <= RF_GAIN_MAX_DB:
        raise ValueError(f"{name} must be from {RF_GAIN_MIN_DB} to {RF_GAIN_MAX_DB} dB, "
                         f"not {number}")
    return number


def timeout_ms(name: str, seconds: Any) -> int:
    """Seconds as the library's whole milliseconds (1 ms to one hour)."""
    number = real(name, seconds)
    milliseconds = round(number * 1000)
    if not TIMEOUT_MIN_MS <= milliseconds <= TIMEOUT_MAX_MS:
        raise ValueError(f"{name} must be from {TIMEOUT_MIN_MS / 1000} to "
                         f"{TIMEOUT_MAX_MS // 1000} seconds, not {number}")
    return milliseconds


def eeprom_range(address: Any, count: Any, size: int,
                 count_name: str = "count") -> tuple[int, int]:
    """A block [address, address + count) that lies wholly inside an EEPROM
    of `size` bytes."""
    start = integer("address", address, size - 1)
    length = integer(count_name, count, size - start)
    return start, length


def data_bytes(name: str, data: Any) -> bytes:
    """Bytes to write: a bytes-like object of unsigned bytes, or a sequence
    of integral numbers 0..255 (a NumPy array of any integer type is taken
    by value, never by its memory: an int64 array is not 8 bytes a value)."""
    if isinstance(data, (int, str)):
        raise TypeError(f"{name} must be bytes, not {type(data).__name__}")
    try:
        view = memoryview(data)
    except TypeError:
        view = None
    if view is not None and view.format in ("B", "c") and view.ndim <= 1:
        return view.tobytes()
    try:
        values = list(view.tolist() if view is not None else data)
    except TypeError:
        raise TypeError(f"{name} must be bytes or integers, not {type(data).__name__}") from None
    if not all(isinstance(v, numbers.Integral) and not isinstance(v, bool) for v in values):
        raise TypeError(f"{name} must hold integers")
    if not all(0 <= operator.index(v) <= U8 for v in values):
        raise ValueError(f"{name} must hold bytes from 0 to 255")
    return bytes(operator.index(v) for v in values)


def register_operand(reg: Any, value: Any, widths: dict[int, int], what: str) -> tuple[int, int]:
    """A register number and an operand that fits the register's width (a
    register the library does not know is left for it to refuse)."""
    number = integer("reg", reg, U8)
    width = widths.get(number)
    maximum = U64 if width is None else (1 << (8 * width)) - 1
    return number, integer(what, value, maximum)
