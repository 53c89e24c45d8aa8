/*
 * Picks out the instrument by vendor and product ID, then reads its serial through an opened
 * handle and compares it with the one wanted; a failed libusb call gives false.
 */
#include "usb_link/device_match.h"

#include <cstring>

#include "usb_link/usb_error.h"

namespace kq6082::usb_link {

bool IsInstrument(libusb_device *device) {
    libusb_device_descriptor descriptor{};
    if (NoteUsbResult(libusb_get_device_descriptor(device, &descriptor)) != LIBUSB_SUCCESS)
        return false;
    return descriptor.idVendor == kVendorId && descriptor.idProduct == kProductId;
}

bool ReadSerial(libusb_device *device, libusb_device_handle *opened, SerialNumber &serial) {
    libusb_device_descriptor descriptor{};
    if (NoteUsbResult(libusb_get_device_descriptor(device, &descriptor)) != LIBUSB_SUCCESS)
        return false;
    serial = SerialNumber{};
    const int length = NoteUsbResult(libusb_get_string_descriptor_ascii(
        opened, descriptor.iSerialNumber, reinterpret_cast<unsigned char *>(serial.text),
        static_cast<int>(sizeof serial.text)));
    if (length < 0) {
        // Leaves no partial text behind a false return.
        serial = SerialNumber{};
        return false;
    }
    serial.text[kSerialBufferBytes - 1] = '\0';
    return true;
}

// A null wanted serial matches nothing, and characters past kSerialCompareChars do not count.
bool SerialMatches(const SerialNumber &found, const char *wanted) {
    return wanted != nullptr && std::strncmp(found.text, wanted, kSerialCompareChars) == 0;
}

}  // namespace kq6082::usb_link
