// How the library recognises a KQ6082 on the bus and reads its serial
// number. Shared by the open and the search, so both see the same set of
// instruments.
#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>

#include "kq6082.h"

namespace kq6082::usb_link {

inline constexpr std::uint16_t kVendorId = KQ6082_USB_VENDOR_ID;
inline constexpr std::uint16_t kProductId = KQ6082_USB_PRODUCT_ID;
inline constexpr int kConfiguration = 1;
inline constexpr int kInterface = 0;
inline constexpr int kAlternateSetting = 1;

// A serial number is at most 8 ASCII characters; the buffer keeps a zero.
inline constexpr std::size_t kSerialBufferBytes = 9;
inline constexpr std::size_t kSerialCompareChars = KQ6082_SERIAL_MATCH_CHARS;

struct SerialNumber {
    char text[kSerialBufferBytes] = {};
};

// True for a device whose descriptor can be read and carries the
// instrument's vendor and product ID. Nothing is opened.
bool IsInstrument(libusb_device *device);

// Reads the serial-number string of an instrument through `opened`.
// Returns false when the descriptor or the string cannot be read; such a
// device takes no part in an open or a search.
bool ReadSerial(libusb_device *device, libusb_device_handle *opened, SerialNumber &serial);

// The first 8 characters compared, stopping early at a terminating zero of
// either string (as strncmp with length 8). A null `wanted` matches nothing.
bool SerialMatches(const SerialNumber &found, const char *wanted);

}  // namespace kq6082::usb_link
