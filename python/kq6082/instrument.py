"""Finding, opening and driving an instrument."""

from __future__ import annotations

import ctypes
import importlib
import inspect
import os
import signal
import threading
import warnings
from types import TracebackType
from typing import Any, Callable, Iterator, Mapping, NoReturn, Sequence

from . import _arguments as check
from . import _library, _lock, _usb, sweep as _sweep
from ._usb import AttachedInstrument
from .errors import (
    KQ6082_ERR_CANCELLED, KQ6082_ERR_FREQUENCY_RANGE, KQ6082_ERR_USB, BusyError, Error, FrequencyRangeWarning,
    LockError, LockWarning, NotFoundError, PointerError, error_for,
    last_usb_error, status_text,
)
from .sweep import SweepStep
from .records import (
    DEVICE_INFO_LAYOUT, DeviceInfo, DeviceStatus, RfParams, device_info_from_words,
    from_structure,
)

# A new handle's transfer timeout in the library, in seconds.
DEFAULT_TIMEOUT_S = 5.0
# Called after each byte of an EEPROM transfer with (bytes done, bytes asked for).
Progress = Callable[[int, int], object]
_NO_MEMORY = ctypes.c_void_p(-5).value  # the open's "cannot allocate the record" pointer
_SEARCH_CAPACITY = 16


def library_version() -> str | None:
    """The loaded library's version ("1.1.0"); None for a library older
    than 1.1, which cannot tell."""
    version = _library.library().optional["kq6082_LibraryVersion"]
    return version().decode() if version is not None else None


def scan() -> list[AttachedInstrument]:
    """Every attached KQ6082, also those this process cannot open (no udev
    rule), in USB device-list order: serial number (None when it cannot be
    read), bus, address, ``accessible``, and for one that is not, the
    ``reason`` with what to do. Nothing is reset, claimed or sent.

    Raises:
        OSError: libusb cannot be loaded or cannot list the devices.
    """
    return _usb.scan()


def list_instruments() -> list[str]:
    """The serial numbers of the attached instruments that can be opened,
    in USB device-list order (:func:`scan` shows the others too). Nothing
    is reset or claimed: each is opened only to read its serial.

    Two instruments the library cannot tell apart (serial numbers that agree
    in their first 8 characters) are both listed; :func:`open` refuses
    either.

    Raises:
        UsbError: the USB library cannot be used.
    """
    listed = _library_list()
    found = _attached()
    return listed if found is None else _whole_serials(listed, found)


def _library_list() -> list[str]:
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


def _whole_serials(listed: list[str], found: list[AttachedInstrument]) -> list[str]:
    # The library lists only the first 8 characters of each serial; scan()
    # reads them whole. Both go in USB device-list order, so each listed
    # serial takes the next openable instrument that begins with it (one
    # plugged in between the two looks is listed as the library saw it).
    taken = [False] * len(found)
    whole = []
    for serial in listed:
        for index, record in enumerate(found):
            if (not taken[index] and record.accessible and record.serial is not None
                    and _match_key(record.serial) == serial):
                taken[index] = True
                serial = record.serial
                break
        whole.append(serial)
    return whole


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
            attached and it can be opened.

    Raises:
        NotFoundError: no such instrument can be opened; or no serial given
            and not exactly one instrument attached, counting those that
            cannot be opened (the message and ``attached`` list them); or
            the serial is shared, as far as the library can tell, with
            another attached instrument (serial numbers that agree in their
            first 8 characters: it could open either; ``alike`` names them).
        BusyError: another program (or another open in this one) has it.
        LockError: the lock file cannot be opened or locked.
    """
    return Instrument._open(_only_instrument() if serial is None else _chosen(serial))


def _attached() -> list[AttachedInstrument] | None:
    """scan(), or None where libusb cannot be asked directly."""
    try:
        return _usb.scan()
    except OSError:
        return None


def _attached_or_listed() -> list[AttachedInstrument]:
    found = _attached()
    if found is None:  # the library's search: the instruments it can open
        found = [AttachedInstrument(s, 0, 0, True) for s in _library_list()]
    return found


def _names(found: list[AttachedInstrument]) -> list[str]:
    return [f.name for f in found]


def _listing(found: list[AttachedInstrument]) -> str:
    if not found:
        return "no KQ6082 instrument is attached"
    return "attached: " + ", ".join(f.describe() for f in found)


def _match_key(serial: str) -> str:
    """What the library sees of a serial number when it opens an instrument."""
    return serial[:_usb.SERIAL_MATCH_CHARS]


def _alike(found: list[AttachedInstrument], serial: str) -> list[str]:
    """The attached instruments the library could open for `serial`: those
    it can open whose serial numbers agree with it in the characters it
    compares, in list order."""
    return [f.serial for f in found if f.accessible and f.serial is not None
            and _match_key(f.serial) == _match_key(serial)]


def _alike_groups(found: list[AttachedInstrument]) -> list[list[str]]:
    groups: list[list[str]] = []
    for record in found:
        if record.accessible and record.serial is not None and not any(
                record.serial in group for group in groups):
            group = _alike(found, record.serial)
            if len(group) > 1:
                groups.append(group)
    return groups


def _describe_alike(serials: list[str]) -> str:
    """The message for instruments the library cannot tell apart (the same
    words as the command-line tool's; a test holds them to its)."""
    names = ", ".join(serials[:-1]) + " and " + serials[-1]
    return (f"instruments {names} cannot be told apart: their serial numbers agree in the first "
            f"{_usb.SERIAL_MATCH_CHARS} characters, the only ones the library compares, so it "
            f"could open either; unplug all but the one you want to use")


def _chosen(serial: str) -> str:
    """`serial`, once it is clear that the library's open can only find
    that instrument."""
    _encoded_serial(serial)  # a wrong type or character before the bus is looked at
    found = _attached_or_listed()
    alike = _alike(found, serial)
    if len(alike) > 1:
        # The library would open one of them, perhaps not the one meant.
        raise NotFoundError(_describe_alike(alike), attached=_names(found), instruments=found,
                            alike=alike)
    refused = [f for f in found if not f.accessible and f.serial == serial]
    if refused and alike:
        # The one asked for cannot be opened; the library would open the
        # other whose serial begins the same.
        raise _not_found(serial, refused[0].usb_error, found)
    return serial


def _only_instrument() -> str:
    found = _attached_or_listed()
    if len(found) == 1 and found[0].accessible and found[0].serial is not None:
        return found[0].serial
    if len(found) == 1:
        message = f"the attached instrument cannot be opened: {found[0].describe()}"
    elif not found:
        message = "no KQ6082 instrument is attached"
    else:
        # One that cannot be opened counts: opening "the other one" could be
        # the wrong instrument.
        message = (f"give the serial number of the instrument to open: {len(found)} "
                   f"instruments are attached: " + ", ".join(f.describe() for f in found))
    groups = _alike_groups(found)
    for group in groups:
        message += "; " + _describe_alike(group)
    raise NotFoundError(message, attached=_names(found), instruments=found,
                        alike=groups[0] if groups else None)


def _not_found(serial: str, usb_error: int | None,
               found: list[AttachedInstrument] | None = None) -> NotFoundError:
    if found is None:
        found = _attached() or []
    wanted = _match_key(serial)
    reasons = [f.reason for f in found if not f.accessible and f.reason and f.serial is not None
               and _match_key(f.serial) == wanted]
    why = f": {reasons[0]}" if reasons else ""
    return NotFoundError(f"no instrument with serial number {serial} could be opened{why} "
                         f"({_listing(found)})", attached=_names(found), instruments=found,
                         usb_error=usb_error)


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
        if outcome.holder_pid == os.getpid():
            who = (f"this process ({outcome.holder_pid}): it is open already here; close "
                   f"that Instrument first, or use it")
        raise BusyError(f"instrument {serial} is in use by {who}",
                        holder_pid=outcome.holder_pid, holder_program=outcome.holder_program)
    raise LockError(f"cannot lock instrument {serial} ({outcome.path}: {outcome.error})",
                    name="lock failed")


class _OpenedByOpen(type):
    # The class is not called: kq6082.open() finds, locks and opens the
    # instrument and returns it. (A metaclass, so that help() shows no
    # constructor at all rather than one that only raises.)
    def __call__(cls, *_: Any, **__: Any) -> NoReturn:
        raise TypeError("use kq6082.open(serial) to open an instrument")


class Instrument(metaclass=_OpenedByOpen):
    """One open instrument, as :func:`kq6082.open` returns it: use
    ``kq6082.open(serial)`` (or ``kq6082.open()`` for the only one attached)
    to get one; the class itself is not called.

    Use it as a context manager, or call :meth:`close`; a forgotten
    instrument is closed when it is collected, with a
    :class:`ResourceWarning`.

    One instrument may be shared between threads: its calls are serialised,
    since the library's handle must never be used by two threads at once. It
    cannot be copied, and a process forked from its owner cannot use it (nor
    close it, which would end the owner's session).

    Every method raises :class:`Error` (a subclass per status code) when
    the library reports a failure, :class:`UsbError` once the instrument is
    closed, and :class:`ValueError` / :class:`TypeError` for an argument the
    instrument cannot take, before anything is sent.
    """

    _lib: _library.Library
    _handle: int | None
    _lock_fd: int
    _serial: str
    _calls: threading.RLock
    _owner_pid: int
    _timeout: float
    _settings_epoch: int
    _sweeping: bool

    # help() shows no call signature: see the class's first lines.
    __signature__ = inspect.Signature()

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
                raise _not_found(serial, last_usb_error())
            # A reply shorter than 8 bytes raises instead of reading as zeros.
            strict = lib.optional["kq6082_SetStrictReplies"]
            if strict is not None:
                strict(handle, 1)
        except BaseException:
            _lock.release(lock_fd)
            raise
        self = object.__new__(cls)
        self._lib = lib
        self._handle = handle
        self._lock_fd = lock_fd
        # What the instrument itself reports: the library matched only the
        # first 8 characters of the serial asked for.
        self._serial = _usb.reported_serial(handle) or serial
        self._calls = threading.RLock()
        self._owner_pid = os.getpid()
        self._timeout = DEFAULT_TIMEOUT_S
        self._settings_epoch = 0  # counts settings made other than by a sweep's steps
        self._sweeping = False
        return self

    # -- life cycle ---------------------------------------------------------

    @property
    def serial(self) -> str:
        """The serial number the instrument reports (``open("10000001XYZ")``
        opens 10000001, as the library compares the first 8 characters)."""
        return self._serial

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run (or the instrument was collected):
        every call then raises :class:`UsbError`."""
        return self._handle is None

    @property
    def timeout(self) -> float:
        """The time each USB transfer may take, in seconds (5 on open; 0.001
        to 3600, kept in whole milliseconds). A transfer that takes longer
        raises :class:`TransferError` with ``usb_error ==
        USB_ERROR_TIMEOUT``.

        Raises:
            Error: the library is older than 1.2 and keeps its own timeout
                (on setting).
        """
        return self._timeout

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        milliseconds = check.timeout_ms("timeout", seconds)
        function = self._lib.optional["kq6082_SetTimeout"]
        if function is None:
            raise error_for(KQ6082_ERR_USB, f"instrument {self._serial}: setting the timeout "
                            f"needs library 1.2 or newer")
        self._call("setting the timeout", function, milliseconds)
        self._timeout = milliseconds / 1000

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
            self._check_usable(what)
            status = function(self._handle, *arguments)
            if status < 0 and status != KQ6082_ERR_FREQUENCY_RANGE:
                # Read on this thread, right after the call, as the library asks.
                raise error_for(status, f"instrument {self._serial}: {what}", last_usb_error())
            return status

    def _check_usable(self, what: str) -> None:
        if self._sweeping:
            raise RuntimeError(f"instrument {self._serial} is running a sweep: on_step must not "
                               f"use it ({what})")
        if self._handle is None:
            raise error_for(KQ6082_ERR_USB, f"instrument {self._serial} is closed: {what}")
        if os.getpid() != self._owner_pid:
            raise error_for(KQ6082_ERR_USB, f"instrument {self._serial} belongs to process "
                            f"{self._owner_pid}, not to this forked one: {what}")

    def _setting(self, what: str, name: str, *arguments: Any) -> None:
        self._settings_epoch += 1
        self._call(what, self._lib.required[name], *arguments)

    # -- settings -----------------------------------------------------------

    def set_frequency(self, hz: check.Real) -> None:
        """Sets the RF frequency in Hz: an integral number, or a float that is
        a whole number of Hz (``2.4e9``). Above the rated 6 GHz it is still
        set (clamped to 6.1 GHz by the library) and a
        :class:`FrequencyRangeWarning` is emitted."""
        frequency = check.whole_number("hz", hz, check.U64)
        self._settings_epoch += 1
        status = self._call("setting the frequency", self._lib.kq6082_SetFrequency, frequency)
        if status == KQ6082_ERR_FREQUENCY_RANGE:
            warnings.warn(FrequencyRangeWarning(frequency, min(frequency, check.FREQUENCY_MAX_HZ)),
                          stacklevel=2)

    def set_rf_gain(self, db: check.Real) -> None:
        """Sets the RF gain in dB, in steps of 0.01 dB (-327.67 to 327.67)."""
        self._setting("setting the RF gain", "kq6082_SetRfGain", check.gain("db", db))

    def set_rf_amplifier(self, on: bool) -> None:
        """Switches the RF amplifier on or off."""
        self._setting("setting the RF amplifier", "kq6082_SetRfAmplifier",
                      check.flag("on", on))

    def set_rf_path(self, path: check.Integral) -> None:
        """Selects RF path 0 or 1."""
        self._setting("setting the RF path", "kq6082_SetRfPath",
                      check.integer("path", path, 1))

    def set_lo_out(self, on: bool) -> None:
        """Switches the LO output on or off."""
        self._setting("setting the LO output", "kq6082_SetLoOut", check.flag("on", on))

    def set_rf_attenuation(self, first: check.Integral, second: check.Integral) -> None:
        """Sets the two attenuator bytes (0..255 each; first is sent first)."""
        self._setting("setting the RF attenuation", "kq6082_SetRfAttenuation",
                      check.integer("first", first, check.U8),
                      check.integer("second", second, check.U8))

    def set_rf_filter(self, n: check.Integral) -> None:
        """Selects RF filter n (0..255)."""
        self._setting("setting the RF filter", "kq6082_SetRfFilter",
                      check.integer("n", n, check.U8))

    def set_lo_filter(self, n: check.Integral) -> None:
        """Selects LO filter n (0..255)."""
        self._setting("setting the LO filter", "kq6082_SetLoFilter",
                      check.integer("n", n, check.U8))

    def set_dc_offset_dac(self, selector: check.Integral, code: check.Integral) -> None:
        """Sets DC offset DAC `selector` (0..255) to `code` (0..65535)."""
        self._setting("setting a DC offset DAC", "kq6082_SetDcOffsetDac",
                      check.integer("selector", selector, check.U8),
                      check.integer("code", code, check.U16))

    def set_linearity_dac(self, selector: check.Integral, code: check.Integral) -> None:
        """Sets linearity DAC `selector` (0..255) to `code` (0..65535)."""
        self._setting("setting a linearity DAC", "kq6082_SetLinearityDac",
                      check.integer("selector", selector, check.U8),
                      check.integer("code", code, check.U16))

    def init(self, mode: check.Integral) -> None:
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
            words = {name: self._read_eeprom(check.EEPROM_CAL, address, 4)
                     for name, address, _ in DEVICE_INFO_LAYOUT}
        return device_info_from_words(words)

    def rf_params(self) -> RfParams:
        """The RF parameters (register 0x26, arguments 0 to 4)."""
        record = _library.CRfParams()
        self._call("reading the RF parameters", self._lib.kq6082_FetchRfParams,
                   ctypes.byref(record))
        return from_structure(RfParams, record)

    def read_user_eeprom(self, address: check.Integral, count: check.Integral = 1, *,
                         progress: bool | Progress = False) -> bytes:
        """Reads `count` bytes of the 32 KiB user EEPROM from `address`; the
        whole block must lie in 0x0000..0x7FFF.

        `progress`: True shows a progress bar (needs tqdm); a callable is
        called as ``progress(done, total)`` after each byte instead. An
        exception it raises (KeyboardInterrupt too) stops the transfer
        before the next byte and comes out of this call."""
        start, length = check.eeprom_range(address, count, check.USER_EEPROM_SIZE)
        return self._read_eeprom(check.EEPROM_USER, start, length, progress)

    def read_cal_eeprom(self, address: check.Integral, count: check.Integral = 1, *,
                        progress: bool | Progress = False) -> bytes:
        """Reads `count` bytes of the 64 KiB calibration EEPROM from
        `address`; the whole block must lie in 0x0000..0xFFFF. `progress`
        as for :meth:`read_user_eeprom`."""
        start, length = check.eeprom_range(address, count, check.CAL_EEPROM_SIZE)
        return self._read_eeprom(check.EEPROM_CAL, start, length, progress)

    def write_user_eeprom(self, address: check.Integral, data: bytes, *,
                          progress: bool | Progress = False) -> None:
        """Writes `data` to the user EEPROM from `address`, one byte per
        transaction. The whole block must lie in 0x0000..0x7FFF: that is
        checked before the first byte is written. `progress` as for
        :meth:`read_user_eeprom`."""
        block = check.data_bytes("data", data)
        start, length = check.eeprom_range(address, len(block), check.USER_EEPROM_SIZE,
                                           "len(data)")
        what = f"writing user EEPROM from address 0x{start:04X}"
        buffer = (ctypes.c_uint8 * max(length, 1)).from_buffer_copy(block.ljust(1, b"\0"))
        block_write = self._lib.optional["kq6082_WriteUserEepromBlock"]
        with _Reporter(progress, length, "user EEPROM") as reporter, self._calls:
            if block_write is None:  # library 1.0/1.1: byte by byte
                self._byte_by_byte(what, start, length, reporter, "written",
                                   lambda offset: (self._lib.kq6082_WriteUserEeprom,
                                                   start + offset, block[offset]))
                return
            self._block_call(what, start, length, "written", reporter, block_write, start,
                             length, buffer)

    def _read_eeprom(self, eeprom: int, start: int, length: int,
                     progress: bool | Progress = False) -> bytes:
        which = "user" if eeprom == check.EEPROM_USER else "calibration"
        buffer = (ctypes.c_uint8 * max(length, 1))()
        block_read = self._lib.optional["kq6082_ReadEepromBlock"]
        with _Reporter(progress, length, f"{which} EEPROM") as reporter, self._calls:
            what = f"reading {which} EEPROM from address 0x{start:04X}"
            if block_read is None:  # library 1.0/1.1: byte by byte
                function = self._lib.required[
                    "kq6082_ReadUserEeprom" if eeprom == check.EEPROM_USER
                    else "kq6082_ReadCalEeprom"]
                self._byte_by_byte(what, start, length, reporter, "read",
                                   lambda offset: (function, start + offset,
                                                   ctypes.byref(buffer, offset)))
            else:
                self._block_call(what, start, length, "read", reporter, block_read, eeprom,
                                 start, length, buffer)
        return bytes(buffer[:length])

    def _block_call(self, what: str, start: int, length: int, verb: str, reporter: _Reporter,
                    function: Callable[..., int], *arguments: Any) -> None:
        """One of the library's EEPROM block functions, which call back after
        each byte: an exception of the progress callable, or Ctrl-C, stops
        the transfer before the next byte and comes out of this call."""
        self._check_usable(what)  # a closed instrument is no transfer stopped part way
        done = ctypes.c_uint32()
        failure: Error | None = None
        with _CtrlC() as ctrl_c:
            reporter.ctrl_c = ctrl_c
            try:
                self._call(what, function, *arguments, ctypes.byref(done), reporter.callback,
                           None)
            except Error as error:
                failure = error
        if ctrl_c.pending:
            # Delivered now as it would have been without the transfer: the
            # default handler raises KeyboardInterrupt, out of this call.
            signal.raise_signal(signal.SIGINT)
        if reporter.raised is not None:  # the progress callable's own exception
            raise reporter.raised
        if failure is not None:
            raise _stopped(failure, self._serial, what, start, done.value, length, verb)

    def _byte_by_byte(self, what: str, start: int, length: int, reporter: _Reporter, verb: str,
                      call: Callable[[int], tuple[Any, ...]]) -> None:
        # Libraries before 1.2 have no block functions: one call per byte.
        self._check_usable(what)
        for offset in range(length):
            function, *arguments = call(offset)
            try:
                self._call(f"{what}: address 0x{start + offset:04X}", function, *arguments)
            except Error as error:
                raise _stopped(error, self._serial, what, start, offset, length, verb) from None
            reporter.step(offset + 1)

    # -- engineering access ---------------------------------------------------

    def reg_read(self, reg: check.Integral, argument: check.Integral = 0) -> int:
        """Reads register `reg` with a query argument; the reply as an int."""
        number, operand = check.register_operand(reg, argument, check.READ_ARGUMENT_BYTES,
                                                  "argument")
        result = ctypes.c_uint64()
        self._call(f"reading register 0x{number:02X}", self._lib.kq6082_RegRead, number, operand,
                   ctypes.byref(result))
        return result.value

    def reg_write(self, reg: check.Integral, value: check.Integral) -> None:
        """Writes `value` to register `reg`; it must fit the register's width."""
        number, operand = check.register_operand(reg, value, check.WRITE_REGISTER_BYTES, "value")
        self._settings_epoch += 1
        self._call(f"writing register 0x{number:02X}", self._lib.kq6082_RegWrite, number,
                   operand)

    def raw_transfer(self, command: bytes) -> bytes:
        """Sends `command` as it is and returns the reply: as many bytes as
        were sent (the library does not report how many arrived; the rest
        are zero)."""
        packet = check.data_bytes("command", command)
        if not packet:
            raise ValueError("command must hold at least one byte")
        length = check.integer("len(command)", len(packet), 0x7FFF_FFFF)
        sent = (ctypes.c_uint8 * length).from_buffer_copy(packet)
        reply = (ctypes.c_uint8 * length)()
        self._settings_epoch += 1
        self._call("raw transfer", self._lib.UsbTransfer, length, sent, reply)
        return bytes(reply)


    # -- sweeps ---------------------------------------------------------------

    def run_sweep(self, points: Sequence[Mapping[str, Any]] | Any, dwell: check.Real = 0.0,
                  repeat: check.Integral | float = 1,
                  on_step: Callable[[SweepStep], object] | None = None) -> list[SweepStep]:
        """Steps the instrument through `points` on time, in the library's
        sweep engine, and returns a record per step.

        Args:
            points: a sequence of dicts keyed by the tool's CSV column names
                (``{"frequency": 2_400_000_000, "gain": 10}``; see
                :mod:`kq6082.sweep`), or a NumPy structured array with those
                field names. Every point is checked before anything is sent.
            dwell: seconds each point is held, for points without a "dwell".
            repeat: passes over the points (math.inf: until on_step stops it).
            on_step: called with each step's :class:`SweepStep` right after
                its settings were applied (before its dwell, whose time it
                takes). Returning False stops the run after that step (the
                steps so far are returned); an exception it raises stops it
                too and comes out of this call. It must not use this
                instrument (RuntimeError), though it may use others.

        Only settings that change are sent: a later step sends only the
        values that differ from those last sent in the run. Steps start at
        absolute times (the run's start plus the earlier dwells), so a late
        step never delays the rest. Ctrl-C stops the run at the next step
        with KeyboardInterrupt.

        Raises:
            ValueError, TypeError: a point the instrument cannot take
                (nothing sent).
            Error: a transaction failed; ``done`` is the steps completed.
        """
        plan = _sweep.points_of(points)
        array, values = _sweep.plan_array(plan, dwell)
        count = _sweep.passes(repeat)
        with self._calls:
            self._settings_epoch += 1  # what the run leaves set is its own business
            records: list[SweepStep] = []

            def keep(step: Any, start_ns: int) -> bool:
                record = _sweep.step_record(step, dict(values[step.point]), start_ns)
                records.append(record)
                return on_step is not None and on_step(record) is False

            self._run_engine("running a sweep", array, len(values), count, keep)
        return records

    def sweep(self, *, frequencies: Any = None, gains: Any = None, attenuation1s: Any = None,
              attenuation2s: Any = None, paths: Any = None, amplifiers: Any = None,
              filters: Any = None, dwells: Any = None) -> Iterator[SweepStep]:
        """A sweep to step through in a loop: each ``next()`` applies the
        next point through the library's sweep engine, holds it for its
        dwell (a settling time; none by default) and yields its
        :class:`SweepStep`, so the loop body can measure at that point::

            for step in instrument.sweep(frequencies=numpy.linspace(1e9, 2e9, 11),
                                         gains=10):
                readings.append(meter.read())

        One keyword per column (the tool's CSV column names, plural): a
        sequence (list, NumPy array) gives a value per point, a single value
        is used for every point; the sequences must be of one length. All
        points are checked here, before anything is sent. As in a run, only
        settings that change are sent (a setting made between steps by other
        calls on this instrument makes the next step send all of its own).
        Ctrl-C during a step stops it with KeyboardInterrupt.

        Raises:
            ValueError, TypeError: a point the instrument cannot take, or
                columns of different lengths (on this call, nothing sent).
        """
        columns = {"frequency": frequencies, "gain": gains, "attenuation1": attenuation1s,
                   "attenuation2": attenuation2s, "path": paths, "amplifier": amplifiers,
                   "filter": filters, "dwell": dwells}
        array, values = _sweep.plan_array(_sweep.columns_to_points(columns), 0)
        return self._step_through(array, values)

    def _step_through(self, array: Any, values: list[dict[str, Any]]) -> Iterator[SweepStep]:
        sent = _library.CSweepPoint()  # what this iteration last sent, field by field
        epoch = self._settings_epoch
        start_ns: int | None = None
        for index, point_values in enumerate(values):
            with self._calls:
                if epoch != self._settings_epoch:
                    sent = _library.CSweepPoint()  # set by other calls since: send everything
                point = _library.CSweepPoint.from_buffer_copy(array[index])
                point.fields = _sweep.changed_fields(point, sent)
                one = (_library.CSweepPoint * 1)(point)
                steps: list[Any] = []

                def keep(step: Any, first_ns: int) -> bool:
                    steps.append(_library.CSweepStep.from_buffer_copy(step))
                    return False

                try:
                    self._run_engine(f"sweep step {index}", one, 1, 1, keep)
                except BaseException:
                    sent = _library.CSweepPoint()
                    raise
                _sweep.note_sent(sent, point, point.fields)
                epoch = self._settings_epoch
            step = steps[0]
            if start_ns is None:
                start_ns = int(step.scheduled_ns)
            yield _sweep.step_record(step, dict(point_values), start_ns, renumber=index)

    def _run_engine(self, what: str, array: Any, count: int, passes: int,
                    keep: Callable[[Any, int], bool]) -> None:
        """kq6082_RunSweep with a callback that hands each step to `keep`
        (True stops the run); the caller holds the instrument's lock.
        Exceptions of `keep`, and Ctrl-C, stop the run at the next step and
        come out of this call."""
        run = self._lib.optional["kq6082_RunSweep"]
        if run is None:
            raise error_for(KQ6082_ERR_USB, f"instrument {self._serial}: sweeps need library "
                            f"1.3 or newer")
        self._check_usable(what)
        raised: list[BaseException] = []
        stopped: list[bool] = []
        start: list[int] = []
        ctrl_c = _CtrlC()

        def from_engine(_context: Any, step_pointer: Any) -> int:
            try:
                step = step_pointer.contents
                if not start:
                    start.append(int(step.scheduled_ns))
                if keep(step, start[0]):
                    stopped.append(True)
                    return 1
            except BaseException as error:  # noqa: B036 - Ctrl-C stops the run too
                raised.append(error)
                return 1
            return 1 if ctrl_c.pending else 0

        callback = _library.SWEEP_CALLBACK(from_engine)
        done = ctypes.c_uint32()
        self._sweeping = True
        try:
            with ctrl_c:
                status = run(self._handle, array, count, passes, callback, None,
                             ctypes.byref(done))
            usb_error = last_usb_error()
        finally:
            self._sweeping = False
        if ctrl_c.pending:
            signal.raise_signal(signal.SIGINT)  # KeyboardInterrupt, by default
        if raised:
            raise raised[0]
        if status == KQ6082_ERR_CANCELLED and stopped:
            return
        if status < 0:
            error = error_for(status, f"instrument {self._serial}: {what}: stopped after "
                              f"{done.value} steps", usb_error)
            error.done = done.value
            raise error


class _Reporter:
    """An EEPROM transfer's progress: a tqdm bar, the caller's callable, or
    nothing; ``callback`` is the C callback for the library's block
    functions. An exception in the caller's callable is kept in ``raised``
    and stops the transfer (a C callback cannot raise)."""

    def __init__(self, progress: bool | Progress, total: int, label: str) -> None:
        self.total = total
        self.raised: BaseException | None = None
        self.ctrl_c: _CtrlC | None = None
        self._bar: Any = None
        self._report: Progress | None = None
        if callable(progress):
            self._report = progress
        elif progress:
            self._bar = _progress_bar(total, label)
        self.callback = _library.PROGRESS(self._from_library)

    def __enter__(self) -> _Reporter:
        return self

    def __exit__(self, *_: object) -> None:
        if self._bar is not None:
            self._bar.close()

    def step(self, done: int) -> None:
        """Reports progress of the byte-by-byte fallback."""
        if self._from_library(None, done, self.total):
            raise self.raised  # type: ignore[misc]

    def _from_library(self, _context: Any, done: int, total: int) -> int:
        try:
            if self._bar is not None:
                self._bar.update(done - self._bar.n)
            if self._report is not None:
                self._report(done, total)
        except BaseException as error:  # noqa: B036 - Ctrl-C stops the transfer too
            self.raised = error
            return 1
        # Ctrl-C noted while the library ran: stop before the next byte.
        return 1 if self.ctrl_c is not None and self.ctrl_c.pending else 0


class _CtrlC:
    """Holds Ctrl-C back while the library runs an EEPROM block transfer.

    Python runs its SIGINT handler in the main thread the next time Python
    code runs there, which during a transfer is inside the library's
    progress callback: a KeyboardInterrupt raised there cannot pass through
    the C library (ctypes prints "Exception ignored" and the transfer goes
    on). So, in the main thread and while the program handles SIGINT in
    Python, a handler of ours only notes the signal; the callback then stops
    the transfer before the next byte, and the caller delivers the signal
    again once the library has returned, to the program's own handler
    (KeyboardInterrupt by default). An ignored SIGINT stays ignored.
    """

    def __init__(self) -> None:
        self.pending = False
        self._previous: Any = None

    def __enter__(self) -> _CtrlC:
        if threading.current_thread() is threading.main_thread():
            previous = signal.getsignal(signal.SIGINT)
            if callable(previous):
                self._previous = previous
                signal.signal(signal.SIGINT, self._note)
        return self

    def __exit__(self, *_: object) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)

    def _note(self, _signal: int, _frame: Any) -> None:
        self.pending = True


def _stopped(failure: Error, serial: str, what: str, start: int, done: int, length: int,
             verb: str) -> Error:
    """A block transfer's failure, saying how far it got: ``done`` bytes
    were {verb}, and it stopped at ``address``."""
    address = start + done
    error = error_for(failure.code if failure.code is not None else KQ6082_ERR_USB,
                      f"instrument {serial}: {what}: stopped at address 0x{address:04X} after "
                      f"{done} of {length} bytes {verb}", failure.usb_error)
    error.done = done
    error.address = address
    return error


def _progress_bar(total: int, label: str) -> Any:
    try:
        tqdm = importlib.import_module("tqdm").tqdm
    except ImportError:
        warnings.warn("progress=True needs tqdm (Debian: python3-tqdm); no progress bar",
                      RuntimeWarning, stacklevel=5)
        return None
    return tqdm(total=total, desc=label, unit="B")
