// Every attached device with the instrument's identity (vendor 0x277C,
// product 0x0017), those that cannot be opened included. The library's
// search silently skips a device it cannot open; a front end must still
// count it (a user with two instruments, one refused, has to choose) and
// say why it cannot be used.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kq6082::tools {

struct AttachedDevice {
    int bus = 0;
    int address = 0;
    std::string port_path;              // "1-9.2", as the kernel names the port
    std::optional<std::string> serial;  // none when it cannot be read
    int open_error = 0;                 // libusb's error opening it or reading the serial; 0: fine

    bool accessible() const { return open_error == 0 && serial.has_value(); }
    // "bus 1 address 2"
    std::string Where() const;
};

// In USB device-list order; empty when libusb itself cannot be used (the
// library's search reports that).
std::vector<AttachedDevice> ScanAttachedDevices();

}  // namespace kq6082::tools
