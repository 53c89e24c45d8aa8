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
#include "usb_link/packet.h"

namespace kq6082::operations {
namespace {

TEST(RfGainCode, MatchesTheInstrumentsTable) {
    for (const test::RfGainCase &c : test::kRfGainCases)
        EXPECT_EQ(RfGainCode(c.gain), c.code) << "gain " << c.gain;
}

TEST(Temperature, DecodesSignMagnitudeWithoutDrift) {
    const struct {
        std::uint16_t raw;
        std::uint32_t bits;  // the exact single-precision result
    } cases[] = {
        {0x0000, 0x00000000}, {0x2000, 0x80000000}, {0x1FFF, 0x43800000},
        {0x3FFF, 0xC3800000}, {0xDFFF, 0x43800000},
    };
    for (const auto &c : cases) {
        const float t = DecodeTemperature(c.raw);
        std::uint32_t bits;
        std::memcpy(&bits, &t, sizeof bits);
        EXPECT_EQ(bits, c.bits) << "raw " << c.raw;
    }
    EXPECT_EQ(DecodeTemperature(0x0C80), static_cast<float>(3200 / 8191.0 * 256.0));
    EXPECT_FLOAT_EQ(DecodeTemperature(0x2064), -3.1253815f);
}

TEST(Encoders, PackFieldsMostSignificantFirst) {
    EXPECT_EQ(AttenuationValue(0x0A, 0x05), 0x0A05u);
    EXPECT_EQ(DacValue(0x02, 0x8123), 0x028123u);
    EXPECT_EQ(UserEepromWriteValue(0x1234, 0x5A), 0x12345Au);
    EXPECT_EQ(FrequencyValue(7000000000u), 6100000000u);
    EXPECT_EQ(FrequencyValue(6100000000u), 6100000000u);
    EXPECT_EQ(FrequencyValue(0), 0u);
    EXPECT_EQ(SwitchValue(0xFE), 0u);
}

}  // namespace
}  // namespace kq6082::operations
