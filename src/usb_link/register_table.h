// The instrument's registers: which direction each number answers to and
// how many operand and reply bytes travel in its 8-byte packets.
#pragma once

#include <array>
#include <cstdint>

#include "kq6082.h"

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

constexpr Direction DirectionOf(int direction) {
    return direction == KQ6082_REG_WRITE  ? Direction::kWrite
           : direction == KQ6082_REG_READ ? Direction::kRead
                                          : Direction::kNone;
}

// Every register the instrument accepts: the public header's table, so that
// what programs check before sending and what the library sends are one
// list. Every number not listed is refused in both directions.
#define KQ6082_REGISTER_ENTRY(number, direction, operand, reply) \
    {number, {DirectionOf(direction), operand, reply}},
inline constexpr RegisterEntry kRegisters[] = {KQ6082_REGISTER_TABLE(KQ6082_REGISTER_ENTRY)};
#undef KQ6082_REGISTER_ENTRY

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

// Each number once, in one direction only: the map keeps the last entry, so
// a number listed twice would lose one of its meanings without a word.
constexpr bool EachNumberOnce() {
    for (const detail::RegisterEntry &entry : detail::kRegisters)
        if (LookUpRegister(entry.number).direction != entry.layout.direction ||
            LookUpRegister(entry.number).operand_bytes != entry.layout.operand_bytes ||
            LookUpRegister(entry.number).reply_bytes != entry.layout.reply_bytes)
            return false;
    return true;
}
static_assert(EachNumberOnce(), "a register number is listed twice in KQ6082_REGISTER_TABLE");
static_assert(LookUpRegister(REG_FREQUENCY).operand_bytes == 5);
static_assert(LookUpRegister(REG_RF_PARAMS).reply_bytes == 5);
static_assert(LookUpRegister(0x22).direction == Direction::kNone);

}  // namespace kq6082::usb_link
