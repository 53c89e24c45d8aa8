"""The KQ6082 Tango device class: one device per instrument, chosen by serial number.

Every transfer goes through the kq6082 package: its instrument lock, its
argument checks and its messages. The instrument cannot report its settings,
so a setting reads back as the value last written (after a re-open the
device writes them all again); until one is written it reads as INVALID.
"""

from __future__ import annotations

import json
import math
import time
import warnings
from dataclasses import dataclass
from typing import Any, Callable

import tango
from tango import AttrQuality, AttrWriteType, CmdArgType, DevState, DispLevel
from tango.server import Device, attribute, command, device_property

import kq6082
from kq6082 import _arguments as check

# A frequency above the rated 6 GHz (up to the 6.1 GHz the library sends) is
# set all the same: the attribute's max_warning shows it as WARNING quality,
# so the package's Python warning would only clutter the server's output.
warnings.filterwarnings("ignore", category=kq6082.FrequencyRangeWarning)

# Tango's text for an attribute property that has no value.
_NOT_SPECIFIED = ("Not specified", "")


@dataclass(frozen=True)
class _Setting:
    """A writable attribute: how a written value is checked (the package's
    check, named after the attribute), how it is sent, and how its
    memorized text is read back from the database."""

    check: Callable[[Any], Any]
    send: Callable[[kq6082.Instrument, Any], None]
    parse: Callable[[list[str]], Any]


def _attenuation(values: Any) -> tuple[int, int]:
    pair = list(values)
    if len(pair) != 2:
        raise ValueError(f"rf_attenuation must hold two values (first, second), not {len(pair)}")
    return (check.integer("rf_attenuation[0]", pair[0], check.U8),
            check.integer("rf_attenuation[1]", pair[1], check.U8))


def _flag_text(text: list[str]) -> bool:
    return text[0].strip().lower() in ("1", "true")


# In the order they are written again after a re-open.
SETTINGS: dict[str, _Setting] = {
    "frequency": _Setting(
        lambda v: check.whole_number("frequency", v, check.FREQUENCY_MAX_HZ),
        lambda k, v: k.set_frequency(v), lambda t: float(t[0])),
    "rf_gain": _Setting(
        lambda v: check.gain("rf_gain", v), lambda k, v: k.set_rf_gain(v),
        lambda t: float(t[0])),
    "rf_attenuation": _Setting(
        _attenuation, lambda k, v: k.set_rf_attenuation(*v), lambda t: tuple(int(x) for x in t)),
    "rf_path": _Setting(
        lambda v: check.integer("rf_path", v, 1), lambda k, v: k.set_rf_path(v),
        lambda t: int(t[0])),
    "rf_amplifier": _Setting(
        lambda v: bool(check.flag("rf_amplifier", v)), lambda k, v: k.set_rf_amplifier(v),
        _flag_text),
    "rf_filter": _Setting(
        lambda v: check.integer("rf_filter", v, check.U8), lambda k, v: k.set_rf_filter(v),
        lambda t: int(t[0])),
    "lo_filter": _Setting(
        lambda v: check.integer("lo_filter", v, check.U8), lambda k, v: k.set_lo_filter(v),
        lambda t: int(t[0])),
    "lo_out": _Setting(
        lambda v: bool(check.flag("lo_out", v)), lambda k, v: k.set_lo_out(v), _flag_text),
}

# A sweep plan's columns (the package's, as kq6082.sweep names them) and the
# attribute each one sets.
_SWEEP_COLUMNS = {"frequency": "frequency", "gain": "rf_gain", "path": "rf_path",
                  "amplifier": "rf_amplifier", "filter": "rf_filter"}

# Tango memorizes scalar attributes only: the pair is kept by the device in
# the same attribute property that Tango uses for the others.
_MEMORIZED_BY_DEVICE = ("rf_attenuation",)
_MEMORIZED_PROPERTY = "__value"


def _throw(reason: str, description: str, origin: str) -> None:
    tango.Except.throw_exception(reason, description, origin)


def _sentence(text: str) -> str:
    """One sentence: the first letter up, one full stop at the end."""
    text = text.strip().rstrip(".")
    return text[:1].upper() + text[1:] + "."


def _flags_value(status: kq6082.DeviceStatus) -> int:
    return (status.status_bit3 << 3 | status.status_bit2 << 2 | status.status_bit1 << 1
            | status.status_bit0)


def _setting_attribute(dtype: Any, doc: str, **kwargs: Any) -> attribute:
    return attribute(dtype=dtype, access=AttrWriteType.READ_WRITE, doc=doc, memorized=True,
                     **kwargs)


class KQ6082(Device):
    """One KQ6082 USB RF instrument, selected by the device property `serial`.

    States: ON (open and answering), ALARM (temperature outside its alarm
    limits), FAULT (a transfer failed, or the status flags report a fault),
    DISABLE (not attached, or held by another program; re-opened when it
    returns, with every setting written again). Status says why.
    """

    serial = device_property(
        dtype=str, mandatory=True,
        doc="Serial number of the instrument this device drives (e.g. 10000001)")
    fault_flags = device_property(
        dtype=int, default_value=0x0F,
        doc="Status flags that mean a fault: a mask of bits 0..3 of status_flags "
            "(0 ignores them)")
    usb_timeout = device_property(
        dtype=float, default_value=1.0,
        doc="Seconds each USB transfer may take (0.001 to 3600)")
    retry_period = device_property(
        dtype=float, default_value=1.0,
        doc="Seconds between attempts to open an instrument that is missing or busy")

    # -- attributes -----------------------------------------------------------

    frequency = _setting_attribute(
        float, f"RF frequency in Hz, a whole number from 0 to {check.FREQUENCY_MAX_HZ} "
               f"(above the rated {check.FREQUENCY_RATED_HZ} Hz: WARNING quality)",
        unit="Hz", standard_unit="1", display_unit="Hz", format="%.0f",
        max_warning=str(check.FREQUENCY_RATED_HZ))
    rf_gain = _setting_attribute(
        float, f"RF gain in dB, {check.RF_GAIN_MIN_DB} to {check.RF_GAIN_MAX_DB}, "
               f"in steps of 0.01 dB", unit="dB", format="%.2f")
    rf_amplifier = _setting_attribute(bool, "RF amplifier on (true) or off (false)")
    rf_path = _setting_attribute(int, "RF path, 0 or 1", format="%d")
    rf_attenuation = attribute(
        dtype=(int,), max_dim_x=2, access=AttrWriteType.READ_WRITE, format="%d",
        doc="The two attenuator bytes [first, second], 0 to 255 each")
    rf_filter = _setting_attribute(int, "RF filter, 0 to 255", format="%d")
    lo_filter = _setting_attribute(int, "LO filter, 0 to 255", format="%d")
    lo_out = _setting_attribute(bool, "LO output on (true) or off (false)")

    temperature = attribute(
        dtype=float, unit="°C", format="%.2f", polling_period=1000, abs_change="0.1",
        period="1000",
        doc="Instrument temperature in °C, polled every second (change events at 0.1 °C, "
            "periodic events every second); set min_alarm/max_alarm to have the device "
            "go to ALARM outside them")
    status_flags = attribute(
        dtype=CmdArgType.DevUChar, format="0x%02X", polling_period=1000, abs_change="1",
        doc="The instrument's status flags: bit 3 status_bit3 ... bit 0 status_bit0; "
            "those in the fault_flags property put the device in FAULT")

    # -- life cycle -------------------------------------------------------------

    def init_device(self) -> None:
        super().init_device()
        self._instrument: kq6082.Instrument | None = None
        self._absent_why = ""  # why it is not open
        self._unplugged = False  # gone while open, not back yet
        self._fault = ""  # the last transfer's failure, until one succeeds
        self._flags: int | None = None
        self._temperature: float | None = None
        self._next_try = 0.0
        self._settings: dict[str, Any] = self._memorized_settings()
        self._property_error = ""
        try:
            check.timeout_ms("usb_timeout", self.usb_timeout)
        except (ValueError, TypeError) as error:
            self._property_error = f"the device property {error}"
        self.set_state(DevState.INIT)
        self._open()

    def delete_device(self) -> None:
        self._close()

    def always_executed_hook(self) -> None:
        if self._instrument is None and time.monotonic() >= self._next_try:
            self._open()

    def _open(self) -> None:
        self._next_try = time.monotonic() + self.retry_period
        try:
            instrument = kq6082.open(self.serial)
        except kq6082.BusyError as error:
            self._absent(f"{error}; it is opened when it is free")
            return
        except kq6082.NotFoundError:
            if not self._unplugged:
                self._absent(f"instrument {self.serial} is not attached; it is opened when "
                             f"it is plugged in")
            return
        except (kq6082.Error, ValueError, TypeError) as error:
            self._absent(f"instrument {self.serial} cannot be opened: {error}")
            return
        self._instrument = instrument
        self._absent_why = ""
        self._unplugged = False
        self._fault = ""
        try:
            if not self._property_error:
                self._call("setting the USB timeout",
                           lambda k: setattr(k, "timeout", self.usb_timeout))
            # Opening resets the instrument: everything written before is
            # written again, in a fixed order.
            for name, setting in SETTINGS.items():
                if name in self._settings:
                    self._call(f"restoring {name}",
                               lambda k, s=setting, v=self._settings[name]: s.send(k, v))
            self._read_flags()
            self._read_temperature()
        except tango.DevFailed:
            pass  # the state and Status say what failed

    def _close(self) -> None:
        instrument, self._instrument = self._instrument, None
        if instrument is not None:
            try:
                instrument.close()
            except kq6082.Error:
                pass  # closed all the same; an unplugged one cannot say goodbye

    def _absent(self, why: str) -> None:
        self._close()
        self._absent_why = why
        self._flags = None
        self._temperature = None

    # -- calling the package ------------------------------------------------------

    def _call(self, what: str, action: Callable[[kq6082.Instrument], Any]) -> Any:
        """Runs `action` on the open instrument; a failure becomes a DevFailed
        and the device's state (DISABLE when the instrument is gone, FAULT
        for any other failed transfer)."""
        if self._instrument is None:
            _throw("KQ6082_NotAttached", f"{what}: {self._absent_why}", "KQ6082." + what)
        try:
            result = action(self._instrument)
        except kq6082.Error as error:
            if error.usb_error == kq6082.USB_ERROR_NO_DEVICE:
                self._absent(f"instrument {self.serial} was unplugged; it is opened again "
                             f"when it returns")
                self._unplugged = True
                _throw("KQ6082_NotAttached", f"{what}: {error}", "KQ6082." + what)
            self._fault = str(error)
            _throw("KQ6082_TransferFailed", str(error), "KQ6082." + what)
        self._fault = ""
        return result

    def _write_setting(self, name: str, value: Any) -> None:
        setting = SETTINGS[name]
        try:
            checked = setting.check(value)
        except (ValueError, TypeError) as error:
            _throw("KQ6082_OutOfRange", str(error), f"KQ6082.write_{name}")
        self._call(f"setting {name}", lambda k: setting.send(k, checked))
        self._settings[name] = checked

    def _read_setting(self, name: str) -> Any:
        if name not in self._settings:  # nothing written yet: the instrument cannot tell
            empty: Any = [] if name == "rf_attenuation" else 0
            return empty, time.time(), AttrQuality.ATTR_INVALID
        return self._settings[name]

    # -- memorized settings ---------------------------------------------------------

    def _database(self) -> tango.Database | None:
        util = tango.Util.instance()
        return util.get_database() if util._UseDb else None

    def _memorized_settings(self) -> dict[str, Any]:
        """The values written before this device started, as memorized in
        the Tango database (none without a database)."""
        database = self._database()
        if database is None:
            return {}
        stored = database.get_device_attribute_property(self.get_name(), list(SETTINGS))
        settings = {}
        for name, setting in SETTINGS.items():
            text = stored.get(name, {}).get(_MEMORIZED_PROPERTY)
            if not text:
                continue
            try:
                settings[name] = setting.check(setting.parse(list(text)))
            except (ValueError, TypeError):
                continue  # a memorized value the instrument cannot take is not written
        return settings

    def _memorize(self, name: str) -> None:
        database = self._database()
        if database is not None:
            value = [str(v) for v in self._settings[name]]
            database.put_device_attribute_property(
                self.get_name(), {name: {_MEMORIZED_PROPERTY: value}})

    # -- attribute methods -------------------------------------------------------------

    def read_frequency(self) -> Any:
        return self._read_setting("frequency")

    def write_frequency(self, value: float) -> None:
        self._write_setting("frequency", value)

    def read_rf_gain(self) -> Any:
        return self._read_setting("rf_gain")

    def write_rf_gain(self, value: float) -> None:
        self._write_setting("rf_gain", value)

    def read_rf_amplifier(self) -> Any:
        return self._read_setting("rf_amplifier")

    def write_rf_amplifier(self, value: bool) -> None:
        self._write_setting("rf_amplifier", value)

    def read_rf_path(self) -> Any:
        return self._read_setting("rf_path")

    def write_rf_path(self, value: int) -> None:
        self._write_setting("rf_path", value)

    def read_rf_attenuation(self) -> Any:
        return self._read_setting("rf_attenuation")

    def write_rf_attenuation(self, value: Any) -> None:
        self._write_setting("rf_attenuation", [int(v) for v in value])
        for name in _MEMORIZED_BY_DEVICE:
            self._memorize(name)

    def read_rf_filter(self) -> Any:
        return self._read_setting("rf_filter")

    def write_rf_filter(self, value: int) -> None:
        self._write_setting("rf_filter", value)

    def read_lo_filter(self) -> Any:
        return self._read_setting("lo_filter")

    def write_lo_filter(self, value: int) -> None:
        self._write_setting("lo_filter", value)

    def read_lo_out(self) -> Any:
        return self._read_setting("lo_out")

    def write_lo_out(self, value: bool) -> None:
        self._write_setting("lo_out", value)

    def read_temperature(self) -> float:
        return self._read_temperature()

    def _read_temperature(self) -> float:
        self._temperature = self._call("reading the temperature", lambda k: k.temperature())
        return self._temperature

    def read_status_flags(self) -> int:
        return self._read_flags()

    def _read_flags(self) -> int:
        self._flags = _flags_value(self._call("reading the status flags", lambda k: k.status()))
        return self._flags

    # -- state --------------------------------------------------------------------

    def _alarm_limits(self) -> tuple[float, float]:
        properties = self.get_device_attr().get_attr_by_name("temperature").get_properties()
        low, high = -math.inf, math.inf
        if properties.min_alarm not in _NOT_SPECIFIED:
            low = float(properties.min_alarm)
        if properties.max_alarm not in _NOT_SPECIFIED:
            high = float(properties.max_alarm)
        return low, high

    def _condition(self) -> tuple[DevState, str]:
        """The state and the one sentence that says why."""
        if self._property_error:
            return DevState.FAULT, _sentence(self._property_error)
        if self._instrument is None:
            return DevState.DISABLE, _sentence(self._absent_why)
        if self._fault:
            return DevState.FAULT, _sentence(self._fault)
        faults = (self._flags or 0) & self.fault_flags
        if faults:
            return DevState.FAULT, _sentence(
                f"instrument {self.serial} reports a fault in its status flags "
                f"0x{self._flags:02X} (bits {', '.join(str(b) for b in range(4) if faults >> b & 1)})")
        if self._temperature is not None:
            low, high = self._alarm_limits()
            if not low <= self._temperature <= high:
                side, limit = ("above", high) if self._temperature > high else ("below", low)
                return DevState.ALARM, _sentence(
                    f"the temperature of instrument {self.serial}, {self._temperature:.2f} °C, "
                    f"is {side} its alarm limit of {limit:g} °C")
        return DevState.ON, _sentence(f"instrument {self.serial} is open and answering")

    def dev_state(self) -> DevState:
        state, why = self._condition()
        self.set_state(state)
        self.set_status(why)
        return state

    def dev_status(self) -> str:
        self.dev_state()
        return self.get_status()

    # -- commands ---------------------------------------------------------------------

    @command(doc_in="none", display_level=DispLevel.OPERATOR)
    def StoreCurrentState(self) -> None:
        """Makes the instrument store its current settings."""
        self._call("storing the current state", lambda k: k.store_current_state())

    @command(dtype_in=(int,), doc_in="[address, count]: count bytes from address (0..0x7FFF)",
             dtype_out=CmdArgType.DevVarCharArray, doc_out="the bytes read")
    def ReadUserEeprom(self, argument: Any) -> bytes:
        """Reads count bytes of the user EEPROM from address."""
        values = list(argument)
        if len(values) != 2:
            _throw("KQ6082_OutOfRange", f"ReadUserEeprom takes [address, count], not "
                   f"{len(values)} values", "KQ6082.ReadUserEeprom")
        try:
            start, length = check.eeprom_range(values[0], values[1], check.USER_EEPROM_SIZE)
        except (ValueError, TypeError) as error:
            _throw("KQ6082_OutOfRange", str(error), "KQ6082.ReadUserEeprom")
        return self._call(f"reading {length} user EEPROM bytes from 0x{start:04X}",
                          lambda k: k.read_user_eeprom(start, length))

    @command(dtype_in=(int,), doc_in="[address, byte, byte, ...]: the bytes to write from "
             "address (the block within 0..0x7FFF)", display_level=DispLevel.EXPERT)
    def WriteUserEeprom(self, argument: Any) -> None:
        """Writes bytes to the user EEPROM, then reads them back and compares."""
        values = [int(v) for v in argument]
        if not values:
            _throw("KQ6082_OutOfRange", "WriteUserEeprom takes [address, byte, ...]",
                   "KQ6082.WriteUserEeprom")
        try:
            block = check.data_bytes("bytes", values[1:])
            start, length = check.eeprom_range(values[0], len(block), check.USER_EEPROM_SIZE,
                                               "the number of bytes")
        except (ValueError, TypeError) as error:
            _throw("KQ6082_OutOfRange", str(error), "KQ6082.WriteUserEeprom")
        where = f"{length} user EEPROM bytes from 0x{start:04X}"
        self._call(f"writing {where}", lambda k: k.write_user_eeprom(start, block))
        back = self._call(f"reading back {where}", lambda k: k.read_user_eeprom(start, length))
        for offset, (wrote, read) in enumerate(zip(block, back)):
            if wrote != read:
                self._fault = (f"user EEPROM address 0x{start + offset:04X} reads 0x{read:02X} "
                               f"after writing 0x{wrote:02X}")
                _throw("KQ6082_VerifyFailed", self._fault, "KQ6082.WriteUserEeprom")

    @command(dtype_in=str, doc_in='JSON: a list of points, or {"points": [...], "dwell": '
             'seconds, "repeat": passes}; a point is {"frequency": Hz, "gain": dB, '
             '"attenuation1": n, "attenuation2": n, "path": 0|1, "amplifier": bool, '
             '"filter": n, "dwell": seconds} with any of these',
             dtype_out=int, doc_out="the steps done", display_level=DispLevel.EXPERT)
    def RunSweep(self, plan_text: str) -> int:
        """Steps the instrument through a plan in the library's sweep engine."""
        try:
            plan = json.loads(plan_text)
        except ValueError as error:
            _throw("KQ6082_OutOfRange", f"RunSweep takes a JSON plan: {error}", "KQ6082.RunSweep")
        if isinstance(plan, list):
            plan = {"points": plan}
        if not isinstance(plan, dict) or "points" not in plan or set(plan) - {"points", "dwell",
                                                                             "repeat"}:
            _throw("KQ6082_OutOfRange", 'RunSweep takes a list of points or {"points": [...], '
                   '"dwell": seconds, "repeat": passes}', "KQ6082.RunSweep")
        options = {key: plan[key] for key in ("dwell", "repeat") if key in plan}
        try:
            steps = self._call("running a sweep",
                               lambda k: k.run_sweep(plan["points"], **options))
        except (ValueError, TypeError) as error:  # refused before anything was sent
            _throw("KQ6082_OutOfRange", str(error), "KQ6082.RunSweep")
        except tango.DevFailed:
            # Stopped part way: what the instrument holds now is not known.
            for point in plan["points"] if isinstance(plan["points"], list) else []:
                for column in point if isinstance(point, dict) else ():
                    self._settings.pop(_SWEEP_COLUMNS.get(column, "rf_attenuation"), None)
            raise
        # The instrument holds each column's value from the last step that set it.
        for step in steps:
            values = step.values
            for column, name in _SWEEP_COLUMNS.items():
                if column in values:
                    self._settings[name] = SETTINGS[name].check(values[column])
            if "attenuation1" in values:
                self._settings["rf_attenuation"] = _attenuation(
                    [values["attenuation1"], values["attenuation2"]])
        return len(steps)
