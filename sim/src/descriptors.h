// Standard USB descriptors of the instrument and of the root hub above it.
#ifndef KQ6082_SIM_DESCRIPTORS_H
#define KQ6082_SIM_DESCRIPTORS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq6082::sim {

constexpr uint8_t kEndpointOut = 0x04;
constexpr uint8_t kEndpointIn = 0x83;
constexpr uint16_t kMaxPacket = 512;
constexpr uint16_t kMaxPacketFullSpeed = 64;
constexpr uint8_t kConfigurationValue = 1;
constexpr uint16_t kInstrumentRelease = 0x0100;  // bcdDevice
constexpr uint8_t kInstrumentMaxPower = 250;     // in 2 mA units: 500 mA

// At most this many characters of a serial fit in a string descriptor.
constexpr std::size_t kMaxSerialLength = 126;

// The Linux root hub's identity (vendor 1d6b "Linux Foundation", product 0002 "2.0 root hub").
constexpr uint16_t kHubVendor = 0x1D6B;
constexpr uint16_t kHubProduct = 0x0002;
constexpr uint16_t kHubRelease = 0x0601;
constexpr uint8_t kHubEndpoint = 0x81;

// Everything the standard control requests read about one device: its
// descriptors, strings and the number of alternate settings of interface 0.
struct UsbIdentity {
    std::vector<uint8_t> device;         // device descriptor
    std::vector<uint8_t> configuration;  // whole configuration at the current (high) speed
    std::vector<uint8_t> other_speed;    // the same at full speed, type OTHER_SPEED_CONFIGURATION
    std::vector<uint8_t> qualifier;      // device qualifier
    std::vector<uint8_t> hub;            // hub class descriptor; empty for a non-hub
    std::vector<std::string> strings;    // string index 1, 2, ...
    uint8_t alt_settings = 1;            // of interface 0
    uint8_t self_powered = 0;            // GET_STATUS bit 0
};

UsbIdentity instrument_identity(uint16_t vendor_id, uint16_t product_id, const std::string &serial);
UsbIdentity hub_identity(uint8_t bus, uint8_t ports);

std::vector<uint8_t> device_descriptor(uint16_t vendor_id, uint16_t product_id);
std::vector<uint8_t> configuration_descriptor();
// String descriptor `index` (0 = language table) of `strings` (index 1 = strings[0]), or
// nothing if there is none.
std::optional<std::vector<uint8_t>> string_descriptor(uint8_t index,
                                                      const std::vector<std::string> &strings);

}  // namespace kq6082::sim

#endif
