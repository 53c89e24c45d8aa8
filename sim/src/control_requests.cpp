/*
 * Decides what the device sends back, or that it stalls, for a setup packet on endpoint 0, and
 * gives the packet a readable name for logs. ControlSetup::parse() turns the eight raw bytes into
 * fields, and answer_control() picks a handler by request code, which reads the descriptors and
 * flags in ControlState. Nothing here changes that state, so an accepted request is only a verdict
 * and its effect is left to the caller. control_request_name() stands apart and needs the setup
 * packet alone.
 */
#include "control_requests.h"

#include <algorithm>
#include <cstdio>

namespace kq6082::sim {
namespace {

enum Request : uint8_t {
    kGetStatus = 0,
    kClearFeature = 1,
    kSetFeature = 3,
    kGetDescriptor = 6,
    kGetConfiguration = 8,
    kGetInterface = 10,
};
enum Recipient : uint8_t { kDevice = 0, kInterface = 1, kEndpoint = 2, kOther = 3 };
constexpr uint16_t kFeatureEndpointHalt = 0;

// A hub port with a device: connected, enabled, powered, high speed.
constexpr uint16_t kPortConnected = 0x0001 | 0x0002 | 0x0100 | 0x0400;
// Powered but with nothing attached: a port keeps its power bit whether or not a device is there.
constexpr uint16_t kPortEmpty = 0x0100;

// Indexed by request code, so the order is fixed and the RESERVED entries must stay to keep later
// names in place: GET_DESCRIPTOR has to sit at position 6.
constexpr const char *kStandardNames[] = {
    "GET_STATUS",    "CLEAR_FEATURE",  "RESERVED_2",     "SET_FEATURE",       "RESERVED_4",
    "SET_ADDRESS",   "GET_DESCRIPTOR", "SET_DESCRIPTOR", "GET_CONFIGURATION", "SET_CONFIGURATION",
    "GET_INTERFACE", "SET_INTERFACE",  "SYNCH_FRAME"};

struct DescriptorName {
    uint8_t type;
    const char *name;
};
constexpr DescriptorName kDescriptorNames[] = {{0x01, "DEVICE"},
                                               {0x02, "CONFIGURATION"},
                                               {0x03, "STRING"},
                                               {0x04, "INTERFACE"},
                                               {0x05, "ENDPOINT"},
                                               {0x06, "DEVICE_QUALIFIER"},
                                               {0x07, "OTHER_SPEED_CONFIGURATION"},
                                               {0x0A, "DEBUG"},
                                               {0x0F, "BOS"},
                                               {0x29, "HUB"}};

// The low five bits of the request type name the recipient. Values above 3 are possible and match
// no enumerator, so callers need a default branch or an explicit comparison.
Recipient recipient(const ControlSetup &setup) {
    return static_cast<Recipient>(setup.request_type & 0x1F);
}

// Bits 5 and 6 hold the request's type: 0x00 is standard, 0x20 class and 0x40 vendor.
bool standard(const ControlSetup &setup) {
    return (setup.request_type & 0x60) == 0x00;
}

// Compares the whole address, direction bit included: with 0x83 active, 0x83 is found but 0x03 is
// not. Endpoint 0 counts as active in both directions (0x00 and 0x80) and in every configuration,
// which is why the active list leaves it out.
bool endpoint_active(const ControlState &state, uint16_t endpoint) {
    if ((endpoint & 0x7F) == 0) return true;
    return std::find(state.active_endpoints.begin(), state.active_endpoints.end(), endpoint) !=
           state.active_endpoints.end();
}

ControlAnswer data(std::vector<uint8_t> bytes) {
    return ControlAnswer{false, std::move(bytes)};
}
const ControlAnswer kStall{true, {}};
const ControlAnswer kDone{false, {}};

// The high byte of the value selects the descriptor type and the low byte its index, so 0x0302
// asks for string 2. The identity pointer is dereferenced unchecked and must be set.
ControlAnswer get_descriptor(const ControlSetup &setup, const ControlState &state) {
    const UsbIdentity &identity = *state.identity;
    const uint8_t type = setup.value >> 8;
    const uint8_t index = setup.value & 0xFF;
    const bool hub_class = (setup.request_type & 0x60) == 0x20;
    // Hub class requests are settled here, so type 0x29 is served only to a class request and only
    // by a device that has a hub descriptor.
    if (hub_class) return identity.hub.empty() || type != 0x29 ? kStall : data(identity.hub);
    switch (type) {
        case 0x01:
            return data(identity.device);
        case 0x02:
            // There is one configuration, so an index other than 0 stalls; the other-speed
            // descriptor below follows the same rule.
            return index == 0 ? data(identity.configuration) : kStall;
        case 0x03: {
            if (!state.strings_readable) return kStall;
            auto text = string_descriptor(index, identity.strings);
            return text ? data(*text) : kStall;
        }
        case 0x06:
            return data(identity.qualifier);
        case 0x07:
            return index == 0 ? data(identity.other_speed) : kStall;
        default:
            return kStall;  // no BOS (USB 2.0), no debug port
    }
}

ControlAnswer get_status(const ControlSetup &setup, const ControlState &state) {
    const bool hub_class = (setup.request_type & 0x60) == 0x20;
    if (hub_class) {
        if (state.identity->hub.empty()) return kStall;
        if (recipient(setup) == kDevice) return data({0, 0, 0, 0});  // local power good
        // Ports count from 1. Index 0 must be turned away here, because the lookup below subtracts
        // 1 from it.
        if (recipient(setup) != kOther || setup.index == 0 ||
            setup.index > state.port_connected.size()) {
            return kStall;
        }
        const uint16_t status = state.port_connected[setup.index - 1] ? kPortConnected : kPortEmpty;
        // Status goes first, low byte first, then two bytes of change bits that stay zero. A
        // connected port has status 0x0503 and so answers 03 05 00 00.
        return data({static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8), 0, 0});
    }
    switch (recipient(setup)) {
        case kDevice:
            return data({state.identity->self_powered, 0});
        case kInterface:
            return state.configuration != 0 && setup.index == 0 ? data({0, 0}) : kStall;
        case kEndpoint:
            return endpoint_active(state, setup.index) ? data({0, 0}) : kStall;
        default:
            return kStall;
    }
}

}  // namespace

// USB sends 16-bit fields low byte first, whatever the host's own order. The bytes 80 06 03 03 09
// 04 ff 00 give request 6, value 0x0303, index 0x0409 and length 255. The caller must supply eight
// readable bytes.
ControlSetup ControlSetup::parse(const uint8_t bytes[8]) {
    ControlSetup setup;
    setup.request_type = bytes[0];
    setup.request = bytes[1];
    setup.value = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    setup.index = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
    setup.length = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
    return setup;
}

// The direction bit has to fit the request: a read sent as host to device stalls, and so does a
// feature request sent as device to host. Requests without a case here, SET_CONFIGURATION among
// them, stall too, so a caller that supports them must deal with them before calling.
ControlAnswer answer_control(const ControlSetup &setup, const ControlState &state) {
    const bool in = setup.device_to_host();
    switch (setup.request) {
        case kGetDescriptor:
            return in ? get_descriptor(setup, state) : kStall;
        case kGetStatus:
            return in ? get_status(setup, state) : kStall;
        case kGetConfiguration:
            if (!standard(setup) || !in || recipient(setup) != kDevice) return kStall;
            return data({static_cast<uint8_t>(state.configuration)});
        case kGetInterface:
            // Only interface 0 exists, and only once the device is configured.
            if (!standard(setup) || !in || recipient(setup) != kInterface) return kStall;
            if (state.configuration == 0 || setup.index != 0) return kStall;
            return data({static_cast<uint8_t>(state.alt_setting)});
        case kClearFeature:
        case kSetFeature:
            // Halting or clearing an endpoint of the current setting is all the device
            // supports (no remote wakeup, no test modes).
            if (!standard(setup) || in || recipient(setup) != kEndpoint) return kStall;
            if (setup.value != kFeatureEndpointHalt) return kStall;
            // The state is const, so this only confirms that the endpoint exists in the current
            // setting.
            return endpoint_active(state, setup.index) ? kDone : kStall;
        default:
            return kStall;
    }
}

// Gives standard requests their name from the table and adds the details that tell similar ones
// apart. Type 0xa3, request 0, index 2 becomes "HUB_GET_STATUS PORT 2".
std::string control_request_name(const ControlSetup &setup) {
    char text[64];
    // Only two class requests share their codes with standard ones closely enough to be named from
    // the table. The rest are shown as raw hex, so type 0x23 with request 3 reads "CLASS 23 03".
    if (!standard(setup) && !((setup.request_type & 0x60) == 0x20 &&
                              (setup.request == kGetDescriptor || setup.request == kGetStatus))) {
        std::snprintf(text, sizeof text, "%s %02x %02x",
                      (setup.request_type & 0x60) == 0x20 ? "CLASS" : "VENDOR", setup.request_type,
                      setup.request);
        return text;
    }
    // The bounds check keeps codes past the table, 13 and up, from reading beyond it; 16 becomes
    // "REQUEST_16".
    std::string name = setup.request < std::size(kStandardNames)
                           ? kStandardNames[setup.request]
                           : "REQUEST_" + std::to_string(setup.request);
    if ((setup.request_type & 0x60) == 0x20) name = "HUB_" + name;
    if (setup.request == kGetDescriptor) {
        const uint8_t type = setup.value >> 8;
        const auto found = std::find_if(std::begin(kDescriptorNames), std::end(kDescriptorNames),
                                        [&](const DescriptorName &d) { return d.type == type; });
        if (found != std::end(kDescriptorNames)) {
            name += std::string(" ") + found->name;
        } else {
            std::snprintf(text, sizeof text, " TYPE_%02x", type);
            name += text;
        }
        // Only string and configuration descriptors are told apart by index, so the other types
        // are named without one.
        if (type == 0x03 || type == 0x02) name += " " + std::to_string(setup.value & 0xFF);
    } else if (setup.request == kGetStatus && (setup.request_type & 0x60) == 0x20 &&
               recipient(setup) == kOther) {
        name += " PORT " + std::to_string(setup.index);
    }
    return name;
}

}  // namespace kq6082::sim
