"""Every attached KQ6082, also those this process cannot open.

The library's search lists only the instruments it can open; one whose device
node the user may not open (no udev rule) is left out without a word. This
module asks libusb itself, through ctypes on ``libusb-1.0.so.0``, which the
kq6082 library is linked against anyway: eleven plain C calls, no Python USB
package needed, and libusb's own error codes for the reason.
"""

from __future__ import annotations

import ctypes
import os
from dataclasses import dataclass
from typing import Any, Iterator

from .errors import usb_error_name

LIBUSB_NAME = "libusb-1.0.so.0"

# The instrument's USB identity (KQ6082_USB_VENDOR_ID, KQ6082_USB_PRODUCT_ID in kq6082.h;
# a test holds these to it).
VENDOR_ID = 0x277C
PRODUCT_ID = 0x0017
# How many leading characters of a serial number the library compares when it
# opens an instrument, and lists (KQ6082_SERIAL_MATCH_CHARS in kq6082.h): two
# instruments whose serials agree in these are one name to it.
SERIAL_MATCH_CHARS = 8

# What to do about a device that cannot be used, by libusb error: the same
# words as the command-line tool and the server (a test holds them to theirs).
_FIX = {
    -3: ("permission denied: install the udev rule 60-kq6082.rules into /etc/udev/rules.d (or "
         "lib/udev/rules.d), run 'udevadm control --reload-rules', then unplug and re-plug the "
         "instrument"),
    -4: "the instrument was unplugged: reconnect it",
    -7: "the instrument does not answer: check its power, then unplug it and plug it in again",
    -6: "another program or driver has claimed the instrument's interface",
    -9: ("the instrument refused the transfer: if it happens again, unplug it and "
         "plug it in again"),
    -1: ("the USB link failed: check the cable, then unplug the instrument and plug "
         "it in again"),
    -8: "the instrument sent more than asked for: unplug it and plug it in again",
}
_OTHER = "the instrument cannot be used: unplug it and plug it in again"


def fix_for(usb_error: int) -> str:
    """What the user can do about a libusb error met opening an instrument."""
    return _FIX.get(usb_error, _OTHER)


@dataclass(frozen=True)
class AttachedInstrument:
    """One attached KQ6082, as :func:`kq6082.scan` finds it.

    Attributes:
        serial: its serial number; ``None`` when it can be read neither from
            the instrument nor from the kernel.
        bus: the USB bus number.
        address: the device address on that bus.
        accessible: whether this process can open it.
        reason: why it cannot be opened and what to do about it (the udev
            rule for "permission denied"); ``None`` when accessible.
        usb_error: libusb's error code behind ``reason``, else ``None``.
    """

    serial: str | None
    bus: int
    address: int
    accessible: bool
    reason: str | None = None
    usb_error: int | None = None

    @property
    def name(self) -> str:
        """The serial number, or "bus B address A" when it cannot be read."""
        return self.serial if self.serial is not None else f"bus {self.bus} address {self.address}"

    def describe(self) -> str:
        """The name, and for one that cannot be opened, why and what to do."""
        return self.name if self.accessible else f"{self.name} (cannot be opened: {self.reason})"


class _DeviceDescriptor(ctypes.Structure):
    _fields_ = [
        ("bLength", ctypes.c_uint8), ("bDescriptorType", ctypes.c_uint8),
        ("bcdUSB", ctypes.c_uint16), ("bDeviceClass", ctypes.c_uint8),
        ("bDeviceSubClass", ctypes.c_uint8), ("bDeviceProtocol", ctypes.c_uint8),
        ("bMaxPacketSize0", ctypes.c_uint8), ("idVendor", ctypes.c_uint16),
        ("idProduct", ctypes.c_uint16), ("bcdDevice", ctypes.c_uint16),
        ("iManufacturer", ctypes.c_uint8), ("iProduct", ctypes.c_uint8),
        ("iSerialNumber", ctypes.c_uint8), ("bNumConfigurations", ctypes.c_uint8),
    ]


_p = ctypes.POINTER
_vp = ctypes.c_void_p
_PROTOTYPES: dict[str, tuple[Any, list[Any]]] = {
    "libusb_init": (ctypes.c_int, [_p(_vp)]),
    "libusb_exit": (None, [_vp]),
    "libusb_get_device_list": (ctypes.c_ssize_t, [_vp, _p(_p(_vp))]),
    "libusb_free_device_list": (None, [_p(_vp), ctypes.c_int]),
    "libusb_get_device_descriptor": (ctypes.c_int, [_vp, _p(_DeviceDescriptor)]),
    "libusb_get_bus_number": (ctypes.c_uint8, [_vp]),
    "libusb_get_device_address": (ctypes.c_uint8, [_vp]),
    "libusb_get_port_numbers": (ctypes.c_int, [_vp, _p(ctypes.c_uint8), ctypes.c_int]),
    "libusb_open": (ctypes.c_int, [_vp, _p(_vp)]),
    "libusb_get_device": (_vp, [_vp]),
    "libusb_close": (None, [_vp]),
    "libusb_get_string_descriptor_ascii": (
        ctypes.c_int, [_vp, ctypes.c_uint8, _p(ctypes.c_ubyte), ctypes.c_int]),
}


def _libusb() -> Any:
    try:
        cdll = ctypes.CDLL(LIBUSB_NAME)
    except OSError as error:
        raise OSError(f"cannot load {LIBUSB_NAME} (Debian: libusb-1.0-0): {error}") from error
    for name, (result, arguments) in _PROTOTYPES.items():
        function = getattr(cdll, name)
        function.restype = result
        function.argtypes = arguments
    return cdll


def _kernel_serial(bus: int, ports: list[int]) -> str | None:
    # The kernel keeps the serial string it read at enumeration in sysfs,
    # readable by everyone, also when the device node is not.
    name = f"{bus}-{'.'.join(map(str, ports))}"
    try:
        with open(os.path.join("/sys/bus/usb/devices", name, "serial"), encoding="ascii",
                  errors="replace") as attribute:
            return attribute.read().strip() or None
    except OSError:
        return None


def _probe(usb: Any, device: Any, descriptor: _DeviceDescriptor) -> AttachedInstrument:
    bus = int(usb.libusb_get_bus_number(device))
    address = int(usb.libusb_get_device_address(device))
    ports = (ctypes.c_uint8 * 7)()
    depth = usb.libusb_get_port_numbers(device, ports, len(ports))
    handle = _vp()
    error = usb.libusb_open(device, ctypes.byref(handle))
    if error == 0:
        try:
            text = (ctypes.c_ubyte * 256)()
            length = usb.libusb_get_string_descriptor_ascii(
                handle, descriptor.iSerialNumber, text, len(text))
        finally:
            usb.libusb_close(handle)
        if length >= 0:
            read = bytes(text[:length]).decode("ascii", "replace")
            return AttachedInstrument(read, bus, address, True)
        error = length
    serial = _kernel_serial(bus, list(ports[:depth])) if depth > 0 else None
    reason = f"{usb_error_name(error)}: {fix_for(error)}"
    return AttachedInstrument(serial, bus, address, False, reason, error)


def _devices(usb: Any, context: Any) -> Iterator[tuple[Any, _DeviceDescriptor]]:
    listing = _p(_vp)()
    count = usb.libusb_get_device_list(context, ctypes.byref(listing))
    if count < 0:
        raise OSError(f"libusb cannot list the USB devices ({usb_error_name(count)})")
    try:
        for index in range(count):
            descriptor = _DeviceDescriptor()
            device = listing[index]
            if (usb.libusb_get_device_descriptor(device, ctypes.byref(descriptor)) == 0
                    and (descriptor.idVendor, descriptor.idProduct) == (VENDOR_ID, PRODUCT_ID)):
                yield device, descriptor
    finally:
        usb.libusb_free_device_list(listing, 1)


def scan() -> list[AttachedInstrument]:
    """Every attached KQ6082 in USB device-list order, each opened only to
    read its serial number (nothing is reset, claimed or sent).

    Raises:
        OSError: libusb cannot be loaded or cannot list the devices.
    """
    usb = _libusb()
    context = _vp()
    error = usb.libusb_init(ctypes.byref(context))
    if error != 0:
        raise OSError(f"libusb cannot be used ({usb_error_name(error)})")
    try:
        return [_probe(usb, device, descriptor) for device, descriptor in _devices(usb, context)]
    finally:
        usb.libusb_exit(context)


def reported_serial(device_handle: int) -> str | None:
    """The serial number an open instrument reports, from the library's
    DeviceHandle record at `device_handle` (its first field is libusb's
    device handle): the kernel's copy in sysfs, else the string descriptor
    read through the open handle. None when neither can be had."""
    usb_handle = _vp.from_address(device_handle).value
    if not usb_handle:
        return None
    try:
        usb = _libusb()
    except OSError:
        return None
    device = usb.libusb_get_device(usb_handle)
    ports = (ctypes.c_uint8 * 7)()
    depth = usb.libusb_get_port_numbers(device, ports, len(ports))
    if depth > 0:
        serial = _kernel_serial(int(usb.libusb_get_bus_number(device)), list(ports[:depth]))
        if serial is not None:
            return serial
    descriptor = _DeviceDescriptor()
    if usb.libusb_get_device_descriptor(device, ctypes.byref(descriptor)) != 0:
        return None
    text = (ctypes.c_ubyte * 256)()
    length = usb.libusb_get_string_descriptor_ascii(usb_handle, descriptor.iSerialNumber, text,
                                                    len(text))
    return bytes(text[:length]).decode("ascii", "replace") if length > 0 else None


AttachedInstrument.__module__ = "kq6082"
