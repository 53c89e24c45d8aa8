// How the operations reach the instrument: the internal register exchange
// on the record's libusb handle, after the check every operation makes (a
// record that holds no open instrument gets KQ6082_ERR_USB, nothing sent).
// The operations never go through the exported entry points.
#pragma once

#include <cstdint>

#include "kq6082.h"
#include "usb_link/device_handle.h"
#include "usb_link/transaction.h"

namespace kq6082::operations {

inline int32_t WriteRegister(DeviceHandle *handle, std::uint8_t reg, std::uint64_t value) {
    if (!usb_link::IsOpen(handle)) return KQ6082_ERR_USB;
    return usb_link::WriteRegister(handle->usb_handle, reg, value, usb_link::OptionsOf(handle));
}

// `value` is left untouched when the read fails.
inline int32_t ReadRegister(DeviceHandle *handle, std::uint8_t reg, std::uint64_t argument,
                            std::uint64_t &value) {
    if (!usb_link::IsOpen(handle)) return KQ6082_ERR_USB;
    return usb_link::ReadRegister(handle->usb_handle, reg, argument, value,
                                  usb_link::OptionsOf(handle));
}

}  // namespace kq6082::operations
