"""Finding, opening and driving an instrument."""

from __future__ import annotations

import ctypes
import os
import threading
import warnings
from types import TracebackType
from typing import Any, Callable, Iterable, Iterator

from . import _arguments as check
from . import _library, _lock
from .errors import (
    KQ6082_ERR_FREQUENCY_RANGE, KQ6082_ERR_USB, BusyError, FrequencyRangeWarning,
    LockError, LockWarning, NotFoundError, PointerError, error_for, last_usb_error, status_text,
)
from .records import (
    DEVICE_INFO_LAYOUT, DeviceInfo, DeviceStatus, RfParams, device_info_from_words,
    from_structure,
)

RATED_FREQUENCY_HZ = 6_000_000_000
CLAMPED_FREQUENCY_HZ = 6_100_000_000
_NO_MEMORY = ctypes.c_void_p(-5).value  # the open's "cannot allocate the record" pointer
_SEARCH_CAPACITY = 16


def library_version() -> str | None:
    """The loaded library's version ("1.1.0"); None for a library older
    than 1.1, which cannot tell."""
    version = _library.library().optional["kq6082_LibraryVersion"]
    return version().decode() if version is not None else None


def list_instruments() -> list[str]:
    """The serial numbers of the attached instruments, in USB device-list
    order. Nothing is reset or claimed: each is opened only to read its serial.

    Raises:
        UsbError: the USB library cannot be used.
    """
    lib = _library.library()
    list_devices = lib.optional["kq6082_ListDevices"]
    if list_devices is None:
        return _list_with_joined_search(lib)
    capacity = _SEARCH_CAPACITY
    while True:  # again with room for all, should more be attached than fit
        entries = (ctypes.c_char * 9 * capacity)()
        found = list_devices(entries, capacity)
        if found < 0:
            raise error_for(found, "listing the instruments", last_usb_error())
        if found <= capacity:
            return [entries[i].value.decode("ascii", "replace") for i in range(found)]
        capacity = found


def _list_with_joined_search(lib: _library.Library) -> list[str]:
    # Libraries before 1.1: the serials come back to back in at most 159
    # characters; serial numbers are 8 characters long.
    joined = ctypes.create_string_buffer(160)
    found = lib.kq6082_SearchDevicesLV(joined)
    if found < 0:
        raise error_for(found, "listing the instruments")
    text = joined.value.decode("ascii", "replace")
    return [text[i:i + 8] for i in range(0, len(text), 8)]


def open(serial: str | None = None) -> Instrument:  # noqa: A001 - the package's verb
    """Opens an instrument, which resets it; use it as a context manager.

    Args:
        serial: the serial number (the library compares its first 8
            characters). May be left out when exactly one instrument is
            attached.

    Raises:
        NotFoundError: no such instrument; or no serial given and not
            exactly one instrument attached (the message lists them).
        BusyError: another program (or another open in this one) has it.
        LockError: the lock file cannot be opened or locked.
    """
    if serial is None:
        attached = list_instruments()
        if len(attached) != 1:
            listed = ", ".join(attached) if attached else "none"
            raise NotFoundError(
                f"give the serial number of the instrument to open: {len(attached)} "
                f"instruments are attached ({listed})", attached=attached)
        serial = attached[0]
    return Instrument._open(serial)


def _encoded_serial(serial: Any) -> bytes:
    if not isinstance(serial, str):
        raise TypeError(f"serial must be a str, not {type(serial).__name__}")
    try:
        encoded = serial.encode("ascii")
    except UnicodeEncodeError:
        raise ValueError(f"serial numbers are ASCII, not {serial!r}") from None
    if b"\0" in encoded:
        raise ValueError("a serial number holds no NUL character")
    return encoded


def _take_lock(serial: str, encoded: bytes) -> int:
    outcome = _lock.take(encoded)
    if outcome.state is _lock.State.HELD:
        return outcome.fd
    if outcome.state is _lock.State.NO_DIRECTORY:
        warnings.warn(f"no directory for instrument locks (/run/lock is not writable and "
                      f"XDG_RUNTIME_DIR is not set); instrument {serial} is used without a lock",
                      LockWarning, stacklevel=4)
        return -1
    if outcome.state is _lock.State.BUSY:
        who = "another program"
        if outcome.holder_pid:
            who = f"process {outcome.holder_pid}"
            if outcome.holder_program:
                who += f" ({outcome.holder_program})"
        raise BusyError(f"instrument {serial} is in use by {who}",
                        holder_pid=outcome.holder_pid, holder_program=outcome.holder_program)
    raise LockError(f"cannot lock instrument {serial} ({outcome.path}: {outcome.error})",
                    name="lock failed")


class Instrument:
    """One open instrument. Use it as a context manager, or call
    :meth:`close`; a forgotten instrument is closed when it is collected,
    with a :class:`ResourceWarning`.

    One instrument may be shared between threads: its calls are serialised,
    since the library's handle must never be used by two threads at once. It
    cannot be copied, and a process forked from its owner cannot use it (nor
    close it, which would end the owner's session).

    Every method raises :class:`Error` (a subclass per status code) when
    the library reports a failure, :class:`UsbError` once the instrument is
    closed, and :class:`ValueError` / :class:`TypeError` for an argument the
    instrument cannot take, before anything is sent.
    """

    def __init__(self) -> None:
        raise TypeError("use kq6082.open(serial) to open an instrument")

    @classmethod
    def _open(cls, serial: str) -> Instrument:
        encoded = _encoded_serial(serial)
        lib = _library.library()
        lock_fd = _take_lock(serial, encoded)
        try:
            handle = lib.kq6082_OpenDeviceLV(encoded)
            if handle == _NO_MEMORY:
                raise PointerError(f"opening instrument {serial}: out of memory",
                                   code=-5, name="KQ6082_ERR_POINTER", text=status_text(-5))
            if not handle:
                usb_error = last_usb_error()
                raise NotFoundError(f"no instrument with serial number {serial} could be opened"
                                    f"{_access_hint(usb_error)}", usb_error=usb_error)
        except BaseException:
            _lock.release(lock_fd)
            raise
        self = object.__new__(cls)
        self._lib = lib
        self._handle = handle
        self._lock_fd = lock_fd
        self._serial = serial
        self._calls = threading.RLock()
        self._owner_pid = os.getpid()
        return self

    # -- life cycle ---------------------------------------------------------

    @property
    def serial(self) -> str:
        """The serial number it was opened with."""
        return self._serial

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Closes the instrument and releases its lock; again, it does nothing.

        Raises:
            Error: the library could not close it (the instrument counts as
                closed all the same).
        """
        with self._calls:
            handle, self._handle = self._handle, None
            if handle is None:
                return
            if os.getpid() != self._owner_pid:
                # A forked child's copy: the session is its parent's, which a
                # close (the instrument's "host leaving" write) would end.
                _lock.release(self._lock_fd)
                return
            try:
                status = self._lib.kq6082_CloseDevice(handle)
            finally:
                _lock.release(self._lock_fd)
                self._lock_fd = -1
            if status != 0:
                raise error_for(status, f"instrument {self._serial}: closing", last_usb_error())

    def __enter__(self) -> Instrument:
        return self

    def __exit__(self, kind: type[BaseException] | None, value: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is None:
            return
        try:
            warnings.warn(f"instrument {self._serial} was not closed", ResourceWarning,
                          source=self)
        finally:  # also when warnings are errors, or at interpreter shutdown
            try:
                self.close()
            except Exception:  # nobody to tell: a collector has no caller
                pass

    def __reduce__(self) -> Any:
        # A copy would close the one handle twice.
        raise TypeError("an open instrument cannot be copied or pickled")

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<kq6082.Instrument {self._serial} {state}>"

    # -- calling the library -------------------------------------------------

    def _call(self, what: str, function: Callable[..., int], *arguments: Any) -> int:
        """Calls a library function with the handle, under the instrument's
        lock; raises for a failure other than the frequency range."""
        with self._calls:
            if self._handle is None:
                raise error_for(KQ6082_ERR_USB, f"instrument {self._serial} is closed: {what}")
            if os.getpid() != self._owner_pid:
                raise error_for(KQ6082_ERR_USB, f"instrument {self._serial} belongs to process "
                                f"{self._owner_pid}, not to this forked one: {what}")
            status = function(self._handle, *arguments)
            if status < 0 and status != KQ6082_ERR_FREQUENCY_RANGE:
                # Read on this thread, right after the call, as the library asks.
                raise error_for(status, f"instrument {self._serial}: {what}", last_usb_error())
            return status

    def _setting(self, what: str, name: str, *arguments: Any) -> None:
        self._call(what, self._lib.required[name], *arguments)

    # -- settings -----------------------------------------------------------

    def set_frequency(self, hz: int) -> None:
        """Sets the RF frequency in Hz. Above the rated 6 GHz it is still set
        (clamped to 6.1 GHz by the library) and a
        :class:`FrequencyRangeWarning` is emitted."""
        frequency = check.integer("frequency", hz, check.U64)
        status = self._call("setting the frequency", self._lib.kq6082_SetFrequency, frequency)
        if status == KQ6082_ERR_FREQUENCY_RANGE:
            sent = min(frequency, CLAMPED_FREQUENCY_HZ)
            clamped = f" (clamped from {frequency} Hz)" if sent != frequency else ""
            warnings.warn(FrequencyRangeWarning(
                f"instrument {self._serial}: set to {sent} Hz{clamped}, above the rated "
                f"{RATED_FREQUENCY_HZ} Hz"), stacklevel=2)

    def set_rf_gain(self, db: float) -> None:
        """Sets the RF gain in dB, in steps of 0.01 dB (-327.67 to 327.67)."""
        self._setting("setting the RF gain", "kq6082_SetRfGain", check.gain(db))

    def set_rf_amplifier(self, on: bool) -> None:
        """Switches the RF amplifier on or off."""
        self._setting("setting the RF amplifier", "kq6082_SetRfAmplifier",
                      check.flag("on", on))

    def set_rf_path(self, path: int) -> None:
        """Selects RF path 0 or 1."""
        self._setting("setting the RF path", "kq6082_SetRfPath",
                      check.integer("path", path, 1))

    def set_lo_out(self, on: bool) -> None:
        """Switches the LO output on or off."""
        self._setting("setting the LO output", "kq6082_SetLoOut", check.flag("on", on))

    def set_rf_attenuation(self, first: int, second: int) -> None:
        """Sets the two attenuator bytes (0..255 each; first is sent first)."""
        self._setting("setting the RF attenuation", "kq6082_SetRfAttenuation",
                      check.integer("first", first, check.U8),
                      check.integer("second", second, check.U8))

    def set_rf_filter(self, n: int) -> None:
        """Selects RF filter n (0..255)."""
        self._setting("setting the RF filter", "kq6082_SetRfFilter",
                      check.integer("filter", n, check.U8))

    def set_lo_filter(self, n: int) -> None:
        """Selects LO filter n (0..255)."""
        self._setting("setting the LO filter", "kq6082_SetLoFilter",
                      check.integer("filter", n, check.U8))

    def set_dc_offset_dac(self, selector: int, code: int) -> None:
        """Sets DC offset DAC `selector` (0..255) to `code` (0..65535)."""
        self._setting("setting a DC offset DAC", "kq6082_SetDcOffsetDac",
                      check.integer("selector", selector, check.U8),
                      check.integer("code", code, check.U16))

    def set_linearity_dac(self, selector: int, code: int) -> None:
        """Sets linearity DAC `selector` (0..255) to `code` (0..65535)."""
        self._setting("setting a linearity DAC", "kq6082_SetLinearityDac",
                      check.integer("selector", selector, check.U8),
                      check.integer("code", code, check.U16))

    def init(self, mode: int) -> None:
        """Initialises the instrument in mode 0 or 1."""
        self._setting("initialising", "kq6082_InitDevice", check.integer("mode", mode, 1))

    def store_current_state(self) -> None:
        """Makes the instrument store its current state."""
        self._setting("storing the state", "kq6082_StoreCurrentState")

    # -- queries ------------------------------------------------------------

    def status(self) -> DeviceStatus:
        """The flags of the status byte."""
        record = _library.CDeviceStatus()
        self._call("reading the status", self._lib.kq6082_GetDeviceStatus, ctypes.byref(record))
        return from_structure(DeviceStatus, record)

    def temperature(self) -> float:
        """The temperature in degrees Celsius."""
        value = ctypes.c_float()
        self._call("reading the temperature", self._lib.kq6082_GetTemperature,
                   ctypes.byref(value))
        return value.value

    def device_info(self) -> DeviceInfo:
        """The device information from the calibration EEPROM.

        Read byte by byte as the library's kq6082_GetDeviceInfo does (the
        same 24 reads in the same order), but a failed read raises instead
        of leaving 0xFFFFFFFF in its word, which an erased EEPROM holds too.
        """
        with self._calls:
            words = {name: self._read_eeprom("kq6082_ReadCalEeprom", "calibration", address, 4)
                     for name, address, _ in DEVICE_INFO_LAYOUT}
        return device_info_from_words(words)

    def rf_params(self) -> RfParams:
        """The RF parameters (register 0x26, arguments 0 to 4)."""
        record = _library.CRfParams()
        self._call("reading the RF parameters", self._lib.kq6082_FetchRfParams,
                   ctypes.byref(record))
        return from_structure(RfParams, record)

    def read_user_eeprom(self, address: int, count: int = 1, *, progress: bool = False) -> bytes:
        """Reads `count` bytes of the 32 KiB user EEPROM from `address`; the
        whole block must lie in 0x0000..0x7FFF. `progress=True` shows a
        progress bar (needs tqdm)."""
        start, length = check.eeprom_range(address, count, check.USER_EEPROM_SIZE)
        return self._read_eeprom("kq6082_ReadUserEeprom", "user", start, length, progress)

    def read_cal_eeprom(self, address: int, count: int = 1, *, progress: bool = False) -> bytes:
        """Reads `count` bytes of the 64 KiB calibration EEPROM from
        `address`; the whole block must lie in 0x0000..0xFFFF."""
        start, length = check.eeprom_range(address, count, check.CAL_EEPROM_SIZE)
        return self._read_eeprom("kq6082_ReadCalEeprom", "calibration", start, length, progress)

    def _read_eeprom(self, name: str, which: str, start: int, length: int,
                     progress: bool = False) -> bytes:
        function = self._lib.required[name]
        data = bytearray(length)
        byte = ctypes.c_uint8()
        with self._calls:  # the block is read without other calls in between
            for offset in _progress(range(length), progress, f"{which} EEPROM"):
                self._call(f"reading {which} EEPROM address 0x{start + offset:04X}", function,
                           start + offset, ctypes.byref(byte))
                data[offset] = byte.value
        return bytes(data)

    def write_user_eeprom(self, address: int, data: bytes) -> None:
        """Writes `data` to the user EEPROM from `address`, one byte per
        transaction. The whole block must lie in 0x0000..0x7FFF: that is
        checked before the first byte is written."""
        block = check.data_bytes(data)
        start, _ = check.eeprom_range(address, len(block), check.USER_EEPROM_SIZE)
        with self._calls:
            for offset, value in enumerate(block):
                self._call(f"writing user EEPROM address 0x{start + offset:04X}",
                           self._lib.kq6082_WriteUserEeprom, start + offset, value)

    # -- engineering access ---------------------------------------------------

    def reg_read(self, reg: int, argument: int = 0) -> int:
        """Reads register `reg` with a query argument; the reply as an int."""
        number, operand = check.register_operand(reg, argument, check.READ_ARGUMENT_BYTES,
                                                  "argument")
        result = ctypes.c_uint64()
        self._call(f"reading register 0x{number:02X}", self._lib.kq6082_RegRead, number, operand,
                   ctypes.byref(result))
        return result.value

    def reg_write(self, reg: int, value: int) -> None:
        """Writes `value` to register `reg`; it must fit the register's width."""
        number, operand = check.register_operand(reg, value, check.WRITE_REGISTER_BYTES, "value")
        self._call(f"writing register 0x{number:02X}", self._lib.kq6082_RegWrite, number,
                   operand)

    def raw_transfer(self, command: bytes) -> bytes:
        """Sends `command` as it is and returns the reply: as many bytes as
        were sent (the library does not report how many arrived; the rest
        are zero)."""
        packet = check.data_bytes(command)
        if not packet:
            raise ValueError("a command holds at least one byte")
        length = check.integer("command length", len(packet), 0x7FFF_FFFF)
        sent = (ctypes.c_uint8 * length).from_buffer_copy(packet)
        reply = (ctypes.c_uint8 * length)()
        self._call("raw transfer", self._lib.UsbTransfer, length, sent, reply)
        return bytes(reply)


def _access_hint(usb_error: int | None) -> str:
    return " (permission denied: check the USB device's access rights)" if usb_error == -3 else ""


def _progress(steps: Iterable[int], shown: bool, label: str) -> Iterator[int]:
    if not shown:
        return iter(steps)
    try:
        from tqdm import tqdm
    except ImportError:
        warnings.warn("progress=True needs tqdm (Debian: python3-tqdm); no progress bar",
                      RuntimeWarning, stacklevel=4)
        return iter(steps)
    return iter(tqdm(steps, desc=label, unit="B"))
