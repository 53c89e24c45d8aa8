/*
 * Turns what the server knows into the JSON, XML and HTML of the web front panel, and a JSON body
 * of settings into SCPI program messages. The table in Settings() drives both directions:
 * SettingMessages walks it to build commands, while SettingValue and SettingsJson use its kinds
 * and headers to turn answers back into JSON. ParseErrorEntry takes an error queue entry apart and
 * ErrorJson shapes the parts for the client. The XML and HTML are joined from plain strings, so a
 * value has to be escaped where it is put in. Nothing is kept between calls except the constant
 * table.
 */
#include "web_documents.h"

#include <cctype>
#include <cmath>
#include <cstdio>

#include "command_call.h"
#include "command_table.h"
#include "scpi_status.h"
#include "web_guard.h"

namespace kq6082::scpid::web {
namespace {

using nlohmann::json;

// A namespace is an identifier that XML readers compare character by character, so a change in
// case or a trailing slash makes the document unrecognisable to them.
constexpr std::string_view kLxiNamespace =
    "http://www.lxistandard.org/InstrumentIdentification/1.0";

// A JSON number as a SCPI numeric parameter: whole values as digits (5e9 is
// "5000000000"), others in the shortest form that reads back the same.
std::string NumberText(const json &value) {
    // The unsigned test must come first, because nlohmann's is_number_integer() is also true for
    // unsigned values. 18446744073709551615 would otherwise be read as an int64_t and come out as
    // -1.
    if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
    const double number = value.get<double>();
    // JSON such as 5e9 arrives as a double although it is whole. The bound of 9.0e18 lies below
    // the largest int64_t (about 9.22e18), so the cast cannot overflow; 1e19 goes on to the
    // general form and becomes "1e+19".
    if (std::floor(number) == number && std::fabs(number) < 9.0e18) {
        return std::to_string(static_cast<int64_t>(number));
    }
    char text[40];
    // Seventeen significant digits bring a finite double back unchanged, at the price of longer
    // text: 0.1 is sent as "0.10000000000000001". The longest result, with sign and three-digit
    // exponent, is well under 40 characters.
    std::snprintf(text, sizeof text, "%.17g", number);
    return text;
}

// A text value is passed on as one parameter: a number with its unit ("2.4GHZ",
// "-3.5DB") or a word (ON, OFF, MIN, MAX, DEF). Anything that could end the
// parameter or the command (',', ';', spaces, quotes, newlines) is refused here.
bool ParameterText(const std::string &text) {
    if (text.empty() || text.size() > 64) return false;
    for (const char c : text) {
        // The ranges are spelled out instead of calling isalnum, so the answer doesn't depend on
        // the locale and the bytes of a UTF-8 character are refused.
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
                             (c >= 'a' && c <= 'z') || c == '.' || c == '+' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

// One JSON value as one parameter, or the error number that refuses it.
std::variant<std::string, int> Parameter(const json &value) {
    // The setting's kind plays no part here: true for "gain" gives "RF:GAIN ON", and it is left to
    // the command itself to accept or reject that. Null, objects and nested arrays match no branch
    // and end as a data type error.
    if (value.is_boolean()) return std::string(value.get<bool>() ? "ON" : "OFF");
    if (value.is_number()) return NumberText(value);
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        if (!ParameterText(text)) return static_cast<int>(kInvalidCharacter);
        return text;
    }
    return static_cast<int>(kDataTypeError);
}

// Joins the standard text and the detail with ';', the same form that entries of the SCPI error
// queue have, so a client reads both kinds of error alike.
RequestError Refusal(int code, std::string_view detail, std::string_view setting = {}) {
    std::string message(ErrorMessage(code));
    if (!detail.empty()) message += ";" + std::string(detail);
    return {{code, message}, std::string(setting)};
}

// Used for values between double quotes in IdentificationXml, so it relies on EscapeXml covering
// the double quote as well as the markup characters.
std::string Attribute(std::string_view text) {
    return EscapeXml(text);
}

// A serial number as one segment of a URL path.
std::string PathSegment(std::string_view text) {
    // Works byte by byte: "A/1" becomes "A%2F1", where 0x2F gives the digits 2 and F. A UTF-8
    // character becomes one escape per byte.
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string result;
    for (const char c : text) {
        // The conversion to unsigned has to come before isalnum, whose behaviour is undefined for
        // a negative char.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
            result += c;
        } else {
            result += '%';
            result += kHex[u >> 4];
            result += kHex[u & 15];
        }
    }
    return result;
}

}  // namespace

// The order of the rows is the order in which the settings of one request are sent. The header
// column has to match the key under which the session remembers a value, or SettingsJson shows
// null for that setting. The table is built on the first call and lives until the program ends, so
// callers may keep pointers into it.
const std::vector<SettingInfo> &Settings() {
    static const std::vector<SettingInfo> settings = {
        {"frequency", "FREQ", "[SOURce:]FREQuency[:CW]", SettingKind::kNumber},
        {"gain", "RF:GAIN", "[SOURce:]RF:GAIN", SettingKind::kNumber},
        {"amplifier", "RF:AMPL", "[SOURce:]RF:AMPLifier[:STATe]", SettingKind::kSwitch},
        {"path", "RF:PATH", "[SOURce:]RF:PATH", SettingKind::kNumber},
        {"attenuation", "RF:ATT", "[SOURce:]RF:ATTenuation", SettingKind::kPair},
        {"rf_filter", "RF:FILT", "[SOURce:]RF:FILTer", SettingKind::kNumber},
        {"lo_filter", "LO:FILT", "[SOURce:]LO:FILTer", SettingKind::kNumber},
        {"lo_output", "LO:OUTP", "[SOURce:]LO:OUTPut[:STATe]", SettingKind::kSwitch},
    };
    return settings;
}

// Works in two passes so that a request is refused as a whole: unknown keys first, then the
// values. An empty object is accepted and gives an empty list.
std::variant<std::vector<SettingMessage>, RequestError> SettingMessages(std::string_view body) {
    // With exceptions switched off, bad JSON gives a discarded value instead of a throw, which the
    // next test turns into a syntax error.
    const json object = json::parse(body, nullptr, false);
    if (object.is_discarded() || !object.is_object()) {
        return Refusal(kSyntaxError, "a JSON object of settings");
    }
    for (const auto &item : object.items()) {
        bool known = false;
        for (const SettingInfo &setting : Settings()) known = known || item.key() == setting.key;
        if (!known) return Refusal(kUndefinedHeader, "no setting '" + item.key() + "'", item.key());
    }
    std::vector<SettingMessage> messages;
    // Walking the table instead of the object makes the sending order independent of the client:
    // {"gain":1,"frequency":5e9} still sends FREQ before RF:GAIN.
    for (const SettingInfo &setting : Settings()) {
        const auto found = object.find(setting.key);
        if (found == object.end()) continue;
        std::string parameters;
        if (setting.kind == SettingKind::kPair) {
            if (!found->is_array() || found->size() != 2) {
                return Refusal(kDataTypeError, "two numbers, [first, second]", setting.key);
            }
            for (const json &value : *found) {
                const auto parameter = Parameter(value);
                if (const int *code = std::get_if<int>(&parameter)) {
                    return Refusal(*code, {}, setting.key);
                }
                // The comma goes in from the second value on, so [10,"MAX"] gives "10,MAX" and the
                // message "RF:ATT 10,MAX;RF:ATT?".
                parameters += (parameters.empty() ? "" : ",") + std::get<std::string>(parameter);
            }
        } else {
            const auto parameter = Parameter(*found);
            if (const int *code = std::get_if<int>(&parameter))
                return Refusal(*code, {}, setting.key);
            parameters = std::get<std::string>(parameter);
        }
        messages.push_back({setting.key, std::string(setting.command) + " " + parameters + ";" +
                                             setting.command + "?"});
    }
    return messages;
}

std::optional<ScpiErrorEntry> ParseErrorEntry(std::string_view entry) {
    const auto comma = entry.find(',');
    // The minimum of comma + 3 characters makes the opening and closing quotes two different
    // characters. -222," is refused, since its single quote would pass as both.
    if (comma == std::string_view::npos || entry.size() < comma + 3 || entry[comma + 1] != '"' ||
        entry.back() != '"') {
        return std::nullopt;
    }
    ScpiErrorEntry result;
    try {
        // stoi throws on an empty or non-numeric code and on one outside the range of int; all of
        // these give no entry.
        result.code = std::stoi(std::string(entry.substr(0, comma)));
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // Drops the code, the comma and both outer quotes. For -222,"a""b" the comma is at 4 and the
    // size is 11, so 4 characters from position 6 remain: a""b.
    const std::string_view quoted = entry.substr(comma + 2, entry.size() - comma - 3);
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        result.message += quoted[i];
        // SCPI doubles a quote inside a string. The first one has been copied, so the second is
        // skipped and a""b becomes a"b.
        if (quoted[i] == '"' && i + 1 < quoted.size() && quoted[i + 1] == '"') ++i;
    }
    return result;
}

// An answer that can't be converted gives null instead of an exception: stod and stoull throw, the
// empty handler catches, and the last return is reached. "10,20" as a pair gives [10.0, 20.0],
// while "10," gives null because its second half is empty.
json SettingValue(const SettingInfo &setting, std::string_view answer) {
    if (answer.empty() || answer == kNotANumber) return nullptr;
    try {
        switch (setting.kind) {
            case SettingKind::kSwitch:
                return answer != "0";
            case SettingKind::kPair: {
                const auto comma = answer.find(',');
                if (comma == std::string_view::npos) return nullptr;
                return json::array({std::stod(std::string(answer.substr(0, comma))),
                                    std::stod(std::string(answer.substr(comma + 1)))});
            }
            case SettingKind::kNumber:
                // An answer without a point or exponent stays an integer, so "5000000000" reaches
                // the client with all its digits and not as a floating-point number.
                if (answer.find_first_of(".eE") == std::string_view::npos) {
                    return std::stoull(std::string(answer));
                }
                return std::stod(std::string(answer));
        }
    } catch (const std::exception &) {
    }
    return nullptr;
}

json SettingsJson(const std::map<std::string, std::string> &remembered) {
    json settings = json::object();
    for (const SettingInfo &setting : Settings()) {
        // The map is keyed by the command table's long header, not by the JSON key or the short
        // command. A setting that isn't in it still appears, as null, so a client finds the same
        // keys in each answer.
        const auto found = remembered.find(setting.header);
        settings[setting.key] =
            found == remembered.end() ? json(nullptr) : SettingValue(setting, found->second);
    }
    return settings;
}

json ErrorJson(const ScpiErrorEntry &error, std::string_view setting) {
    json body = {{"error", {{"code", error.code}, {"message", error.message}}}};
    // The "setting" member is left out when no key is to blame, so a client has to treat it as
    // optional.
    if (!setting.empty()) body["error"]["setting"] = std::string(setting);
    return body;
}

std::string VisaResource(std::string_view host, unsigned port) {
    // A colon occurs in an IPv6 address but not in an IPv4 address or host name. Without the
    // brackets it would run into the "::" separators: "::1" and 5025 give
    // "TCPIP::[::1]::5025::SOCKET".
    const bool v6 = host.find(':') != std::string_view::npos;
    return "TCPIP::" + (v6 ? "[" + std::string(host) + "]" : std::string(host)) +
           "::" + std::to_string(port) + "::SOCKET";
}

// The gateway describes itself as the device, with the host name as its serial number; the
// instruments follow as connected devices, address strings and extension entries. The order of the
// elements matters to a reader that checks the document against a schema.
std::string IdentificationXml(const GatewayView &gateway,
                              const std::vector<InstrumentView> &instruments) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    xml += "<LXIDevice xmlns=\"" + std::string(kLxiNamespace) + "\">\n";
    xml += "  <Manufacturer>" + EscapeXml(kMaker) + "</Manufacturer>\n";
    xml += "  <Model>" + EscapeXml(std::string(kModel) + " SCPI gateway") + "</Model>\n";
    xml += "  <SerialNumber>" + EscapeXml(gateway.host_name) + "</SerialNumber>\n";
    xml += "  <FirmwareRevision>" + EscapeXml(gateway.server_version) + "</FirmwareRevision>\n";
    xml += "  <ManufacturerDescription>kq6082-scpid: " + EscapeXml(kModel) +
           " USB instruments as SCPI socket instruments</ManufacturerDescription>\n";
    xml += "  <HomepageURL>" + EscapeXml(gateway.base_url) + "/</HomepageURL>\n";
    xml += "  <ConnectedDevices>\n";
    for (const InstrumentView &instrument : instruments) {
        // Two encodings are needed, in this order: PathSegment makes the serial fit one URL
        // segment, then EscapeXml makes the result fit the XML text.
        xml += "    <DeviceURI>" + EscapeXml(gateway.base_url) + "/instruments/" +
               EscapeXml(PathSegment(instrument.serial)) + "</DeviceURI>\n";
    }
    xml += "  </ConnectedDevices>\n";
    xml += "  <UserDescription>" + EscapeXml(kModel) + " instruments on " +
           EscapeXml(gateway.host_name) + "</UserDescription>\n";
    xml += "  <IdentificationURL>" + EscapeXml(gateway.base_url) +
           "/lxi/identification</IdentificationURL>\n";
    xml += "  <Interface InterfaceType=\"LXI\" InterfaceName=\"kq6082-scpid\">\n";
    for (const InstrumentView &instrument : instruments) {
        xml += "    <InstrumentAddressString>" + EscapeXml(instrument.resource) +
               "</InstrumentAddressString>\n";
    }
    xml += "  </Interface>\n";
    // The instruments behind the gateway, each with its serial number and state.
    xml += "  <Extension>\n";
    // The kq prefix puts these elements in a namespace of their own, apart from the document's
    // default LXI one. It is declared on the element itself, so each entry can be read alone.
    for (const InstrumentView &instrument : instruments) {
        xml += "    <kq:Instrument xmlns:kq=\"urn:kq6082:scpid\" Manufacturer=\"" +
               Attribute(kMaker) + "\" Model=\"" + Attribute(kModel) + "\" SerialNumber=\"" +
               Attribute(instrument.serial) + "\" State=\"" + Attribute(instrument.state) +
               "\" InstrumentAddressString=\"" + Attribute(instrument.resource) + "\"/>\n";
    }
    xml += "  </Extension>\n";
    xml += "  <LXIVersion>1.5</LXIVersion>\n";
    xml += "</LXIDevice>\n";
    return xml;
}

// Script and style are linked, not written into the page, because the front panel's
// Content-Security-Policy allows them from this server's own files and blocks inline ones.
std::string WelcomePage(const GatewayView &gateway,
                        const std::vector<InstrumentView> &instruments) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>" +
        EscapeHtml(kModel) + " on " + EscapeHtml(gateway.host_name) +
        "</title>\n<link rel=\"icon\" href=\"/static/favicon.svg\" type=\"image/svg+xml\">\n"
        "<link rel=\"stylesheet\" href=\"/static/style.css\">\n"
        "<script src=\"/static/welcome.js\" defer></script>\n</head>\n<body>\n";
    html += "<h1>" + EscapeHtml(kMaker) + " " + EscapeHtml(kModel) + " instruments on " +
            EscapeHtml(gateway.host_name) + "</h1>\n";
    html += "<dl class=\"facts\">\n";
    html += "<dt>Manufacturer</dt><dd id=\"manufacturer\">" + EscapeHtml(kMaker) + "</dd>\n";
    html += "<dt>Model</dt><dd id=\"model\">" + EscapeHtml(kModel) + "</dd>\n";
    html += "<dt>Host name</dt><dd id=\"host-name\">" + EscapeHtml(gateway.host_name) + "</dd>\n";
    html += "<dt>Library version</dt><dd id=\"library-version\">" +
            EscapeHtml(gateway.library_version) + "</dd>\n";
    html += "<dt>Server version</dt><dd id=\"server-version\">" +
            EscapeHtml(gateway.server_version) + "</dd>\n";
    html +=
        "<dt>LXI identification</dt><dd><a href=\"/lxi/identification\">/lxi/identification</a>"
        "</dd>\n</dl>\n";
    html +=
        "<table id=\"instruments\">\n<thead><tr><th>Serial number</th><th>State</th>"
        "<th>VISA resource string</th><th></th></tr></thead>\n<tbody>\n";
    for (const InstrumentView &instrument : instruments) {
        const std::string serial = EscapeHtml(instrument.serial);
        const std::string resource = EscapeHtml(instrument.resource);
        // The serial is percent-encoded for the link but merely escaped as visible text. The state
        // doubles as a CSS class, so it should stay a single word. The button carries the resource
        // string in data-copy, since an inline click handler would be blocked.
        html += "<tr><td><a href=\"/instruments/" + EscapeHtml(PathSegment(instrument.serial)) +
                "\">" + serial + "</a></td><td class=\"state " + EscapeHtml(instrument.state) +
                "\">" + EscapeHtml(instrument.state) + "</td><td><code class=\"resource\">" +
                resource + "</code></td><td><button type=\"button\" class=\"copy\" data-copy=\"" +
                resource + "\">Copy</button></td></tr>\n";
    }
    html += "</tbody>\n</table>\n</body>\n</html>\n";
    return html;
}

}  // namespace kq6082::scpid::web
