/*
 * Turns one command, given as bytes, into one reply of kReplyLength bytes. The first byte selects
 * a register: for the write registers the operand bytes are gathered into an integer and kept in
 * the written map, while the read registers answer from the model's fields and EEPROM vectors.
 * Operands and reply values travel big-endian, but the calibration words that the constructor lays
 * down are little-endian.
 */
#include "register_model.h"

#include <cstring>

namespace kq6082::sim {
namespace {

// Operand bytes of the write registers.
int write_operand_length(uint8_t reg) {
    // Zero doubles as "not a write register", which is how execute() falls through to its switch
    // over the read registers.
    switch (reg) {
        case 0x01:
        case 0x02:
        case 0x03:
        case 0x12:
        case 0x14:
        case 0x15:
        case 0x16:
        case 0x17:
        case 0x1D:
            return 1;
        case 0x13:
            return 2;
        case 0x1A:
        case 0x1B:
        case 0x1F:
        case 0x31:
            return 3;
        case 0x11:
            return 4;
        case 0x10:
            return 5;
        default:
            return 0;
    }
}

uint64_t operand(const std::vector<uint8_t> &command, int length) {
    uint64_t value = 0;
    for (int i = 1; i <= length; ++i) {
        // Operand bytes the command lacks count as 0, so a two-byte operand sent as the single
        // byte 0x12 becomes 0x1200, not 0x12.
        value = (value << 8) | (static_cast<std::size_t>(i) < command.size() ? command[i] : 0);
    }
    return value;
}

std::vector<uint8_t> value_reply(uint64_t value, int length) {
    std::vector<uint8_t> reply(RegisterModel::kReplyLength, kFiller);
    for (int i = 0; i < length; ++i) {
        // The most significant byte goes first: 0x1234 with length 2 gives 12 34, then filler. The
        // length must not exceed kReplyLength.
        reply[i] = static_cast<uint8_t>(value >> (8 * (length - 1 - i)));
    }
    return reply;
}

void put_le32(std::vector<uint8_t> &memory, std::size_t address, uint32_t value) {
    for (int i = 0; i < 4; ++i) memory[address + i] = static_cast<uint8_t>(value >> (8 * i));
}

void put_float(std::vector<uint8_t> &memory, std::size_t address, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    put_le32(memory, address, bits);
}

}  // namespace

RegisterModel::RegisterModel()
    : user_eeprom(kUserEepromSize, 0xFF), cal_eeprom(kCalEepromSize, 0xFF) {
    for (std::size_t k = 0; k < rf_param.size(); ++k) rf_param[k] = kDefaultRfParam[k];
    put_le32(cal_eeprom, 4, kDefaultCalWord4);
    put_le32(cal_eeprom, 8, kDefaultCalWord8);
    put_le32(cal_eeprom, 12, kDefaultCalWord12);
    put_le32(cal_eeprom, 16, kDefaultCalWord16);
    put_float(cal_eeprom, 36, kDefaultCalFloat36);
    put_float(cal_eeprom, 40, kDefaultCalFloat40);
}

std::vector<uint8_t> RegisterModel::execute(const std::vector<uint8_t> &command) {
    const std::vector<uint8_t> unsupported(kReplyLength, kUnsupported);
    if (command.empty()) return unsupported;
    const uint8_t reg = command[0];

    if (int length = write_operand_length(reg)) {
        const uint64_t value = operand(command, length);
        written[reg] = value;
        if (reg == 0x1F) {
            // The three operand bytes are a two-byte address and the data: 1F 01 02 AB makes value
            // 0x0102AB, which stores 0xAB at user_index(0x0102).
            user_eeprom[user_index(static_cast<uint16_t>(value >> 8))] =
                static_cast<uint8_t>(value);
        }
        std::vector<uint8_t> reply(kReplyLength, kFiller);
        reply[0] = reg;
        return reply;
    }

    switch (reg) {
        case 0x20:
            return value_reply(status, 1);
        case 0x21:
            return value_reply(temperature_raw, 2);
        case 0x23:
            return value_reply(user_eeprom[user_index(static_cast<uint16_t>(operand(command, 2)))],
                               1);
        case 0x24:
            return value_reply(cal_eeprom[static_cast<uint16_t>(operand(command, 2))], 1);
        case 0x26: {
            const uint64_t k = operand(command, 1);
            if (k >= rf_param.size()) return unsupported;
            return value_reply(rf_param[k] & 0xFFFFFFFFFFull, 5);
        }
        default:
            return unsupported;
    }
}

}  // namespace kq6082::sim
