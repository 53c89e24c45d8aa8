// Parsers for the values a user types on the command line. Each takes the
// text as typed and gives the value, or nothing when the text is not one:
// the caller turns that into a usage error before any USB traffic.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace kq6082::cli {

// A whole number in decimal or, with a 0x prefix, hex, at most `max`. A
// leading zero means nothing special ("010" is ten, never octal).
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, std::uint64_t max);

// A frequency in Hz: "2400000000", "2.4e9", "2400M", "2.4G", "2.4GHz",
// "100k", "5Hz" (the unit letters in any case). Exact: no rounding through
// a double, and a value that is no whole number of Hz is refused.
std::optional<std::uint64_t> ParseFrequency(std::string_view text);

// A gain in dB that the instrument's code can carry: finite, and at most
// 327.67 dB either way (15 bits of hundredths).
std::optional<float> ParseGain(std::string_view text);

// "on" or "off" (also 1 or 0, true or false).
std::optional<bool> ParseOnOff(std::string_view text);

// "FIRST,SECOND": two bytes.
std::optional<std::pair<std::uint8_t, std::uint8_t>> ParseBytePair(std::string_view text);

// "SELECTOR:CODE": a byte and a 16-bit code.
struct DacSetting {
    std::uint8_t selector;
    std::uint16_t code;
};
std::optional<DacSetting> ParseDacSetting(std::string_view text);

// Bytes in hex: each word is one or more whole bytes ("21", "0x21",
// "2100"); the words follow each other. Nothing when a word is empty or has
// an odd number of digits or a character that is no hex digit.
std::optional<std::vector<std::uint8_t>> ParseHexBytes(const std::vector<std::string_view> &words);

}  // namespace kq6082::cli
