// Byte strings for the tests: what the host sends and what the instrument
// answers, compared against the simulator's trace.
#ifndef KQ6082_TEST_PACKETS_H
#define KQ6082_TEST_PACKETS_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace kq6082::test {

using Bytes = std::vector<std::uint8_t>;

// A packet of `length` bytes (the instrument's 8 unless asked otherwise):
// the given leading bytes, then zeros.
inline Bytes Packet(std::initializer_list<std::uint8_t> leading, std::size_t length = 8) {
    Bytes packet(leading);
    packet.resize(length, 0);
    return packet;
}

}  // namespace kq6082::test

#endif
