/*
 * Lists the attached USB devices that carry the instrument's vendor and product id, through a
 * libusb context that lives for one scan. ScanAttachedDevices filters by descriptor, fills in bus,
 * address and port path without opening the device, then lets Probe open it for the serial. A
 * device that cannot be opened or read still gets an entry, with the libusb error in place of a
 * serial.
 */
#include "attached_devices.h"

#include <libusb.h>

#include <memory>

#include "usb_link/device_match.h"
#include "usb_owners.h"

namespace kq6082::tools {
namespace {

using usb_link::kProductId;
using usb_link::kVendorId;

std::string PortPath(libusb_device *device) {
    std::uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string path = std::to_string(libusb_get_bus_number(device));
    // Bus 1 with ports 9 and 2 gives "1-9.2", the form sysfs uses for its directory names. A
    // negative depth (an error) skips the loop and leaves the bus number alone.
    for (int i = 0; i < depth; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return path;
}

// Opens the device only to read its serial, as the library's search does.
void Probe(libusb_device *device, const libusb_device_descriptor &descriptor,
           AttachedDevice &found) {
    libusb_device_handle *raw_handle = nullptr;
    if (const int error = libusb_open(device, &raw_handle); error != 0) {
        found.open_error = error;
        return;
    }
    const UsbHandleOwner handle(raw_handle);
    unsigned char serial[64];
    const int length = libusb_get_string_descriptor_ascii(handle.get(), descriptor.iSerialNumber,
                                                          serial, sizeof serial);
    // A device without a serial string (index 0) ends here too, so open_error can be set although
    // the open itself worked.
    if (length < 0) {
        found.open_error = length;
        return;
    }
    found.serial.emplace(reinterpret_cast<const char *>(serial), static_cast<std::size_t>(length));
}

}  // namespace

std::string AttachedDevice::Where() const {
    return "bus " + std::to_string(bus) + " address " + std::to_string(address);
}

std::vector<AttachedDevice> ScanAttachedDevices() {
    std::vector<AttachedDevice> found;
    libusb_context *raw_context = nullptr;
    if (libusb_init(&raw_context) != 0) return found;
    const UsbContextOwner context(raw_context);
    libusb_device **raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &raw_list);
    // Callers see a failed scan as an empty list, the same as no instrument attached.
    if (count < 0) return found;
    const UsbListOwner list(raw_list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *device = raw_list[i];
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
            descriptor.idVendor != kVendorId || descriptor.idProduct != kProductId)
            continue;
        AttachedDevice entry;
        entry.bus = libusb_get_bus_number(device);
        entry.address = libusb_get_device_address(device);
        entry.port_path = PortPath(device);
        Probe(device, descriptor, entry);
        found.push_back(std::move(entry));
    }
    return found;
}

}  // namespace kq6082::tools
