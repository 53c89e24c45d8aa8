/*
 * Decides from the text of request headers alone whether a request may be served, and escapes text
 * for pages. The functions keep no state between calls, so several threads can use them at once
 * without a lock. HostAllowed judges the name that HostName has parsed and lowercased.
 * OriginAllowed compares with the raw Host header, so its answer means something only for a Host
 * that HostAllowed has accepted. PresentedToken finds the candidate and TokenMatches judges it.
 */
#include "web_guard.h"

#include <strings.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cctype>

namespace kq6082::scpid::web {
namespace {

std::string Lower(std::string_view text) {
    std::string result(text);
    // The lambda takes unsigned char because tolower is undefined for a negative char.
    std::transform(result.begin(), result.end(), result.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

bool IsIpLiteral(const std::string &name) {
    std::error_code error;
    asio::ip::make_address(name, error);
    return !error;
}

}  // namespace

std::optional<std::string> HostName(std::string_view host_header) {
    if (host_header.empty()) return std::nullopt;
    std::string_view name = host_header;
    std::string_view port;
    if (name.front() == '[') {
        const auto close = name.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // The port keeps its colon for now, so "[::1]:" (a colon without digits) can be told from
        // "[::1]" (no port) below.
        port = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (!port.empty() && port.front() != ':') return std::nullopt;
    } else if (const auto colon = name.find(':'); colon != std::string_view::npos) {
        // The first colon splits, so an IPv6 address without brackets is refused: "::1" leaves
        // ":1" as the port, which is not all digits.
        port = name.substr(colon);
        name = name.substr(0, colon);
    }
    if (!port.empty()) {
        port.remove_prefix(1);
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
    }
    if (name.empty()) return std::nullopt;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        // Colon and percent sign are let through for IPv6 literals with a zone, such as
        // "fe80::1%eth0".
        if (!(std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == ':' || c == '%')) {
            return std::nullopt;
        }
    }
    return Lower(name);
}

bool HostAllowed(std::string_view host_header, const std::vector<std::string> &own_names) {
    const auto name = HostName(host_header);
    if (!name) return false;
    if (IsIpLiteral(*name) || *name == "localhost") return true;
    std::string bare = *name;
    if (!bare.empty() && bare.back() == '.') bare.pop_back();  // "host." is "host"
    // An empty own name is skipped, since a Host of "." has become empty here and would equal it.
    return std::any_of(own_names.begin(), own_names.end(), [&bare](const std::string &own) {
        return !own.empty() && strcasecmp(own.c_str(), bare.c_str()) == 0;
    });
}

bool OriginAllowed(std::string_view origin, std::string_view host_header) {
    if (origin.empty() || host_header.empty()) return false;
    return Lower(origin) == "http://" + Lower(host_header);
}

bool IsSafeMethod(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS";
}

bool TokenMatches(std::string_view presented, std::string_view expected) {
    // Every byte of the expected token is looked at whatever was presented, so the time
    // tells nothing of how much of it was right.
    unsigned difference = presented.size() == expected.size() ? 0u : 1u;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const unsigned char p =
            i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0u;
        // Differences are only ever added, and unequal lengths start at 1, so a longer token that
        // begins with the right one still fails.
        difference |= p ^ static_cast<unsigned char>(expected[i]);
    }
    // An empty expected token matches nothing, so a caller that needs no token must not ask.
    return !expected.empty() && difference == 0;
}

std::string PresentedToken(std::string_view authorization, std::string_view cookie) {
    constexpr std::string_view kBearer = "Bearer ";
    // The size must exceed the prefix: a bare "Bearer " falls through to the cookie. The test also
    // keeps strncasecmp inside the view, which need not end in a zero byte.
    if (authorization.size() > kBearer.size() &&
        strncasecmp(authorization.data(), kBearer.data(), kBearer.size()) == 0) {
        return std::string(authorization.substr(kBearer.size()));
    }
    // "a=1; kq6082_token=XYZ; b=2"
    std::size_t start = 0;
    while (start < cookie.size()) {
        std::size_t end = cookie.find(';', start);
        if (end == std::string_view::npos) end = cookie.size();
        std::string_view pair = cookie.substr(start, end - start);
        while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
        const auto equals = pair.find('=');
        // The whole name must match, and the first such cookie wins.
        if (equals != std::string_view::npos && pair.substr(0, equals) == kTokenCookie) {
            return std::string(pair.substr(equals + 1));
        }
        // After the last pair this is past the end of the cookie, which ends the loop.
        start = end + 1;
    }
    return {};
}

std::string EscapeHtml(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                result += "&amp;";
                break;
            case '<':
                result += "&lt;";
                break;
            case '>':
                result += "&gt;";
                break;
            case '"':
                result += "&quot;";
                break;
            case '\'':
                result += "&#39;";
                break;
            default:
                // Control characters have no place in a page or an XML document.
                if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
                    result += "\xEF\xBF\xBD";  // U+FFFD
                } else {
                    result += c;
                }
        }
    }
    return result;
}

}  // namespace kq6082::scpid::web
