/*
 * Combines the descriptions kept here with the widths that the tools lookups return. The width
 * lookup alone decides whether a register exists in a direction; the tables here add the wording
 * and determine which registers the help text lists, and in what order. A register therefore has
 * to be known to both to appear complete.
 */
#include "registers.h"

#include <cstdio>

#include "kq6082.h"
#include "value_checks.h"

namespace kq6082::cli {
namespace {

struct Described {
    std::uint8_t number;
    const char *what;
};

// Each number here must also be known to tools::WriteRegisterWidth: RegisterTableText uses the
// lookup's result without a check.
constexpr Described kWriteRegisters[] = {
    {REG_INIT_DEVICE, "initialise (set --init)"},
    {REG_HOST_OPEN, "host open (1) / close (0)"},
    {0x03, "no named operation"},
    {REG_FREQUENCY, "frequency in Hz (set --frequency)"},
    {REG_RF_GAIN, "RF gain code (set --gain)"},
    {REG_RF_AMPLIFIER, "RF amplifier (set --amplifier)"},
    {REG_RF_ATTENUATION, "RF attenuation (set --attenuation)"},
    {REG_RF_PATH, "RF path (set --path)"},
    {REG_RF_FILTER, "RF filter (set --rf-filter)"},
    {REG_LO_FILTER, "LO filter (set --lo-filter)"},
    {REG_LO_OUT, "LO output (set --lo-out)"},
    {REG_DC_OFFSET_DAC, "DC offset DAC (set --dc-offset-dac)"},
    {REG_LINEARITY_DAC, "linearity DAC (set --linearity-dac)"},
    {REG_STORE_STATE, "store the current state (set --store)"},
    {REG_USER_EEPROM_WRITE, "user EEPROM byte (eeprom write)"},
    {0x31, "no named operation"},
};

// The same rule holds here, against tools::ReadRegisterWidth.
constexpr Described kReadRegisters[] = {
    {REG_DEVICE_STATUS, "status byte (info)"},
    {REG_TEMPERATURE, "raw temperature (info)"},
    {REG_USER_EEPROM_READ, "user EEPROM byte at ARGUMENT (eeprom read user)"},
    {REG_CAL_EEPROM_READ, "calibration EEPROM byte at ARGUMENT (eeprom read cal)"},
    {REG_RF_PARAMS, "RF parameter ARGUMENT 0..4 (info)"},
};

template <std::size_t N>
const char *What(const Described (&table)[N], std::uint64_t number) {
    // The 64-bit number is compared whole, so 0x101 does not match 0x01.
    for (const Described &entry : table)
        if (entry.number == number) return entry.what;
    // A register with a width but no row here still works; its description is empty rather than
    // null.
    return "";
}

}  // namespace

// The cast to one byte loses nothing for the reg commands, which limit the number to 0xFF
// beforehand.
std::optional<WriteRegister> FindWriteRegister(std::uint64_t number) {
    const auto width = tools::WriteRegisterWidth(number);
    if (!width) return std::nullopt;
    return WriteRegister{static_cast<std::uint8_t>(number), width->operand_bytes,
                         What(kWriteRegisters, number)};
}

// What the width lookup calls the operand is, for a read, the query argument.
std::optional<ReadRegister> FindReadRegister(std::uint64_t number) {
    const auto width = tools::ReadRegisterWidth(number);
    if (!width) return std::nullopt;
    return ReadRegister{static_cast<std::uint8_t>(number), width->operand_bytes, width->reply_bytes,
                        What(kReadRegisters, number)};
}

std::string RegisterTableText() {
    std::string text = "Write registers (reg write REG VALUE), operand width:\n";
    char line[128];
    for (const Described &entry : kWriteRegisters) {
        const WriteRegister r = *FindWriteRegister(entry.number);
        // The space after a single "byte" stands in for the plural s and keeps the descriptions in
        // one column.
        std::snprintf(line, sizeof line, "  0x%02X  %d byte%s  %s\n", r.number, r.operand_bytes,
                      r.operand_bytes == 1 ? " " : "s", r.what);
        text += line;
    }
    text += "Read registers (reg read REG [ARGUMENT]), argument / reply width:\n";
    for (const Described &entry : kReadRegisters) {
        const ReadRegister r = *FindReadRegister(entry.number);
        std::snprintf(line, sizeof line, "  0x%02X  %d / %d bytes  %s\n", r.number,
                      r.argument_bytes, r.reply_bytes, r.what);
        text += line;
    }
    return text;
}

}  // namespace kq6082::cli
