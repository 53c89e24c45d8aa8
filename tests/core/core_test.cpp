// The decisions every front end inherits from the core: which instrument a
// serial (or none) selects, what a locked session opens with, and EEPROM
// transfers that stop when asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <numeric>

#include "eeprom_transfer.h"
#include "kq6082.h"
#include "locked_session.h"
#include "selection.h"
#include "sim_test.h"
#include "value_checks.h"

namespace kq6082::test {
namespace {

using testing::HasSubstr;
using tools::Selection;

// A private lock directory, so that tests never meet other programs' locks.
class CoreTest : public PrivateLockDirTest {
  protected:
    // Callers must assert that the result is not null before using it: a failed open is recorded
    // as a test failure but still returns null. Warnings are collected only because the call needs
    // somewhere to put them, and they are dropped here.
    std::unique_ptr<tools::InstrumentSession> Open(const std::string &serial,
                                                   std::uint32_t timeout_ms = 0) {
        tools::SessionFailure failure;
        std::vector<std::string> warnings;
        auto session =
            tools::InstrumentSession::Open(serial, {"core_test", timeout_ms}, failure, warnings);
        // An ASSERT macro cannot be used here because it returns void from the enclosing function,
        // and this helper returns a pointer.
        EXPECT_NE(session, nullptr) << failure.message;
        return session;
    }
};

// One row of the selection table: the instruments put on the bus, the serial asked for (empty for
// none) and the expected result.
struct SelectionCase {
    const char *name;
    std::vector<std::pair<const char *, bool>> attached;  // serial, can be opened
    const char *requested;
    Selection::Outcome outcome;
    // Compared for equality when the outcome is kChosen, and searched for as a substring of the
    // message otherwise.
    const char *serial_or_message;  // the serial chosen, or a part of the message
};

// Each row fills the bus, selects once and empties the bus again. The rows fix two separate rules:
// a requested serial must match in full, so 10000001 does not select 100000012, and even a full
// match is refused when another attached serial shares its first 8 characters. An instrument that
// cannot be opened still counts towards "several", so one openable and one refused instrument with
// no serial asked for gives kSeveral, not kChosen.
TEST_F(CoreTest, SelectionMatchesExactlyAndCountsInstrumentsThatCannotBeOpened) {
    const SelectionCase cases[] = {
        {"the only one", {{"10000001", true}}, "", Selection::Outcome::kChosen, "10000001"},
        {"by serial",
         {{"10000001", true}, {"10000002", true}},
         "10000002",
         Selection::Outcome::kChosen,
         "10000002"},
        {"by serial, beside a refused one",
         {{"10000001", true}, {"10000002", false}},
         "10000001",
         Selection::Outcome::kChosen,
         "10000001"},
        {"two, none asked for",
         {{"10000001", true}, {"10000002", true}},
         "",
         Selection::Outcome::kSeveral,
         "several instruments are attached (10000001, 10000002)"},
        {"one openable and one refused, none asked for",
         {{"10000001", true}, {"10000002", false}},
         "",
         Selection::Outcome::kSeveral,
         "(10000001, 1 that cannot be opened)"},
        {"only a refused one",
         {{"10000001", false}},
         "",
         Selection::Outcome::kUnusable,
         "udev rule"},
        {"trailing garbage",
         {{"10000001", true}},
         "10000001-garbage",
         Selection::Outcome::kNotAttached,
         "no instrument with serial number 10000001-garbage"},
        {"a prefix",
         {{"10000001", true}},
         "1000000",
         Selection::Outcome::kNotAttached,
         "(attached: 10000001)"},
        {"nothing attached", {}, "", Selection::Outcome::kNoneAttached, "no KQ6082"},
        // The library compares only the first 8 characters of a serial.
        {"a serial longer than 8 characters, whole",
         {{"100000012", true}},
         "100000012",
         Selection::Outcome::kChosen,
         "100000012"},
        {"a serial longer than 8 characters, the only one",
         {{"100000012", true}},
         "",
         Selection::Outcome::kChosen,
         "100000012"},
        {"the first 8 characters of a longer serial",
         {{"100000012", true}},
         "10000001",
         Selection::Outcome::kNotAttached,
         "(attached: 100000012)"},
        {"two agreeing in the first 8, the shorter asked for",
         {{"10000001", true}, {"100000012", true}},
         "10000001",
         Selection::Outcome::kIndistinguishable,
         "instruments 10000001 and 100000012 cannot be told apart"},
        {"two agreeing in the first 8, the longer asked for",
         {{"10000001", true}, {"100000012", true}},
         "100000012",
         Selection::Outcome::kIndistinguishable,
         "instruments 10000001 and 100000012 cannot be told apart"},
        {"two agreeing in the first 8, none asked for",
         {{"10000001", true}, {"100000012", true}},
         "",
         Selection::Outcome::kSeveral,
         "cannot be told apart"},
        {"two agreeing in the first 8 beside a third, the third asked for",
         {{"10000001", true}, {"100000012", true}, {"20000000", true}},
         "20000000",
         Selection::Outcome::kChosen,
         "20000000"},
    };
    for (const SelectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The bus is shared by all rows, so anything still plugged in from before would change
        // what this row attaches.
        for (sim::Instrument *instrument : bus.instruments()) instrument->unplug();
        std::vector<sim::Instrument *> added;
        for (const auto &[serial, openable] : c.attached) {
            sim::InstrumentOptions options;
            options.serial = serial;
            // The table states what can be opened and the simulator option states what fails,
            // hence the negation.
            options.fail_open = !openable;
            added.push_back(&bus.add(options));
        }
        const Selection selection = tools::SelectInstrument(c.requested);
        EXPECT_EQ(selection.outcome, c.outcome);
        if (c.outcome == Selection::Outcome::kChosen) {
            EXPECT_EQ(selection.serial, c.serial_or_message);
        } else {
            EXPECT_THAT(selection.message, HasSubstr(c.serial_or_message));
        }
        for (sim::Instrument *instrument : added) {
            // Selection must leave no handle open on any instrument, chosen or not. This is
            // checked before the unplug, while the instrument is still attached.
            EXPECT_TRUE(instrument->wait_for_open_handles(0));
            instrument->unplug();
        }
    }
}

// Every front end gets a handle with strict replies and its own timeout.
TEST_F(CoreTest, SessionsOpenWithStrictRepliesAndTheirTimeout) {
    sim::Instrument &instrument = bus.add("10000001");
    auto session = Open("10000001", 300);
    ASSERT_NE(session, nullptr);
    // A marker value: the short reply must return an error and leave the caller's variable as it
    // was, so 42 has to survive the call.
    float temperature = 42.0f;
    instrument.inject_once(sim::Fault::kShortReply, 0, 1);
    EXPECT_EQ(kq6082_GetTemperature(session->handle(), &temperature), KQ6082_ERR_SHORT_REPLY);
    EXPECT_EQ(temperature, 42.0f);

    instrument.inject_once(sim::Fault::kNoReply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kq6082_GetTemperature(session->handle(), &temperature), KQ6082_ERR_TRANSFER);
    // The session was opened with 300 ms, so a limit of 3 s leaves ten times that for a slow
    // machine and still catches a session that ignores its timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(session->Close(), KQ6082_OK);
}

// A serial held by another program is turned away before any USB request:
// not even the search opens the instrument.
TEST_F(CoreTest, ABusyInstrumentNamedBySerialIsNotTouched) {
    sim::Instrument &instrument = bus.add("10000001");
    // The lock must stay in scope until the end of the test. It is taken by this same process,
    // which is why the message below says "this process" and repeats the name "holder".
    const auto holder = core::InstrumentLock::Take("10000001", "holder");
    ASSERT_TRUE(holder.held());
    // Counted just before the attempt, so that the last check shows the refusal came without a
    // single open.
    const std::size_t opens = instrument.opens();
    tools::SessionFailure failure;
    std::vector<std::string> warnings;
    EXPECT_EQ(tools::InstrumentSession::Open("10000001", {"core_test", 0}, failure, warnings),
              nullptr);
    EXPECT_EQ(failure.kind, tools::SessionFailure::Kind::kBusy);
    EXPECT_THAT(failure.message, HasSubstr("is in use by this process (holder)"));
    EXPECT_EQ(instrument.opens(), opens);
}

// A stop request is honoured before the first transaction and after any
// byte; the bytes done and the progress agree.
TEST_F(CoreTest, EepromTransfersStopWhenAsked) {
    sim::Instrument &instrument = bus.add("10000001");
    auto session = Open("10000001");
    ASSERT_NE(session, nullptr);
    std::vector<std::uint8_t> buffer(16);
    // With 0 the stop condition already holds at the first poll, as 0 >= 0, so no command is sent.
    // With 5 it becomes true once the fifth byte has been reported, leaving 11 of the 16 unread.
    for (const std::uint32_t stop_after : {0u, 5u}) {
        SCOPED_TRACE(stop_after);
        // Without this, commands() would also count what was sent before this read, and the
        // comparison with stop_after would fail.
        instrument.clear_trace();
        std::uint32_t progressed = 0;
        const tools::EepromTransfer read = tools::ReadEeprom(
            session->handle(), KQ6082_EEPROM_USER, 0, 16, buffer.data(),
            [&](std::uint32_t done, std::uint32_t total) {
                progressed = done;
                EXPECT_EQ(total, 16u);
            },
            [&] { return progressed >= stop_after; });
        EXPECT_TRUE(read.cancelled());
        EXPECT_EQ(read.done, stop_after);
        // One command per byte, so the trace length equals the bytes done.
        EXPECT_EQ(instrument.commands().size(), stop_after);
    }
    const std::vector<std::uint8_t> data = {1, 2, 3};
    // The last three bytes of the user area, a range ending exactly at its size. The final byte,
    // at offset size - 1, must then hold 3.
    const tools::EepromTransfer written =
        tools::WriteUserEeprom(session->handle(), KQ6082_USER_EEPROM_SIZE - 3, 3, data.data());
    EXPECT_EQ(written.status, KQ6082_OK);
    EXPECT_EQ(written.done, 3u);
    EXPECT_EQ(instrument.user_eeprom(KQ6082_USER_EEPROM_SIZE - 1), 3);
    EXPECT_EQ(session->Close(), KQ6082_OK);
}

// The checks use the header's limits and the library's own register widths.
TEST(ValueChecks, FollowTheHeaderAndTheRegisterTable) {
    EXPECT_TRUE(tools::GainFits(327.67f));
    EXPECT_TRUE(tools::GainFits(-327.67f));
    // 327.674 would round to 32767 hundredths, the largest code, yet it is refused: the value
    // itself is held to the limit, not its rounded code.
    EXPECT_FALSE(tools::GainFits(327.674f));
    EXPECT_FALSE(tools::GainFits(-327.68f));
    // 7,000,000,000 does not fit in 32 bits, so this also needs a wide parameter; the result is
    // the maximum, not a wrapped value.
    EXPECT_EQ(tools::FrequencySent(7'000'000'000u), KQ6082_FREQUENCY_MAX_HZ);
    // Both limits are inclusive: the rated frequency itself is still rated, and one hertz more
    // moves to the next class.
    EXPECT_EQ(tools::ClassifyFrequency(KQ6082_FREQUENCY_RATED_HZ), tools::FrequencyRange::kRated);
    EXPECT_EQ(tools::ClassifyFrequency(KQ6082_FREQUENCY_RATED_HZ + 1),
              tools::FrequencyRange::kAboveRated);
    EXPECT_EQ(tools::ClassifyFrequency(KQ6082_FREQUENCY_MAX_HZ + 1),
              tools::FrequencyRange::kClamped);
    const struct {
        std::uint64_t reg;
        bool write;
        int operand_bytes;
    } widths[] = {{REG_FREQUENCY, true, 5},         {REG_RF_GAIN, true, 4},
                  {REG_RF_FILTER, true, 1},         {REG_DC_OFFSET_DAC, true, 3},
                  {REG_USER_EEPROM_READ, false, 2}, {REG_RF_PARAMS, false, 1}};
    for (const auto &w : widths) {
        const auto width =
            w.write ? tools::WriteRegisterWidth(w.reg) : tools::ReadRegisterWidth(w.reg);
        // The width is dereferenced on the next line, so a missing register has to end the test
        // here.
        ASSERT_TRUE(width.has_value()) << w.reg;
        EXPECT_EQ(width->operand_bytes, w.operand_bytes) << w.reg;
    }
    // A register without an entry for the given direction yields an empty optional, not a width of
    // zero.
    EXPECT_FALSE(tools::WriteRegisterWidth(REG_DEVICE_STATUS));
    EXPECT_FALSE(tools::ReadRegisterWidth(0x112));
    EXPECT_EQ(tools::MaxOperand(1), 0xFFu);
    // One byte at 0xFFFF ends at 0x10000, which no longer fits in 16 bits, so a sum kept that
    // narrow would wrap to 0. In the user area, two bytes from 0x7FFF would end at 0x8001 and are
    // refused.
    EXPECT_TRUE(tools::EepromRangeFits(KQ6082_EEPROM_CAL, 0xFFFF, 1));
    EXPECT_FALSE(tools::EepromRangeFits(KQ6082_EEPROM_USER, 0x7FFF, 2));
}

}  // namespace
}  // namespace kq6082::test
