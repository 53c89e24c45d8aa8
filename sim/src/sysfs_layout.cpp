/*
 * Builds the sysfs paths and the umockdev text record for a root hub or an instrument from its
 * place on the bus and its USB descriptors. The path functions build on one another, from hub to
 * device to interface, and device_record() uses them for two blocks: the device, then its
 * interface 0. Values are read from fixed offsets in the raw descriptors, so the record agrees
 * with what the descriptors themselves say.
 */
#include "sysfs_layout.h"

#include <cstdio>

namespace kq6082::sim {
namespace {

// A pattern without arguments is taken as it is (Debian's hardening flags
// refuse a non-literal format without arguments).
template <typename... Args>
std::string format(const char *pattern, Args... args) {
    if constexpr (sizeof...(args) == 0) {
        return pattern;
    } else {
        char text[512];
        // Longer results are cut to 511 characters, so text of unlimited length, such as the
        // descriptor dump, is joined as strings instead.
        std::snprintf(text, sizeof text, pattern, args...);
        return text;
    }
}

std::string hex(const std::vector<uint8_t> &bytes) {
    std::string out;
    for (uint8_t byte : bytes) out += format("%02x", byte);
    return out;
}

bool printable(const std::string &text) {
    for (unsigned char c : text) {
        // A backslash is refused along with control and non-ASCII characters, because attribute
        // values in the record use backslash escapes.
        if (c < 0x20 || c > 0x7E || c == '\\') return false;
    }
    return true;
}

// Descriptors store words low byte first: 34 12 reads as 0x1234. Both bytes must exist, as nothing
// is checked here.
uint16_t le16(const std::vector<uint8_t> &bytes, std::size_t at) {
    return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

// The kernel's name for the device: usbB for a root hub, B-P below it.
std::string device_name(const UsbPlace &place) {
    return place.port == 0 ? format("usb%u", place.bus) : format("%u-%u", place.bus, place.port);
}

}  // namespace

// Bus 1 gets PCI bus fe and bus 2 gets fd, so a higher USB bus sorts earlier by path.
std::string hub_syspath(uint8_t bus) {
    // libusb lists devices in the reverse of udev's order, which sorts by sysfs path:
    // host controllers on PCI buses counting down list the USB buses in order.
    return format("/devices/pci0000:00/0000:%02x:00.0/usb%u", 0xFF - bus, bus);
}

std::string device_syspath(const UsbPlace &place) {
    if (place.port == 0) return hub_syspath(place.bus);
    return hub_syspath(place.bus) + "/" + device_name(place);
}

// Configuration 1, interface 0: B-P:1.0 (B-0:1.0 for the root hub).
std::string interface_syspath(const UsbPlace &place) {
    return device_syspath(place) + format("/%u-%u:1.0", place.bus, place.port);
}

std::string node_name(const UsbPlace &place) {
    return format("bus/usb/%03u/%03u", place.bus, place.address);
}

std::string device_record(const UsbPlace &place, const UsbIdentity &identity, bool hub,
                          bool serial_readable) {
    // The fixed offsets below need a full 18-byte device descriptor and a configuration that
    // reaches at least through its first interface descriptor.
    const std::vector<uint8_t> &device = identity.device;
    const std::vector<uint8_t> &config = identity.configuration;
    const uint16_t vendor = le16(device, 8);
    const uint16_t product = le16(device, 10);
    const uint16_t release = le16(device, 12);
    std::string r;
    auto line = [&r](const std::string &text) { r += text + "\n"; };
    auto attribute = [&line](const char *name, const std::string &value) {
        // The newline is written as the two characters backslash and n, since a real one would end
        // the record line; line() adds that one.
        line(std::string("A: ") + name + "=" + value + "\\n");
    };

    line("P: " + device_syspath(place));
    line("N: " + node_name(place));
    line("E: SUBSYSTEM=usb");
    line("E: DEVTYPE=usb_device");
    line("E: DRIVER=usb");
    line("E: DEVNAME=/dev/" + node_name(place));
    line(format("E: BUSNUM=%03u", place.bus));
    line(format("E: DEVNUM=%03u", place.address));
    line(format("E: MAJOR=189"));
    // Each bus owns 128 minors, counted from 0: bus 1 address 1 is minor 0, and bus 2 address 3 is
    // 128 + 3 - 1 = 130.
    line(format("E: MINOR=%u", (place.bus - 1u) * 128u + place.address - 1u));
    line(format("E: PRODUCT=%x/%x/%x", vendor, product, release));
    line(format("E: TYPE=%u/%u/%u", device[4], device[5], device[6]));
    // The link is relative to the device's own directory. A root hub lies four levels below /sys
    // and an instrument five, hence the different number of steps up.
    line(hub ? "L: driver=../../../../bus/usb/drivers/usb"
             : "L: driver=../../../../../bus/usb/drivers/usb");
    attribute("authorized", "1");
    attribute("avoid_reset_port", "0");
    attribute("bConfigurationValue", format("%u", config[5]));
    attribute("bDeviceClass", format("%02x", device[4]));
    attribute("bDeviceProtocol", format("%02x", device[6]));
    attribute("bDeviceSubClass", format("%02x", device[5]));
    attribute("bMaxPacketSize0", format("%u", device[7]));
    // The descriptor counts current in units of 2 mA, so 50 shows as 100mA.
    attribute("bMaxPower", format("%umA", config[8] * 2u));
    attribute("bNumConfigurations", format("%u", device[17]));
    attribute("bNumInterfaces", format("%2u", config[4]));
    attribute("bcdDevice", format("%04x", release));
    attribute("bmAttributes", format("%2x", config[7]));
    attribute("busnum", format("%u", place.bus));
    attribute("configuration", "");
    attribute("dev", format("189:%u", (place.bus - 1u) * 128u + place.address - 1u));
    attribute("devnum", format("%u", place.address));
    attribute("devpath", format("%u", place.port));
    attribute("idProduct", format("%04x", product));
    attribute("idVendor", format("%04x", vendor));
    attribute("ltm_capable", "no");
    // String indexes in the descriptor start at 1. An index of 0, or one past the list, makes at()
    // throw.
    attribute("manufacturer", identity.strings.at(device[14] - 1));
    attribute("maxchild", format("%u", hub ? identity.hub.at(2) : 0u));
    attribute("product", identity.strings.at(device[15] - 1));
    attribute("quirks", "0x0");
    attribute("removable", hub ? "unknown" : "removable");
    attribute("rx_lanes", "1");
    const std::string &serial = identity.strings.at(device[16] - 1);
    if (serial_readable && !serial.empty() && printable(serial) &&
        serial.size() <= kMaxSerialLength) {
        attribute("serial", serial);
    }
    attribute("speed", "480");
    attribute("tx_lanes", "1");
    attribute("urbnum", "0");
    // The USB version is binary-coded with its high byte second: 00 02 shows as " 2.00", padded to
    // two places.
    attribute("version", format("%2x.%02x", device[3], device[2]));
    attribute("power/control", hub ? "auto" : "on");
    attribute("power/wakeup", hub ? "enabled" : "disabled");
    line("H: descriptors=" + hex(device) + hex(config));
    // The blank line ends the device's block, so the next P: line opens a separate one for the
    // interface.
    line("");

    // Interface 0 as it is in alternate setting 0.
    const std::size_t at = 9;  // its first interface descriptor
    line("P: " + interface_syspath(place));
    line("E: SUBSYSTEM=usb");
    line("E: DEVTYPE=usb_interface");
    line(format("E: PRODUCT=%x/%x/%x", vendor, product, release));
    line(format("E: TYPE=%u/%u/%u", device[4], device[5], device[6]));
    line(format("E: INTERFACE=%u/%u/%u", config[at + 5], config[at + 6], config[at + 7]));
    const std::string modalias =
        format("usb:v%04Xp%04Xd%04Xdc%02Xdsc%02Xdp%02Xic%02Xisc%02Xip%02Xin%02X", vendor, product,
               release, device[4], device[5], device[6], config[at + 5], config[at + 6],
               config[at + 7], config[at + 2]);
    line("E: MODALIAS=" + modalias);
    // Only the hub's interface shows a bound driver. The instrument's has none, which matches the
    // ENODATA that the ioctl side gives for driver queries.
    if (hub) {
        line("E: DRIVER=hub");
        line("L: driver=../../../../../bus/usb/drivers/hub");
    }
    attribute("authorized", "1");
    attribute("bAlternateSetting", format("%2u", config[at + 3]));
    attribute("bInterfaceClass", format("%02x", config[at + 5]));
    attribute("bInterfaceNumber", format("%02x", config[at + 2]));
    attribute("bInterfaceProtocol", format("%02x", config[at + 7]));
    attribute("bInterfaceSubClass", format("%02x", config[at + 6]));
    attribute("bNumEndpoints", format("%02x", config[at + 4]));
    attribute("modalias", modalias);
    attribute("supports_autosuspend", "1");
    return r;
}

}  // namespace kq6082::sim
