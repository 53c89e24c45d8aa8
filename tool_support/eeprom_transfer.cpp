/*
 * Wraps the library's EEPROM block functions so that callers can pass std::function objects for
 * progress and stopping. Both public functions go through Run, which asks once before any
 * transfer, hands the library a plain C callback with a context pointer, and gathers bytes done,
 * status and USB error in one result.
 */
#include "eeprom_transfer.h"

namespace kq6082::tools {
namespace {

// Holds references only, so it must not outlive the block call it is made for; Run keeps it on its
// stack for that long.
struct Callbacks {
    const EepromProgress &progress;
    const StopRequested &stop;

    static int32_t AfterEachByte(void *context, uint32_t done, uint32_t total) {
        const auto *self = static_cast<const Callbacks *>(context);
        // Both functions may be empty, and calling an empty std::function throws, hence the tests.
        // Progress comes first, so the byte just moved is reported even when the transfer then
        // stops.
        if (self->progress) self->progress(done, total);
        return self->stop && self->stop() ? 1 : 0;
    }
};

template <typename Block>
EepromTransfer Run(const EepromProgress &progress, const StopRequested &stop, Block block) {
    EepromTransfer result;
    if (stop && stop()) {
        result.status = KQ6082_ERR_CANCELLED;
        return result;
    }
    Callbacks callbacks{progress, stop};
    result.status = block(&result.done, &Callbacks::AfterEachByte, &callbacks);
    if (result.status == KQ6082_ERR_TRANSFER || result.status == KQ6082_ERR_SHORT_REPLY)
        result.usb_error = kq6082_LastUsbError();
    return result;
}

}  // namespace

EepromTransfer ReadEeprom(DeviceHandle *handle, std::int32_t eeprom, std::uint32_t address,
                          std::uint32_t count, std::uint8_t *buffer, const EepromProgress &progress,
                          const StopRequested &stop) {
    return Run(progress, stop, [&](uint32_t *done, kq6082_Progress callback, void *context) {
        return kq6082_ReadEepromBlock(handle, eeprom, address, count, buffer, done, callback,
                                      context);
    });
}

EepromTransfer WriteUserEeprom(DeviceHandle *handle, std::uint32_t address, std::uint32_t count,
                               const std::uint8_t *data, const EepromProgress &progress,
                               const StopRequested &stop) {
    return Run(progress, stop, [&](uint32_t *done, kq6082_Progress callback, void *context) {
        return kq6082_WriteUserEepromBlock(handle, address, count, data, done, callback, context);
    });
}

}  // namespace kq6082::tools
