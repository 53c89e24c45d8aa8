// What the transport layer shares with the rest of the library: the fixed
// endpoints and timeout, and the test for a handle that may reach the bus.
#pragma once

#include <libusb.h>

#include <cstdint>

#include "kq6082.h"

namespace kq6082::usb_link {

inline constexpr unsigned char kCommandEndpoint = 0x04;  // bulk OUT
inline constexpr unsigned char kReplyEndpoint = 0x83;    // bulk IN
inline constexpr unsigned int kTransferTimeoutMs = 5000;

// The pointer value the open functions hand back when no record could be
// allocated. It must never be dereferenced.
inline DeviceHandle *NoMemoryHandle() {
    return reinterpret_cast<DeviceHandle *>(std::intptr_t{-5});
}

// True only for a record that holds an open USB device: null, the value -5
// and a failed open's record never reach a transfer.
inline bool IsOpen(const DeviceHandle *handle) {
    return handle != nullptr && handle != NoMemoryHandle() && handle->usb_handle != nullptr;
}

}  // namespace kq6082::usb_link
