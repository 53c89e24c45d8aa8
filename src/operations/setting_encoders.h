// Register values of the settings. Small pure functions, so each encoding
// can be checked on its own.
#pragma once

#include <cmath>
#include <cstdint>

#include "kq6082.h"

namespace kq6082::operations {

inline constexpr std::uint64_t kFrequencyCeiling = KQ6082_FREQUENCY_MAX_HZ;  // written at most
// above it: written, but reported
inline constexpr std::uint64_t kFrequencyRatedMax = KQ6082_FREQUENCY_RATED_HZ;
inline constexpr std::uint32_t kUserEepromLastAddress = KQ6082_USER_EEPROM_SIZE - 1;

// Switch-like settings use only bit 0 of their argument.
constexpr std::uint64_t SwitchValue(std::uint8_t value) {
    return value & 1u;
}

constexpr std::uint64_t FrequencyValue(std::uint64_t hertz) {
    return hertz > kFrequencyCeiling ? kFrequencyCeiling : hertz;
}

// What a caller who must not have a value changed on the way checks first:
// a frequency that FrequencyValue sends unchanged, a switch whose bit 0 is
// the whole value, a gain whose code RfGainCode does not wrap.
constexpr bool FrequencySentAsIs(std::uint64_t hertz) {
    return hertz <= kFrequencyCeiling;
}
constexpr bool SwitchSentAsIs(std::uint8_t value) {
    return SwitchValue(value) == value;
}

// `first` goes out first on the wire.
constexpr std::uint64_t AttenuationValue(std::uint8_t first, std::uint8_t second) {
    return std::uint64_t{first} * 256 + second;
}

// Selector byte, then the 16-bit code.
constexpr std::uint64_t DacValue(std::uint8_t selector, std::uint16_t code) {
    return std::uint64_t{selector} * 65536 + code;
}

// Address high, address low, data.
constexpr std::uint64_t UserEepromWriteValue(std::uint32_t address, std::uint8_t data) {
    return std::uint64_t{address} * 256 + data;
}

// The low 15 bits of a non-negative floored value converted to unsigned
// 64 bits. Values that do not convert (2^64 or more, infinity, NaN) give 0
// rather than the undefined result of a bare cast.
inline std::uint16_t Low15Bits(double floored) {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (!(floored >= 0.0 && floored < kTwoTo64)) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(floored) & 0x7FFFu);
}

// Whether a gain's code is sent unwrapped: the public header's test, which
// the programs above the library make too.
inline bool RfGainSentAsIs(float gain) {
    return kq6082_RfGainFits(gain) != 0;
}

// The gain in hundredths as a 16-bit sign-magnitude code: bit 15 the sign,
// bits 0-14 the magnitude, which wraps rather than clamps. The product is
// formed in single precision on purpose: 0.285f * 100 is exactly 28.5 in
// single precision and goes out as 29 (a double product would give 28).
// The volatile store pins that rounding whatever the compiler's
// excess-precision or contraction habits.
inline std::uint16_t RfGainCode(float gain) {
    volatile float hundredths = gain * 100.0f;
    const double p = hundredths;
    if (gain < 0.0f) return static_cast<std::uint16_t>(Low15Bits(std::floor(0.5 - p)) | 0x8000u);
    return Low15Bits(std::floor(p + 0.5));  // also -0.0 and NaN
}

}  // namespace kq6082::operations
