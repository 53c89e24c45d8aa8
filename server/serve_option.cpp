/*
 * Cuts the argument at its first '@' into a serial and a rest, then splits an address off the rest
 * if a colon marks one, leaving the port. Only the form is checked; Server::Start finds out
 * whether the address is an IP address.
 */
#include "serve_option.h"

#include <charconv>

namespace kq6082::scpid {

std::optional<ServeSpec> ParseServe(std::string_view text) {
    const auto at = text.find('@');
    if (at == std::string_view::npos || at == 0) return std::nullopt;
    ServeSpec request;
    request.serial = std::string(text.substr(0, at));
    for (const char c : request.serial) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return std::nullopt;
    }
    std::string_view rest = text.substr(at + 1);
    std::string_view port = rest;
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find("]:");
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        request.address = std::string(rest.substr(1, close - 1));
        port = rest.substr(close + 2);
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        if (colon == 0 || rest.substr(0, colon).find(':') != std::string_view::npos) {
            return std::nullopt;  // an empty address, or IPv6 without brackets
        }
        request.address = std::string(rest.substr(0, colon));
        port = rest.substr(colon + 1);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit, so "5025x" leaves end short. The
    // wide value lets 65536 be refused; cast directly it would become port 0.
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535) {
        return std::nullopt;
    }
    request.port = static_cast<uint16_t>(value);
    return request;
}

}  // namespace kq6082::scpid
