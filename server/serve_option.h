// The --serve argument: SERIAL@[ADDRESS:]PORT, with an IPv6 address in
// brackets ("10000001@[::1]:5025"). Port 0 lets the system choose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kq6082.h"

namespace kq6082::scpid {

// The longest serial an instrument reports (and all the library compares of one).
inline constexpr std::size_t kMaxSerialCharacters = KQ6082_SERIAL_MATCH_CHARS;

struct ServeSpec {
    std::string serial;
    std::string address;  // empty: the default address
    uint16_t port = 0;
};

// Nothing when the text is not of that form.
std::optional<ServeSpec> ParseServe(std::string_view text);

}  // namespace kq6082::scpid
