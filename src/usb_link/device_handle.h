// What a caller's DeviceHandle record may be, the larger record the library
// allocates behind it, and the test for one that may reach the bus.
#pragma once

#include <cstdint>
#include <type_traits>

#include "kq6082.h"

namespace kq6082::usb_link {

constexpr std::uint32_t kDefaultTimeoutMs = KQ6082_TIMEOUT_DEFAULT_MS;

// How one handle's transactions run: its transfer timeout, and whether a
// reply shorter than a packet fails the transaction.
struct TransferOptions {
    std::uint32_t timeout_ms = kDefaultTimeoutMs;
    bool strict_replies = false;
};

// The record the open functions allocate (zeroed by calloc, which a failed
// record's caller releases with free()): the fields callers see, then the
// handle's settings. A zero timeout is the default, so that a zeroed record
// needs no initialising.
struct HandleRecord {
    DeviceHandle visible;
    std::uint32_t timeout_ms;
    bool strict_replies;
};
static_assert(std::is_standard_layout_v<HandleRecord>,
              "a DeviceHandle pointer must convert to the record it begins");

inline HandleRecord &RecordOf(DeviceHandle *handle) {
    return *reinterpret_cast<HandleRecord *>(handle);
}

inline TransferOptions OptionsOf(DeviceHandle *handle) {
    const HandleRecord &record = RecordOf(handle);
    return {record.timeout_ms != 0 ? record.timeout_ms : kDefaultTimeoutMs, record.strict_replies};
}

// True only for a record that holds an open USB device: null,
// KQ6082_OPEN_NO_MEMORY and a failed open's record never reach a transfer.
inline bool IsOpen(const DeviceHandle *handle) {
    return handle != nullptr && handle != KQ6082_OPEN_NO_MEMORY && handle->usb_handle != nullptr;
}

}  // namespace kq6082::usb_link
