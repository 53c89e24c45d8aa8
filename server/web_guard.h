// The rules that keep the web front panel safe on a bench computer, as pure
// functions: any page in the user's browser can send requests to the
// server's address, so a request is served only when it names the server
// itself (Host), state changes come from the server's own pages (Origin),
// and off loopback every request carries the token.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq6082::scpid::web {

// The host part of a Host header value ("127.0.0.1:8080" -> "127.0.0.1",
// "[::1]:8080" -> "::1", "Example.local" -> "example.local"); nothing when it
// is malformed.
std::optional<std::string> HostName(std::string_view host_header);

// True when the Host header names this server: an IP address literal (which
// no DNS rebinding can put there), "localhost", or one of `own_names` (the
// machine's host names), compared without case. A name a page's site could
// resolve to 127.0.0.1 ("attacker.example") is refused.
bool HostAllowed(std::string_view host_header, const std::vector<std::string> &own_names);

// True when a request that changes something may be served: its Origin is
// exactly this server's origin as the browser reached it ("http://" + Host).
// A missing Origin is refused too: browsers always send it with PUT and POST.
bool OriginAllowed(std::string_view origin, std::string_view host_header);

// The methods that never change anything.
bool IsSafeMethod(std::string_view method);

// Compares a presented token with the expected one in time that does not depend
// on where they differ (nor on the presented token's content).
bool TokenMatches(std::string_view presented, std::string_view expected);

// The token a request presents: "Authorization: Bearer TOKEN", or the cookie
// kq6082_token set by the token link (/?token=TOKEN).
std::string PresentedToken(std::string_view authorization, std::string_view cookie);

// The cookie holding the token for the pages that follow.
inline constexpr std::string_view kTokenCookie = "kq6082_token";

// Escapes text for HTML element content and attribute values (& < > " ').
std::string EscapeHtml(std::string_view text);
// Escapes text for XML character data and attributes.
inline std::string EscapeXml(std::string_view text) {
    return EscapeHtml(text);
}

}  // namespace kq6082::scpid::web
