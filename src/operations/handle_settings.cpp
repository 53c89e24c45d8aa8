// A handle's own settings: its transfer timeout and strict replies. They
// live in the record the open allocated, behind the fields callers see.
#include <cstdint>

#include "kq6082.h"
#include "usb_link/device_handle.h"

using namespace kq6082::usb_link;

extern "C" {

KQ6082_API int32_t kq6082_SetTimeout(DeviceHandle *handle, uint32_t milliseconds) noexcept {
    if (milliseconds < KQ6082_TIMEOUT_MIN_MS || milliseconds > KQ6082_TIMEOUT_MAX_MS)
        return KQ6082_ERR_ARGUMENT;
    if (!IsOpen(handle)) return KQ6082_ERR_USB;
    RecordOf(handle).timeout_ms = milliseconds;
    return KQ6082_OK;
}

KQ6082_API int32_t kq6082_SetStrictReplies(DeviceHandle *handle, int32_t enable) noexcept {
    if (!IsOpen(handle)) return KQ6082_ERR_USB;
    RecordOf(handle).strict_replies = enable != 0;
    return KQ6082_OK;
}

}  // extern "C"
