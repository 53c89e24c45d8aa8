// Where the emulated devices live in sysfs and what the kernel would show
// there: umockdev records (P:/N:/E:/A:/L:/H: lines) for a root hub, an
// instrument and their interfaces, every text attribute written as the kernel
// writes it, newline included.
#ifndef KQ6082_SIM_SYSFS_LAYOUT_H
#define KQ6082_SIM_SYSFS_LAYOUT_H

#include <cstdint>
#include <string>

#include "descriptors.h"

namespace kq6082::sim {

// Ports per root hub; further instruments go to the next bus. Instruments take the
// ports from the last one down: libusb lists devices in the reverse of their sysfs
// order, and with single-digit port names that lists them in the order added.
constexpr unsigned kHubPorts = 9;

struct UsbPlace {
    uint8_t bus = 1;
    uint8_t address = 1;  // 1: the root hub
    uint8_t port = 0;     // on the root hub; 0 for the hub
};

std::string hub_syspath(uint8_t bus);  // without the leading /sys
std::string device_syspath(const UsbPlace &place);
std::string interface_syspath(const UsbPlace &place);
std::string node_name(const UsbPlace &place);  // bus/usb/BBB/DDD, below /dev

// The device and its interface 0 (in alternate setting 0), in one record.
// `serial` is left out of sysfs when the kernel could not show it (empty or
// unprintable), as for a device without a readable serial.
std::string device_record(const UsbPlace &place, const UsbIdentity &identity, bool hub,
                          bool serial_readable);

}  // namespace kq6082::sim

#endif
