// Register values of the settings. Small pure functions, so each encoding
// can be checked on its own.
#pragma once

#include <cmath>
#include <cstdint>

#include "kq6082.h"
#include "kq6082/sent_values.hpp"

namespace kq6082::operations {

inline constexpr std::uint64_t kFrequencyCeiling = KQ6082_FREQUENCY_MAX_HZ;  // written at most
// above it: written, but reported
inline constexpr std::uint64_t kFrequencyRatedMax = KQ6082_FREQUENCY_RATED_HZ;
inline constexpr std::uint32_t kUserEepromLastAddress = KQ6082_USER_EEPROM_SIZE - 1;

// Switch-like settings use only bit 0 of their argument.
constexpr std::uint64_t SwitchValue(std::uint8_t value) {
    return value & 1u;
}

using sent_values::FrequencyValue;

// What a caller who must not have a value changed on the way checks first:
// a frequency that FrequencyValue sends unchanged, a switch whose bit 0 is
// the whole value, a gain whose code RfGainCode does not wrap.
constexpr bool FrequencySentAsIs(std::uint64_t hertz) {
    return hertz <= kFrequencyCeiling;
}
constexpr bool SwitchSentAsIs(std::uint8_t value) {
    return SwitchValue(value) == value;
}
// The gain's test is the public header's, which the programs above the
// library make too.
inline bool RfGainSentAsIs(float gain) {
    return kq6082_RfGainFits(gain) != 0;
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

// The gain's code: the one encoding, shared with the programs above the
// library (kq6082/sent_values.hpp), which report the gain the instrument got.
using sent_values::Low15Bits;
using sent_values::RfGainCode;

}  // namespace kq6082::operations
