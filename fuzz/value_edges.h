// The fuzzer's values: a field's edges are drawn far more often than the
// rest of its range, because that is where encoders and limit checks go
// wrong (a raw 64-bit draw almost never lands on 6,000,000,000 Hz).
//
// Input layout of one value with N edges: a choice byte c in 0..N+1 (value
// modulo N + 2), then
//   c = 0        any value of the type, its bytes next (what make_seeds.py writes)
//   c = 1..N     edge c - 1
//   c = N+1      near an edge: an edge's number (one byte) and a step of
//                -16..+16 (one byte), wrapping at the type's ends
// Gains have a layout of their own (PickGain).
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "kq6082.h"

namespace kq6082::fuzz {

template <typename T, std::size_t N>
T PickEdgy(FuzzedDataProvider &in, const T (&edges)[N]) {
    const auto choice = in.ConsumeIntegralInRange<std::size_t>(0, N + 1);
    if (choice == 0) return in.ConsumeIntegral<T>();
    if (choice <= N) return edges[choice - 1];
    const T edge = edges[in.ConsumeIntegralInRange<std::size_t>(0, N - 1)];
    return static_cast<T>(edge + static_cast<T>(in.ConsumeIntegralInRange<int>(-16, 16)));
}

// A byte field (switches, filters, attenuation steps, selectors, modes):
// both ends, bit 0 and bit 7 flipping.
inline constexpr uint8_t kByteEdges[] = {0, 1, 2, 0x7F, 0x80, 0xFE, 0xFF};
// A 16-bit field (DAC codes, EEPROM read addresses): byte and sign edges
// (0x7FFF is also the user EEPROM's last address).
inline constexpr uint16_t kWordEdges[] = {0, 1, 0x00FF, 0x0100, 0x7FFF, 0x8000, 0xFFFE, 0xFFFF};
// Frequencies: 0 and 1, the rated and the highest frequency with 1 Hz either
// side, the 32-bit edge, the 5-byte register's width and one past it, the
// type's end.
inline constexpr uint64_t kFrequencyEdges[] = {0,
                                               1,
                                               KQ6082_FREQUENCY_RATED_HZ - 1,
                                               KQ6082_FREQUENCY_RATED_HZ,
                                               KQ6082_FREQUENCY_RATED_HZ + 1,
                                               KQ6082_FREQUENCY_MAX_HZ - 1,
                                               KQ6082_FREQUENCY_MAX_HZ,
                                               KQ6082_FREQUENCY_MAX_HZ + 1,
                                               UINT64_C(0xFFFFFFFF),
                                               UINT64_C(0x100000000),
                                               UINT64_C(0xFFFFFFFFFF),
                                               UINT64_C(0x10000000000),
                                               UINT64_MAX};
// Register operands: every width's largest value and one past it.
inline constexpr uint64_t kOperandEdges[] = {0,
                                             1,
                                             0xFF,
                                             0x100,
                                             0xFFFF,
                                             0x10000,
                                             0xFFFFFF,
                                             0x1000000,
                                             UINT64_C(0xFFFFFFFF),
                                             UINT64_C(0x100000000),
                                             UINT64_C(0xFFFFFFFFFF),
                                             UINT64_C(0x10000000000),
                                             UINT64_MAX};
// User EEPROM write addresses: both ends of the user EEPROM and one past,
// the calibration EEPROM's end, the 2-byte address field's width and the
// type's end.
inline constexpr uint32_t kEepromAddressEdges[] = {0,
                                                   1,
                                                   KQ6082_USER_EEPROM_SIZE - 1,
                                                   KQ6082_USER_EEPROM_SIZE,
                                                   KQ6082_USER_EEPROM_SIZE + 1,
                                                   KQ6082_CAL_EEPROM_SIZE - 1,
                                                   KQ6082_CAL_EEPROM_SIZE,
                                                   0xFFFFFF,
                                                   0x1000000,
                                                   UINT32_MAX};

// Gains that sit on an edge of the code: zero of either sign, the examples
// of the rounding rule (0.285, 12.345, -0.004, -0.005), the largest
// magnitudes that do not wrap (±327.67) and their neighbours in hundredths
// and half-hundredths, wrapping values, the magnitudes around which the
// hundredths stop converting, infinities, NaN and the type's ends.
inline const float kGainEdges[] = {0.0f,
                                   -0.0f,
                                   0.004f,
                                   -0.004f,
                                   0.005f,
                                   -0.005f,
                                   0.285f,
                                   -0.285f,
                                   1.0f,
                                   -1.0f,
                                   12.345f,
                                   -12.345f,
                                   static_cast<float>(KQ6082_RF_GAIN_MAX_DB),
                                   static_cast<float>(KQ6082_RF_GAIN_MIN_DB),
                                   327.665f,
                                   -327.665f,
                                   327.675f,
                                   -327.675f,
                                   327.68f,
                                   -327.68f,
                                   400.0f,
                                   -400.0f,
                                   2748779069.44f,          // p near 2^38
                                   184467440737095516.16f,  // p near 2^64
                                   std::numeric_limits<float>::quiet_NaN(),
                                   -std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   FLT_MAX,
                                   -FLT_MAX,
                                   FLT_TRUE_MIN,
                                   -FLT_TRUE_MIN};
inline constexpr std::size_t kGainEdgeCount = sizeof kGainEdges / sizeof kGainEdges[0];

// A gain. Choice byte c in 0..N+2 (N edges):
//   c = 0      any 32-bit pattern (NaN payloads, infinities, subnormals), 4 bytes next
//   c = 1..N   edge c - 1
//   c = N+1    a whole hundredth k / 100 (k: a signed 16-bit number next)
//   c = N+2    a rounding edge: the float nearest (k + 0.5) / 100 (k: a signed
//              16-bit number), then moved by -1, 0 or +1 units in the last place
//              (one more byte), so both sides of every x.xx5 are reached
inline float PickGain(FuzzedDataProvider &in) {
    const auto choice = in.ConsumeIntegralInRange<std::size_t>(0, kGainEdgeCount + 2);
    if (choice == 0) {
        const auto bits = in.ConsumeIntegral<uint32_t>();
        float gain;
        std::memcpy(&gain, &bits, sizeof gain);
        return gain;
    }
    if (choice <= kGainEdgeCount) return kGainEdges[choice - 1];
    const auto k = in.ConsumeIntegral<int16_t>();
    if (choice == kGainEdgeCount + 1) return static_cast<float>(k / 100.0);
    float gain = static_cast<float>((k + 0.5) / 100.0);
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            gain = std::nextafter(gain, -INFINITY);
            break;
        case 2:
            gain = std::nextafter(gain, INFINITY);
            break;
        default:
            break;
    }
    return gain;
}

}  // namespace kq6082::fuzz
