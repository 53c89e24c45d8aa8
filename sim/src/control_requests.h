// Answers to the standard (and hub class) control requests on endpoint 0, as
// a USB 2.0 device gives them; a pure function of the request and the device's
// state, so it knows nothing of usbfs.
#ifndef KQ6082_SIM_CONTROL_REQUESTS_H
#define KQ6082_SIM_CONTROL_REQUESTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "descriptors.h"

namespace kq6082::sim {

struct ControlSetup {
    uint8_t request_type = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;

    static ControlSetup parse(const uint8_t bytes[8]);
    bool device_to_host() const { return request_type & 0x80; }
};

// What the request may look at.
struct ControlState {
    const UsbIdentity *identity = nullptr;
    int configuration = 0;
    int alt_setting = 0;
    bool strings_readable = true;
    std::vector<uint8_t> active_endpoints;  // besides endpoint 0
    std::vector<bool> port_connected;       // a hub's ports, from port 1
};

struct ControlAnswer {
    bool stall = false;
    std::vector<uint8_t> data;  // device to host: what the device sends (not cut to length)
};

ControlAnswer answer_control(const ControlSetup &setup, const ControlState &state);

// Readable name of a request, e.g. "GET_DESCRIPTOR STRING 3" or "CLASS a3 00".
std::string control_request_name(const ControlSetup &setup);

}  // namespace kq6082::sim

#endif
