#!/usr/bin/env python3
"""quickstart.py: the C quickstart's steps from Python, through ctypes.

    kq6082-sim --serial 10000001 -- python3 examples/quickstart.py [LIBRARY]

LIBRARY defaults to libkq6082.so.1 as the dynamic loader finds it.
"""
import ctypes
import sys

KQ6082_OK = 0
NO_MEMORY = ctypes.c_void_p(-5).value  # the open's "out of memory" pointer


class DeviceStatus(ctypes.Structure):
    _fields_ = [("status_bit3", ctypes.c_uint8), ("status_bit2", ctypes.c_uint8),
                ("status_bit1", ctypes.c_uint8), ("status_bit0", ctypes.c_uint8)]


class DeviceInfo(ctypes.Structure):
    _fields_ = [("cal_word4", ctypes.c_uint32), ("cal_word8", ctypes.c_uint32),
                ("cal_real36", ctypes.c_float), ("cal_real40", ctypes.c_float),
                ("cal_word16", ctypes.c_uint32), ("cal_word12", ctypes.c_uint32)]


def load(path):
    kq = ctypes.CDLL(path)
    handle = ctypes.c_void_p
    kq.kq6082_SearchDevicesLV.argtypes = [ctypes.c_char_p]
    kq.kq6082_OpenDeviceLV.argtypes = [ctypes.c_char_p]
    kq.kq6082_OpenDeviceLV.restype = handle
    kq.kq6082_CloseDevice.argtypes = [handle]
    kq.kq6082_SetFrequency.argtypes = [handle, ctypes.c_uint64]
    kq.kq6082_SetRfGain.argtypes = [handle, ctypes.c_float]
    kq.kq6082_GetDeviceStatus.argtypes = [handle, ctypes.POINTER(DeviceStatus)]
    kq.kq6082_GetTemperature.argtypes = [handle, ctypes.POINTER(ctypes.c_float)]
    kq.kq6082_GetDeviceInfo.argtypes = [handle, ctypes.POINTER(DeviceInfo)]
    return kq


def main():
    kq = load(sys.argv[1] if len(sys.argv) > 1 else "libkq6082.so.1")

    joined = ctypes.create_string_buffer(160)  # room for 19 serials of 8 characters
    found = kq.kq6082_SearchDevicesLV(joined)
    if found < 0:
        print(f"Cannot search the USB bus (status {found}).", file=sys.stderr)
        return 1
    text = joined.value.decode("ascii")
    # Serials are 8 characters; the concatenated form has no separator.
    serials = [text[i:i + 8] for i in range(0, len(text), 8)]
    print(f"Instruments found: {found}", *(f"  serial {s}" for s in serials), sep="\n")
    if not serials:
        return 1

    dev = kq.kq6082_OpenDeviceLV(serials[0].encode("ascii"))
    if dev is None or dev == NO_MEMORY:
        print(f"Instrument {serials[0]} could not be opened.", file=sys.stderr)
        return 1
    print(f"Opened instrument {serials[0]}.")
    failures = 0
    status = kq.kq6082_SetFrequency(dev, 2_400_000_000)
    print("Set frequency to 2.4 GHz:", "ok" if status == KQ6082_OK else "FAILED")
    failures += status != KQ6082_OK
    status = kq.kq6082_SetRfGain(dev, 12.5)
    print("Set RF gain to 12.5:", "ok" if status == KQ6082_OK else "FAILED")
    failures += status != KQ6082_OK

    flags = DeviceStatus()
    if kq.kq6082_GetDeviceStatus(dev, ctypes.byref(flags)) == KQ6082_OK:
        print("Status flags (bit 3..0):", flags.status_bit3, flags.status_bit2,
              flags.status_bit1, flags.status_bit0)
    else:
        failures += 1
    celsius = ctypes.c_float()
    if kq.kq6082_GetTemperature(dev, ctypes.byref(celsius)) == KQ6082_OK:
        print(f"Temperature: {celsius.value:.2f} degrees C")
    else:
        failures += 1
    info = DeviceInfo()
    kq.kq6082_GetDeviceInfo(dev, ctypes.byref(info))
    print(f"Calibration words: 0x{info.cal_word4:08X} 0x{info.cal_word8:08X} "
          f"0x{info.cal_word12:08X} 0x{info.cal_word16:08X}; "
          f"values {info.cal_real36:g} {info.cal_real40:g}")

    status = kq.kq6082_CloseDevice(dev)
    print("Closed:", "ok" if status == KQ6082_OK else "FAILED")
    return 0 if failures == 0 and status == KQ6082_OK else 1


if __name__ == "__main__":
    sys.exit(main())
