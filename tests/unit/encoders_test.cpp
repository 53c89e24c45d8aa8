// The pure encoders and decoders, compiled into this test once per set of
// floating-point flags (see CMakeLists.txt): the gain code and temperature
// must come out the same at every optimisation level, with or without
// fused multiply-add and excess precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "operations/query_decoders.h"
#include "operations/setting_encoders.h"
#include "rf_gain_cases.h"

namespace kq6082::operations {
namespace {

TEST(RfGainCode, GivesTheExpectedCodes) {
    for (const test::RfGainCase &c : test::kRfGainCases)
        EXPECT_EQ(RfGainCode(c.gain), c.code) << "gain " << c.gain;
}

TEST(Temperature, DecodesSignMagnitudeWithoutDrift) {
    const struct {
        std::uint16_t raw;
        std::uint32_t bits;  // the exact single-precision result
    } cases[] = {
        {0x0000, 0x00000000}, {0x2000, 0x80000000}, {0x1FFF, 0x43800000},
        {0x3FFF, 0xC3800000}, {0xDFFF, 0x43800000}, {0x0C80, 0x42C80640},  // 100.01221
        {0x2064, 0xC0480640},                                              // -3.1253815
    };
    for (const auto &c : cases) {
        const float t = DecodeTemperature(c.raw);
        std::uint32_t bits;
        std::memcpy(&bits, &t, sizeof bits);
        EXPECT_EQ(bits, c.bits) << "raw " << c.raw;
    }
}

// The limits the header publishes are the encoders' own edges: the gain's
// 15-bit magnitude in hundredths ends at +-327.67 dB (one step more wraps
// to zero), and the frequency is clamped to the published maximum.
TEST(PublishedLimits, MatchTheEncoders) {
    EXPECT_EQ(RfGainCode(static_cast<float>(KQ6082_RF_GAIN_MAX_DB)), 0x7FFF);
    EXPECT_EQ(RfGainCode(static_cast<float>(KQ6082_RF_GAIN_MIN_DB)), 0xFFFF);
    EXPECT_EQ(RfGainCode(static_cast<float>(KQ6082_RF_GAIN_MAX_DB + 0.01)), 0x0000);
    EXPECT_EQ(RfGainCode(static_cast<float>(KQ6082_RF_GAIN_MIN_DB - 0.01)), 0x8000);

    EXPECT_EQ(FrequencyValue(KQ6082_FREQUENCY_MAX_HZ), KQ6082_FREQUENCY_MAX_HZ);
    EXPECT_EQ(FrequencyValue(KQ6082_FREQUENCY_MAX_HZ + 1), KQ6082_FREQUENCY_MAX_HZ);
    EXPECT_LT(KQ6082_FREQUENCY_RATED_HZ, KQ6082_FREQUENCY_MAX_HZ);
}

}  // namespace
}  // namespace kq6082::operations
