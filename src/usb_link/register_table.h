// The instrument's registers: which direction each number answers to and
// how many operand and reply bytes travel in its 8-byte packets.
#pragma once

#include <array>
#include <cstdint>

namespace kq6082::usb_link {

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

// Every register the instrument accepts. Write and read registers are
// disjoint; every number not listed is refused in both directions.
inline constexpr RegisterEntry kRegisters[] = {
    {0x01, {Direction::kWrite, 1, 0}},                                     // init device
    {0x02, {Direction::kWrite, 1, 0}},                                     // host open flag
    {0x03, {Direction::kWrite, 1, 0}}, {0x10, {Direction::kWrite, 5, 0}},  // frequency
    {0x11, {Direction::kWrite, 4, 0}},                                     // RF gain code
    {0x12, {Direction::kWrite, 1, 0}},                                     // RF amplifier
    {0x13, {Direction::kWrite, 2, 0}},                                     // RF attenuation
    {0x14, {Direction::kWrite, 1, 0}},                                     // RF path
    {0x15, {Direction::kWrite, 1, 0}},                                     // RF filter
    {0x16, {Direction::kWrite, 1, 0}},                                     // LO filter
    {0x17, {Direction::kWrite, 1, 0}},                                     // LO out
    {0x1A, {Direction::kWrite, 3, 0}},                                     // DC offset DAC
    {0x1B, {Direction::kWrite, 3, 0}},                                     // linearity DAC
    {0x1D, {Direction::kWrite, 1, 0}},                                     // store state
    {0x1F, {Direction::kWrite, 3, 0}},                                     // user EEPROM write
    {0x31, {Direction::kWrite, 3, 0}}, {0x20, {Direction::kRead, 1, 1}},   // device status
    {0x21, {Direction::kRead, 1, 2}},                                      // temperature
    {0x23, {Direction::kRead, 2, 1}},                                      // user EEPROM read
    {0x24, {Direction::kRead, 2, 1}},  // calibration EEPROM read
    {0x26, {Direction::kRead, 1, 5}},  // RF parameters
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

static_assert(LookUpRegister(0x10).operand_bytes == 5);
static_assert(LookUpRegister(0x26).reply_bytes == 5);
static_assert(LookUpRegister(0x22).direction == Direction::kNone);

}  // namespace kq6082::usb_link
