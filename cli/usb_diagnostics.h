// Why "nothing found" is never a mystery: USB devices that carry the
// instrument's identity (vendor 0x277C, product 0x0017) but cannot be opened
// or do not tell their serial number, with libusb's reason and what to do.
// The library's search silently skips these; this asks libusb directly.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kq6082::cli {

// The instrument's USB identity.
constexpr std::uint16_t kInstrumentVendorId = 0x277C;
constexpr std::uint16_t kInstrumentProductId = 0x0017;

struct InaccessibleDevice {
    int bus = 0;
    int address = 0;
    std::string error;  // libusb's name, e.g. "LIBUSB_ERROR_ACCESS"
    std::string hint;   // what to do about it
};

// Empty also when libusb itself cannot be used (the search reports that).
std::vector<InaccessibleDevice> FindInaccessibleDevices();

// What to do about a libusb error when opening an instrument.
std::string HintForUsbError(int libusb_error);

}  // namespace kq6082::cli
