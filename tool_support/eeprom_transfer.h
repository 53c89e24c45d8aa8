// EEPROM reads and writes for our programs, on the library's block
// functions: progress after each byte, and a way to stop between two
// transactions (Ctrl-C, a client that went away, a shutdown).
#pragma once

#include <cstdint>
#include <functional>

#include "kq6082.h"

namespace kq6082::tools {

struct EepromTransfer {
    std::uint32_t done = 0;      // bytes moved
    std::int32_t status = 0;     // of the block function: 0, or why it stopped
    std::int32_t usb_error = 0;  // libusb's error behind a failed transfer
    bool cancelled() const { return status == KQ6082_ERR_CANCELLED; }
};

// Called after each byte with the bytes done and the total.
using EepromProgress = std::function<void(std::uint32_t done, std::uint32_t total)>;
// Asked before the first transaction and after each byte: true stops.
using StopRequested = std::function<bool()>;

// Reads `count` bytes of `eeprom` (KQ6082_EEPROM_USER or KQ6082_EEPROM_CAL)
// from `address` on into `buffer`.
EepromTransfer ReadEeprom(DeviceHandle *handle, std::int32_t eeprom, std::uint32_t address,
                          std::uint32_t count, std::uint8_t *buffer,
                          const EepromProgress &progress = {}, const StopRequested &stop = {});

// Writes `count` bytes from `data` to the user EEPROM from `address` on.
EepromTransfer WriteUserEeprom(DeviceHandle *handle, std::uint32_t address, std::uint32_t count,
                               const std::uint8_t *data, const EepromProgress &progress = {},
                               const StopRequested &stop = {});

}  // namespace kq6082::tools
