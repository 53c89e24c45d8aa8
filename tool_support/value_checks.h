// The checks a front end makes before it sends a value, so that nothing the
// instrument would misread (a wrapped gain code, bits dropped from a
// register operand, an EEPROM range past the end) goes out. The limits are
// the header's, and so are the register widths (KQ6082_REGISTER_TABLE, from
// which the library builds its own table).
#pragma once

#include <cstdint>
#include <optional>

#include "kq6082.h"
#include "kq6082/sent_values.hpp"

namespace kq6082::tools {

// A gain whose code the instrument reads back as that gain (no wrapping):
// the header's test, which the library and its sweep engine make too.
inline bool GainFits(float db) {
    return kq6082_RfGainFits(db) != 0;
}

// The gain the instrument gets for a requested one: the hundredths code kq6082_SetRfGain
// sends, read as decibels (10.255 goes out as 1026 hundredths, 10.26 dB; 0.004 as 0).
inline float GainSent(float db) {
    const std::uint16_t code = sent_values::RfGainCode(db);
    const float magnitude = static_cast<float>(code & 0x7FFFu) / 100.0f;
    return (code & 0x8000u) != 0 && magnitude != 0.0f ? -magnitude : magnitude;
}

// The temperatures the instrument works at, in degrees C: a reading outside them is a fault
// (or a sensor that reads nonsense).
inline constexpr double kOperatingCelsiusMin = -40.0;
inline constexpr double kOperatingCelsiusMax = 125.0;
constexpr bool TemperatureInOperatingRange(double celsius) {
    return celsius >= kOperatingCelsiusMin && celsius <= kOperatingCelsiusMax;
}

// What kq6082_SetFrequency does with a frequency.
enum class FrequencyRange {
    kRated,       // within the instrument's rating
    kAboveRated,  // sent as it is, and reported by the library
    kClamped,     // above what the library sends: KQ6082_FREQUENCY_MAX_HZ is sent instead
};
constexpr FrequencyRange ClassifyFrequency(std::uint64_t hertz) {
    if (hertz > KQ6082_FREQUENCY_MAX_HZ) return FrequencyRange::kClamped;
    if (hertz > KQ6082_FREQUENCY_RATED_HZ) return FrequencyRange::kAboveRated;
    return FrequencyRange::kRated;
}
// The frequency that goes out on the wire for a requested one.
constexpr std::uint64_t FrequencySent(std::uint64_t hertz) {
    return sent_values::FrequencyValue(hertz);
}

// Registers as kq6082_RegWrite / kq6082_RegRead accept them, with their
// widths; nothing for a number the instrument does not take that way.
struct RegisterWidth {
    int operand_bytes;  // write: the operand; read: the argument
    int reply_bytes;    // read only
};
constexpr std::optional<RegisterWidth> RegisterWidthOf(std::uint64_t number, int direction) {
    struct Entry {
        std::uint64_t number;
        int direction;
        RegisterWidth width;
    };
#define KQ6082_REGISTER_ENTRY(number, direction, operand, reply) \
    {number, direction, {operand, reply}},
    constexpr Entry kRegisters[] = {KQ6082_REGISTER_TABLE(KQ6082_REGISTER_ENTRY)};
#undef KQ6082_REGISTER_ENTRY
    for (const Entry &entry : kRegisters)
        if (entry.number == number && entry.direction == direction) return entry.width;
    return std::nullopt;
}
constexpr std::optional<RegisterWidth> WriteRegisterWidth(std::uint64_t number) {
    return RegisterWidthOf(number, KQ6082_REG_WRITE);
}
constexpr std::optional<RegisterWidth> ReadRegisterWidth(std::uint64_t number) {
    return RegisterWidthOf(number, KQ6082_REG_READ);
}
// The largest value `bytes` bytes hold.
constexpr std::uint64_t MaxOperand(int bytes) {
    return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
}

// The EEPROMs' sizes by KQ6082_EEPROM_USER / KQ6082_EEPROM_CAL.
constexpr std::uint32_t EepromSize(int32_t eeprom) {
    return eeprom == KQ6082_EEPROM_USER ? KQ6082_USER_EEPROM_SIZE : KQ6082_CAL_EEPROM_SIZE;
}
// A range that lies inside the EEPROM (an empty one at its end included).
constexpr bool EepromRangeFits(int32_t eeprom, std::uint64_t address, std::uint64_t count) {
    const std::uint64_t size = EepromSize(eeprom);
    return address <= size && count <= size - address;
}

}  // namespace kq6082::tools
