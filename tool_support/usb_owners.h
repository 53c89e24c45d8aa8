// Owners for what our programs get from libusb directly (the library's own
// are inside it): a context, a device list and an opened device, each
// released when its owner goes.
#pragma once

#include <libusb.h>

#include <memory>

namespace kq6082::tools {

struct ContextDeleter {
    void operator()(libusb_context *context) const { libusb_exit(context); }
};
struct HandleDeleter {
    void operator()(libusb_device_handle *handle) const { libusb_close(handle); }
};
struct ListDeleter {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};

using UsbContextOwner = std::unique_ptr<libusb_context, ContextDeleter>;
using UsbHandleOwner = std::unique_ptr<libusb_device_handle, HandleDeleter>;
using UsbListOwner = std::unique_ptr<libusb_device *, ListDeleter>;

}  // namespace kq6082::tools
