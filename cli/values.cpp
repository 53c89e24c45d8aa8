/*
 * Turns typed text into numbers, switches, pairs and bytes, giving a value or nothing.
 * ParseUnsigned does the integer work for ParseBytePair and ParseDacSetting, which first cut their
 * text in two with SplitOnce. Frequencies, and the check on a gain's precision, go through
 * tools::ScaleDecimal, which works from the decimal text. No state is kept between calls, so their
 * order does not matter.
 */
#include "values.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "decimal.h"
#include "text.h"
#include "value_checks.h"

namespace kq6082::cli {
namespace {

using tools::EqualsIgnoringCase;

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           EqualsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// More than two characters are required, so a bare "0x" is not a prefix: it stays whole and its
// 'x' is then refused as a digit.
bool HasHexPrefix(std::string_view text) {
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Splits "A<separator>B" into its two halves; nothing without the separator.
std::optional<std::pair<std::string_view, std::string_view>> SplitOnce(std::string_view text,
                                                                       char separator) {
    // Cuts at the first separator only: "1,2,3" gives "1" and "2,3", and ParseUnsigned then
    // refuses the second half.
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) return std::nullopt;
    return std::pair{text.substr(0, at), text.substr(at + 1)};
}

struct UnitPrefix {
    std::string_view letter;
    int power_of_ten;
};
constexpr std::array<UnitPrefix, 3> kUnitPrefixes = {{{"k", 3}, {"M", 6}, {"G", 9}}};

}  // namespace

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max) {
    int base = 10;
    if (HasHexPrefix(text)) {
        // from_chars does not accept "0x" itself, even in base 16, so the prefix has to go first.
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, base);
    // from_chars stops at the first character it cannot use, so "12a" is caught by stop != end; a
    // number beyond 64 bits is caught by the error code.
    if (text.empty() || error != std::errc() || stop != end || value > max) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> ParseFrequency(std::string_view text) {
    // "Hz" has to go before the unit letter can be seen at the end: "2.4GHz" becomes "2.4G", then
    // "2.4" with power 9, which is 2400000000.
    if (EndsWithIgnoringCase(text, "Hz")) text.remove_suffix(2);
    int power_of_ten = 0;
    for (const UnitPrefix &prefix : kUnitPrefixes) {
        if (EndsWithIgnoringCase(text, prefix.letter)) {
            text.remove_suffix(1);
            power_of_ten = prefix.power_of_ten;
            break;
        }
    }
    return tools::ScaleDecimal(text, power_of_ten);
}

std::optional<float> ParseGain(std::string_view text) {
    // Steps of 0.01 dB: a finer gain is refused, like a fraction of a Hz, never rounded.
    std::string_view magnitude_text = text;
    if (!magnitude_text.empty() && (magnitude_text[0] == '-' || magnitude_text[0] == '+'))
        magnitude_text.remove_prefix(1);
    // Scaled by 100 the gain must be a whole number: 12.25 gives 1225 and passes, 12.345 gives
    // 1234.5 and is refused.
    if (!tools::ScaleDecimal(magnitude_text, 2)) return std::nullopt;
    float gain = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, gain);
    if (text.empty() || error != std::errc() || stop != end || !std::isfinite(gain))
        return std::nullopt;
    if (!tools::GainFits(gain)) return std::nullopt;  // its code would wrap
    return gain;
}

std::optional<bool> ParseOnOff(std::string_view text) {
    struct Word {
        std::string_view text;
        bool on;
    };
    constexpr Word kWords[] = {{"on", true}, {"off", false}, {"1", true},
                               {"0", false}, {"true", true}, {"false", false}};
    for (const Word &word : kWords)
        if (EqualsIgnoringCase(text, word.text)) return word.on;
    return std::nullopt;
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> ParseBytePair(std::string_view text) {
    const auto halves = SplitOnce(text, ',');
    if (!halves) return std::nullopt;
    // The limit of 0xFF makes the narrowing casts below lossless. Each half picks its own base, so
    // "0x10,7" gives 16 and 7, and an empty half is refused.
    const auto first = ParseUnsigned(halves->first, 0xFF);
    const auto second = ParseUnsigned(halves->second, 0xFF);
    if (!first || !second) return std::nullopt;
    return std::pair{static_cast<std::uint8_t>(*first), static_cast<std::uint8_t>(*second)};
}

std::optional<DacSetting> ParseDacSetting(std::string_view text) {
    const auto halves = SplitOnce(text, ':');
    if (!halves) return std::nullopt;
    const auto selector = ParseUnsigned(halves->first, 0xFF);
    const auto code = ParseUnsigned(halves->second, 0xFFFF);
    if (!selector || !code) return std::nullopt;
    return DacSetting{static_cast<std::uint8_t>(*selector), static_cast<std::uint16_t>(*code)};
}

// One bad word discards all bytes gathered so far. An empty list of words gives an empty vector,
// not nothing.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(const std::vector<std::string_view> &words) {
    std::vector<std::uint8_t> bytes;
    for (std::string_view argument : words) {
        // One argument may hold several words: 'de ad be ef'.
        bool any = false;
        while (!argument.empty()) {
            const std::size_t start = argument.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            // The last word has no blank after it, so the search returns npos; min turns that into
            // the end of the text, as remove_prefix may not go past it.
            const std::size_t end = std::min(argument.find_first_of(" \t", start), argument.size());
            std::string_view word = argument.substr(start, end - start);
            argument.remove_prefix(end);
            any = true;
            if (HasHexPrefix(word)) word.remove_prefix(2);
            // Counted after the prefix is gone: "0x123" leaves three digits and is refused.
            if (word.empty() || word.size() % 2 != 0) return std::nullopt;
            for (std::size_t i = 0; i < word.size(); i += 2) {
                const int high = HexDigit(word[i]);
                const int low = HexDigit(word[i + 1]);
                if (high < 0 || low < 0) return std::nullopt;
                // The first digit is the high half: "2100" gives 2 * 16 + 1 = 33, then 0.
                bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
            }
        }
        // An argument that is empty or only blanks is refused, not skipped.
        if (!any) return std::nullopt;
    }
    return bytes;
}

}  // namespace kq6082::cli
