/*
 * Walks the USB bus in a libusb context of its own and reports the instruments that match by
 * vendor and product number but fail when opened or asked for their serial number.
 * FindInaccessibleDevices filters the device list, probes each match, and turns a failure's code
 * into a name and a hint. The deleters give libusb's resources to unique_ptr, so the early returns
 * release them too.
 */
#include "usb_diagnostics.h"

#include <libusb.h>

#include <memory>

namespace kq6082::cli {
namespace {

struct ContextDeleter {
    void operator()(libusb_context *context) const { libusb_exit(context); }
};
struct HandleDeleter {
    void operator()(libusb_device_handle *handle) const { libusb_close(handle); }
};
// The 1 also drops the list's reference to each device, so no device pointer taken from the list
// may be used once it is freed.
struct ListDeleter {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};

// A device whose descriptor cannot be read counts as no match and goes unreported.
bool IsInstrument(libusb_device *device) {
    libusb_device_descriptor descriptor{};
    return libusb_get_device_descriptor(device, &descriptor) == 0 &&
           descriptor.idVendor == kInstrumentVendorId &&
           descriptor.idProduct == kInstrumentProductId;
}

// 0 when the device opens and tells its serial number, else libusb's error.
int ProbeDevice(libusb_device *device) {
    libusb_device_descriptor descriptor{};
    libusb_get_device_descriptor(device, &descriptor);
    libusb_device_handle *raw_handle = nullptr;
    if (const int error = libusb_open(device, &raw_handle); error != 0) return error;
    const std::unique_ptr<libusb_device_handle, HandleDeleter> handle(raw_handle);
    unsigned char serial[64];
    const int length = libusb_get_string_descriptor_ascii(handle.get(), descriptor.iSerialNumber,
                                                          serial, sizeof serial);
    // A negative length is libusb's error code; the serial number's text itself is not looked at.
    return length < 0 ? length : 0;
}

}  // namespace

std::string HintForUsbError(int libusb_error) {
    switch (libusb_error) {
        case LIBUSB_ERROR_ACCESS:
            return "permission denied: install the udev rule 60-kq6082.rules into "
                   "/etc/udev/rules.d (or lib/udev/rules.d), run 'udevadm control "
                   "--reload-rules', then unplug and re-plug the instrument";
        case LIBUSB_ERROR_BUSY:
            return "another driver or program has claimed the device";
        case LIBUSB_ERROR_NO_DEVICE:
            return "the device was unplugged";
        case LIBUSB_ERROR_PIPE:
        case LIBUSB_ERROR_IO:
        case LIBUSB_ERROR_TIMEOUT:
            return "the device does not answer: unplug and re-plug it";
        default:
            return "the device cannot be used: unplug and re-plug it";
    }
}

std::vector<InaccessibleDevice> FindInaccessibleDevices() {
    std::vector<InaccessibleDevice> found;
    libusb_context *raw_context = nullptr;
    if (libusb_init(&raw_context) != 0) return found;
    // Declared before the list so that it is destroyed after it: libusb_exit must come last.
    const std::unique_ptr<libusb_context, ContextDeleter> context(raw_context);
    libusb_device **raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &raw_list);
    if (count < 0) return found;
    const std::unique_ptr<libusb_device *, ListDeleter> list(raw_list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *device = raw_list[i];
        if (!IsInstrument(device)) continue;
        const int error = ProbeDevice(device);
        if (error == 0) continue;
        // Numbers and strings only, so the entries outlive the device list and the context.
        found.push_back({libusb_get_bus_number(device), libusb_get_device_address(device),
                         libusb_error_name(error), HintForUsbError(error)});
    }
    return found;
}

}  // namespace kq6082::cli
