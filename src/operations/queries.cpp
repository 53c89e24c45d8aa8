// The queries: register reads decoded into the caller's values and records.
// Nothing read is kept between calls.
#include <cstdint>
#include <optional>

#include "kq6082.h"
#include "operations/query_decoders.h"
#include "operations/register_access.h"
#include "usb_link/device_handle.h"

using namespace kq6082::operations;

namespace {

// Reads one little-endian calibration word as four single-byte reads. The
// first failed byte ends the word: an instrument that stopped answering
// costs one timed-out transaction per word, not four. `status` receives
// that read's status.
std::optional<uint32_t> ReadCalWord(DeviceHandle *handle, uint16_t address, int32_t &status) {
    uint32_t word = 0;
    for (unsigned i = 0; i < 4; ++i) {
        uint64_t byte = 0;
        status = ReadRegister(handle, REG_CAL_EEPROM_READ, address + i, byte);
        if (status != KQ6082_OK) return std::nullopt;
        word |= static_cast<uint32_t>(byte & 0xFFu) << (8 * i);
    }
    return word;
}

// Remembers the first failed read of a series.
class FirstFailure {
  public:
    int32_t &next() { return status_ == KQ6082_OK ? status_ : ignored_; }
    int32_t status() const { return status_; }

  private:
    int32_t status_ = KQ6082_OK;
    int32_t ignored_ = KQ6082_OK;
};

int32_t ReadEepromByte(DeviceHandle *handle, uint8_t reg, uint16_t address, uint8_t *data) {
    if (data == nullptr) return KQ6082_ERR_POINTER;
    uint64_t value = 0;
    const int32_t status = ReadRegister(handle, reg, address, value);
    if (status == KQ6082_OK) *data = static_cast<uint8_t>(value);
    return status;
}

}  // namespace

extern "C" {

KQ6082_API int32_t kq6082_GetDeviceStatus(DeviceHandle *handle, DeviceStatus *status) noexcept {
    if (status == nullptr) return KQ6082_ERR_POINTER;
    uint64_t value = 0;
    const int32_t result = ReadRegister(handle, REG_DEVICE_STATUS, 0, value);
    if (result == KQ6082_OK) *status = DecodeStatus(value);
    return result;
}

KQ6082_API int32_t kq6082_GetTemperature(DeviceHandle *handle, float *temperature) noexcept {
    if (temperature == nullptr) return KQ6082_ERR_POINTER;
    uint64_t raw = 0;
    const int32_t result = ReadRegister(handle, REG_TEMPERATURE, 0, raw);
    if (result == KQ6082_OK) *temperature = DecodeTemperature(raw);
    return result;
}

KQ6082_API int32_t kq6082_ReadCalEeprom(DeviceHandle *handle, uint16_t address,
                                        uint8_t *data) noexcept {
    return ReadEepromByte(handle, REG_CAL_EEPROM_READ, address, data);
}

KQ6082_API int32_t kq6082_ReadUserEeprom(DeviceHandle *handle, uint16_t address,
                                         uint8_t *data) noexcept {
    return ReadEepromByte(handle, REG_USER_EEPROM_READ, address, data);
}

KQ6082_API int32_t kq6082_GetDeviceInfo(DeviceHandle *handle, DeviceInfo *info) noexcept {
    if (info == nullptr) return KQ6082_ERR_POINTER;
    // Failed words are reported in the record, but a handle that is no
    // instrument at all is an error of the caller's, not of a read.
    if (!kq6082::usb_link::IsOpen(handle)) return KQ6082_ERR_USB;

    // Address order 4, 8, 12, 16, 36, 40; each field is stored as soon as
    // its word is complete or has failed.
    FirstFailure failed;
    info->cal_word4 = ReadCalWord(handle, 4, failed.next()).value_or(kWordReadFailed);
    info->cal_word8 = ReadCalWord(handle, 8, failed.next()).value_or(kWordReadFailed);
    info->cal_word12 = ReadCalWord(handle, 12, failed.next()).value_or(kWordReadFailed);
    info->cal_word16 = ReadCalWord(handle, 16, failed.next()).value_or(kWordReadFailed);
    const std::optional<uint32_t> word36 = ReadCalWord(handle, 36, failed.next());
    info->cal_real36 = word36 ? RealFromWordBits(*word36) : kRealReadFailed;
    const std::optional<uint32_t> word40 = ReadCalWord(handle, 40, failed.next());
    info->cal_real40 = word40 ? RealFromWordBits(*word40) : kRealReadFailed;
    // The 1.0 behaviour reports failed words in the record only; a handle
    // with strict replies also gets the first failure as the result.
    return kq6082::usb_link::OptionsOf(handle).strict_replies ? failed.status() : KQ6082_OK;
}

KQ6082_API int32_t kq6082_FetchRfParams(DeviceHandle *handle, RfParams *params) noexcept {
    if (params == nullptr) return KQ6082_ERR_POINTER;
    for (unsigned argument = 0; argument <= 4; ++argument) {
        uint64_t reply = 0;
        const int32_t result = ReadRegister(handle, REG_RF_PARAMS, argument, reply);
        if (result != KQ6082_OK) return result;  // earlier queries' fields stay filled
        ApplyRfParam(*params, argument, reply);
    }
    return KQ6082_OK;
}

}  // extern "C"
