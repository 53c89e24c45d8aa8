// What the library sends for a requested frequency and RF gain, header-only,
// so that the library and the programs above it (which report the value the
// instrument got) share one encoding. Not installed: the source tree's
// public side, for the library and the front-end core.
#pragma once

#include <cmath>
#include <cstdint>

#include "kq6082.h"

namespace kq6082::sent_values {

// The frequency written for a requested one: clamped at what the library
// sends at most.
constexpr std::uint64_t FrequencyValue(std::uint64_t hertz) {
    return hertz > KQ6082_FREQUENCY_MAX_HZ ? KQ6082_FREQUENCY_MAX_HZ : hertz;
}

// The low 15 bits of a non-negative floored value converted to unsigned
// 64 bits. Values that do not convert (2^64 or more, infinity, NaN) give 0
// rather than the undefined result of a bare cast.
inline std::uint16_t Low15Bits(double floored) {
    constexpr double kTwoTo64 = 18446744073709551616.0;
    if (!(floored >= 0.0 && floored < kTwoTo64)) return 0;
    return static_cast<std::uint16_t>(static_cast<std::uint64_t>(floored) & 0x7FFFu);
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

}  // namespace kq6082::sent_values
