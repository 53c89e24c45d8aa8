// RF gain values and the codes the instrument expects for them, shared by
// the encoder's own test and the wire test.
#pragma once

#include <cstdint>
#include <limits>

namespace kq6082::test {

struct RfGainCase {
    float gain;
    std::uint16_t code;
};

inline constexpr RfGainCase kRfGainCases[] = {
    {0.0f, 0x0000},
    {-0.0f, 0x0000},
    {1.0f, 0x0064},
    {-1.0f, 0x8064},
    {12.345f, 0x04D3},
    {-12.345f, 0x84D3},
    {327.67f, 0x7FFF},
    {-0.004f, 0x8000},
    {-0.005f, 0x8001},  // single-precision product; a double one gives 0x8000
    {0.005f, 0x0001},
    {-0.015f, 0x8002},
    {0.285f, 0x001D},  // 28.5 exactly in single precision, rounded up
    {400.0f, 0x1C40},  // 40000 wraps to 15 bits, no clamping
    {-400.0f, 0x9C40},
    {3.0e17f, 0x0000},  // 3e19 hundredths: beyond 64 bits
    {-1.0e30f, 0x8000},
    {std::numeric_limits<float>::quiet_NaN(), 0x0000},
    {std::numeric_limits<float>::infinity(), 0x0000},
    {-std::numeric_limits<float>::infinity(), 0x8000},
};

}  // namespace kq6082::test
