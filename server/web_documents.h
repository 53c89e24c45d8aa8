// What the web front panel says, built from what the server knows: the
// settings as JSON (each one the SCPI command that sets it, so a setting from
// the page follows that command's rules and messages), the LXI
// identification document and the welcome page. Pure functions: no network,
// no instrument.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kq6082::scpid::web {

enum class SettingKind { kNumber, kSwitch, kPair };

// One setting of the page and the JSON API: its JSON key, the SCPI command that
// sets it (and, with "?", answers it) and the command table's header under which
// the server remembers what was set.
struct SettingInfo {
    const char *key;
    const char *command;
    const char *header;
    SettingKind kind;
};
const std::vector<SettingInfo> &Settings();

// The program message that sets one setting and asks for it back
// ("FREQ 5000000000;FREQ?").
struct SettingMessage {
    std::string key;
    std::string message;
};

// An error as the SCPI error queue holds it: the number and the text after it
// ("Data out of range;frequency ...").
struct ScpiErrorEntry {
    int code = 0;
    std::string message;
};

// A PUT body (a JSON object of settings) as program messages, in the table's
// order; or the error that refuses the whole request before anything is sent:
// no JSON object (-102), an unknown key (-113), a value of the wrong type (-104)
// or a text with characters no parameter has (-101).
struct RequestError {
    ScpiErrorEntry error;
    std::string setting;  // the key, when one is to blame
};
std::variant<std::vector<SettingMessage>, RequestError> SettingMessages(std::string_view body);

// "-222,\"Data out of range;detail\"" -> {-222, "Data out of range;detail"}.
std::optional<ScpiErrorEntry> ParseErrorEntry(std::string_view entry);

// A setting query's answer as JSON: a number, true/false, [first, second], or null
// while nothing has been set ("9.91E+37").
nlohmann::json SettingValue(const SettingInfo &setting, std::string_view answer);
// Every setting from what the server remembers (header -> answer).
nlohmann::json SettingsJson(const std::map<std::string, std::string> &remembered);

// The error object of the JSON API.
nlohmann::json ErrorJson(const ScpiErrorEntry &error, std::string_view setting = {});

// One served instrument as the pages and documents show it.
struct InstrumentView {
    std::string serial;
    std::string state;     // "open", "missing" or "busy"
    std::string resource;  // TCPIP::HOST::PORT::SOCKET
};

// The gateway's own facts.
struct GatewayView {
    std::string host_name;  // the machine's
    std::string base_url;   // "http://HOST:PORT" as the client reached it
    std::string library_version;
    std::string server_version;
};

// The VISA resource string of a socket instrument; an IPv6 address in brackets.
std::string VisaResource(std::string_view host, unsigned port);

// The LXI identification document, one ConnectedDevices entry per instrument.
std::string IdentificationXml(const GatewayView &gateway,
                              const std::vector<InstrumentView> &instruments);

// The welcome page (HTML; every value escaped).
std::string WelcomePage(const GatewayView &gateway, const std::vector<InstrumentView> &instruments);

}  // namespace kq6082::scpid::web
