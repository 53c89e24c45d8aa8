/*
 * Turns decimal text into an exact 64-bit integer without floating point. The text is reduced to a
 * string of digits and a power of ten, the power is worked off by stripping or appending zeros,
 * and only then are the digits converted with an overflow check.
 */
#include "decimal.h"

#include <cctype>
#include <limits>
#include <string>

namespace kq6082::tools {
namespace {

bool IsDigit(char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

std::optional<std::uint64_t> ScaleDecimal(std::string_view text, int scale) {
    // Split into significant digits and a power of ten.
    std::string digits;
    // "2.4" with scale 9 becomes digits "24" and exponent 9 - 1 = 8, hence 24 followed by eight
    // zeros.
    long exponent = scale;
    std::size_t i = 0;
    bool any_digit = false;
    for (; i < text.size() && IsDigit(text[i]); ++i, any_digit = true) digits += text[i];
    if (i < text.size() && text[i] == '.') {
        for (++i; i < text.size() && IsDigit(text[i]); ++i, any_digit = true) {
            digits += text[i];
            --exponent;
        }
    }
    if (!any_digit) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        if (i == text.size()) return std::nullopt;
        long value = 0;
        for (; i < text.size() && IsDigit(text[i]); ++i) {
            value = value * 10 + (text[i] - '0');
            if (value > 1000) return std::nullopt;  // far beyond any 64-bit value
        }
        exponent += negative ? -value : value;
    }
    if (i != text.size()) return std::nullopt;

    // A negative power must only strip zeros, or the value is no integer.
    while (exponent < 0) {
        // Zero is a whole number at any power: "0e-5" runs out of digits here and still gives 0.
        if (digits.empty() || digits.back() != '0') {
            if (digits.find_first_not_of('0') == std::string::npos) return 0;
            return std::nullopt;
        }
        digits.pop_back();
        ++exponent;
    }
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string::npos) return 0;
    digits.erase(0, first);
    // 2^64 - 1 has 20 digits. The exponent is no longer negative here, so the cast holds, and this
    // bound also limits the zeros appended below.
    if (digits.size() + static_cast<std::size_t>(exponent) > 20) return std::nullopt;
    digits.append(static_cast<std::size_t>(exponent), '0');

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, as the product could wrap. For 18446744073709551616 the last
        // digit 6 allows at most 1844674407370955160 before it, and value is one more.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace kq6082::tools
