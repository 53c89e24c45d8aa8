"""The KQ6082 USB RF instrument from Python, over the kq6082 C library.

    import kq6082

    with kq6082.open() as instrument:            # the one attached instrument
        instrument.set_frequency(2_400_000_000)
        print(instrument.temperature())

The shared library is ``libkq6082.so.1`` as the dynamic loader finds it, or
the file named by ``KQ6082_LIBRARY``.
"""

from ._usb import AttachedInstrument
from .errors import (
    USB_ERROR_NO_DEVICE, USB_ERROR_TIMEOUT, ArgumentError, BusyError, CancelledError,
    EepromAddressError, Error, FrequencyRangeWarning, LockError, LockWarning, NotFoundError,
    PointerError, RegisterError, ShortReplyError, TransferError, UsbError, usb_error_name,
)
from .instrument import Instrument, library_version, list_instruments, scan
from .instrument import open as open
from .records import DeviceInfo, DeviceStatus, RfParams
from .sweep import SweepStep

__version__ = "1.3.0"

# Without "open": `from kq6082 import *` must not replace the builtin open.
__all__ = [
    "ArgumentError", "AttachedInstrument", "BusyError", "CancelledError", "DeviceInfo",
    "DeviceStatus", "EepromAddressError", "Error", "FrequencyRangeWarning", "Instrument",
    "LockError", "LockWarning", "NotFoundError", "PointerError", "RegisterError", "RfParams",
    "ShortReplyError", "SweepStep", "TransferError", "USB_ERROR_NO_DEVICE", "USB_ERROR_TIMEOUT", "UsbError",
    "library_version", "list_instruments", "scan", "usb_error_name",
]
