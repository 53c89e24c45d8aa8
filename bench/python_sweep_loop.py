#!/usr/bin/env python3
"""A Python loop that sets a frequency and then sleeps its dwell, against
the library's sweep engine, on one simulated instrument in one run: 1,000
steps at 2 ms each, so the schedule is 2 s.

    KQ6082_LIBRARY=build/src/libkq6082.so.1 PYTHONPATH=python \\
      build/sim/kq6082-sim -- /usr/bin/python3 bench/python_sweep_loop.py [STEPS] [DWELL_MS]

The loop drifts by every transaction's cost (time.sleep counts from when it
is called); the engine waits for absolute deadlines. Printed: each one's
total time over the schedule, and the last step's lateness.
"""
import ctypes
import sys
import time

import kq6082
from kq6082 import _library


class SweepPoint(ctypes.Structure):
    _fields_ = [("fields", ctypes.c_uint32), ("dwell_us", ctypes.c_uint32),
                ("frequency", ctypes.c_uint64), ("rf_gain", ctypes.c_float),
                ("rf_attenuation", ctypes.c_uint8 * 2), ("rf_path", ctypes.c_uint8),
                ("rf_amplifier", ctypes.c_uint8), ("rf_filter", ctypes.c_uint8),
                ("reserved", ctypes.c_uint8 * 19)]


class SweepStep(ctypes.Structure):
    _fields_ = [("step", ctypes.c_uint64), ("pass_", ctypes.c_uint32), ("point", ctypes.c_uint32),
                ("scheduled_ns", ctypes.c_uint64), ("applied_ns", ctypes.c_uint64),
                ("late_ns", ctypes.c_int64), ("transactions", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32)]


CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.POINTER(SweepStep))
SWEEP_FREQUENCY = 1


def main() -> None:
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    dwell = (float(sys.argv[2]) if len(sys.argv) > 2 else 2.0) / 1000
    schedule = steps * dwell
    frequencies = [1_000_000_000 + 1_000_000 * i for i in range(steps)]
    assert ctypes.sizeof(SweepPoint) == 48 and ctypes.sizeof(SweepStep) == 48

    own = ctypes.CDLL(_library.library().path)  # own prototypes, not the package's
    run_sweep = own.kq6082_RunSweep
    run_sweep.restype = ctypes.c_int32
    run_sweep.argtypes = [ctypes.c_void_p, ctypes.POINTER(SweepPoint), ctypes.c_uint32,
                          ctypes.c_uint32, CALLBACK, ctypes.c_void_p,
                          ctypes.POINTER(ctypes.c_uint32)]
    points = (SweepPoint * steps)()
    for point, hz in zip(points, frequencies):
        point.fields, point.frequency, point.dwell_us = SWEEP_FREQUENCY, hz, round(dwell * 1e6)

    with kq6082.open() as instrument:
        # The loop a user writes by hand.
        start = time.monotonic()
        last_late = 0.0
        for i, hz in enumerate(frequencies):
            instrument.set_frequency(hz)
            last_late = time.monotonic() - (start + i * dwell)
            time.sleep(dwell)
        loop_total = time.monotonic() - start

        # The engine, on the same handle.
        late = []
        callback = CALLBACK(lambda _context, step: late.append(step.contents.late_ns) or 0)
        start = time.monotonic()
        status = run_sweep(instrument._handle, points, steps, 1, callback, None, None)
        engine_total = time.monotonic() - start
        if status != 0:
            sys.exit(f"kq6082_RunSweep failed: {status}")

    print(f"{steps} steps at {dwell * 1e3:g} ms: schedule {schedule:.3f} s")
    print(f"  Python loop with time.sleep  total {loop_total:.3f} s  "
          f"ratio {loop_total / schedule:.3f}  last step late {last_late * 1e3:.1f} ms")
    print(f"  kq6082_RunSweep              total {engine_total:.3f} s  "
          f"ratio {engine_total / schedule:.3f}  last step late {late[-1] / 1e6:.3f} ms "
          f"(callback into Python at every step)")


if __name__ == "__main__":
    main()
