// Who else has an instrument: a kernel driver bound to its interface 0, or
// another program that claimed it (through usbfs, which sysfs shows as the
// interface's driver) and the processes with its device node open. Linux
// tells all of this through sysfs and /proc, without a USB request; another
// user's processes only root may look at.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "attached_devices.h"

namespace kq6082::tools {

inline constexpr const char *kSysfsUsbDevices = "/sys/bus/usb/devices";

struct ProcessHolding {
    pid_t pid = 0;
    std::string program;  // the kernel's short name of the process, or ""
};

// The driver bound to interface 0 of the device at `port_path` ("1-9.2"):
// "usbfs" when a program claimed it, or a kernel driver's name; "" when
// the interface is free or sysfs does not say.
std::string DriverOfInterface0(const std::string &port_path,
                               const std::string &sysfs = kSysfsUsbDevices);

// The processes other than this one with `path` open, in /proc order, as far
// as this user may see.
std::vector<ProcessHolding> ProcessesWithFileOpen(const std::string &path);

// "/dev/bus/usb/001/002"
std::string DeviceNodePath(const AttachedDevice &device);

// Who holds interface 0 of `device`: "kernel driver usbtest is bound to
// interface 0", or "another program has claimed interface 0" followed by
// the processes with the device open ("process 1234 (python3) has the device
// open"); "" when the interface is free or the system cannot tell.
std::string DescribeClaim(const AttachedDevice &device,
                          const std::string &sysfs = kSysfsUsbDevices);

// The same for the instrument with this serial, found in sysfs (the kernel's
// copy of its serial, so no request reaches any device); "" when it is not
// found there or its interface is free.
std::string DescribeClaimOf(std::string_view serial, const std::string &sysfs = kSysfsUsbDevices);

}  // namespace kq6082::tools
