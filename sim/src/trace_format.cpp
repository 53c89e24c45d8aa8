// Readable and JSON forms of trace entries: what kq6082-sim --trace prints.
#include <errno.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "control_requests.h"
#include "kq6082/sim.h"

namespace kq6082::sim {
namespace {

// Errors are listed as positive errno values, while trace entries carry them negated.
struct ErrorName {
    int error;
    const char *name;
    const char *meaning;  // what it means on this bus, or null
};
constexpr ErrorName kErrors[] = {
    {EPIPE, "EPIPE", "stall"},
    {ENOENT, "ENOENT", "taken back by the host"},
    {ESHUTDOWN, "ESHUTDOWN", "device gone"},
    {ENODEV, "ENODEV", "device gone"},
    {EOVERFLOW, "EOVERFLOW", "more data than asked for"},
    {EREMOTEIO, "EREMOTEIO", "short packet"},
    {EBUSY, "EBUSY", "claimed by another handle"},
    {EINVAL, "EINVAL", nullptr},
    {EACCES, "EACCES", nullptr},
};

struct EventName {
    Event event;
    const char *name;
};
constexpr EventName kEvents[] = {
    {Event::kOut, "OUT"},
    {Event::kIn, "IN"},
    {Event::kReset, "RESET"},
    {Event::kSetConfiguration, "SET_CONFIGURATION"},
    {Event::kClaimInterface, "CLAIM_INTERFACE"},
    {Event::kSetInterface, "SET_INTERFACE"},
    {Event::kReleaseInterface, "RELEASE_INTERFACE"},
    {Event::kControl, "CONTROL"},
    {Event::kClearHalt, "CLEAR_HALT"},
};

// An event without a table entry still yields text, so callers never have to handle null.
const char *event_name(Event event) {
    for (const EventName &e : kEvents) {
        if (e.event == event) return e.name;
    }
    return "UNKNOWN";
}

// Expects a negative status, so -EPIPE finds the EPIPE row. The result points into the static
// table and needs no freeing; it is null for an unlisted error.
const ErrorName *error_name(int status) {
    for (const ErrorName &e : kErrors) {
        if (e.error == -status) return &e;
    }
    return nullptr;
}

std::string bytes_text(const std::vector<uint8_t> &bytes, const char *separator) {
    std::string out;
    char text[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(text, sizeof text, "%02x", bytes[i]);
        // The separator goes only between bytes: 01 and ab give "01 ab" with a space and "01ab"
        // with an empty separator.
        if (i) out += separator;
        out += text;
    }
    return out;
}

// "ok", or the errno's name with what it means here.
std::string result_text(int status) {
    if (status == 0) return "ok";
    const ErrorName *known = error_name(status);
    // An error outside the table keeps its negative number beside the system's text, as in "-5
    // (Input/output error)" for EIO.
    if (!known) return std::to_string(status) + " (" + std::strerror(-status) + ")";
    return known->meaning ? std::string(known->name) + " (" + known->meaning + ")" : known->name;
}

// The short form for JSON leaves out the meaning. An unlisted error becomes its negative number as
// text.
std::string result_name(int status) {
    if (status == 0) return "ok";
    const ErrorName *known = error_name(status);
    return known ? known->name : std::to_string(status);
}

// The request's arguments, as they follow its name.
std::string arguments(const TraceEntry &entry) {
    switch (entry.event) {
        case Event::kSetConfiguration:
        case Event::kClaimInterface:
        case Event::kReleaseInterface:
            return " " + std::to_string(entry.value);
        case Event::kSetInterface:
            return " " + std::to_string(entry.value) + " alt " + std::to_string(entry.alt);
        case Event::kClearHalt: {
            char text[8];
            // Masking to one byte keeps the text at a space and two digits, so endpoint 0x81
            // prints as " 81" and fits the buffer.
            std::snprintf(text, sizeof text, " %02x", entry.value & 0xFF);
            return text;
        }
        case Event::kControl:
            // ControlSetup::parse() gets a bare pointer without a length, so anything but a
            // complete 8-byte setup packet is left undescribed.
            if (entry.setup.size() != 8) return "";
            return " " + control_request_name(ControlSetup::parse(entry.setup.data())) + " [" +
                   bytes_text(entry.setup, " ") + "]";
        default:
            return "";
    }
}

}  // namespace

// The parts run in the order name, arguments, data, result, as in "SET_INTERFACE 0 alt 1 -> ok".
// Empty data adds no extra space.
std::string describe(const TraceEntry &entry) {
    std::string out = event_name(entry.event) + arguments(entry);
    if (!entry.data.empty()) out += " " + bytes_text(entry.data, " ");
    return out + " -> " + result_text(entry.status);
}

std::string trace_line(const std::string &serial, const TraceEntry &entry) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", entry.seconds);
    return "[" + serial + "] " + seconds + " " + describe(entry);
}

std::string trace_json(const std::string &serial, const TraceEntry &entry) {
    // The ordered form keeps keys in the order they are added, so time, serial and request lead
    // and the result comes last.
    nlohmann::ordered_json line;
    line["time"] = entry.seconds;
    line["serial"] = serial;
    line["request"] = event_name(entry.event);
    switch (entry.event) {
        case Event::kOut:
        case Event::kIn:
            line["endpoint"] = entry.endpoint;
            break;
        case Event::kClearHalt:
            // CLEAR_HALT is recorded with its endpoint in value, unlike the bulk events, which
            // fill the endpoint field.
            line["endpoint"] = entry.value;
            break;
        case Event::kSetConfiguration:
            line["configuration"] = entry.value;
            break;
        case Event::kClaimInterface:
        case Event::kReleaseInterface:
            line["interface"] = entry.value;
            break;
        case Event::kSetInterface:
            line["interface"] = entry.value;
            line["alt"] = entry.alt;
            break;
        case Event::kControl:
            // Without a complete setup packet the three keys are left out, so a reader cannot
            // count on them for each CONTROL line.
            if (entry.setup.size() == 8) {
                const ControlSetup setup = ControlSetup::parse(entry.setup.data());
                line["name"] = control_request_name(setup);
                line["setup"] = bytes_text(entry.setup, "");
                line["direction"] = setup.device_to_host() ? "in" : "out";
            }
            break;
        default:
            break;
    }
    line["data"] = bytes_text(entry.data, "");
    line["result"] = result_name(entry.status);
    // Turned back into a positive errno: a stall gives 32 on Linux, and success gives 0.
    line["errno"] = -entry.status;
    // Without an indent argument dump() puts the object on one line. It throws if the serial is
    // not valid UTF-8.
    return line.dump();
}

}  // namespace kq6082::sim
