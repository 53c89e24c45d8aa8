// EEPROM reads and writes byte by byte (one transaction each), with progress
// on a terminal, stopping at the first failure or at Ctrl-C between two
// transactions.
#pragma once

#include <cstdint>
#include <vector>

#include "arguments.h"
#include "kq6082.h"
#include "progress_bar.h"

namespace kq6082::cli {

struct TransferResult {
    std::uint32_t done = 0;      // bytes moved before the end
    std::int32_t status = 0;     // of the call that failed; 0 when none did
    std::int32_t usb_error = 0;  // libusb's error for that call
    bool interrupted = false;    // stopped by Ctrl-C
};

// Fills `bytes` (already sized) from `address` on.
TransferResult ReadEeprom(DeviceHandle *handle, EepromArea area, std::uint32_t address,
                          std::vector<std::uint8_t> &bytes, ProgressBar &progress);

// Writes `bytes` to the user EEPROM from `address` on (the caller has checked
// that they fit).
TransferResult WriteUserEeprom(DeviceHandle *handle, std::uint32_t address,
                               const std::vector<std::uint8_t> &bytes, ProgressBar &progress);

}  // namespace kq6082::cli
