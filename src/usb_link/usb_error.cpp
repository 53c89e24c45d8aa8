// The one piece of state the library keeps: the last libusb failure of each
// thread. It is per thread because handles on other threads must never see
// it, and because a caller asks for it right after the call that failed.
#include "usb_link/usb_error.h"

namespace kq6082::usb_link {
namespace {
thread_local int last_usb_error = LIBUSB_SUCCESS;
}

int NoteUsbResult(int result) {
    if (result < 0) last_usb_error = result;
    return result;
}

int32_t TransferStatus(int libusb_result) {
    return NoteUsbResult(libusb_result) < 0 ? KQ6082_ERR_TRANSFER : KQ6082_OK;
}

int LastUsbError() {
    return last_usb_error;
}

}  // namespace kq6082::usb_link

extern "C" KQ6082_API int32_t kq6082_LastUsbError(void) noexcept {
    return kq6082::usb_link::LastUsbError();
}
