#!/usr/bin/env python3
"""The cost of the Python package's set_frequency against the library's C
function, on one simulated instrument in one run:

    KQ6082_LIBRARY=build/src/libkq6082.so.1 PYTHONPATH=python \\
      build/sim/kq6082-sim -- python3 bench/python_set_frequency.py [CALLS]

Both are timed on the same open handle, in alternating rounds (each goes
first in half of them) so that the machine's load hits both alike; the C
function is reached through ctypes with its prototype declared, as directly
as Python can call it. Wall time is dominated by the emulation; the CPU time
of this process (libusb, the preload, Python) shows the package's own share
more clearly. Compare ratios, not absolute times.
"""
import statistics
import sys
import time

import kq6082
from kq6082 import _library


def per_call(function, calls: int) -> tuple[float, float]:
    wall, cpu = time.perf_counter(), time.process_time()
    for i in range(calls):
        function(1_000_000_000 + i)
    return (time.perf_counter() - wall) / calls, (time.process_time() - cpu) / calls


def main() -> None:
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 500
    rounds = 10
    with kq6082.open() as instrument:
        c_function = _library.library().kq6082_SetFrequency
        handle = instrument._handle  # the DeviceHandle the package uses
        timed = {"kq6082 package set_frequency": (instrument.set_frequency, []),
                 "kq6082_SetFrequency (C)": (lambda hz: c_function(handle, hz), [])}
        for round_number in range(rounds):
            order = list(timed.values())[:: 1 if round_number % 2 else -1]
            for function, times in order:
                times.append(per_call(function, calls))
    print(f"{rounds} rounds of {calls} calls; median per call, wall and CPU of this process:")
    medians = {}
    for name, (_, times) in timed.items():
        medians[name] = [statistics.median(t[k] for t in times) for k in (0, 1)]
        wall, cpu = medians[name]
        print(f"  {name:30} {wall * 1e6:8.1f} us wall {cpu * 1e6:8.1f} us CPU")
    (pw, pc), (cw, cc) = medians.values()
    print(f"  ratio package / C: wall {pw / cw:.3f}, CPU {pc / cc:.3f} "
          f"(+{(pc - cc) * 1e6:.1f} us CPU per call)")


if __name__ == "__main__":
    main()
