/*
 * Moves a block of EEPROM bytes one library call at a time. Both entry points hand Transfer a step
 * that moves byte i, and Transfer owns the loop, the stop on Ctrl-C, the count and the progress
 * bar. Bytes moved before an early end stay where they were put, and `done` says how many there
 * are.
 */
#include "eeprom_transfer.h"

#include "interrupt.h"

namespace kq6082::cli {
namespace {

using ReadByte = int32_t (*)(DeviceHandle *, uint16_t, uint8_t *) noexcept;

ReadByte ReaderFor(EepromArea area) {
    return area == EepromArea::kUser ? kq6082_ReadUserEeprom : kq6082_ReadCalEeprom;
}

// Runs `step(i)` for i = 0..count-1 until one fails or Ctrl-C is pressed.
template <typename Step>
TransferResult Transfer(std::size_t count, ProgressBar &progress, Step step) {
    TransferResult result;
    for (std::size_t i = 0; i < count; ++i) {
        // Tested before the step, so a stop falls between two transactions and leaves status at 0.
        if (Interrupted()) {
            result.interrupted = true;
            return result;
        }
        if (const int32_t status = step(i); status != KQ6082_OK) {
            result.status = status;
            result.usb_error = kq6082_LastUsbError();
            return result;
        }
        result.done = static_cast<std::uint32_t>(i + 1);
        progress.Update(result.done);
    }
    return result;
}

}  // namespace

TransferResult ReadEeprom(DeviceHandle *handle, EepromArea area, std::uint32_t address,
                          std::vector<std::uint8_t> &bytes, ProgressBar &progress) {
    const ReadByte read = ReaderFor(area);
    return Transfer(bytes.size(), progress, [&](std::size_t i) {
        // The cast keeps 16 bits, so the caller must keep address + i within 0xFFFF: 0x10000 would
        // become 0.
        return read(handle, static_cast<uint16_t>(address + i), &bytes[i]);
    });
}

TransferResult WriteUserEeprom(DeviceHandle *handle, std::uint32_t address,
                               const std::vector<std::uint8_t> &bytes, ProgressBar &progress) {
    return Transfer(bytes.size(), progress, [&](std::size_t i) {
        return kq6082_WriteUserEeprom(handle, static_cast<uint32_t>(address + i), bytes[i]);
    });
}

}  // namespace kq6082::cli
