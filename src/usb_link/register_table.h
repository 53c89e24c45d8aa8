// The instrument's registers: which direction each number answers to and
// how many operand and reply bytes travel in its 8-byte packets.
#pragma once

#include <array>
#include <cstdint>

#include "kq6082.h"

namespace kq6082::usb_link {

// Write registers the instrument accepts that have no operation of their
// own and so no name in the public header; only kq6082_RegWrite reaches
// them.
inline constexpr std::uint8_t kRegUnnamedWrite03 = 0x03;
inline constexpr std::uint8_t kRegUnnamedWrite31 = 0x31;

enum class Direction : std::uint8_t { kNone, kWrite, kRead };

struct RegisterLayout {
    Direction direction = Direction::kNone;
    std::uint8_t operand_bytes = 0;  // bytes after the register number in the command
    std::uint8_t reply_bytes = 0;    // value bytes at the start of the reply (reads only)
};

namespace detail {

struct RegisterEntry {
    std::uint8_t number;
    RegisterLayout layout;
};

// Every register the instrument accepts, one per line: direction, operand
// bytes, reply bytes. Write and read registers are disjoint; every number not
// listed is refused in both directions.
inline constexpr RegisterEntry kRegisters[] = {
    {REG_INIT_DEVICE, {Direction::kWrite, 1, 0}},        // 0x01
    {REG_HOST_OPEN, {Direction::kWrite, 1, 0}},          // 0x02: 1 at open, 0 at close
    {kRegUnnamedWrite03, {Direction::kWrite, 1, 0}},     // 0x03
    {REG_FREQUENCY, {Direction::kWrite, 5, 0}},          // 0x10
    {REG_RF_GAIN, {Direction::kWrite, 4, 0}},            // 0x11
    {REG_RF_AMPLIFIER, {Direction::kWrite, 1, 0}},       // 0x12
    {REG_RF_ATTENUATION, {Direction::kWrite, 2, 0}},     // 0x13
    {REG_RF_PATH, {Direction::kWrite, 1, 0}},            // 0x14
    {REG_RF_FILTER, {Direction::kWrite, 1, 0}},          // 0x15
    {REG_LO_FILTER, {Direction::kWrite, 1, 0}},          // 0x16
    {REG_LO_OUT, {Direction::kWrite, 1, 0}},             // 0x17
    {REG_DC_OFFSET_DAC, {Direction::kWrite, 3, 0}},      // 0x1A
    {REG_LINEARITY_DAC, {Direction::kWrite, 3, 0}},      // 0x1B
    {REG_STORE_STATE, {Direction::kWrite, 1, 0}},        // 0x1D
    {REG_USER_EEPROM_WRITE, {Direction::kWrite, 3, 0}},  // 0x1F
    {kRegUnnamedWrite31, {Direction::kWrite, 3, 0}},     // 0x31
    {REG_DEVICE_STATUS, {Direction::kRead, 1, 1}},       // 0x20
    {REG_TEMPERATURE, {Direction::kRead, 1, 2}},         // 0x21
    {REG_USER_EEPROM_READ, {Direction::kRead, 2, 1}},    // 0x23
    {REG_CAL_EEPROM_READ, {Direction::kRead, 2, 1}},     // 0x24
    {REG_RF_PARAMS, {Direction::kRead, 1, 5}},           // 0x26: arguments 0..4
};

constexpr std::array<RegisterLayout, 256> BuildRegisterMap() {
    std::array<RegisterLayout, 256> map{};
    for (const RegisterEntry &entry : kRegisters) map[entry.number] = entry.layout;
    return map;
}

inline constexpr std::array<RegisterLayout, 256> kRegisterMap = BuildRegisterMap();

}  // namespace detail

constexpr RegisterLayout LookUpRegister(std::uint8_t number) {
    return detail::kRegisterMap[number];
}

static_assert(LookUpRegister(REG_FREQUENCY).operand_bytes == 5);
static_assert(LookUpRegister(REG_RF_PARAMS).reply_bytes == 5);
static_assert(LookUpRegister(0x22).direction == Direction::kNone);

}  // namespace kq6082::usb_link
