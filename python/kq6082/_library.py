"""Loading libkq6082 and declaring its C functions for ctypes.

The shared library is ``libkq6082.so.1`` as the dynamic loader finds it, or
the file named by the ``KQ6082_LIBRARY`` environment variable (for builds
that are not installed). It is loaded on first use, so that importing the
package never fails.

The functions added in library 1.1 (status names and texts, the bounded
search, the per-thread libusb error) and 1.2 (timeout, strict replies, EEPROM
block transfers) are looked up one by one: with an older library they are
``None`` and the package falls back to plainer messages, the older search,
byte-by-byte EEPROM transfers and the library's fixed timeout.
"""

from __future__ import annotations

import ctypes
import os
import threading
from dataclasses import dataclass
from typing import Any, Callable

DEFAULT_NAME = "libkq6082.so.1"
ENVIRONMENT_VARIABLE = "KQ6082_LIBRARY"


class CDeviceStatus(ctypes.Structure):
    _fields_ = [
        ("status_bit3", ctypes.c_uint8),
        ("status_bit2", ctypes.c_uint8),
        ("status_bit1", ctypes.c_uint8),
        ("status_bit0", ctypes.c_uint8),
    ]


class CRfParams(ctypes.Structure):
    _fields_ = [
        ("q0_value", ctypes.c_uint64),
        ("q1_byte0", ctypes.c_uint8),
        ("q1_byte1", ctypes.c_uint8),
        ("q1_byte2", ctypes.c_uint8),
        ("q1_byte3", ctypes.c_uint8),
        ("q2_byte1", ctypes.c_uint8),
        ("q2_byte0", ctypes.c_uint8),
        ("q3_high", ctypes.c_uint16),
        ("q3_low", ctypes.c_uint16),
        ("q4_high", ctypes.c_uint16),
        ("q4_low", ctypes.c_uint16),
    ]


_handle = ctypes.c_void_p
_u8, _u16, _u32, _u64 = ctypes.c_uint8, ctypes.c_uint16, ctypes.c_uint32, ctypes.c_uint64
_i32 = ctypes.c_int32
_p = ctypes.POINTER

# name: (result type, argument types). Every function of the first release.
_REQUIRED: dict[str, tuple[Any, list[Any]]] = {
    "kq6082_OpenDeviceLV": (_handle, [ctypes.c_char_p]),
    "kq6082_CloseDevice": (_i32, [_handle]),
    "kq6082_SearchDevicesLV": (_i32, [ctypes.c_char_p]),
    "kq6082_RegWrite": (_i32, [_handle, _u8, _u64]),
    "kq6082_RegRead": (_i32, [_handle, _u8, _u64, _p(_u64)]),
    "UsbTransfer": (_i32, [_handle, _i32, _p(_u8), _p(_u8)]),
    "kq6082_InitDevice": (_i32, [_handle, _u8]),
    "kq6082_SetFrequency": (_i32, [_handle, _u64]),
    "kq6082_SetRfGain": (_i32, [_handle, ctypes.c_float]),
    "kq6082_SetRfAmplifier": (_i32, [_handle, _u8]),
    "kq6082_SetRfPath": (_i32, [_handle, _u8]),
    "kq6082_SetLoOut": (_i32, [_handle, _u8]),
    "kq6082_SetRfAttenuation": (_i32, [_handle, _u8, _u8]),
    "kq6082_SetRfFilter": (_i32, [_handle, _u8]),
    "kq6082_SetLoFilter": (_i32, [_handle, _u8]),
    "kq6082_SetDcOffsetDac": (_i32, [_handle, _u8, _u16]),
    "kq6082_SetLinearityDac": (_i32, [_handle, _u8, _u16]),
    "kq6082_StoreCurrentState": (_i32, [_handle]),
    "kq6082_WriteUserEeprom": (_i32, [_handle, _u32, _u8]),
    "kq6082_GetDeviceStatus": (_i32, [_handle, _p(CDeviceStatus)]),
    "kq6082_GetTemperature": (_i32, [_handle, _p(ctypes.c_float)]),
    "kq6082_ReadCalEeprom": (_i32, [_handle, _u16, _p(_u8)]),
    "kq6082_ReadUserEeprom": (_i32, [_handle, _u16, _p(_u8)]),
    "kq6082_FetchRfParams": (_i32, [_handle, _p(CRfParams)]),
}

# kq6082_Progress: (context, done, total) -> non-zero to stop.
PROGRESS = ctypes.CFUNCTYPE(_i32, ctypes.c_void_p, _u32, _u32)

class CSweepPoint(ctypes.Structure):
    """KQ6082SweepPoint: 48 bytes, the reserved area zero."""

    _fields_ = [
        ("fields", ctypes.c_uint32),
        ("dwell_us", ctypes.c_uint32),
        ("frequency", ctypes.c_uint64),
        ("rf_gain", ctypes.c_float),
        ("rf_attenuation", ctypes.c_uint8 * 2),
        ("rf_path", ctypes.c_uint8),
        ("rf_amplifier", ctypes.c_uint8),
        ("rf_filter", ctypes.c_uint8),
        ("reserved", ctypes.c_uint8 * 19),
    ]


class CSweepStep(ctypes.Structure):
    """KQ6082SweepStep."""

    _fields_ = [
        ("step", ctypes.c_uint64),
        ("pass_", ctypes.c_uint32),
        ("point", ctypes.c_uint32),
        ("scheduled_ns", ctypes.c_uint64),
        ("applied_ns", ctypes.c_uint64),
        ("late_ns", ctypes.c_int64),
        ("transactions", ctypes.c_uint32),
        ("reserved", ctypes.c_uint32),
    ]


assert ctypes.sizeof(CSweepPoint) == 48 and ctypes.sizeof(CSweepStep) == 48

# KQ6082SweepCallback: (context, step) -> non-zero to stop.
SWEEP_CALLBACK = ctypes.CFUNCTYPE(_i32, ctypes.c_void_p, _p(CSweepStep))

# Added in library 1.1, 1.2 and 1.3; absent from older libraries.
_OPTIONAL: dict[str, tuple[Any, list[Any]]] = {
    "kq6082_StatusName": (ctypes.c_char_p, [_i32]),
    "kq6082_StatusText": (ctypes.c_char_p, [_i32]),
    "kq6082_LibraryVersion": (ctypes.c_char_p, []),
    "kq6082_ListDevices": (_i32, [_p(ctypes.c_char * 9), _i32]),
    "kq6082_LastUsbError": (_i32, []),
    "kq6082_SetTimeout": (_i32, [_handle, _u32]),
    "kq6082_SetStrictReplies": (_i32, [_handle, _i32]),
    "kq6082_ReadEepromBlock": (
        _i32, [_handle, _i32, _u32, _u32, _p(_u8), _p(_u32), PROGRESS, ctypes.c_void_p]),
    "kq6082_WriteUserEepromBlock": (
        _i32, [_handle, _u32, _u32, _p(_u8), _p(_u32), PROGRESS, ctypes.c_void_p]),
    "kq6082_RunSweep": (
        _i32, [_handle, _p(CSweepPoint), _u32, _u32, SWEEP_CALLBACK, ctypes.c_void_p, _p(_u32)]),
}


def _declare(function: Any, result: Any, arguments: list[Any]) -> Any:
    function.restype = result
    function.argtypes = arguments
    return function


@dataclass(frozen=True)
class Library:
    """The loaded library: ``required`` holds every function of the first
    release, ``optional`` the 1.1 and 1.2 functions, ``None`` where missing."""

    path: str
    required: dict[str, Callable[..., Any]]
    optional: dict[str, Callable[..., Any] | None]

    def __getattr__(self, name: str) -> Callable[..., Any]:
        try:
            return self.required[name]
        except KeyError:
            raise AttributeError(name) from None

    def has(self, name: str) -> bool:
        return self.optional.get(name) is not None


def bind(cdll: Any, path: str) -> Library:
    """Declares the prototypes on a loaded library (any object with the
    functions as attributes)."""
    required = {name: _declare(getattr(cdll, name), *types) for name, types in _REQUIRED.items()}
    optional: dict[str, Callable[..., Any] | None] = {}
    for name, types in _OPTIONAL.items():
        try:
            optional[name] = _declare(getattr(cdll, name), *types)
        except AttributeError:
            optional[name] = None
    return Library(path, required, optional)


_loaded: Library | None = None
_loading = threading.Lock()


def library() -> Library:
    """The library, loaded on the first call."""
    global _loaded
    with _loading:
        if _loaded is None:
            path = os.environ.get(ENVIRONMENT_VARIABLE) or DEFAULT_NAME
            try:
                cdll = ctypes.CDLL(path)
            except OSError as error:
                hint = "" if ENVIRONMENT_VARIABLE in os.environ else (
                    f"; install the library, or set {ENVIRONMENT_VARIABLE} to its path")
                raise OSError(f"cannot load the kq6082 library {path!r}: {error}{hint}") from error
            _loaded = bind(cdll, path)
        return _loaded


def use(replacement: Library | None) -> None:
    """Makes the package use another binding (None: load again on next use).
    For tests that stand in an older library."""
    global _loaded
    with _loading:
        _loaded = replacement
