// What our programs tell a user about a failed instrument operation: the
// library's status name and text, libusb's error, and what to do about it.
// One wording for the tool, the server and the C++ programs alike.
#pragma once

#include <cstdint>
#include <string>

namespace kq6082::tools {

// "KQ6082_ERR_TRANSFER: A USB transfer ... (libusb: LIBUSB_ERROR_TIMEOUT)".
std::string DescribeStatus(int32_t status, int32_t usb_error);

// What the user can do about a failure; empty when there is nothing useful
// to say (a usage error, say). `usb_error` is libusb's code, 0 if none.
std::string WhatToDo(int32_t status, int32_t usb_error);

// "OPERATION: " DescribeStatus, then "; " and WhatToDo when there is advice.
// Call it right after the failed call when passing kq6082_LastUsbError().
std::string DescribeFailure(const std::string &operation, int32_t status, int32_t usb_error);

// The advice alone for a libusb error met opening or probing a device.
std::string AdviceForUsbError(int libusb_error);

}  // namespace kq6082::tools
