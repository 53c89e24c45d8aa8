// The instrument's register protocol, through raw libusb transfers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "sim_test.h"
#include "usb_host.h"

namespace kq6082::test {
namespace {

// Sends commands one register at a time and compares the reply bytes, or the state the instrument
// recorded, with fixed tables. A command is a register number followed by big-endian operands. A
// write is answered with its register number and a read with its data, both padded with filler to
// 8 bytes, while an unknown register or index fills the whole reply with the unsupported marker.
// State is set or inspected directly on the instrument, so reads and writes are each checked
// without relying on the other. Later tests cover stored calibration, odd transfer lengths and
// queued replies.
constexpr uint8_t F = sim::kFiller;
constexpr uint8_t U = sim::kUnsupported;

using ProtocolTest = SessionTest;

TEST_F(ProtocolTest, WritesKeepTheirOperandAndAnswerWithTheRegister) {
    struct Case {
        uint8_t reg;
        Bytes operand;
        uint64_t value;
    };
    // The expected value is the operand bytes joined big-endian, as wide as that register takes:
    // one byte for 0x12, five for 0x10. For 0x1F it spans both address and data.
    const Case cases[] = {
        {0x01, {0x7F}, 0x7F},
        {0x02, {0x01}, 0x01},
        {0x03, {0x80}, 0x80},
        {0x10, {0x01, 0x23, 0x45, 0x67, 0x89}, 0x0123456789},
        {0x11, {0xFE, 0xDC, 0xBA, 0x98}, 0xFEDCBA98},
        {0x12, {0x05}, 0x05},
        {0x13, {0x12, 0x34}, 0x1234},
        {0x14, {0x06}, 0x06},
        {0x15, {0x07}, 0x07},
        {0x16, {0x08}, 0x08},
        {0x17, {0x09}, 0x09},
        {0x1A, {0xAB, 0xCD, 0xEF}, 0xABCDEF},
        {0x1B, {0x01, 0x02, 0x03}, 0x010203},
        {0x1D, {0x01}, 0x01},
        {0x1F, {0x12, 0x34, 0x5A}, 0x12345A},
        {0x31, {0x0F, 0x0E, 0x0D}, 0x0F0E0D},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "register 0x" << std::hex << int(c.reg));
        Bytes command{c.reg};
        command.insert(command.end(), c.operand.begin(), c.operand.end());
        // Pads with zeros to the full 8-byte command; bytes past the operand must not show up in
        // the recorded value.
        command.resize(8, 0);
        EXPECT_EQ(session->transact(command), Bytes({c.reg, F, F, F, F, F, F, F}));
        EXPECT_EQ(instrument->last_written(c.reg), c.value);
    }
    // The second write wins; the user EEPROM write lands in the EEPROM.
    session->transact(Packet({0x10, 0, 0, 0, 0, 0x01}));
    EXPECT_EQ(instrument->last_written(0x10), 1u);
    // The 0x1F case in the table sent 12 34 5A, which is address 0x1234 and data 0x5A.
    EXPECT_EQ(instrument->user_eeprom(0x1234), 0x5A);
    // A register that was not written reports no value, as opposed to zero.
    EXPECT_EQ(instrument->last_written(0x20), std::nullopt);
}

TEST_F(ProtocolTest, ReadsAnswerBigEndianFollowedByFiller) {
    instrument->set_status(0x5C);
    instrument->set_temperature_raw(0xF123);
    instrument->set_user_eeprom(0x0102, 0x99);
    instrument->set_user_eeprom(0x7FFF, 0x77);
    // Two bytes from 0xFFFE also fill 0xFFFF, the address read back below as 0x43.
    instrument->set_cal_eeprom(0xFFFE, {0x42, 0x43});
    const uint64_t params[5] = {0x0000000001, 0xFF00000000, 0x123456789A, 0x8000000001,
                                0xFFFFFFFFFF};
    // Parameters have indexes 0 to 4 and are sent as five bytes, so index 5 in the table gets the
    // unsupported reply.
    for (uint8_t k = 0; k < 5; ++k) instrument->set_rf_param(k, params[k]);

    struct Case {
        Bytes command;
        Bytes reply;
    };
    const Case cases[] = {
        {Packet({0x20, 0x00}), {0x5C, F, F, F, F, F, F, F}},
        {Packet({0x21, 0x00}), {0xF1, 0x23, F, F, F, F, F, F}},
        {Packet({0x23, 0x01, 0x02}), {0x99, F, F, F, F, F, F, F}},
        {Packet({0x23, 0x7F, 0xFF}), {0x77, F, F, F, F, F, F, F}},
        // Address bit 15 is not decoded.
        {Packet({0x23, 0x81, 0x02}), {0x99, F, F, F, F, F, F, F}},
        {Packet({0x23, 0x40, 0x00}), {0xFF, F, F, F, F, F, F, F}},
        {Packet({0x24, 0xFF, 0xFF}), {0x43, F, F, F, F, F, F, F}},
        {Packet({0x26, 0x00}), {0x00, 0x00, 0x00, 0x00, 0x01, F, F, F}},
        {Packet({0x26, 0x01}), {0xFF, 0x00, 0x00, 0x00, 0x00, F, F, F}},
        {Packet({0x26, 0x02}), {0x12, 0x34, 0x56, 0x78, 0x9A, F, F, F}},
        {Packet({0x26, 0x03}), {0x80, 0x00, 0x00, 0x00, 0x01, F, F, F}},
        {Packet({0x26, 0x04}), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, F, F, F}},
        {Packet({0x26, 0x05}), {U, U, U, U, U, U, U, U}},
        {Packet({0x99, 0x01}), {U, U, U, U, U, U, U, U}},
        {Packet({0x00}), {U, U, U, U, U, U, U, U}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.command));
        EXPECT_EQ(session->transact(c.command), c.reply);
    }
    // Commands that are not supported count as transactions too.
    EXPECT_EQ(instrument->transactions(), std::size(cases));
}

TEST_F(ProtocolTest, UserEepromWritesAndReadsAgreeAcrossTheWrap) {
    session->transact(Packet({0x1F, 0x80, 0x10, 0x3C}));  // bit 15 ignored
    EXPECT_EQ(instrument->user_eeprom(0x0010), 0x3C);
    EXPECT_EQ(session->transact(Packet({0x23, 0x00, 0x10}))[0], 0x3C);
    EXPECT_EQ(session->transact(Packet({0x23, 0x80, 0x10}))[0], 0x3C);
}

TEST_F(ProtocolTest, NewInstrumentHoldsPlausibleCalibration) {
    // Register 0x24 yields one byte per command, so a word takes four transactions at successive
    // addresses.
    auto read_cal = [&](uint16_t address, int count) {
        Bytes bytes;
        for (int i = 0; i < count; ++i) {
            const uint16_t at = static_cast<uint16_t>(address + i);
            bytes.push_back(session->transact(Packet({0x24, uint8_t(at >> 8), uint8_t(at)}))[0]);
        }
        return bytes;
    };
    // Calibration words are stored low byte first, unlike the big-endian register replies. The
    // casts come before the shifts so that a high byte of 0x80 or more is not shifted into the
    // sign bit of an int.
    auto le32 = [](const Bytes &b) {
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    };
    EXPECT_EQ(le32(read_cal(4, 4)), sim::kDefaultCalWord4);
    EXPECT_EQ(le32(read_cal(8, 4)), sim::kDefaultCalWord8);
    EXPECT_EQ(le32(read_cal(12, 4)), sim::kDefaultCalWord12);
    EXPECT_EQ(le32(read_cal(16, 4)), sim::kDefaultCalWord16);
    for (uint16_t address : {36, 40}) {
        const uint32_t bits = le32(read_cal(address, 4));
        float value;
        // Copies the bits instead of converting the number: 0x3F800000 has to come out as 1.0f.
        std::memcpy(&value, &bits, sizeof value);
        EXPECT_EQ(value, 1.0f) << address;
    }
    // Address 0 lies outside the words checked above and reads as 0xFF.
    EXPECT_EQ(instrument->cal_eeprom(0), 0xFF);
}

TEST_F(ProtocolTest, ReplyLengthAgainstTheHostsBuffer) {
    Bytes reply;
    // A larger buffer ends at the 8-byte packet; a smaller one overflows.
    ASSERT_EQ(session->send(Packet({0x21})), 0);
    // A bulk transfer ends at a short packet, so asking for 64 bytes succeeds with 8.
    EXPECT_EQ(session->receive(reply, 64), 0);
    EXPECT_EQ(reply.size(), 8u);
    ASSERT_EQ(session->send(Packet({0x21})), 0);
    EXPECT_EQ(session->receive(reply, 4), LIBUSB_ERROR_OVERFLOW);
    // Short and long commands: missing operand bytes read as zero, extra bytes are ignored.
    session->transact(Packet({0x13, 0x12}, 2));
    // Only 13 12 was sent, so the missing low byte makes the value 0x1200.
    EXPECT_EQ(instrument->last_written(0x13), 0x1200u);
    session->transact(Packet({0x13, 0xAB, 0xCD, 0xEE}, 64));
    // Register 0x13 takes two operand bytes, so 0xEE is dropped even though it was sent.
    EXPECT_EQ(instrument->last_written(0x13), 0xABCDu);
}

TEST_F(ProtocolTest, RepliesQueueUntilRead) {
    ASSERT_EQ(session->send(Packet({0x20})), 0);
    // The second command goes out before the first reply is read; it must neither fail nor replace
    // that reply, and the replies come back in command order.
    ASSERT_EQ(session->send(Packet({0x21})), 0);
    Bytes first, second;
    EXPECT_EQ(session->receive(first), 0);
    EXPECT_EQ(session->receive(second), 0);
    EXPECT_EQ(first[0], sim::kDefaultStatus);
    EXPECT_EQ(second[0], sim::kDefaultTemperatureRaw >> 8);
}

}  // namespace
}  // namespace kq6082::test
