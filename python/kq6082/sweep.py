"""Sweep plans for the library's sweep engine (kq6082_RunSweep).

A plan is a list of points; each point names some of the columns below and
their values, and how long it is held (its dwell). The column names are the
command-line tool's (``kq6082 sweep --list FILE``):

=============  =========================================  ==================
column         value                                      Instrument.sweep()
=============  =========================================  ==================
frequency      Hz, a whole number up to 6.1 GHz           ``frequencies``
gain           dB, -327.67 to 327.67                      ``gains``
attenuation1   the first attenuation byte, 0 to 255       ``attenuation1s``
attenuation2   the second attenuation byte, 0 to 255      ``attenuation2s``
path           RF path 0 or 1                             ``paths``
amplifier      RF amplifier off/on (False/True or 0/1)    ``amplifiers``
filter         RF filter 0 to 255                         ``filters``
dwell          seconds the point is held (0 to 4294.96)   ``dwells``
=============  =========================================  ==================

The two attenuation bytes are one setting: a point names both or neither.
"""

from __future__ import annotations

import ctypes
import math
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping, Sequence

from . import _arguments as check
from ._library import CSweepPoint, CSweepStep

# KQ6082_SWEEP_* (kq6082.h).
SWEEP_FREQUENCY = 1 << 0
SWEEP_RF_GAIN = 1 << 1
SWEEP_RF_ATTENUATION = 1 << 2
SWEEP_RF_PATH = 1 << 3
SWEEP_RF_AMPLIFIER = 1 << 4
SWEEP_RF_FILTER = 1 << 5

# A point's dwell is held in whole microseconds, in 32 bits.
DWELL_MAX_US = 0xFFFF_FFFF

COLUMNS = ("frequency", "gain", "attenuation1", "attenuation2", "path", "amplifier", "filter",
           "dwell")


@dataclass(frozen=True)
class SweepStep:
    """What the sweep engine did for one step.

    Attributes:
        step: the step's index over the whole run, from 0.
        pass_: which pass over the points, from 0 (``pass`` is a keyword).
        point: the index of the point in the plan.
        scheduled_ns: when the step was due: the run's start plus the dwells
            of all earlier steps (``time.monotonic_ns()``'s clock).
        applied_ns: when its last setting was acknowledged (same clock).
        late_ns: ``applied_ns - scheduled_ns``.
        transactions: the setting transactions sent for it (only settings
            that changed are sent).
        values: the point's settings, by column name.
        start_ns: when the run started (the first step's ``scheduled_ns``).
    """

    step: int
    pass_: int
    point: int
    scheduled_ns: int
    applied_ns: int
    late_ns: int
    transactions: int
    values: dict[str, Any] = field(default_factory=dict)
    start_ns: int = 0

    @property
    def time(self) -> float:
        """When the step was applied, in seconds since the run started."""
        return (self.applied_ns - self.start_ns) / 1e9

    @property
    def late(self) -> float:
        """How late the step was applied, in seconds."""
        return self.late_ns / 1e9


def step_record(step: CSweepStep, values: dict[str, Any], start_ns: int,
                renumber: int | None = None) -> SweepStep:
    """The record for the engine's KQ6082SweepStep."""
    index = step.step if renumber is None else renumber
    point = step.point if renumber is None else renumber
    return SweepStep(index, step.pass_, point, step.scheduled_ns, step.applied_ns,
                     step.late_ns, step.transactions, values, start_ns)


def _plain(value: Any) -> Any:
    # A NumPy scalar as the Python number it holds (for the records).
    item = getattr(value, "item", None)
    return item() if callable(item) and not isinstance(value, (int, float)) else value


def encode_point(values: Mapping[str, Any], default_dwell: Any, where: str
                 ) -> tuple[CSweepPoint, dict[str, Any]]:
    """One point as the engine's record, every value checked as the setters
    check theirs (and a frequency above 6.1 GHz refused: a sweep never sends
    another value than the one asked for)."""
    unknown = sorted(set(values) - set(COLUMNS))
    if unknown:
        raise ValueError(f"{where}: unknown column {unknown[0]!r} (columns: "
                         f"{', '.join(COLUMNS)})")
    point = CSweepPoint()
    kept: dict[str, Any] = {}

    def given(name: str) -> bool:
        return name in values and values[name] is not None

    if given("frequency"):
        point.frequency = check.whole_number(f"{where}: frequency", values["frequency"],
                                             check.FREQUENCY_MAX_HZ)
        point.fields |= SWEEP_FREQUENCY
        kept["frequency"] = point.frequency
    if given("gain"):
        point.rf_gain = check.gain(f"{where}: gain", values["gain"])
        point.fields |= SWEEP_RF_GAIN
        kept["gain"] = point.rf_gain
    if given("attenuation1") != given("attenuation2"):
        raise ValueError(f"{where}: attenuation1 and attenuation2 are one setting: give both")
    if given("attenuation1"):
        for index, name in enumerate(("attenuation1", "attenuation2")):
            point.rf_attenuation[index] = check.integer(f"{where}: {name}", values[name],
                                                        check.U8)
            kept[name] = point.rf_attenuation[index]
        point.fields |= SWEEP_RF_ATTENUATION
    if given("path"):
        point.rf_path = check.integer(f"{where}: path", values["path"], 1)
        point.fields |= SWEEP_RF_PATH
        kept["path"] = point.rf_path
    if given("amplifier"):
        point.rf_amplifier = check.flag(f"{where}: amplifier", _plain(values["amplifier"]))
        point.fields |= SWEEP_RF_AMPLIFIER
        kept["amplifier"] = bool(point.rf_amplifier)
    if given("filter"):
        point.rf_filter = check.integer(f"{where}: filter", values["filter"], check.U8)
        point.fields |= SWEEP_RF_FILTER
        kept["filter"] = point.rf_filter
    dwell = values["dwell"] if given("dwell") else default_dwell
    point.dwell_us = dwell_us(f"{where}: dwell", dwell)
    kept["dwell"] = point.dwell_us / 1e6
    if point.fields == 0:
        raise ValueError(f"{where}: the point sets nothing (columns: {', '.join(COLUMNS[:-1])})")
    return point, kept


def dwell_us(name: str, seconds: Any) -> int:
    """Seconds as the engine's whole microseconds (0 to 2^32 - 1)."""
    number = check.real(name, 0 if seconds is None else seconds)
    microseconds = round(number * 1e6)
    if not 0 <= microseconds <= DWELL_MAX_US:
        raise ValueError(f"{name} must be from 0 to {DWELL_MAX_US / 1e6} seconds, not {number}")
    return microseconds


def points_of(points: Any) -> list[dict[str, Any]]:
    """A plan as one dict per point: a sequence of mappings keyed by column
    name, or a NumPy structured array with those field names."""
    names = getattr(getattr(points, "dtype", None), "names", None)
    if names is not None:  # a NumPy structured array: a record per point
        return [{name: row[name] for name in names} for row in points]
    if isinstance(points, (str, bytes, Mapping)):
        raise TypeError("points must be a sequence of dicts (or a NumPy structured array), "
                        f"not {type(points).__name__}")
    plan = list(points)
    for index, point in enumerate(plan):
        if not isinstance(point, Mapping):
            raise TypeError(f"point {index} must be a dict of column values, not "
                            f"{type(point).__name__}")
    return [dict(point) for point in plan]


def columns_to_points(columns: dict[str, Any]) -> list[dict[str, Any]]:
    """Instrument.sweep()'s keywords (one per column, a value or a sequence
    each) as one dict per point: the sequences must be of one length; a
    single value is used for every point."""
    lengths = {}
    for name, value in columns.items():
        if value is None or isinstance(value, (str, bytes)):
            continue
        if _is_sequence(value):
            lengths[name] = len(value)
    if len(set(lengths.values())) > 1:
        raise ValueError("the columns are not of the same length: " +
                         ", ".join(f"{name}s has {n}" for name, n in lengths.items()))
    count = next(iter(lengths.values()), 1)
    if count == 0:
        raise ValueError("a sweep has at least one point")
    return [{name: (value[i] if name in lengths else value)
             for name, value in columns.items() if value is not None}
            for i in range(count)]


def _is_sequence(value: Any) -> bool:
    if getattr(value, "ndim", None) == 0:  # a NumPy scalar or 0-d array
        return False
    return isinstance(value, Sequence) or hasattr(value, "__len__") and hasattr(
        value, "__getitem__")


def plan_array(points: Iterable[dict[str, Any]], default_dwell: Any
               ) -> tuple[Any, list[dict[str, Any]]]:
    """The engine's array of points and each point's checked values."""
    encoded = [encode_point(point, default_dwell, f"point {index}")
               for index, point in enumerate(points)]
    if not encoded:
        raise ValueError("a sweep has at least one point")
    array = (CSweepPoint * len(encoded))(*(point for point, _ in encoded))
    return array, [values for _, values in encoded]


def passes(repeat: Any) -> int:
    """``repeat`` as the engine's pass count: 1 or more, or math.inf for
    "until stopped" (2^32 - 1 passes)."""
    if isinstance(repeat, float) and math.isinf(repeat) and repeat > 0:
        return 0xFFFF_FFFF
    return check.integer("repeat", repeat, 0xFFFF_FFFE, 1)


_FIELD_VALUES = ((SWEEP_FREQUENCY, ("frequency",)), (SWEEP_RF_GAIN, ("rf_gain",)),
                 (SWEEP_RF_ATTENUATION, ("rf_attenuation",)), (SWEEP_RF_PATH, ("rf_path",)),
                 (SWEEP_RF_AMPLIFIER, ("rf_amplifier",)), (SWEEP_RF_FILTER, ("rf_filter",)))


def _value(point: CSweepPoint, name: str) -> Any:
    value = getattr(point, name)
    return bytes(value) if name == "rf_attenuation" else value


def changed_fields(point: CSweepPoint, sent: CSweepPoint) -> int:
    """The fields of `point` that differ from what was last sent (`sent`:
    its ``fields`` the settings sent so far, its values the last sent), as
    the engine decides within one run."""
    differ = 0
    for bit, (name,) in _FIELD_VALUES:
        if point.fields & bit and (not sent.fields & bit
                                   or _value(point, name) != _value(sent, name)):
            differ |= bit
    return differ


def note_sent(sent: CSweepPoint, point: CSweepPoint, fields: int) -> None:
    """Records that `fields` of `point` were sent."""
    for bit, (name,) in _FIELD_VALUES:
        if fields & bit:
            setattr(sent, name, getattr(point, name))
    sent.fields |= fields


SweepStep.__module__ = "kq6082"
