"""The library's records as immutable Python values, with the C field names."""

from __future__ import annotations

import struct
from dataclasses import dataclass, fields
from typing import Any, TypeVar

Record = TypeVar("Record")


@dataclass(frozen=True)
class DeviceStatus:
    """Flags from the status byte (register 0x20), each 0 or 1."""

    status_bit3: int
    status_bit2: int
    status_bit1: int
    status_bit0: int


@dataclass(frozen=True)
class DeviceInfo:
    """Words from the calibration EEPROM, each stored little-endian at four
    consecutive addresses (the field order is the C record's, not the
    address order)."""

    cal_word4: int  #: bytes 4..7
    cal_word8: int  #: bytes 8..11
    cal_real36: float  #: bytes 36..39, IEEE-754 single
    cal_real40: float  #: bytes 40..43, IEEE-754 single
    cal_word16: int  #: bytes 16..19
    cal_word12: int  #: bytes 12..15


@dataclass(frozen=True)
class RfParams:
    """The five replies of register 0x26; Rk is the 40-bit reply to argument k."""

    q0_value: int  #: R0, whole
    q1_byte0: int  #: R1 bits 0-7
    q1_byte1: int  #: R1 bits 8-15
    q1_byte2: int  #: R1 bits 16-23
    q1_byte3: int  #: R1 bits 24-31
    q2_byte1: int  #: R2 bits 8-15
    q2_byte0: int  #: R2 bits 0-7
    q3_high: int  #: R3 bits 16-31
    q3_low: int  #: R3 bits 0-15
    q4_high: int  #: R4 bits 16-31
    q4_low: int  #: R4 bits 0-15


def from_structure(record_type: type[Record], structure: Any) -> Record:
    """Copies a ctypes structure into the record with the same field names."""
    return record_type(**{f.name: getattr(structure, f.name) for f in fields(record_type)})


# Where DeviceInfo's words lie in the calibration EEPROM, in the order the
# library reads them, and how each is decoded.
DEVICE_INFO_LAYOUT = (
    ("cal_word4", 4, "<I"),
    ("cal_word8", 8, "<I"),
    ("cal_word12", 12, "<I"),
    ("cal_word16", 16, "<I"),
    ("cal_real36", 36, "<f"),
    ("cal_real40", 40, "<f"),
)


def device_info_from_words(words: dict[str, bytes]) -> DeviceInfo:
    """Decodes the six 4-byte groups read at DEVICE_INFO_LAYOUT's addresses."""
    values = {name: struct.unpack(form, words[name])[0] for name, _, form in DEVICE_INFO_LAYOUT}
    return DeviceInfo(**values)
