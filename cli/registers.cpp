#include "registers.h"

#include <cstdio>

#include "kq6082.h"

namespace kq6082::cli {
namespace {

constexpr WriteRegister kWriteRegisters[] = {
    {REG_INIT_DEVICE, 1, "initialise (set --init)"},
    {REG_HOST_OPEN, 1, "host open (1) / close (0)"},
    {0x03, 1, "no named operation"},
    {REG_FREQUENCY, 5, "frequency in Hz (set --frequency)"},
    {REG_RF_GAIN, 4, "RF gain code (set --gain)"},
    {REG_RF_AMPLIFIER, 1, "RF amplifier (set --amplifier)"},
    {REG_RF_ATTENUATION, 2, "RF attenuation (set --attenuation)"},
    {REG_RF_PATH, 1, "RF path (set --path)"},
    {REG_RF_FILTER, 1, "RF filter (set --rf-filter)"},
    {REG_LO_FILTER, 1, "LO filter (set --lo-filter)"},
    {REG_LO_OUT, 1, "LO output (set --lo-out)"},
    {REG_DC_OFFSET_DAC, 3, "DC offset DAC (set --dc-offset-dac)"},
    {REG_LINEARITY_DAC, 3, "linearity DAC (set --linearity-dac)"},
    {REG_STORE_STATE, 1, "store the current state (set --store)"},
    {REG_USER_EEPROM_WRITE, 3, "user EEPROM byte (eeprom write)"},
    {0x31, 3, "no named operation"},
};

constexpr ReadRegister kReadRegisters[] = {
    {REG_DEVICE_STATUS, 1, 1, "status byte (info)"},
    {REG_TEMPERATURE, 1, 2, "raw temperature (info)"},
    {REG_USER_EEPROM_READ, 2, 1, "user EEPROM byte at ARGUMENT (eeprom read user)"},
    {REG_CAL_EEPROM_READ, 2, 1, "calibration EEPROM byte at ARGUMENT (eeprom read cal)"},
    {REG_RF_PARAMS, 1, 5, "RF parameter ARGUMENT 0..4 (info)"},
};

template <typename Entry, std::size_t N>
const Entry *Find(const Entry (&table)[N], std::uint64_t number) {
    for (const Entry &entry : table)
        if (entry.number == number) return &entry;
    return nullptr;
}

}  // namespace

const WriteRegister *FindWriteRegister(std::uint64_t number) {
    return Find(kWriteRegisters, number);
}

const ReadRegister *FindReadRegister(std::uint64_t number) {
    return Find(kReadRegisters, number);
}

std::uint64_t MaxOperand(int bytes) {
    return bytes >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
}

std::string RegisterTableText() {
    std::string text = "Write registers (reg write REG VALUE), operand width:\n";
    char line[128];
    for (const WriteRegister &r : kWriteRegisters) {
        std::snprintf(line, sizeof line, "  0x%02X  %d byte%s  %s\n", r.number, r.operand_bytes,
                      r.operand_bytes == 1 ? " " : "s", r.what);
        text += line;
    }
    text += "Read registers (reg read REG [ARGUMENT]), argument / reply width:\n";
    for (const ReadRegister &r : kReadRegisters) {
        std::snprintf(line, sizeof line, "  0x%02X  %d / %d bytes  %s\n", r.number,
                      r.argument_bytes, r.reply_bytes, r.what);
        text += line;
    }
    return text;
}

}  // namespace kq6082::cli
