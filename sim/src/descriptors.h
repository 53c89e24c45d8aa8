// Standard USB descriptors of the instrument.
#ifndef KQ6082_SIM_DESCRIPTORS_H
#define KQ6082_SIM_DESCRIPTORS_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq6082::sim {

constexpr uint8_t kEndpointOut = 0x04;
constexpr uint8_t kEndpointIn = 0x83;
constexpr uint16_t kMaxPacket = 512;
constexpr uint8_t kConfigurationValue = 1;

std::vector<uint8_t> device_descriptor(uint16_t vendor_id, uint16_t product_id);
std::vector<uint8_t> configuration_descriptor();
// String descriptor `index` (0 = language table), or nothing if there is none.
std::optional<std::vector<uint8_t>> string_descriptor(uint8_t index, const std::string &serial);
// At most this many characters of a serial fit in a string descriptor.
constexpr std::size_t kMaxSerialLength = 126;

}  // namespace kq6082::sim

#endif
