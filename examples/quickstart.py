#!/usr/bin/env python3
"""quickstart.py: find the attached KQ6082 instruments, open the first, tune
it and read it back, with the kq6082 Python package.

    kq6082-sim --serial 10000001 -- python3 examples/quickstart.py

The package loads libkq6082.so.1, or the library named by KQ6082_LIBRARY.
"""
import sys

import kq6082


def main() -> int:
    serials = kq6082.list_instruments()
    print(f"Instruments found: {len(serials)}", *(f"  serial {s}" for s in serials), sep="\n")
    if not serials:
        print("No KQ6082 is attached.", file=sys.stderr)
        return 1

    with kq6082.open(serials[0]) as instrument:
        print(f"Opened instrument {instrument.serial}.")
        instrument.set_frequency(2_400_000_000)
        print("Set frequency to 2.4 GHz: ok")
        instrument.set_rf_gain(12.5)
        print("Set RF gain to 12.5: ok")

        flags = instrument.status()
        print("Status flags (bit 3..0):", flags.status_bit3, flags.status_bit2,
              flags.status_bit1, flags.status_bit0)
        print(f"Temperature: {instrument.temperature():.2f} degrees C")
        info = instrument.device_info()
        print(f"Calibration words: 0x{info.cal_word4:08X} 0x{info.cal_word8:08X} "
              f"0x{info.cal_word12:08X} 0x{info.cal_word16:08X}; "
              f"values {info.cal_real36:g} {info.cal_real40:g}")
    print("Closed: ok")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except kq6082.Error as error:
        print(f"quickstart: {error}", file=sys.stderr)
        sys.exit(1)
