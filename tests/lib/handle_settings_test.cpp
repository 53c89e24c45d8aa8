// A handle's own settings (timeout, strict replies) and the halt clearing
// after a stall, at the wire: what changes with them, and that a handle
// that did not opt in behaves as before.
#include <chrono>
#include <cstring>

#include "instrument_test.h"

namespace kq6082::test {
namespace {

using sim::Event;
using sim::Fault;

// One call of each kind of transaction, with an output that a failed read
// must leave alone.
struct ShortReplyCall {
    const char *name;
    int32_t (*call)(DeviceHandle *handle, std::uint64_t &output);
};

const ShortReplyCall kShortReplyCalls[] = {
    {"RegRead", [](DeviceHandle *h,
                   std::uint64_t &out) { return kq6082_RegRead(h, REG_TEMPERATURE, 0, &out); }},
    {"GetTemperature",
     [](DeviceHandle *h, std::uint64_t &out) {
         float t = 0;
         std::memcpy(&t, &out, sizeof t);
         const int32_t status = kq6082_GetTemperature(h, &t);
         std::memcpy(&out, &t, sizeof t);
         return status;
     }},
    {"ReadUserEeprom",
     [](DeviceHandle *h, std::uint64_t &out) {
         auto byte = static_cast<std::uint8_t>(out);
         const int32_t status = kq6082_ReadUserEeprom(h, 7, &byte);
         out = byte;
         return status;
     }},
    {"SetRfPath (a write)",
     [](DeviceHandle *h, std::uint64_t &) { return kq6082_SetRfPath(h, 1); }},
};

// With strict replies, 0 to 7 delivered bytes fail the transaction and the
// output keeps its value; without, the 1.0 result (missing bytes are zero).
TEST_F(OpenInstrumentTest, StrictRepliesRefuseShortRepliesAndOnlyWhenAskedFor) {
    instrument->set_temperature_raw(0x1234);
    instrument->set_user_eeprom(7, 0x5A);
    for (const ShortReplyCall &c : kShortReplyCalls) {
        for (const std::size_t length : {0u, 1u, 7u}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << length << "-byte reply");
            const std::uint64_t untouched = 0x42;

            ASSERT_EQ(kq6082_SetStrictReplies(handle, 1), KQ6082_OK);
            instrument->inject_once(Fault::kShortReply, 0, length);
            std::uint64_t output = untouched;
            EXPECT_EQ(c.call(handle, output), KQ6082_ERR_SHORT_REPLY);
            EXPECT_EQ(output, untouched);
            // Only that transaction: the next one with a full reply passes.
            EXPECT_EQ(c.call(handle, output), KQ6082_OK);

            ASSERT_EQ(kq6082_SetStrictReplies(handle, 0), KQ6082_OK);
            instrument->inject_once(Fault::kShortReply, 0, length);
            output = untouched;
            EXPECT_EQ(c.call(handle, output), KQ6082_OK);
        }
    }
}

// The raw exchange moves bytes unchanged whatever the handle's setting.
TEST_F(OpenInstrumentTest, StrictRepliesLeaveTheRawExchangeAlone) {
    ASSERT_EQ(kq6082_SetStrictReplies(handle, 1), KQ6082_OK);
    instrument->inject_once(Fault::kShortReply, 0, 1);
    std::uint8_t command[8] = {REG_DEVICE_STATUS}, reply[8] = {};
    EXPECT_EQ(UsbTransfer(handle, 8, command, reply), KQ6082_OK);
}

// GetDeviceInfo: the same 24 reads and the same record either way; strict
// replies only change the result to the first failed read's status.
TEST_F(OpenInstrumentTest, StrictDeviceInfoReportsItsFirstFailedRead) {
    const struct {
        const char *name;
        bool strict;
        int32_t status;
    } cases[] = {{"1.0 behaviour", false, KQ6082_OK},
                 {"strict replies", true, KQ6082_ERR_TRANSFER}};
    std::vector<Bytes> first_commands;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(kq6082_SetStrictReplies(handle, c.strict ? 1 : 0), KQ6082_OK);
        instrument->clear_trace();
        instrument->inject_once(Fault::kStallIn, 5);        // the second byte of word 8
        instrument->inject_once(Fault::kShortReply, 9, 0);  // counts as a read only when strict
        DeviceInfo info{};
        EXPECT_EQ(kq6082_GetDeviceInfo(handle, &info), c.status);
        EXPECT_EQ(info.cal_word8, 0xFFFFFFFFu);
        EXPECT_NE(info.cal_word4, 0xFFFFFFFFu);
        if (first_commands.empty()) {
            first_commands = instrument->commands();
        } else {
            EXPECT_EQ(instrument->commands(), first_commands);
        }
    }
}

// A stalled endpoint stays halted on the instrument until the host clears
// it: the library clears it before reporting the failure, so the next
// transaction works, and the stall is what LastUsbError reports.
TEST_F(OpenInstrumentTest, AStallIsClearedSoTheNextTransactionWorks) {
    const struct {
        Fault fault;
        int endpoint;
    } cases[] = {{Fault::kStallOut, 0x04}, {Fault::kStallIn, 0x83}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "endpoint 0x" << std::hex << c.endpoint);
        instrument->clear_trace();
        instrument->inject_once(c.fault);
        std::uint64_t status = 0;
        EXPECT_EQ(kq6082_RegRead(handle, REG_DEVICE_STATUS, 0, &status), KQ6082_ERR_TRANSFER);
        EXPECT_EQ(kq6082_LastUsbError(), -9);  // LIBUSB_ERROR_PIPE

        int clears = 0;
        for (const sim::TraceEntry &entry : instrument->usb_trace())
            if (entry.event == Event::kClearHalt) {
                ++clears;
                EXPECT_EQ(entry.value, c.endpoint);
            }
        EXPECT_EQ(clears, 1);

        instrument->set_status(0x0F);
        EXPECT_EQ(kq6082_RegRead(handle, REG_DEVICE_STATUS, 0, &status), KQ6082_OK);
        EXPECT_EQ(status, 0x0Fu);
    }
}

// Only a stall gains the control request: other failures send none.
TEST_F(OpenInstrumentTest, OtherFailuresClearNoHalt) {
    instrument->inject_once(Fault::kShortReply, 0, 0);
    std::uint64_t value = 0;
    EXPECT_EQ(kq6082_RegRead(handle, REG_DEVICE_STATUS, 0, &value), KQ6082_OK);
    for (const sim::TraceEntry &entry : instrument->usb_trace())
        EXPECT_NE(entry.event, Event::kClearHalt);
}

TEST_F(OpenInstrumentTest, TimeoutAcceptsOnlyItsRange) {
    const struct {
        std::uint32_t milliseconds;
        int32_t status;
    } cases[] = {{0, KQ6082_ERR_ARGUMENT},
                 {1, KQ6082_OK},
                 {3600000, KQ6082_OK},
                 {3600001, KQ6082_ERR_ARGUMENT},
                 {UINT32_MAX, KQ6082_ERR_ARGUMENT},
                 {300, KQ6082_OK}};
    for (const auto &c : cases) {
        EXPECT_EQ(kq6082_SetTimeout(handle, c.milliseconds), c.status) << c.milliseconds;
    }
    // The argument is checked before the handle, as everywhere.
    EXPECT_EQ(kq6082_SetTimeout(nullptr, 0), KQ6082_ERR_ARGUMENT);
    EXPECT_EQ(kq6082_SetTimeout(nullptr, 300), KQ6082_ERR_USB);
    EXPECT_EQ(kq6082_SetStrictReplies(nullptr, 1), KQ6082_ERR_USB);
    EXPECT_EQ(kq6082_SetTimeout(NoMemoryHandle(), 300), KQ6082_ERR_USB);
    EXPECT_TRUE(instrument->trace().empty());
}

// A short timeout gives up on an instrument that does not answer long
// before the default 5 s; the refused values above left it at 300 ms (a 0
// taken as a timeout would wait for ever). The bound is far from both.
TEST_F(OpenInstrumentTest, AShortTimeoutEndsANoReplyTransactionEarly) {
    ASSERT_EQ(kq6082_SetTimeout(handle, 300), KQ6082_OK);
    ASSERT_EQ(kq6082_SetTimeout(handle, 0), KQ6082_ERR_ARGUMENT);
    instrument->inject_once(Fault::kNoReply);
    std::uint64_t value = 7;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kq6082_RegRead(handle, REG_DEVICE_STATUS, 0, &value), KQ6082_ERR_TRANSFER);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    EXPECT_EQ(kq6082_LastUsbError(), -7);  // LIBUSB_ERROR_TIMEOUT
    EXPECT_EQ(value, 7u);
}

}  // namespace
}  // namespace kq6082::test
