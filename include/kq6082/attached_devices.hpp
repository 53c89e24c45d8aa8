/**
 * @file attached_devices.hpp
 * @brief Every attached KQ6082, those that cannot be opened included, and
 *        what a user can do about a USB failure (header-only, C++17, libusb).
 *
 * The library's search silently skips a device it cannot open; a front end
 * must still count it (a user with two instruments, one refused, has to
 * choose) and say why it cannot be used. The command-line tool, the network
 * server and kq6082.hpp all use this code, so they count and word alike.
 * Link with libusb-1.0 (the kq6082 CMake target and pkg-config file do).
 */
#ifndef KQ6082_ATTACHED_DEVICES_HPP
#define KQ6082_ATTACHED_DEVICES_HPP

#include <sys/types.h>

// libusb.h has zero-size arrays, which -pedantic refuses in C++; an
// application's warning flags must not fail on it.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#endif
#include <libusb.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kq6082.h"

namespace kq6082::core {

/// What the user can do about a libusb error met opening or using an
/// instrument, e.g. the udev rule for LIBUSB_ERROR_ACCESS.
/// @param libusb_error libusb's error code
/// @return the advice, one clause
inline std::string AdviceForUsbError(int libusb_error) {
    struct Advice {
        int usb_error;
        const char *text;
    };
    // By libusb error, the most specific first; what a user at the bench can
    // check or change.
    static constexpr Advice kUsbAdvice[] = {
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
    for (const Advice &advice : kUsbAdvice)
        if (advice.usb_error == libusb_error) return advice.text;
    return "the instrument cannot be used: unplug it and plug it in again";
}

/// "KQ6082_ERR_TRANSFER: A USB transfer ... (libusb: LIBUSB_ERROR_TIMEOUT)".
/// @param status the library's status code
/// @param usb_error libusb's error code behind it, or 0
/// @return the status's name and text, and the libusb error's name
inline std::string DescribeStatus(std::int32_t status, std::int32_t usb_error) {
    // The library's text is a sentence; here it runs on into more words.
    std::string sentence = kq6082_StatusText(status);
    if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
    std::string text = std::string(kq6082_StatusName(status)) + ": " + sentence;
    if (usb_error != 0) text += std::string(" (libusb: ") + libusb_error_name(usb_error) + ")";
    return text;
}

/// One attached device with the instrument's USB identity.
struct AttachedDevice {
    int bus = 0;            ///< USB bus number
    int address = 0;        ///< device address on the bus
    std::string port_path;  ///< "1-9.2", as the kernel names the port
    /// none when it can be read neither from the device nor from the kernel
    /// (for a device that cannot be opened, the kernel's copy in sysfs)
    std::optional<std::string> serial;
    int open_error = 0;  ///< libusb's error opening it or reading the serial; 0: fine

    /// @return whether it could be opened and its serial read
    bool accessible() const { return open_error == 0 && serial.has_value(); }
    /// @return "bus 1 address 2"
    std::string Where() const {
        return "bus " + std::to_string(bus) + " address " + std::to_string(address);
    }
};

namespace detail {

struct UsbContextDeleter {
    void operator()(libusb_context *context) const { libusb_exit(context); }
};
struct UsbHandleDeleter {
    void operator()(libusb_device_handle *handle) const { libusb_close(handle); }
};
struct UsbListDeleter {
    void operator()(libusb_device **list) const { libusb_free_device_list(list, 1); }
};

inline std::string PortPath(libusb_device *device) {
    std::uint8_t ports[8];
    const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
    std::string path = std::to_string(libusb_get_bus_number(device));
    for (int i = 0; i < depth; ++i) path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return path;
}

// The serial string the kernel read when the device was enumerated: sysfs
// keeps it readable by everyone, also when the device node is not.
inline std::optional<std::string> KernelSerial(const std::string &port_path) {
    std::FILE *file = std::fopen(("/sys/bus/usb/devices/" + port_path + "/serial").c_str(), "r");
    if (file == nullptr) return std::nullopt;
    char text[128] = {};
    const bool read = std::fgets(text, sizeof text, file) != nullptr;
    std::fclose(file);
    std::string serial = read ? text : "";
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == ' ')) serial.pop_back();
    if (serial.empty()) return std::nullopt;
    return serial;
}

// Opens the device only to read its serial, as the library's search does.
inline void Probe(libusb_device *device, const libusb_device_descriptor &descriptor,
                  AttachedDevice &found) {
    libusb_device_handle *raw_handle = nullptr;
    if (const int error = libusb_open(device, &raw_handle); error != 0) {
        found.open_error = error;
        found.serial = KernelSerial(found.port_path);
        return;
    }
    const std::unique_ptr<libusb_device_handle, UsbHandleDeleter> handle(raw_handle);
    unsigned char serial[64];
    const int length = libusb_get_string_descriptor_ascii(handle.get(), descriptor.iSerialNumber,
                                                          serial, sizeof serial);
    if (length < 0) {
        found.open_error = length;
        found.serial = KernelSerial(found.port_path);
        return;
    }
    found.serial.emplace(reinterpret_cast<const char *>(serial), static_cast<std::size_t>(length));
}

}  // namespace detail

/// Every attached device with the instrument's identity, each opened only to
/// read its serial (nothing is reset or claimed).
/// @return the devices in USB device-list order; empty when libusb itself
///         cannot be used (the library's search reports that)
inline std::vector<AttachedDevice> ScanAttachedDevices() {
    std::vector<AttachedDevice> found;
    libusb_context *raw_context = nullptr;
    if (libusb_init(&raw_context) != 0) return found;
    const std::unique_ptr<libusb_context, detail::UsbContextDeleter> context(raw_context);
    libusb_device **raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &raw_list);
    if (count < 0) return found;
    const std::unique_ptr<libusb_device *, detail::UsbListDeleter> list(raw_list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device *device = raw_list[i];
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
            descriptor.idVendor != KQ6082_USB_VENDOR_ID ||
            descriptor.idProduct != KQ6082_USB_PRODUCT_ID)
            continue;
        AttachedDevice entry;
        entry.bus = libusb_get_bus_number(device);
        entry.address = libusb_get_device_address(device);
        entry.port_path = detail::PortPath(device);
        detail::Probe(device, descriptor, entry);
        found.push_back(std::move(entry));
    }
    return found;
}

/// "\nthe KQ6082 on bus 1 address 2 cannot be opened (libusb:
/// LIBUSB_ERROR_ACCESS): permission denied: ..." lines, one per device.
/// @param unusable devices that cannot be opened
/// @return the lines, each starting with "\n"
inline std::string DescribeUnusable(const std::vector<AttachedDevice> &unusable) {
    std::string text;
    for (const AttachedDevice &device : unusable) {
        text += "\nthe KQ6082 " + (device.serial ? *device.serial + " " : std::string()) + "on " +
                device.Where() + " cannot be opened";
        if (device.open_error != 0) {
            text += std::string(" (libusb: ") + libusb_error_name(device.open_error) +
                    "): " + AdviceForUsbError(device.open_error);
        }
    }
    return text;
}

}  // namespace kq6082::core

#endif
