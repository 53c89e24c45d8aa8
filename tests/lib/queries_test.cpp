// Queries at the wire: the command each sends and how its reply is decoded.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "instrument_test.h"

namespace kq6082::test {
namespace {

using sim::Fault;

// Each test loads known bytes or a fault into the simulated instrument, calls the C query
// functions through the open handle, and compares the decoded output and, in most tests, the
// recorded command packets. The trace accumulates, so tests that loop over cases clear it just
// before each call, after the simulator has been set up. Outputs are often prefilled with a value
// the reply cannot produce, which exposes a field that was not written. The multi-read queries
// differ on failure: the device info call marks the failed word and continues, while the RF
// parameter call stops at the failed query.
TEST_F(OpenInstrumentTest, StatusFlagsAreBitsThreeToZero) {
    const struct {
        std::uint8_t reply;
        DeviceStatus flags;
    } cases[] = {
        {0x0B, {1, 0, 1, 1}}, {0xF0, {0, 0, 0, 0}}, {0x04, {0, 1, 0, 0}},
        {0x08, {1, 0, 0, 0}}, {0xFF, {1, 1, 1, 1}},
    };
    // Only the low four bits count, with bit 3 first in the expected rows: 0x0B is binary 1011 and
    // gives 1, 0, 1, 1, while 0xF0 gives four zeros because the upper half is ignored.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "status byte 0x" << std::hex << int{c.reply});
        instrument->set_status(c.reply);
        instrument->clear_trace();
        DeviceStatus status;
        // A flag the call fails to write keeps the 0xEE fill, which matches neither 0 nor 1, so
        // the comparisons below catch it.
        std::memset(&status, 0xEE, sizeof status);
        ASSERT_EQ(kq6082_GetDeviceStatus(handle, &status), KQ6082_OK);
        EXPECT_EQ(status.status_bit3, c.flags.status_bit3);
        EXPECT_EQ(status.status_bit2, c.flags.status_bit2);
        EXPECT_EQ(status.status_bit1, c.flags.status_bit1);
        EXPECT_EQ(status.status_bit0, c.flags.status_bit0);
        EXPECT_EQ(instrument->commands(), std::vector<Bytes>{Packet({0x20, 0x00})});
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
    // Bit 13 is the sign and the low 13 bits are a magnitude scaled by 256/8191, not 256/8192. So
    // 0x0C80 is 3200 and gives 3200 * 256 / 8191 = 100.01221, and 0x1FFF gives exactly 256. 0x2064
    // is magnitude 100 with the sign set; 0xC064 has the same magnitude but reads positive,
    // because bits 14 and 15 are ignored.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "raw 0x" << std::hex << c.raw);
        instrument->set_temperature_raw(c.raw);
        instrument->clear_trace();
        float celsius = 1234.0f;
        ASSERT_EQ(kq6082_GetTemperature(handle, &celsius), KQ6082_OK);
        EXPECT_FLOAT_EQ(celsius, c.celsius);
        EXPECT_EQ(instrument->commands(), std::vector<Bytes>{Packet({0x21, 0x00})});
    }

    // The sign bit with a zero magnitude decodes to negative zero. It compares equal to 0.0f, so
    // the sign needs its own signbit check.
    instrument->set_temperature_raw(0x2000);
    float negative_zero = 1.0f;
    ASSERT_EQ(kq6082_GetTemperature(handle, &negative_zero), KQ6082_OK);
    EXPECT_EQ(negative_zero, 0.0f);
    EXPECT_TRUE(std::signbit(negative_zero));
}

// The two memories have separate read commands, 0x24 for calibration and 0x23 for user data, and
// both send the address high byte first. The trace is not cleared here, so the exact command list
// relies on the fixture handing over an empty one.
TEST_F(OpenInstrumentTest, EepromBytesAreReadAtAnyAddress) {
    instrument->set_cal_eeprom(0x1234, {0x77});
    instrument->set_user_eeprom(0x7FFF, 0x42);

    std::uint8_t data = 0;
    ASSERT_EQ(kq6082_ReadCalEeprom(handle, 0x1234, &data), KQ6082_OK);
    EXPECT_EQ(data, 0x77);
    ASSERT_EQ(kq6082_ReadUserEeprom(handle, 0x7FFF, &data), KQ6082_OK);
    EXPECT_EQ(data, 0x42);
    // Reading accepts addresses over the whole 16 bits, although kq6082_WriteUserEeprom refuses
    // those above 0x7FFF. This call is judged by its status and its packet, not by the byte
    // returned.
    ASSERT_EQ(kq6082_ReadUserEeprom(handle, 0xFFFF, &data), KQ6082_OK);
    EXPECT_EQ(instrument->commands(),
              (std::vector<Bytes>{Packet({0x24, 0x12, 0x34}), Packet({0x23, 0x7F, 0xFF}),
                                  Packet({0x23, 0xFF, 0xFF})}));
}

std::uint32_t Bits(float real) {
    std::uint32_t bits;
    std::memcpy(&bits, &real, sizeof bits);
    return bits;
}

// The record's fields in a form EXPECT_EQ can compare and print; reals by
// their bits, so -1.0f markers and exact values show.
std::vector<std::uint64_t> Fields(const DeviceInfo &info) {
    return {info.cal_word4,  info.cal_word8,        info.cal_word12,
            info.cal_word16, Bits(info.cal_real36), Bits(info.cal_real40)};
}

// The order here must match the expected rows in the RF parameter test. Note that q2_byte1 comes
// before q2_byte0, so a reply ending in 0xABCD is listed as 0xAB, 0xCD.
std::vector<std::uint64_t> Fields(const RfParams &p) {
    return {p.q0_value, p.q1_byte0, p.q1_byte1, p.q1_byte2, p.q1_byte3, p.q2_byte1,
            p.q2_byte0, p.q3_high,  p.q3_low,   p.q4_high,  p.q4_low};
}

constexpr std::uint32_t kFailedWord = 0xFFFFFFFFu;
constexpr std::uint32_t kFailedReal = 0xBF800000u;  // -1.0f
// Table marker for a case without a fault. The loops test for it and clear the faults, so it is
// not passed to inject as a position.
constexpr std::size_t kNoFault = SIZE_MAX;

// A failed byte ends its word with the marker; reading goes on with the
// next word, so an instrument that stopped answering costs one failed
// transaction per word, and the call still returns 0.
TEST_F(OpenInstrumentTest, DeviceInfoMarksFailedWordsAndGoesOn) {
    // Words are stored low byte first: 78 56 34 12 at address 4 decodes to 0x12345678. The two
    // reals use the same byte order.
    instrument->set_cal_eeprom(4, {0x78, 0x56, 0x34, 0x12});
    instrument->set_cal_eeprom(8, {0x44, 0x33, 0x22, 0x11});
    instrument->set_cal_eeprom(12, {0xDD, 0xCC, 0xBB, 0xAA});
    instrument->set_cal_eeprom(16, {0x04, 0x03, 0x02, 0x01});
    instrument->set_cal_eeprom(36, {0x00, 0x00, 0x80, 0x3F});  // 1.0f
    instrument->set_cal_eeprom(40, {0x00, 0x00, 0x20, 0xC0});  // -2.5f
    // The command counts follow from four single-byte reads per word. With failing_read 5, word 4
    // takes 4 reads, word 8 fails on its second, and the four remaining words fail on their first:
    // 4 + 2 + 4 = 10. With 19, the four integer words take 16, real 36 fails on its fourth byte,
    // and real 40 costs one more: 21.
    const struct {
        const char *name;
        std::size_t failing_read;  // reads before the first failed one
        std::vector<std::uint64_t> record;
        std::size_t commands;
    } cases[] = {
        {"none failing",
         kNoFault,
         {0x12345678u, 0x11223344u, 0xAABBCCDDu, 0x01020304u, 0x3F800000u, 0xC0200000u},
         24},
        {"first byte of word 4",
         0,
         {kFailedWord, kFailedWord, kFailedWord, kFailedWord, kFailedReal, kFailedReal},
         6},
        {"second byte of word 8",
         5,
         {0x12345678u, kFailedWord, kFailedWord, kFailedWord, kFailedReal, kFailedReal},
         4 + 2 + 4},
        {"last byte of real 36",
         19,
         {0x12345678u, 0x11223344u, 0xAABBCCDDu, 0x01020304u, kFailedReal, kFailedReal},
         16 + 4 + 1},
        {"last byte of real 40",
         23,
         {0x12345678u, 0x11223344u, 0xAABBCCDDu, 0x01020304u, 0x3F800000u, kFailedReal},
         24},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failing_read == kNoFault) {
            instrument->clear_faults();
        } else {
            instrument->inject(Fault::kStallIn, c.failing_read);
        }
        instrument->clear_trace();
        DeviceInfo info;
        // Clearing the record keeps a value from the previous case from passing as a fresh one; no
        // expected field is zero, so a skipped field shows.
        std::memset(&info, 0, sizeof info);
        ASSERT_EQ(kq6082_GetDeviceInfo(handle, &info), KQ6082_OK);
        EXPECT_EQ(Fields(info), c.record);
        EXPECT_EQ(instrument->commands().size(), c.commands);
    }
    instrument->clear_faults();
}

TEST_F(OpenInstrumentTest, DeviceInfoReadsWordsByteByByteInAddressOrder) {
    DeviceInfo info;
    ASSERT_EQ(kq6082_GetDeviceInfo(handle, &info), KQ6082_OK);
    std::vector<Bytes> expected;
    // The six word addresses are not contiguous: bytes 20 to 35 are skipped. The highest byte read
    // is 43, so the high address byte stays 0.
    for (int word : {4, 8, 12, 16, 36, 40})
        for (int i = 0; i < 4; ++i)
            expected.push_back(Packet({0x24, 0x00, static_cast<std::uint8_t>(word + i)}));
    EXPECT_EQ(instrument->commands(), expected);
}

// The five queries in order; the first failed one ends the call with its
// status, the fields of the queries before it filled, the rest untouched.
TEST_F(OpenInstrumentTest, RfParamsMapRepliesAndStopAtTheFirstFailure) {
    // Each reply carries 40 bits, and the queries split it differently. Query 0 keeps the whole
    // value. Query 1 takes its low four bytes, lowest first, so 0x1122334455 gives 0x55, 0x44,
    // 0x33, 0x22 and drops 0x11. Query 3 drops the top byte 0x99 and splits the rest into 0xAABB
    // and 0xCCDD.
    instrument->set_rf_param(0, 0x123456789A);
    instrument->set_rf_param(1, 0x1122334455);
    instrument->set_rf_param(2, 0x000000ABCD);
    instrument->set_rf_param(3, 0x99AABBCCDD);
    instrument->set_rf_param(4, 0xEE01020304);
    // The 0xEE fill as seen through fields of 8, 16 and 64 bits, so one memset gives a
    // recognisable value at every width.
    constexpr std::uint64_t u8 = 0xEE, u16 = 0xEEEE, u64 = 0xEEEEEEEEEEEEEEEE;  // untouched
    const struct {
        const char *name;
        std::size_t failing_query;
        int32_t status;
        std::vector<std::uint64_t> record;
    } cases[] = {
        {"none failing",
         kNoFault,
         KQ6082_OK,
         {0x123456789A, 0x55, 0x44, 0x33, 0x22, 0xAB, 0xCD, 0xAABB, 0xCCDD, 0x0102, 0x0304}},
        {"query 0", 0, KQ6082_ERR_TRANSFER, {u64, u8, u8, u8, u8, u8, u8, u16, u16, u16, u16}},
        {"query 2",
         2,
         KQ6082_ERR_TRANSFER,
         {0x123456789A, 0x55, 0x44, 0x33, 0x22, u8, u8, u16, u16, u16, u16}},
        {"query 4",
         4,
         KQ6082_ERR_TRANSFER,
         {0x123456789A, 0x55, 0x44, 0x33, 0x22, 0xAB, 0xCD, 0xAABB, 0xCCDD, u16, u16}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.failing_query == kNoFault) {
            instrument->clear_faults();
        } else {
            // Each query makes one read, so the index of the failing query is also the number of
            // reads that must succeed before the stall.
            instrument->inject(Fault::kStallIn, c.failing_query);
        }
        instrument->clear_trace();
        RfParams params;
        std::memset(&params, 0xEE, sizeof params);
        ASSERT_EQ(kq6082_FetchRfParams(handle, &params), c.status);
        EXPECT_EQ(Fields(params), c.record);
        // The failing query's command still goes out before its reply stalls: a failure at query 2
        // leaves three commands, for k = 0, 1 and 2.
        const std::size_t sent = c.failing_query == kNoFault ? 5 : c.failing_query + 1;
        std::vector<Bytes> expected;
        for (std::uint8_t k = 0; k < sent; ++k) expected.push_back(Packet({0x26, k}));
        EXPECT_EQ(instrument->commands(), expected);
    }
    instrument->clear_faults();
}

TEST_F(OpenInstrumentTest, FailedQueryLeavesItsOutputUntouched) {
    // The stall stays in force for all four calls below, so each one fails on its own read.
    instrument->inject(Fault::kStallIn);
    DeviceStatus status = {7, 7, 7, 7};
    EXPECT_EQ(kq6082_GetDeviceStatus(handle, &status), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(status.status_bit0, 7);
    float celsius = 1234.0f;
    EXPECT_EQ(kq6082_GetTemperature(handle, &celsius), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(celsius, 1234.0f);
    // One variable serves both EEPROM reads, so the single check at the end shows that neither
    // wrote to it.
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
    // The handle is valid and open, so the empty trace shows that the pointer check comes before
    // the first transfer.
    EXPECT_TRUE(instrument->trace().empty());
}

}  // namespace
}  // namespace kq6082::test
