// Exact decimal numbers for our programs' arguments: "2.4" giga is exactly
// 2,400,000,000, which a double (2.4 * 1e9) is not.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kq6082::tools {

// The unsigned integer that `text` times 10^scale is, for text made of
// digits with an optional fraction and exponent ("2400", "2.4", "2.4e9",
// "24E-1"). Nothing for anything else: signs, spaces, hex, an empty text, a
// value that is no whole number once scaled, or one above 2^64 - 1.
std::optional<std::uint64_t> ScaleDecimal(std::string_view text, int scale);

}  // namespace kq6082::tools
