/*
 * Builds the text a user sees for a failed operation: DescribeFailure joins the operation, the
 * status text and any advice from WhatToDo, while the status wording and the libusb advice come
 * straight from core.
 */
#include "messages.h"

#include <libusb.h>

#include "kq6082.h"
#include "kq6082/attached_devices.hpp"

namespace kq6082::tools {
std::string DescribeStatus(int32_t status, int32_t usb_error) {
    return core::DescribeStatus(status, usb_error);
}

std::string AdviceForUsbError(int libusb_error) {
    return core::AdviceForUsbError(libusb_error);
}

std::string WhatToDo(int32_t status, int32_t usb_error) {
    switch (status) {
        case KQ6082_ERR_TRANSFER:
        case KQ6082_ERR_USB:
            // Without a libusb code there is nothing to advise on, and the empty string makes
            // DescribeFailure leave out the "; " as well.
            return usb_error != 0 ? AdviceForUsbError(usb_error) : std::string();
        case KQ6082_ERR_SHORT_REPLY:
            return "the instrument's reply was incomplete: check the cable, then unplug the "
                   "instrument and plug it in again";
        default:
            return {};
    }
}

std::string DescribeFailure(const std::string &operation, int32_t status, int32_t usb_error) {
    std::string text = operation + ": " + DescribeStatus(status, usb_error);
    if (const std::string advice = WhatToDo(status, usb_error); !advice.empty())
        text += "; " + advice;
    return text;
}

}  // namespace kq6082::tools
