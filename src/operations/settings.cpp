// The settings: each encodes its arguments and performs one register write.
#include <cstdint>

#include "kq6082.h"
#include "operations/register_access.h"
#include "operations/setting_encoders.h"

using namespace kq6082::operations;

extern "C" {

// Only bit 0 of the mode is written: 1 and 3 both send 1, while 2 sends 0. Without an open device
// WriteRegister returns KQ6082_ERR_USB and sends nothing.
KQ6082_API int32_t kq6082_InitDevice(DeviceHandle *handle, uint8_t mode) noexcept {
    return WriteRegister(handle, REG_INIT_DEVICE, SwitchValue(mode));
}

KQ6082_API int32_t kq6082_SetFrequency(DeviceHandle *handle, uint64_t frequency) noexcept {
    // Kept in a variable because the range test below judges the value written, not the one the
    // caller asked for.
    const uint64_t written = FrequencyValue(frequency);
    const int32_t status = WriteRegister(handle, REG_FREQUENCY, written);
    // A failed write outranks the range report, so KQ6082_ERR_FREQUENCY_RANGE also tells the
    // caller that the write itself succeeded.
    if (status != KQ6082_OK) return status;
    // Above the rated range the instrument still tunes (to at most the
    // ceiling); the caller is told it is out of range.
    return written > kFrequencyRatedMax ? KQ6082_ERR_FREQUENCY_RANGE : KQ6082_OK;
}

KQ6082_API int32_t kq6082_SetRfGain(DeviceHandle *handle, float gain) noexcept {
    return WriteRegister(handle, REG_RF_GAIN, RfGainCode(gain));
}

KQ6082_API int32_t kq6082_SetRfAmplifier(DeviceHandle *handle, uint8_t enable) noexcept {
    return WriteRegister(handle, REG_RF_AMPLIFIER, SwitchValue(enable));
}

KQ6082_API int32_t kq6082_SetRfPath(DeviceHandle *handle, uint8_t path) noexcept {
    return WriteRegister(handle, REG_RF_PATH, SwitchValue(path));
}

KQ6082_API int32_t kq6082_SetLoOut(DeviceHandle *handle, uint8_t enable) noexcept {
    return WriteRegister(handle, REG_LO_OUT, SwitchValue(enable));
}

KQ6082_API int32_t kq6082_SetRfAttenuation(DeviceHandle *handle, uint8_t first,
                                           uint8_t second) noexcept {
    // Both bytes share one value with first on top: first 10 and second 5 give 10 * 256 + 5 =
    // 2565, or 0x0A05.
    return WriteRegister(handle, REG_RF_ATTENUATION, AttenuationValue(first, second));
}

KQ6082_API int32_t kq6082_SetRfFilter(DeviceHandle *handle, uint8_t filter) noexcept {
    // The byte goes out whole, with no mask or range check here.
    return WriteRegister(handle, REG_RF_FILTER, filter);
}

KQ6082_API int32_t kq6082_SetLoFilter(DeviceHandle *handle, uint8_t filter) noexcept {
    return WriteRegister(handle, REG_LO_FILTER, filter);
}

KQ6082_API int32_t kq6082_SetDcOffsetDac(DeviceHandle *handle, uint8_t selector,
                                         uint16_t code) noexcept {
    // Selector 2 with code 0x1234 gives 0x021234; the code's 16-bit type keeps it from spilling
    // into the selector.
    return WriteRegister(handle, REG_DC_OFFSET_DAC, DacValue(selector, code));
}

KQ6082_API int32_t kq6082_SetLinearityDac(DeviceHandle *handle, uint8_t selector,
                                          uint16_t code) noexcept {
    return WriteRegister(handle, REG_LINEARITY_DAC, DacValue(selector, code));
}

KQ6082_API int32_t kq6082_StoreCurrentState(DeviceHandle *handle) noexcept {
    return WriteRegister(handle, REG_STORE_STATE, 0);
}

KQ6082_API int32_t kq6082_WriteUserEeprom(DeviceHandle *handle, uint32_t address,
                                          uint8_t data) noexcept {
    // Tested before the handle, so a bad address is reported even when no device is open. The
    // encoder has no check of its own and puts the address above the data: address 0x10 with data
    // 0xAB becomes 0x10AB.
    if (address > kUserEepromLastAddress) return KQ6082_ERR_EEPROM_ADDRESS;
    return WriteRegister(handle, REG_USER_EEPROM_WRITE, UserEepromWriteValue(address, data));
}

}  // extern "C"
