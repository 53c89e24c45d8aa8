#include "descriptors.h"

namespace kq6082::sim {
namespace {

void put_le16(std::vector<uint8_t> &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

std::vector<uint8_t> utf16_string(const std::string &text) {
    const std::size_t length = text.size() < kMaxSerialLength ? text.size() : kMaxSerialLength;
    std::vector<uint8_t> out{static_cast<uint8_t>(2 + 2 * length), 0x03};
    for (std::size_t i = 0; i < length; ++i) put_le16(out, static_cast<uint8_t>(text[i]));
    return out;
}

}  // namespace

std::vector<uint8_t> device_descriptor(uint16_t vendor_id, uint16_t product_id) {
    std::vector<uint8_t> out{18, 0x01};
    put_le16(out, 0x0200);                          // USB 2.0
    out.insert(out.end(), {0x00, 0x00, 0x00, 64});  // class per interface, ep0 packet 64
    put_le16(out, vendor_id);
    put_le16(out, product_id);
    put_le16(out, 0x0100);                // device release 1.00
    out.insert(out.end(), {1, 2, 3, 1});  // strings, one configuration
    return out;
}

std::vector<uint8_t> configuration_descriptor() {
    std::vector<uint8_t> out{9, 0x02, 0, 0, 1, kConfigurationValue, 0, 0x80, 250};
    // interface 0, alternate setting 0: idle, no endpoints
    out.insert(out.end(), {9, 0x04, 0, 0, 0, 0xFF, 0x00, 0x00, 0});
    // interface 0, alternate setting 1: the command pipe
    out.insert(out.end(), {9, 0x04, 0, 1, 2, 0xFF, 0x00, 0x00, 0});
    for (uint8_t address : {kEndpointOut, kEndpointIn}) {
        out.insert(out.end(), {7, 0x05, address, 0x02});
        put_le16(out, kMaxPacket);
        out.push_back(0);
    }
    out[2] = static_cast<uint8_t>(out.size());
    out[3] = static_cast<uint8_t>(out.size() >> 8);
    return out;
}

std::optional<std::vector<uint8_t>> string_descriptor(uint8_t index, const std::string &serial) {
    switch (index) {
        case 0:
            return std::vector<uint8_t>{4, 0x03, 0x09, 0x04};  // English (US)
        case 1:
            return utf16_string("KQ");
        case 2:
            return utf16_string("KQ6082");
        case 3:
            return utf16_string(serial);
        default:
            return std::nullopt;
    }
}

}  // namespace kq6082::sim
