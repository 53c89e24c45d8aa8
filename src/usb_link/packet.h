// Encoding of command packets and decoding of reply values. Pure functions:
// no I/O, so the byte layout can be checked without an instrument.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kq6082::usb_link {

inline constexpr std::size_t kPacketBytes = 8;
using Packet = std::array<std::uint8_t, kPacketBytes>;

// Register number, then the low `operand_bytes` bytes of `operand`, most
// significant first; the bytes after the operand are zero. Higher bits of
// the operand are dropped.
constexpr Packet EncodeCommand(std::uint8_t reg, std::uint8_t operand_bytes,
                               std::uint64_t operand) {
    Packet packet{};
    packet[0] = reg;
    for (std::size_t k = 1; k <= operand_bytes && k < kPacketBytes; ++k) {
        const unsigned shift = 8u * static_cast<unsigned>(operand_bytes - k);
        packet[k] = static_cast<std::uint8_t>(operand >> shift);
    }
    return packet;
}

// The first `value_bytes` reply bytes read as a big-endian unsigned number.
constexpr std::uint64_t DecodeReplyValue(const Packet &reply, std::uint8_t value_bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < value_bytes && i < kPacketBytes; ++i)
        value = (value << 8) | reply[i];
    return value;
}

namespace detail {
constexpr bool SamePacket(const Packet &a, const Packet &b) {
    for (std::size_t i = 0; i < kPacketBytes; ++i)
        if (a[i] != b[i]) return false;
    return true;
}
}  // namespace detail

static_assert(detail::SamePacket(EncodeCommand(0x10, 5, 6000000000u),
                                 Packet{0x10, 0x01, 0x65, 0xA0, 0xBC, 0x00, 0, 0}));
static_assert(detail::SamePacket(EncodeCommand(0x12, 1, 0x1FF),
                                 Packet{0x12, 0xFF, 0, 0, 0, 0, 0, 0}));
static_assert(DecodeReplyValue(Packet{1, 2, 3, 4, 5, 6, 7, 8}, 5) == 0x0102030405u);

}  // namespace kq6082::usb_link
