// EEPROM ranges in one call: the same one-byte transactions as the byte
// functions, in address order, with progress after each byte and a way for
// the caller to stop between two transactions.
#include <cstdint>

#include "kq6082.h"
#include "operations/register_access.h"
#include "operations/setting_encoders.h"

using namespace kq6082::operations;

namespace {

bool RangeFits(uint32_t address, uint32_t count, uint32_t size) {
    return address <= size && count <= size - address;  // no overflow of address + count
}

// Runs `transact(i)` for i = 0..count-1, stopping at the first failure or
// when `progress` asks; `*done` always ends with the bytes completed.
template <typename Transaction>
int32_t RunBlock(uint32_t count, uint32_t *done, kq6082_Progress progress, void *context,
                 Transaction transact) {
    uint32_t completed = 0;
    int32_t status = KQ6082_OK;
    while (completed < count) {
        status = transact(completed);
        if (status != KQ6082_OK) break;
        ++completed;
        if (progress != nullptr && progress(context, completed, count) != 0 && completed < count) {
            status = KQ6082_ERR_CANCELLED;
            break;
        }
    }
    if (done != nullptr) *done = completed;
    return status;
}

struct EepromArea {
    uint8_t read_register;
    uint32_t size;
};

}  // namespace

extern "C" {

KQ6082_API int32_t kq6082_ReadEepromBlock(DeviceHandle *handle, int32_t eeprom, uint32_t address,
                                          uint32_t count, uint8_t *buffer, uint32_t *done,
                                          kq6082_Progress progress, void *context) noexcept {
    if (done != nullptr) *done = 0;
    if (eeprom != KQ6082_EEPROM_USER && eeprom != KQ6082_EEPROM_CAL) return KQ6082_ERR_ARGUMENT;
    const EepromArea area = eeprom == KQ6082_EEPROM_USER
                                ? EepromArea{REG_USER_EEPROM_READ, KQ6082_USER_EEPROM_SIZE}
                                : EepromArea{REG_CAL_EEPROM_READ, KQ6082_CAL_EEPROM_SIZE};
    if (!RangeFits(address, count, area.size)) return KQ6082_ERR_EEPROM_ADDRESS;
    if (buffer == nullptr && count != 0) return KQ6082_ERR_POINTER;
    if (!kq6082::usb_link::IsOpen(handle)) return KQ6082_ERR_USB;
    return RunBlock(count, done, progress, context, [&](uint32_t i) {
        uint64_t value = 0;
        const int32_t status = ReadRegister(handle, area.read_register, address + i, value);
        if (status == KQ6082_OK) buffer[i] = static_cast<uint8_t>(value);
        return status;
    });
}

KQ6082_API int32_t kq6082_WriteUserEepromBlock(DeviceHandle *handle, uint32_t address,
                                               uint32_t count, const uint8_t *data, uint32_t *done,
                                               kq6082_Progress progress, void *context) noexcept {
    if (done != nullptr) *done = 0;
    if (!RangeFits(address, count, KQ6082_USER_EEPROM_SIZE)) return KQ6082_ERR_EEPROM_ADDRESS;
    if (data == nullptr && count != 0) return KQ6082_ERR_POINTER;
    if (!kq6082::usb_link::IsOpen(handle)) return KQ6082_ERR_USB;
    return RunBlock(count, done, progress, context, [&](uint32_t i) {
        return WriteRegister(handle, REG_USER_EEPROM_WRITE,
                             UserEepromWriteValue(address + i, data[i]));
    });
}

}  // extern "C"
