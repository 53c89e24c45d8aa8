// Decoding of the instrument's reply values. Small pure functions over the
// value a register read returns.
#pragma once

#include <cstdint>
#include <cstring>

#include "kq6082.h"

namespace kq6082::operations {

constexpr DeviceStatus DecodeStatus(std::uint64_t status_byte) {
    DeviceStatus status{};
    status.status_bit3 = (status_byte >> 3) & 1u;
    status.status_bit2 = (status_byte >> 2) & 1u;
    status.status_bit1 = (status_byte >> 1) & 1u;
    status.status_bit0 = status_byte & 1u;
    return status;
}

// 13-bit magnitude, sign in bit 13, bits 14-15 unused; full scale +-256.0
// at magnitude 0x1FFF. The steps of the formula stay in double precision and
// in this order, rounded to single precision once at the end, so that every
// raw value gives the same float on every compiler and flag set: magnitude
// 0x1FFF exactly 256.0, 0x0C80 (3200) 100.01221, 0x0064 (100) 3.1253815.
inline float DecodeTemperature(std::uint64_t raw) {
    const unsigned magnitude = static_cast<unsigned>(raw & 0x1FFFu);
    const double sign = (raw & 0x2000u) != 0 ? -1.0 : 1.0;
    const double celsius = static_cast<double>(magnitude) / 8191.0 * sign * 256.0;
    return static_cast<float>(celsius);
}

// Calibration words are stored least significant byte first.
inline constexpr std::uint32_t kWordReadFailed = KQ6082_INFO_WORD_FAILED;
inline constexpr float kRealReadFailed = KQ6082_INFO_REAL_FAILED;

inline float RealFromWordBits(std::uint32_t word) {
    float real;
    std::memcpy(&real, &word, sizeof real);
    return real;
}

// Rk, the 40-bit reply to argument k of the RF parameter register, into
// the fields that k fills. Arguments outside 0..4 fill nothing.
inline void ApplyRfParam(RfParams &params, unsigned argument, std::uint64_t reply) {
    const auto byte = [reply](unsigned index) {
        return static_cast<std::uint8_t>(reply >> (8 * index));
    };
    const auto half = [reply](unsigned index) {
        return static_cast<std::uint16_t>(reply >> (16 * index));
    };
    switch (argument) {
        case 0:
            params.q0_value = reply;
            break;
        case 1:
            params.q1_byte0 = byte(0);
            params.q1_byte1 = byte(1);
            params.q1_byte2 = byte(2);
            params.q1_byte3 = byte(3);
            break;
        case 2:
            params.q2_byte1 = byte(1);
            params.q2_byte0 = byte(0);
            break;
        case 3:
            params.q3_high = half(1);
            params.q3_low = half(0);
            break;
        case 4:
            params.q4_high = half(1);
            params.q4_low = half(0);
            break;
        default:
            break;
    }
}

}  // namespace kq6082::operations
