// What a caller's DeviceHandle record may be, and the test for one that
// may reach the bus.
#pragma once

#include "kq6082.h"

namespace kq6082::usb_link {

// True only for a record that holds an open USB device: null,
// KQ6082_OPEN_NO_MEMORY and a failed open's record never reach a transfer.
inline bool IsOpen(const DeviceHandle *handle) {
    return handle != nullptr && handle != KQ6082_OPEN_NO_MEMORY && handle->usb_handle != nullptr;
}

}  // namespace kq6082::usb_link
