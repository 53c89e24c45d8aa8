/*
 * Builds the descriptor bytes that a host reads from the emulated instrument and from its root
 * hub. Small helpers append fields low byte first, the configuration builders join their parts and
 * then fill in the total size, and the two identity functions collect the results in a
 * UsbIdentity. The leading length of each fixed-size descriptor is written by hand, so adding or
 * removing a byte means changing that number as well. String indexes in the device descriptors
 * must match the order of the strings list.
 */
#include "descriptors.h"

#include <initializer_list>

namespace kq6082::sim {
namespace {

constexpr uint8_t kTypeDevice = 0x01;
constexpr uint8_t kTypeConfiguration = 0x02;
constexpr uint8_t kTypeString = 0x03;
constexpr uint8_t kTypeQualifier = 0x06;
constexpr uint8_t kTypeOtherSpeed = 0x07;
constexpr uint8_t kTypeHub = 0x29;
constexpr uint8_t kClassHub = 0x09;
constexpr uint8_t kClassVendor = 0xFF;

// Byte by byte: vector::insert of a short list trips GCC 12's bounds
// warnings at -O3 (a known false positive).
void append(std::vector<uint8_t> &out, std::initializer_list<uint8_t> bytes) {
    for (const uint8_t byte : bytes) out.push_back(byte);
}

void put_le16(std::vector<uint8_t> &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The length byte covers the two header bytes and two bytes per character, so 126 characters give
// 254, while 127 would give 256 and wrap to 0. Longer text is cut. Each byte of the text becomes
// one UTF-16 unit, so only Latin-1 text comes out unchanged.
std::vector<uint8_t> utf16_string(const std::string &text) {
    const std::size_t length = text.size() < kMaxSerialLength ? text.size() : kMaxSerialLength;
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * length), kTypeString};
    // The cast to unsigned stops sign extension where char is signed: 0xE9 must become 0x00E9, not
    // 0xFFE9.
    for (std::size_t i = 0; i < length; ++i) put_le16(out, static_cast<uint8_t>(text[i]));
    return out;
}

// Must run after the last append, since it stores the size reached so far in bytes 2 and 3. The
// instrument's 9 + 9 + 9 + 7 + 7 = 41 bytes are stored as 29 00.
void set_total_length(std::vector<uint8_t> &config) {
    config[2] = static_cast<uint8_t>(config.size());
    config[3] = static_cast<uint8_t>(config.size() >> 8);
}

// The instrument's configuration at a given speed: only the bulk packet size differs.
std::vector<uint8_t> instrument_configuration(uint8_t type, uint16_t max_packet) {
    std::vector<uint8_t> out{9, type, 0, 0, 1, kConfigurationValue, 0, 0x80, kInstrumentMaxPower};
    // interface 0, alternate setting 0: idle, no endpoints
    append(out, {9, 0x04, 0, 0, 0, kClassVendor, 0x00, 0x00, 0});
    // interface 0, alternate setting 1: the command pipe
    append(out, {9, 0x04, 0, 1, 2, kClassVendor, 0x00, 0x00, 0});
    // The loop must yield as many endpoints as the interface descriptor above announces, here 2.
    for (uint8_t address : {kEndpointOut, kEndpointIn}) {
        append(out, {7, 0x05, address, 0x02});
        put_le16(out, max_packet);
        out.push_back(0);
    }
    set_total_length(out);
    return out;
}

std::vector<uint8_t> hub_configuration(uint8_t type, uint8_t interval) {
    // Self-powered, remote wakeup; one interface with the status-change endpoint.
    std::vector<uint8_t> out{9, type, 0, 0, 1, 1, 0, 0xE0, 0};
    append(out, {9, 0x04, 0, 0, 1, kClassHub, 0x00, 0x00, 0});
    // The interval's unit depends on the speed. At high speed 12 means 2^11 microframes of 125 us,
    // or 256 ms; at full speed 255 means 255 ms.
    append(out, {7, 0x05, kHubEndpoint, 0x03, 4, 0, interval});
    set_total_length(out);
    return out;
}

// Tells the host what the device would look like at its other speed: class, protocol, 64-byte
// packets on endpoint 0 and one configuration.
std::vector<uint8_t> qualifier(uint8_t device_class, uint8_t protocol) {
    std::vector<uint8_t> out{10, kTypeQualifier};
    put_le16(out, 0x0200);
    append(out, {device_class, 0x00, protocol, 64, 1, 0});
    return out;
}

}  // namespace

std::vector<uint8_t> device_descriptor(uint16_t vendor_id, uint16_t product_id) {
    std::vector<uint8_t> out{18, kTypeDevice};
    put_le16(out, 0x0200);                // USB 2.0
    append(out, {0x00, 0x00, 0x00, 64});  // class per interface, ep0 packet 64
    put_le16(out, vendor_id);
    put_le16(out, product_id);
    put_le16(out, kInstrumentRelease);
    append(out, {1, 2, 3, 1});  // strings, one configuration
    return out;
}

std::vector<uint8_t> configuration_descriptor() {
    return instrument_configuration(kTypeConfiguration, kMaxPacket);
}

UsbIdentity instrument_identity(uint16_t vendor_id, uint16_t product_id,
                                const std::string &serial) {
    UsbIdentity identity;
    identity.device = device_descriptor(vendor_id, product_id);
    identity.configuration = configuration_descriptor();
    // Same layout as the configuration above, but with its own type byte and 64-byte bulk packets.
    identity.other_speed = instrument_configuration(kTypeOtherSpeed, kMaxPacketFullSpeed);
    identity.qualifier = qualifier(0x00, 0x00);
    // The device descriptor refers to these as manufacturer 1, product 2 and serial 3.
    identity.strings = {"KQ", "KQ6082", serial};
    // Has to agree with the two alternate settings that instrument_configuration() writes.
    identity.alt_settings = 2;
    return identity;
}

UsbIdentity hub_identity(uint8_t bus, uint8_t ports) {
    UsbIdentity identity;
    std::vector<uint8_t> &device = identity.device;
    device = {18, kTypeDevice};
    put_le16(device, 0x0200);
    device.insert(device.end(), {kClassHub, 0x00, 0x01, 64});  // single transaction translator
    put_le16(device, kHubVendor);
    put_le16(device, kHubProduct);
    put_le16(device, kHubRelease);
    device.insert(device.end(), {3, 2, 1, 1});  // as Linux numbers a root hub's strings
    identity.configuration = hub_configuration(kTypeConfiguration, 12);
    identity.other_speed = hub_configuration(kTypeOtherSpeed, 255);
    identity.qualifier = qualifier(kClassHub, 0x00);
    // Ports are individually power switched, no over-current protection; every port's
    // device is removable.
    const std::size_t bitmap = (ports + 1u + 7u) / 8u;
    // Seven fixed bytes come before the two bitmaps, so a hub with 4 ports has a length of 9.
    identity.hub = {static_cast<uint8_t>(7 + 2 * bitmap), kTypeHub, ports};
    put_le16(identity.hub, 0x0009);
    // Power is good 10 units of 2 ms after a port is switched on; the hub controller itself draws
    // no bus current.
    identity.hub.insert(identity.hub.end(), {10, 0});
    identity.hub.insert(identity.hub.end(), bitmap, 0x00);  // DeviceRemovable
    identity.hub.insert(identity.hub.end(), bitmap, 0xFF);  // PortPwrCtrlMask
    // Here the serial comes first and the manufacturer last, the reverse of the instrument, to
    // match the 3, 2, 1 in the device descriptor above.
    identity.strings = {"kq6082-sim." + std::to_string(bus), "Simulated USB 2.0 root hub",
                        "kq6082-sim"};
    identity.self_powered = 1;
    return identity;
}

std::optional<std::vector<uint8_t>> string_descriptor(uint8_t index,
                                                      const std::vector<std::string> &strings) {
    if (index == 0) return std::vector<uint8_t>{4, kTypeString, 0x09, 0x04};  // English (US)
    // Indexes count from 1, so index equal to size() is still the last valid string.
    if (index > strings.size()) return std::nullopt;
    return utf16_string(strings[index - 1]);
}

}  // namespace kq6082::sim
