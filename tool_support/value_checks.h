// The checks a front end makes before it sends a value, so that nothing the
// instrument would misread (a wrapped gain code, bits dropped from a
// register operand, an EEPROM range past the end) goes out. The limits are
// the header's; the register widths are the library's own table.
#pragma once

#include <cstdint>
#include <optional>

#include "kq6082.h"
#include "operations/setting_encoders.h"
#include "usb_link/register_table.h"

namespace kq6082::tools {

// A gain whose code the instrument reads back as that gain (no wrapping):
// the library's own test, which its sweep engine makes too.
constexpr bool GainFits(float db) {
    return operations::RfGainSentAsIs(db);
}

// The gain the instrument gets for a requested one: the hundredths code kq6082_SetRfGain
// sends, read as decibels (10.255 goes out as 1026 hundredths, 10.26 dB; 0.004 as 0).
inline float GainSent(float db) {
    const std::uint16_t code = operations::RfGainCode(db);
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
    return operations::FrequencyValue(hertz);
}

// Registers as kq6082_RegWrite / kq6082_RegRead accept them, with their
// widths; nothing for a number the instrument does not take that way.
struct RegisterWidth {
    int operand_bytes;  // write: the operand; read: the argument
    int reply_bytes;    // read only
};
constexpr std::optional<RegisterWidth> WriteRegisterWidth(std::uint64_t number) {
    if (number > 0xFF) return std::nullopt;
    const auto layout = usb_link::LookUpRegister(static_cast<std::uint8_t>(number));
    if (layout.direction != usb_link::Direction::kWrite) return std::nullopt;
    return RegisterWidth{layout.operand_bytes, 0};
}
constexpr std::optional<RegisterWidth> ReadRegisterWidth(std::uint64_t number) {
    if (number > 0xFF) return std::nullopt;
    const auto layout = usb_link::LookUpRegister(static_cast<std::uint8_t>(number));
    if (layout.direction != usb_link::Direction::kRead) return std::nullopt;
    return RegisterWidth{layout.operand_bytes, layout.reply_bytes};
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
