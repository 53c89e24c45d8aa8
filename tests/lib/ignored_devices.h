// Devices on the bus that carry a wanted serial but that the open and the
// search must pass over, shared by their tests so both hold the library to
// the same set.
#pragma once

#include <string>
#include <vector>

#include "kq6082/sim.h"

namespace kq6082::test {

struct IgnoredDevice {
    const char *why;
    sim::InstrumentOptions options;
    bool probed;  // opened to read the serial; foreign devices are never opened
};

inline std::vector<IgnoredDevice> IgnoredDevices(const std::string &serial) {
    std::vector<IgnoredDevice> devices = {
        {"another product ID", {}, false},
        {"another vendor ID", {}, false},
        {"cannot be opened", {}, false},
        {"serial cannot be read", {}, true},
    };
    for (IgnoredDevice &device : devices) device.options.serial = serial;
    devices[0].options.product_id = 0x0018;
    devices[1].options.vendor_id = 0x277D;
    devices[2].options.fail_open = true;
    devices[3].options.fail_serial_read = true;
    return devices;
}

}  // namespace kq6082::test
