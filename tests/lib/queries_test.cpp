// Queries at the wire: the command each sends and how its reply is decoded.
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "instrument_test.h"

namespace kq6082::test {
namespace {

using sim::Fault;

TEST_F(OpenInstrumentTest, StatusFlagsAreBitsThreeToZero) {
    const struct {
        std::uint8_t reply;
        DeviceStatus flags;
    } cases[] = {
        {0x0B, {1, 0, 1, 1}}, {0xF0, {0, 0, 0, 0}}, {0x04, {0, 1, 0, 0}},
        {0x08, {1, 0, 0, 0}}, {0xFF, {1, 1, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "status byte 0x" << std::hex << int{c.reply});
        instrument->set_status(c.reply);
        instrument->clear_trace();
        DeviceStatus status;
        std::memset(&status, 0xEE, sizeof status);
        ASSERT_EQ(kq6082_GetDeviceStatus(handle, &status), KQ6082_OK);
        EXPECT_EQ(status.status_bit3, c.flags.status_bit3);
        EXPECT_EQ(status.status_bit2, c.flags.status_bit2);
        EXPECT_EQ(status.status_bit1, c.flags.status_bit1);
        EXPECT_EQ(status.status_bit0, c.flags.status_bit0);
        EXPECT_EQ(instrument->commands(), std::vector<Bytes>{Command({0x20, 0x00})});
    }
}

TEST_F(OpenInstrumentTest, TemperatureIsSignedThirteenBitFractionOf256) {
    const struct {
        std::uint16_t raw;
        float celsius;
    } cases[] = {
        {0x0000, 0.0f},        {0x1FFF, 256.0f},     {0x3FFF, -256.0f},      {0x0C80, 100.01221f},
        {0x2064, -3.1253815f}, {0xC064, 3.1253815f}, {0x0001, 0.031253815f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "raw 0x" << std::hex << c.raw);
        instrument->set_temperature_raw(c.raw);
        instrument->clear_trace();
        float celsius = 1234.0f;
        ASSERT_EQ(kq6082_GetTemperature(handle, &celsius), KQ6082_OK);
        EXPECT_FLOAT_EQ(celsius, c.celsius);
        EXPECT_EQ(instrument->commands(), std::vector<Bytes>{Command({0x21, 0x00})});
    }

    instrument->set_temperature_raw(0x2000);
    float negative_zero = 1.0f;
    ASSERT_EQ(kq6082_GetTemperature(handle, &negative_zero), KQ6082_OK);
    EXPECT_EQ(negative_zero, 0.0f);
    EXPECT_TRUE(std::signbit(negative_zero));
}

TEST_F(OpenInstrumentTest, EepromBytesAreReadAtAnyAddress) {
    instrument->set_cal_eeprom(0x1234, {0x77});
    instrument->set_user_eeprom(0x7FFF, 0x42);

    std::uint8_t data = 0;
    ASSERT_EQ(kq6082_ReadCalEeprom(handle, 0x1234, &data), KQ6082_OK);
    EXPECT_EQ(data, 0x77);
    ASSERT_EQ(kq6082_ReadUserEeprom(handle, 0x7FFF, &data), KQ6082_OK);
    EXPECT_EQ(data, 0x42);
    ASSERT_EQ(kq6082_ReadUserEeprom(handle, 0xFFFF, &data), KQ6082_OK);
    EXPECT_EQ(instrument->commands(),
              (std::vector<Bytes>{Command({0x24, 0x12, 0x34}), Command({0x23, 0x7F, 0xFF}),
                                  Command({0x23, 0xFF, 0xFF})}));
}

TEST_F(OpenInstrumentTest, DeviceInfoAssemblesLittleEndianWordsInRecordOrder) {
    instrument->set_cal_eeprom(4, {0x78, 0x56, 0x34, 0x12});
    instrument->set_cal_eeprom(8, {0x44, 0x33, 0x22, 0x11});
    instrument->set_cal_eeprom(12, {0xDD, 0xCC, 0xBB, 0xAA});
    instrument->set_cal_eeprom(16, {0x04, 0x03, 0x02, 0x01});
    instrument->set_cal_eeprom(36, {0x00, 0x00, 0x80, 0x3F});  // 1.0f
    instrument->set_cal_eeprom(40, {0x00, 0x00, 0x20, 0xC0});  // -2.5f

    DeviceInfo info;
    ASSERT_EQ(kq6082_GetDeviceInfo(handle, &info), KQ6082_OK);
    EXPECT_EQ(info.cal_word4, 0x12345678u);
    EXPECT_EQ(info.cal_word8, 0x11223344u);
    EXPECT_EQ(info.cal_word12, 0xAABBCCDDu);
    EXPECT_EQ(info.cal_word16, 0x01020304u);
    EXPECT_EQ(info.cal_real36, 1.0f);
    EXPECT_EQ(info.cal_real40, -2.5f);

    std::vector<Bytes> expected;
    for (int word : {4, 8, 12, 16, 36, 40})
        for (int i = 0; i < 4; ++i)
            expected.push_back(Command({0x24, 0x00, static_cast<std::uint8_t>(word + i)}));
    EXPECT_EQ(instrument->commands(), expected);
}

std::uint32_t Bits(float real) {
    std::uint32_t bits;
    std::memcpy(&bits, &real, sizeof bits);
    return bits;
}

// A failed byte ends its word with the marker; reading goes on with the
// next word, so an instrument that stopped answering costs one failed
// transaction per word.
TEST_F(OpenInstrumentTest, DeviceInfoMarksFailedWordsAndGoesOn) {
    instrument->set_cal_eeprom(4, {0x78, 0x56, 0x34, 0x12});
    instrument->inject(Fault::kStallIn, 5);  // word 4 whole, then the second byte of word 8 fails
    DeviceInfo info;
    ASSERT_EQ(kq6082_GetDeviceInfo(handle, &info), KQ6082_OK);
    EXPECT_EQ(info.cal_word4, 0x12345678u);
    EXPECT_EQ(info.cal_word8, 0xFFFFFFFFu);
    EXPECT_EQ(info.cal_word12, 0xFFFFFFFFu);
    EXPECT_EQ(info.cal_word16, 0xFFFFFFFFu);
    EXPECT_EQ(Bits(info.cal_real36), 0xBF800000u);
    EXPECT_EQ(Bits(info.cal_real40), 0xBF800000u);
    EXPECT_EQ(instrument->commands().size(), 4u + 2u + 4u);
}

TEST_F(OpenInstrumentTest, DeviceInfoWithEveryReadFailingStillReturnsZero) {
    instrument->inject(Fault::kStallIn);
    DeviceInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(kq6082_GetDeviceInfo(handle, &info), KQ6082_OK);
    EXPECT_EQ(info.cal_word4, 0xFFFFFFFFu);
    EXPECT_EQ(info.cal_word8, 0xFFFFFFFFu);
    EXPECT_EQ(info.cal_word12, 0xFFFFFFFFu);
    EXPECT_EQ(info.cal_word16, 0xFFFFFFFFu);
    EXPECT_EQ(info.cal_real36, -1.0f);
    EXPECT_EQ(info.cal_real40, -1.0f);
    EXPECT_EQ(instrument->commands().size(), 6u);
}

void SetRfReplies(sim::Instrument &instrument) {
    instrument.set_rf_param(0, 0x123456789A);
    instrument.set_rf_param(1, 0x1122334455);
    instrument.set_rf_param(2, 0x000000ABCD);
    instrument.set_rf_param(3, 0x99AABBCCDD);
    instrument.set_rf_param(4, 0xEE01020304);
}

TEST_F(OpenInstrumentTest, RfParamsMapFiveRepliesIntoTheRecord) {
    SetRfReplies(*instrument);
    RfParams params;
    std::memset(&params, 0xEE, sizeof params);
    ASSERT_EQ(kq6082_FetchRfParams(handle, &params), KQ6082_OK);
    EXPECT_EQ(params.q0_value, 0x123456789Au);
    EXPECT_EQ(params.q1_byte0, 0x55);
    EXPECT_EQ(params.q1_byte1, 0x44);
    EXPECT_EQ(params.q1_byte2, 0x33);
    EXPECT_EQ(params.q1_byte3, 0x22);
    EXPECT_EQ(params.q2_byte1, 0xAB);
    EXPECT_EQ(params.q2_byte0, 0xCD);
    EXPECT_EQ(params.q3_high, 0xAABB);
    EXPECT_EQ(params.q3_low, 0xCCDD);
    EXPECT_EQ(params.q4_high, 0x0102);
    EXPECT_EQ(params.q4_low, 0x0304);
    EXPECT_EQ(instrument->commands(),
              (std::vector<Bytes>{Command({0x26, 0}), Command({0x26, 1}), Command({0x26, 2}),
                                  Command({0x26, 3}), Command({0x26, 4})}));
}

TEST_F(OpenInstrumentTest, RfParamsFailureKeepsEarlierFieldsAndStops) {
    SetRfReplies(*instrument);
    instrument->inject(Fault::kStallIn, 2);  // query 2 fails
    RfParams params;
    std::memset(&params, 0xEE, sizeof params);
    ASSERT_EQ(kq6082_FetchRfParams(handle, &params), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(params.q0_value, 0x123456789Au);
    EXPECT_EQ(params.q1_byte0, 0x55);
    EXPECT_EQ(params.q1_byte3, 0x22);
    EXPECT_EQ(params.q2_byte1, 0xEE);
    EXPECT_EQ(params.q2_byte0, 0xEE);
    EXPECT_EQ(params.q3_high, 0xEEEE);
    EXPECT_EQ(params.q4_low, 0xEEEE);
    EXPECT_EQ(instrument->commands().size(), 3u);
}

TEST_F(OpenInstrumentTest, FailedQueryLeavesItsOutputUntouched) {
    instrument->inject(Fault::kStallIn);
    DeviceStatus status = {7, 7, 7, 7};
    EXPECT_EQ(kq6082_GetDeviceStatus(handle, &status), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(status.status_bit0, 7);
    float celsius = 1234.0f;
    EXPECT_EQ(kq6082_GetTemperature(handle, &celsius), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(celsius, 1234.0f);
    std::uint8_t data = 0x99;
    EXPECT_EQ(kq6082_ReadCalEeprom(handle, 1, &data), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(kq6082_ReadUserEeprom(handle, 1, &data), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(data, 0x99);
}

TEST_F(OpenInstrumentTest, NullOutputIsRefusedBeforeTraffic) {
    EXPECT_EQ(kq6082_GetDeviceStatus(handle, nullptr), KQ6082_ERR_POINTER);
    EXPECT_EQ(kq6082_GetTemperature(handle, nullptr), KQ6082_ERR_POINTER);
    EXPECT_EQ(kq6082_ReadCalEeprom(handle, 0, nullptr), KQ6082_ERR_POINTER);
    EXPECT_EQ(kq6082_ReadUserEeprom(handle, 0, nullptr), KQ6082_ERR_POINTER);
    EXPECT_EQ(kq6082_GetDeviceInfo(handle, nullptr), KQ6082_ERR_POINTER);
    EXPECT_EQ(kq6082_FetchRfParams(handle, nullptr), KQ6082_ERR_POINTER);
    EXPECT_TRUE(instrument->trace().empty());
}

}  // namespace
}  // namespace kq6082::test
