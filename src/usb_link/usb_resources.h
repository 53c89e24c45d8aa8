// Owners for the libusb resources acquired and released within one call.
#pragma once

#include <libusb.h>

#include <cstddef>

#include "usb_link/usb_error.h"

namespace kq6082::usb_link {

// A USB library context; ended when the owner goes out of scope unless it
// was handed over with Release().
class UsbContext {
  public:
    UsbContext() { initialised_ = NoteUsbResult(libusb_init(&context_)) == LIBUSB_SUCCESS; }
    ~UsbContext() {
        if (initialised_) libusb_exit(context_);
    }
    UsbContext(const UsbContext &) = delete;
    UsbContext &operator=(const UsbContext &) = delete;

    bool ok() const { return initialised_; }
    libusb_context *get() const { return context_; }
    libusb_context *Release() {
        initialised_ = false;
        return context_;
    }

  private:
    libusb_context *context_ = nullptr;
    bool initialised_ = false;
};

// The bus's device list, unreferenced and freed on scope exit.
class DeviceList {
  public:
    explicit DeviceList(libusb_context *context) {
        const ssize_t count = libusb_get_device_list(context, &devices_);
        if (count < 0) {
            devices_ = nullptr;
            status_ = NoteUsbResult(static_cast<int>(count));
        } else {
            count_ = static_cast<std::size_t>(count);
        }
    }
    ~DeviceList() {
        if (devices_ != nullptr) libusb_free_device_list(devices_, 1);
    }
    DeviceList(const DeviceList &) = delete;
    DeviceList &operator=(const DeviceList &) = delete;

    bool ok() const { return status_ == LIBUSB_SUCCESS; }
    libusb_device *const *begin() const { return devices_; }
    libusb_device *const *end() const { return devices_ + count_; }

  private:
    libusb_device **devices_ = nullptr;
    std::size_t count_ = 0;
    int status_ = LIBUSB_SUCCESS;
};

// A device handle open for the length of one step (reading a serial).
class OpenedDevice {
  public:
    explicit OpenedDevice(libusb_device *device) {
        if (NoteUsbResult(libusb_open(device, &handle_)) != LIBUSB_SUCCESS) handle_ = nullptr;
    }
    ~OpenedDevice() {
        if (handle_ != nullptr) libusb_close(handle_);
    }
    OpenedDevice(const OpenedDevice &) = delete;
    OpenedDevice &operator=(const OpenedDevice &) = delete;

    bool ok() const { return handle_ != nullptr; }
    libusb_device_handle *get() const { return handle_; }

  private:
    libusb_device_handle *handle_ = nullptr;
};

}  // namespace kq6082::usb_link
