// Register transactions at the wire: packet layout, the register table in
// both directions, reply assembly, the raw exchange and transfer failures.
#include <cerrno>
#include <cstring>
#include <set>

#include "instrument_test.h"

namespace kq6082::test {
namespace {

using sim::Event;
using sim::Fault;

struct WriteCase {
    std::uint8_t reg;
    std::uint64_t value;
    Bytes packet;
};

TEST_F(OpenInstrumentTest, RegWriteSendsOperandMostSignificantFirstAndCutsToWidth) {
    const WriteCase cases[] = {
        {0x10, 6000000000u, Packet({0x10, 0x01, 0x65, 0xA0, 0xBC, 0x00})},
        {0x10, 0xFFFFFF0102030405u, Packet({0x10, 0x01, 0x02, 0x03, 0x04, 0x05})},
        {0x12, 0x1FF, Packet({0x12, 0xFF})},
        {0x13, 0x0A0B, Packet({0x13, 0x0A, 0x0B})},
        {0x11, 0xFFFFFFFF12345678u, Packet({0x11, 0x12, 0x34, 0x56, 0x78})},
        {0x1A, 0x7702ABCD, Packet({0x1A, 0x02, 0xAB, 0xCD})},
        {0x31, 0xABCDEF, Packet({0x31, 0xAB, 0xCD, 0xEF})},
        {0x03, 0x1234, Packet({0x03, 0x34})},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "register 0x" << std::hex << int{c.reg});
        instrument->clear_trace();
        ASSERT_EQ(kq6082_RegWrite(handle, c.reg, c.value), KQ6082_OK);
        EXPECT_EQ(instrument->commands(), std::vector<Bytes>{c.packet});
        // The reply is read after a write too.
        const auto trace = instrument->trace();
        ASSERT_EQ(trace.size(), 2u);
        EXPECT_EQ(trace[1].event, Event::kIn);
    }
}

// Each direction accepts exactly its own registers; everything else is
// refused before any traffic, and a refused read clears the result.
TEST_F(OpenInstrumentTest, RegisterTableDecidesDirectionWithoutTraffic) {
    const std::set<int> writes = {0x01, 0x02, 0x03, 0x10, 0x11, 0x12, 0x13, 0x14,
                                  0x15, 0x16, 0x17, 0x1A, 0x1B, 0x1D, 0x1F, 0x31};
    const std::set<int> reads = {0x20, 0x21, 0x23, 0x24, 0x26};
    for (int reg = 0; reg <= 0xFF; ++reg) {
        SCOPED_TRACE(testing::Message() << "register 0x" << std::hex << reg);
        const auto r = static_cast<std::uint8_t>(reg);

        instrument->clear_trace();
        const int32_t written = kq6082_RegWrite(handle, r, 0);
        if (writes.count(reg)) {
            EXPECT_EQ(written, KQ6082_OK);
        } else {
            EXPECT_EQ(written, KQ6082_ERR_REGISTER);
            EXPECT_TRUE(instrument->trace().empty());
        }

        instrument->clear_trace();
        std::uint64_t result = 0xDEADBEEF;
        const int32_t read = kq6082_RegRead(handle, r, 0, &result);
        if (reads.count(reg)) {
            EXPECT_EQ(read, KQ6082_OK);
        } else {
            EXPECT_EQ(read, KQ6082_ERR_REGISTER);
            EXPECT_EQ(result, 0u);
            EXPECT_TRUE(instrument->trace().empty());
        }
    }
}

// The instrument fills reply bytes after the value with non-zero filler,
// so a decoder reading past the register's width shows here.
TEST_F(OpenInstrumentTest, RegReadAssemblesReplyBigEndianForEachWidth) {
    instrument->set_status(0xAB);
    instrument->set_temperature_raw(0xABCD);
    instrument->set_rf_param(3, 0x0102030405);
    instrument->set_user_eeprom(0x1234, 0x5A);
    instrument->set_cal_eeprom(0xFFFE, {0xC3});

    struct ReadCase {
        std::uint8_t reg;
        std::uint64_t argument;
        Bytes command;
        std::uint64_t value;
    };
    const ReadCase cases[] = {
        {0x20, 0, Packet({0x20, 0x00}), 0xAB},
        {0x21, 0x100, Packet({0x21, 0x00}), 0xABCD},
        {0x26, 3, Packet({0x26, 0x03}), 0x0102030405},
        {0x23, 0xFF1234, Packet({0x23, 0x12, 0x34}), 0x5A},
        {0x24, 0xFFFE, Packet({0x24, 0xFF, 0xFE}), 0xC3},
    };
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "register 0x" << std::hex << int{c.reg});
        instrument->clear_trace();
        std::uint64_t result = 0xDEADBEEFDEADBEEF;
        ASSERT_EQ(kq6082_RegRead(handle, c.reg, c.argument, &result), KQ6082_OK);
        EXPECT_EQ(result, c.value);
        EXPECT_EQ(instrument->commands(), std::vector<Bytes>{c.command});
    }
}

// Bytes a short reply does not deliver count as zero, not as leftovers.
TEST_F(OpenInstrumentTest, ShortReplyLeavesMissingBytesZero) {
    instrument->set_temperature_raw(0xABCD);
    std::uint64_t result = 0;
    ASSERT_EQ(kq6082_RegRead(handle, 0x21, 0, &result), KQ6082_OK);
    ASSERT_EQ(result, 0xABCDu);

    instrument->inject(Fault::kShortReply, 0, 1);
    ASSERT_EQ(kq6082_RegRead(handle, 0x21, 0, &result), KQ6082_OK);
    EXPECT_EQ(result, 0xAB00u);
}

TEST_F(OpenInstrumentTest, UsbTransferMovesBytesUnchanged) {
    instrument->set_status(0x5C);
    std::uint8_t command[8] = {0x20, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11};
    std::uint8_t reply[8];
    std::memset(reply, 0x77, sizeof reply);
    ASSERT_EQ(UsbTransfer(handle, 8, command, reply), KQ6082_OK);

    const auto trace = instrument->trace();
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0].event, Event::kOut);
    EXPECT_EQ(trace[0].data, Bytes(command, command + 8));
    EXPECT_EQ(trace[1].event, Event::kIn);
    EXPECT_EQ(Bytes(reply, reply + trace[1].data.size()), trace[1].data);
    EXPECT_EQ(reply[0], 0x5C);
}

TEST_F(OpenInstrumentTest, UsbTransferSendsTheCallersLength) {
    std::uint8_t command[3] = {0x20, 0x00, 0x99};
    std::uint8_t reply[8] = {};
    UsbTransfer(handle, 3, command, reply);
    ASSERT_FALSE(instrument->commands().empty());
    EXPECT_EQ(instrument->commands()[0], Bytes(command, command + 3));
}

// The length goes to libusb unchanged; one it cannot submit fails the
// exchange instead of reaching past the buffers.
TEST_F(OpenInstrumentTest, UsbTransferWithNegativeLengthFails) {
    std::uint8_t command[8] = {0x20}, reply[8] = {};
    EXPECT_EQ(UsbTransfer(handle, -1, command, reply), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(UsbTransfer(handle, INT32_MIN, command, reply), KQ6082_ERR_TRANSFER);
    EXPECT_EQ(kq6082_SetRfPath(handle, 1), KQ6082_OK);  // the link still works
}

// A failed transfer is reported as KQ6082_ERR_TRANSFER and leaves a read's
// result untouched; a failed command is not followed by a read; a short
// reply is no failure. Unplug rows come last: an unplugged instrument stays
// gone. The no-reply row waits out the library's 5 s reply timeout.
TEST_F(OpenInstrumentTest, TransferFaultsAreReportedAtEachStep) {
    enum class Call { kRegRead, kRegWrite, kUsbTransfer };
    const struct {
        const char *name;
        Fault fault;
        Call call;
        int32_t status;
        bool reply_read_attempted;
        std::size_t commands_sent;
    } cases[] = {
        {"stalled command, read", Fault::kStallOut, Call::kRegRead, KQ6082_ERR_TRANSFER, false, 1},
        {"stalled command, write", Fault::kStallOut, Call::kRegWrite, KQ6082_ERR_TRANSFER, false,
         1},
        {"stalled command, raw", Fault::kStallOut, Call::kUsbTransfer, KQ6082_ERR_TRANSFER, false,
         1},
        {"stalled reply, read", Fault::kStallIn, Call::kRegRead, KQ6082_ERR_TRANSFER, true, 1},
        {"stalled reply, write", Fault::kStallIn, Call::kRegWrite, KQ6082_ERR_TRANSFER, true, 1},
        {"stalled reply, raw", Fault::kStallIn, Call::kUsbTransfer, KQ6082_ERR_TRANSFER, true, 1},
        {"one-byte reply, read", Fault::kShortReply, Call::kRegRead, KQ6082_OK, true, 1},
        {"one-byte reply, raw", Fault::kShortReply, Call::kUsbTransfer, KQ6082_OK, true, 1},
        {"no reply, read", Fault::kNoReply, Call::kRegRead, KQ6082_ERR_TRANSFER, true, 1},
        {"unplugged during the reply, read", Fault::kUnplugDuring, Call::kRegRead,
         KQ6082_ERR_TRANSFER, true, 1},
        {"unplugged, write", Fault::kUnplugDuring, Call::kRegWrite, KQ6082_ERR_TRANSFER, false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        instrument->inject(c.fault, 0, 1);  // the length applies to short replies only
        instrument->clear_trace();
        std::uint64_t result = 42;
        std::uint8_t command[8] = {REG_DEVICE_STATUS}, reply[8] = {};
        switch (c.call) {
            case Call::kRegRead:
                EXPECT_EQ(kq6082_RegRead(handle, REG_DEVICE_STATUS, 0, &result), c.status);
                break;
            case Call::kRegWrite:
                EXPECT_EQ(kq6082_RegWrite(handle, REG_RF_PATH, 1), c.status);
                break;
            case Call::kUsbTransfer:
                EXPECT_EQ(UsbTransfer(handle, 8, command, reply), c.status);
                break;
        }
        if (c.status != KQ6082_OK) {
            EXPECT_EQ(result, 42u);
        }
        bool reply_read = false;
        for (const sim::TraceEntry &entry : instrument->trace())
            reply_read = reply_read || entry.event == Event::kIn;
        EXPECT_EQ(reply_read, c.reply_read_attempted);
        EXPECT_EQ(instrument->commands().size(), c.commands_sent);
    }
}

TEST_F(OpenInstrumentTest, NullBuffersAreRefusedWithoutTraffic) {
    std::uint8_t bytes[8] = {0x20};
    EXPECT_EQ(kq6082_RegRead(handle, 0x20, 0, nullptr), KQ6082_ERR_POINTER);
    EXPECT_EQ(UsbTransfer(handle, 8, nullptr, bytes), KQ6082_ERR_POINTER);
    EXPECT_EQ(UsbTransfer(handle, 8, bytes, nullptr), KQ6082_ERR_POINTER);
    EXPECT_TRUE(instrument->trace().empty());
}

}  // namespace
}  // namespace kq6082::test
