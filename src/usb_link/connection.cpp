// Opening and closing an instrument. The DeviceHandle record owns one USB
// context and, while open, one device handle with interface 0 claimed.
#include <libusb.h>

#include <cstdlib>

#include "kq6082.h"
#include "usb_link/device_handle.h"
#include "usb_link/device_match.h"
#include "usb_link/transaction.h"
#include "usb_link/usb_error.h"
#include "usb_link/usb_resources.h"

namespace kq6082::usb_link {
namespace {

// The last instrument in list order whose serial matches: when two report
// the same serial, the later one is the one opened.
libusb_device *FindLastMatch(const DeviceList &devices, const char *serial) {
    libusb_device *chosen = nullptr;
    for (libusb_device *device : devices) {
        if (!IsInstrument(device)) continue;
        const OpenedDevice probe(device);
        if (!probe.ok()) continue;
        SerialNumber found;
        if (ReadSerial(device, probe.get(), found) && SerialMatches(found, serial)) chosen = device;
    }
    return chosen;
}

// Puts the instrument into its working set-up. The instrument comes up in
// alternate setting 0, which has no endpoints; setting 1 carries the bulk
// pair. None of these results changes the outcome of the open: a device
// that refuses one of them still answers what it can.
void PrepareForTransactions(libusb_device_handle *device) {
    NoteUsbResult(libusb_reset_device(device));
    NoteUsbResult(libusb_set_configuration(device, kConfiguration));
    if (NoteUsbResult(libusb_claim_interface(device, kInterface)) == LIBUSB_SUCCESS)
        NoteUsbResult(libusb_set_interface_alt_setting(device, kInterface, kAlternateSetting));
}

enum class NotFound { kEmptyRecord, kNull };

DeviceHandle *Open(const char *serial, NotFound not_found) {
    // calloc, so that a caller can release a failed record with free(); the
    // zeroed settings behind the visible fields are the defaults.
    auto *record = static_cast<DeviceHandle *>(std::calloc(1, sizeof(HandleRecord)));
    if (record == nullptr) return KQ6082_OPEN_NO_MEMORY;

    UsbContext context;
    if (context.ok()) {
        const DeviceList devices(context.get());
        if (libusb_device *chosen = FindLastMatch(devices, serial)) {
            libusb_device_handle *device = nullptr;
            // A device that vanished or refuses the open since its serial was
            // read counts as not found: nothing is done through a handle that
            // was never opened.
            if (NoteUsbResult(libusb_open(chosen, &device)) == LIBUSB_SUCCESS) {
                record->usb_context = context.Release();
                record->usb_handle = device;
                PrepareForTransactions(device);
                WriteRegister(device, REG_HOST_OPEN, 1);  // the instrument learns a host is here
                return record;
            }
        }
    }
    // Everything acquired has been released by now: the device list and
    // the context by their owners.
    if (not_found == NotFound::kNull) {
        std::free(record);
        return nullptr;
    }
    return record;
}

}  // namespace
}  // namespace kq6082::usb_link

using namespace kq6082::usb_link;

extern "C" KQ6082_API DeviceHandle *kq6082_OpenDevice(const char *serial) noexcept {
    return Open(serial, NotFound::kEmptyRecord);
}

extern "C" KQ6082_API DeviceHandle *kq6082_OpenDeviceLV(const char *serial) noexcept {
    return Open(serial, NotFound::kNull);
}

extern "C" KQ6082_API int32_t kq6082_CloseDevice(DeviceHandle *handle) noexcept {
    // libusb never reports no device for a handle it opened, not even after
    // an unplug, but a handle without one could be closed by nothing.
    if (!IsOpen(handle) || libusb_get_device(handle->usb_handle) == nullptr) return KQ6082_ERR_USB;

    // Tell the instrument the host is leaving. Everything is released even
    // when it cannot hear it (unplugged, or no longer answering).
    WriteRegister(handle->usb_handle, REG_HOST_OPEN, 0, OptionsOf(handle));
    NoteUsbResult(libusb_release_interface(handle->usb_handle, kInterface));
    libusb_close(handle->usb_handle);
    libusb_exit(handle->usb_context);
    std::free(handle);
    return KQ6082_OK;
}
