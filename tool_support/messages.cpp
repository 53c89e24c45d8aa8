#include "messages.h"

#include <libusb.h>

#include "kq6082.h"

namespace kq6082::tools {
namespace {

struct Advice {
    int usb_error;
    const char *text;
};

// By libusb error, the most specific first; what a user at the bench can
// check or change.
constexpr Advice kUsbAdvice[] = {
    {LIBUSB_ERROR_ACCESS,
     "permission denied: install the udev rule 60-kq6082.rules into /etc/udev/rules.d (or "
     "lib/udev/rules.d), run 'udevadm control --reload-rules', then unplug and re-plug the "
     "instrument"},
    {LIBUSB_ERROR_NO_DEVICE, "the instrument was unplugged: reconnect it"},
    {LIBUSB_ERROR_TIMEOUT,
     "the instrument does not answer: check its power, then unplug it and plug it in again"},
    {LIBUSB_ERROR_BUSY, "another program or driver has claimed the instrument's interface"},
    {LIBUSB_ERROR_PIPE,
     "the instrument refused the transfer: if it happens again, unplug it and "
     "plug it in again"},
    {LIBUSB_ERROR_IO,
     "the USB link failed: check the cable, then unplug the instrument and plug "
     "it in again"},
    {LIBUSB_ERROR_OVERFLOW,
     "the instrument sent more than asked for: unplug it and plug it in "
     "again"},
};

}  // namespace

std::string DescribeStatus(int32_t status, int32_t usb_error) {
    std::string text = std::string(kq6082_StatusName(status)) + ": " + kq6082_StatusText(status);
    if (usb_error != 0) text += std::string(" (libusb: ") + libusb_error_name(usb_error) + ")";
    return text;
}

std::string AdviceForUsbError(int libusb_error) {
    for (const Advice &advice : kUsbAdvice)
        if (advice.usb_error == libusb_error) return advice.text;
    return "the instrument cannot be used: unplug it and plug it in again";
}

std::string WhatToDo(int32_t status, int32_t usb_error) {
    switch (status) {
        case KQ6082_ERR_TRANSFER:
        case KQ6082_ERR_USB:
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
