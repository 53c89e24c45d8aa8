"""The package's exceptions and warnings.

Every failure the library reports raises :class:`Error` or one of its
subclasses, one per status code; the instrument lock and the choice of
instrument add :class:`NotFoundError`, :class:`BusyError` and
:class:`LockError`. A frequency above the rated range is no failure: it was
set, and :class:`FrequencyRangeWarning` says so.
"""

from __future__ import annotations

from typing import Any

from . import _library

KQ6082_ERR_USB = -1
KQ6082_ERR_TRANSFER = -2
KQ6082_ERR_POINTER = -5
KQ6082_ERR_EEPROM_ADDRESS = -6
KQ6082_ERR_FREQUENCY_RANGE = -8
KQ6082_ERR_REGISTER = -11
KQ6082_ERR_SHORT_REPLY = -12
KQ6082_ERR_ARGUMENT = -13
KQ6082_ERR_CANCELLED = -14

# The header's names of the status codes, for libraries older than 1.1
# (which cannot name them).
_HEADER_NAMES = {
    KQ6082_ERR_USB: "KQ6082_ERR_USB",
    KQ6082_ERR_TRANSFER: "KQ6082_ERR_TRANSFER",
    KQ6082_ERR_POINTER: "KQ6082_ERR_POINTER",
    KQ6082_ERR_EEPROM_ADDRESS: "KQ6082_ERR_EEPROM_ADDRESS",
    KQ6082_ERR_FREQUENCY_RANGE: "KQ6082_ERR_FREQUENCY_RANGE",
    KQ6082_ERR_REGISTER: "KQ6082_ERR_REGISTER",
    KQ6082_ERR_SHORT_REPLY: "KQ6082_ERR_SHORT_REPLY",
    KQ6082_ERR_ARGUMENT: "KQ6082_ERR_ARGUMENT",
    KQ6082_ERR_CANCELLED: "KQ6082_ERR_CANCELLED",
}

# libusb's error codes (libusb.h), and what they mean for an instrument.
_USB_ERRORS = {
    -1: ("LIBUSB_ERROR_IO", "input/output error"),
    -2: ("LIBUSB_ERROR_INVALID_PARAM", "invalid parameter"),
    -3: ("LIBUSB_ERROR_ACCESS", "permission denied"),
    -4: ("LIBUSB_ERROR_NO_DEVICE", "the instrument is no longer attached"),
    -5: ("LIBUSB_ERROR_NOT_FOUND", "entity not found"),
    -6: ("LIBUSB_ERROR_BUSY", "the device is in use"),
    -7: ("LIBUSB_ERROR_TIMEOUT", "the instrument did not answer in time"),
    -8: ("LIBUSB_ERROR_OVERFLOW", "the instrument sent more than asked for"),
    -9: ("LIBUSB_ERROR_PIPE", "the endpoint stalled"),
    -10: ("LIBUSB_ERROR_INTERRUPTED", "interrupted"),
    -11: ("LIBUSB_ERROR_NO_MEM", "out of memory"),
    -12: ("LIBUSB_ERROR_NOT_SUPPORTED", "not supported on this system"),
    -99: ("LIBUSB_ERROR_OTHER", "other error"),
}

USB_ERROR_TIMEOUT = -7
USB_ERROR_NO_DEVICE = -4


def usb_error_name(code: int) -> str:
    """libusb's name for one of its error codes, e.g. ``LIBUSB_ERROR_TIMEOUT``."""
    return _USB_ERRORS.get(code, (f"libusb error {code}", ""))[0]


def _describe_usb_error(code: int | None) -> str:
    if not code:
        return ""
    name, meaning = _USB_ERRORS.get(code, (f"libusb error {code}", ""))
    return f" ({meaning}: {name})" if meaning else f" ({name})"


class Error(Exception):
    """A failure reported by the library or by this package.

    Attributes:
        code: the library's status code (negative), or ``None`` for a
            failure this package detects itself (no such instrument, busy).
        name: the status code's name (``"KQ6082_ERR_TRANSFER"``), or a short
            name for the package's own failures.
        text: one sentence saying what the code means (the library's status
            text where it has one).
        usb_error: the libusb error code behind a failure, where the library
            reports it (``USB_ERROR_TIMEOUT``, ``USB_ERROR_NO_DEVICE``, ...),
            else ``None``.
        done: for an EEPROM transfer that stopped part way, how many bytes
            were read or written (those before ``address``); for a sweep
            that failed, the steps completed; else ``None``.
        address: for such a transfer, the address of the byte where it
            stopped (the first one not transferred); else ``None``.
    """

    code: int | None
    name: str
    text: str
    usb_error: int | None
    done: int | None = None
    address: int | None = None

    def __init__(self, message: str, *, code: int | None = None, name: str = "",
                 text: str = "", usb_error: int | None = None) -> None:
        super().__init__(message)
        self.code = code
        self.name = name or type(self).__name__
        self.text = text or message
        self.usb_error = usb_error or None


class UsbError(Error):
    """``KQ6082_ERR_USB``: the USB library cannot be used, or the instrument
    is not open (also after :meth:`Instrument.close`)."""


class TransferError(Error):
    """``KQ6082_ERR_TRANSFER``: a transfer failed or timed out; ``usb_error``
    tells a timeout (``USB_ERROR_TIMEOUT``) from an unplugged instrument
    (``USB_ERROR_NO_DEVICE``) where the library reports it."""


class ShortReplyError(TransferError):
    """``KQ6082_ERR_SHORT_REPLY``: the instrument's reply was shorter than
    the 8 bytes of a reply (the package turns strict replies on, so such a
    reply raises instead of reading as zeros)."""


class ArgumentError(Error, ValueError):
    """``KQ6082_ERR_ARGUMENT``: the library refused an argument (the package
    checks its arguments first, so this is rare)."""


class CancelledError(Error):
    """``KQ6082_ERR_CANCELLED``: an EEPROM transfer was stopped by its
    progress callback."""


class PointerError(Error):
    """``KQ6082_ERR_POINTER``: the library was handed a null pointer, or an
    open could not allocate its record."""


class EepromAddressError(Error):
    """``KQ6082_ERR_EEPROM_ADDRESS``: a user EEPROM address above 0x7FFF."""


class RegisterError(Error):
    """``KQ6082_ERR_REGISTER``: no such register in that direction."""


class NotFoundError(Error):
    """No attached instrument with the serial number can be opened, or none
    was given and not exactly one instrument is attached, or the one
    attached cannot be opened, or the library cannot tell the instrument
    asked for from another attached one (their serial numbers agree in the
    first 8 characters, the only ones it compares).

    Attributes:
        attached: the serial numbers of the attached instruments, also of
            those that cannot be opened ("bus B address A" for one whose
            serial number cannot be read).
        instruments: the same as :func:`kq6082.scan` records, with whether
            each can be opened and why not.
        alike: the serial numbers of attached instruments the library cannot
            tell apart (the ones concerned when a serial was given), else
            empty.
    """

    attached: list[str]
    instruments: list[Any]
    alike: list[str]

    def __init__(self, message: str, *, attached: list[str] | None = None,
                 instruments: list[Any] | None = None, usb_error: int | None = None,
                 alike: list[str] | None = None) -> None:
        super().__init__(message, name="not found", usb_error=usb_error)
        self.attached = list(attached or [])
        self.instruments = list(instruments or [])
        self.alike = list(alike or [])


class BusyError(Error):
    """Another program (or another open in this one) holds the instrument's
    lock. ``holder_pid`` and ``holder_program`` name it where known; the
    message says so when the holder is this very process."""

    holder_pid: int | None
    holder_program: str

    def __init__(self, message: str, *, holder_pid: int | None = None,
                 holder_program: str = "") -> None:
        super().__init__(message, name="busy")
        self.holder_pid = holder_pid
        self.holder_program = holder_program


class LockError(Error):
    """The instrument's lock file could not be opened or locked."""


class FrequencyRangeWarning(UserWarning):
    """The frequency was set, but it lies above the instrument's rated range
    (6 GHz); the library clamps values above 6.1 GHz to 6.1 GHz.

    The message is always the same, so that Python's default warning filter
    shows it once per line of code (a sweep warns once, not per step).

    Attributes:
        frequency: the frequency asked for, in Hz.
        sent: the frequency sent to the instrument (at most 6.1 GHz).
    """

    MESSAGE = ("frequency above the instrument's rated 6 GHz: set all the same "
               "(values above 6.1 GHz are sent as 6.1 GHz)")

    frequency: int
    sent: int

    def __init__(self, frequency: int = 0, sent: int | None = None) -> None:
        super().__init__(self.MESSAGE)
        self.frequency = frequency
        self.sent = frequency if sent is None else sent

    def __reduce__(self) -> tuple[Any, tuple[int, int]]:
        return type(self), (self.frequency, self.sent)


class LockWarning(UserWarning):
    """No directory for instrument locks: the instrument is used unlocked."""


_CLASS_FOR_CODE: dict[int, type[Error]] = {
    KQ6082_ERR_USB: UsbError,
    KQ6082_ERR_TRANSFER: TransferError,
    KQ6082_ERR_POINTER: PointerError,
    KQ6082_ERR_EEPROM_ADDRESS: EepromAddressError,
    KQ6082_ERR_REGISTER: RegisterError,
    KQ6082_ERR_SHORT_REPLY: ShortReplyError,
    KQ6082_ERR_ARGUMENT: ArgumentError,
    KQ6082_ERR_CANCELLED: CancelledError,
}


def status_name(code: int) -> str:
    """The library's name for a status code (the header's, with a library
    older than 1.1)."""
    name = _library.library().optional["kq6082_StatusName"]
    if name is not None:
        return str(name(code).decode())
    return _HEADER_NAMES.get(code, "unknown status")


def status_text(code: int) -> str:
    """The library's sentence for a status code (a plainer one with a
    library older than 1.1)."""
    text = _library.library().optional["kq6082_StatusText"]
    if text is not None:
        return str(text(code).decode())
    return f"The library reported status {code}."


def last_usb_error() -> int | None:
    """The calling thread's latest libusb failure in the library, where the
    library reports it (1.1 on)."""
    lib = _library.library()
    if not lib.has("kq6082_LastUsbError"):
        return None
    return int(lib.optional["kq6082_LastUsbError"]()) or None  # type: ignore[misc]


def error_for(code: int, what: str, usb_error: int | None = None) -> Error:
    """The exception for a failed status code; ``what`` says what failed."""
    name, text = status_name(code), status_text(code)
    cls = _CLASS_FOR_CODE.get(code, Error)
    message = f"{what}: {name}: {text}{_describe_usb_error(usb_error)}"
    return cls(message, code=code, name=name, text=text, usb_error=usb_error)


# Shown as kq6082.TransferError (not kq6082.errors.TransferError) in tracebacks.
for _public in (Error, UsbError, TransferError, ShortReplyError, ArgumentError, CancelledError,
                PointerError, EepromAddressError, RegisterError, NotFoundError, BusyError, LockError, FrequencyRangeWarning, LockWarning):
    _public.__module__ = "kq6082"
