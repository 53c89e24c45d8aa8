// The sweep engine at the wire: every point checked before traffic, only
// the settings that change sent, in a fixed order, the run stopped by its
// callback or by a failed transaction with the steps done reported, and the
// schedule kept as absolute times. Timing is only checked where a correct
// engine cannot miss: a step never goes out before its scheduled time, and
// the bookkeeping of the records.
#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "instrument_test.h"

namespace kq6082::test {
namespace {

using sim::Fault;

// These tests build sweep plans from small point helpers, run them with kq6082_RunSweep, and
// compare the commands on the wire, the step records passed to the callback and the count of steps
// done. The Recorder is the usual callback: it stores each record and can stop the run at a chosen
// step. Every run starts with no remembered settings, so its first step sends each field it names
// and later steps send differences. This function supplies nanoseconds on the monotonic clock,
// which the schedule test compares with the times in the records.
std::uint64_t MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

KQ6082SweepPoint Frequency(std::uint64_t hertz, std::uint32_t dwell_us = 0) {
    // Value initialisation zeroes the reserved bytes, which the engine requires to be 0, and
    // leaves every field that is not named at 0.
    KQ6082SweepPoint point{};
    point.fields = KQ6082_SWEEP_FREQUENCY;
    point.frequency = hertz;
    point.dwell_us = dwell_us;
    return point;
}

KQ6082SweepPoint FrequencyAndGain(std::uint64_t hertz, float gain, std::uint32_t dwell_us = 0) {
    KQ6082SweepPoint point = Frequency(hertz, dwell_us);
    // A value counts only when its bit is set in fields, so the gain's bit is added to the
    // frequency's instead of replacing it.
    point.fields |= KQ6082_SWEEP_RF_GAIN;
    point.rf_gain = gain;
    return point;
}

// Names all six settings at once. The dwell stays 0, so consecutive steps are due at the same
// moment.
KQ6082SweepPoint Everything(std::uint64_t hertz, float gain, std::uint8_t first,
                            std::uint8_t second, std::uint8_t path, std::uint8_t amplifier,
                            std::uint8_t filter) {
    KQ6082SweepPoint point = FrequencyAndGain(hertz, gain);
    point.fields = KQ6082_SWEEP_ALL_FIELDS;
    point.rf_attenuation[0] = first;
    point.rf_attenuation[1] = second;
    point.rf_path = path;
    point.rf_amplifier = amplifier;
    point.rf_filter = filter;
    return point;
}

// The commands the setters send, for the expected traces.
Bytes FrequencyCommand(std::uint64_t hertz) {
    // Each cast keeps the low byte of its shift, which sends the low 40 bits highest byte first:
    // 2400000000 becomes 00 8F 0D 18 00.
    return Packet({0x10, static_cast<std::uint8_t>(hertz >> 32),
                   static_cast<std::uint8_t>(hertz >> 24), static_cast<std::uint8_t>(hertz >> 16),
                   static_cast<std::uint8_t>(hertz >> 8), static_cast<std::uint8_t>(hertz)});
}
// Takes the finished wire code, not a gain: 1000 stands for 10.00 and is sent as 03 E8, while
// 0x8096 is -1.50 with the sign in bit 15.
Bytes GainCommand(std::uint16_t code) {
    return Packet({0x11, 0x00, 0x00, static_cast<std::uint8_t>(code >> 8),
                   static_cast<std::uint8_t>(code & 0xFF)});
}

// Keeps every step record; stops the run when asked to at a step.
struct Recorder {
    std::vector<KQ6082SweepStep> steps;
    // The default is an index no test run reaches, so a Recorder left alone lets the sweep finish.
    std::uint64_t stop_at = std::numeric_limits<std::uint64_t>::max();
    // Optional extra work per step, run on the sweep's own time. It is tested before use because
    // calling an empty std::function throws.
    std::function<void(const KQ6082SweepStep &)> also;
    // Static, so that it can be passed as a plain function pointer; the Recorder itself travels
    // through context. The record is copied before the stop decision, so the step that cancels the
    // run is stored as well.
    static int32_t Callback(void *context, const KQ6082SweepStep *step) {
        auto *self = static_cast<Recorder *>(context);
        self->steps.push_back(*step);
        if (self->also) self->also(*step);
        return step->step == self->stop_at ? 1 : 0;
    }
};

TEST_F(OpenInstrumentTest, ThreeFrequenciesAtAConstantGainCostFourTransactions) {
    const KQ6082SweepPoint points[] = {FrequencyAndGain(1000000000u, 10.0f, 1000),
                                       FrequencyAndGain(2000000000u, 10.0f, 1000),
                                       FrequencyAndGain(3000000000u, 10.0f, 1000)};
    Recorder recorder;
    // The odd starting value shows that the call really writes the count.
    std::uint32_t done = 99;
    ASSERT_EQ(kq6082_RunSweep(handle, points, 3, 1, Recorder::Callback, &recorder, &done),
              KQ6082_OK);
    EXPECT_EQ(done, 3u);
    // The first step sends frequency and gain, the next two just the frequency because the gain is
    // already 10.00: 2 + 1 + 1 transactions.
    EXPECT_EQ(instrument->commands(),
              (std::vector<Bytes>{FrequencyCommand(1000000000u), GainCommand(1000),
                                  FrequencyCommand(2000000000u), FrequencyCommand(3000000000u)}));
    ASSERT_EQ(recorder.steps.size(), 3u);
    EXPECT_EQ(recorder.steps[0].transactions, 2u);
    EXPECT_EQ(recorder.steps[1].transactions, 1u);
    EXPECT_EQ(recorder.steps[2].transactions, 1u);
}

// Which settings each plan sends, in order: change-only against the values
// on the wire, never against another run.
TEST_F(OpenInstrumentTest, SweepSendsOnlyWhatChangesInTheSettersOrder) {
    // Changes are judged on the encoded value, not on the float: 10.001 and 10.004 both round to
    // code 1000, so the second gain is not sent. The last value sent for a field is also
    // remembered across points that do not name it. Transactions are listed per step, with 0 for a
    // step that sent nothing.
    const struct {
        const char *name;
        std::vector<KQ6082SweepPoint> points;
        std::uint32_t passes;
        std::vector<Bytes> commands;
        std::vector<std::uint32_t> transactions;
    } cases[] = {
        {"every field, in order: frequency, gain, attenuation, path, amplifier, filter",
         {Everything(2400000000u, -1.5f, 0x0A, 0x05, 1, 1, 7)},
         1,
         {FrequencyCommand(2400000000u), GainCommand(0x8096), Packet({0x13, 0x0A, 0x05}),
          Packet({0x14, 0x01}), Packet({0x12, 0x01}), Packet({0x15, 0x07})},
         {6}},
        {"only the changed fields of a full point",
         {Everything(1000000u, 0.0f, 1, 2, 0, 0, 3), Everything(1000000u, 0.0f, 1, 3, 0, 1, 3)},
         1,
         {FrequencyCommand(1000000u), GainCommand(0), Packet({0x13, 0x01, 0x02}),
          Packet({0x14, 0x00}), Packet({0x12, 0x00}), Packet({0x15, 0x03}),
          Packet({0x13, 0x01, 0x03}), Packet({0x12, 0x01})},
         {6, 2}},
        {"a second pass of one point sends nothing",
         {FrequencyAndGain(5000000u, 3.0f)},
         3,
         {FrequencyCommand(5000000u), GainCommand(300)},
         {2, 0, 0}},
        {"the same value on the wire is not sent again (gains rounding to one hundredth)",
         {FrequencyAndGain(5000000u, 10.001f), FrequencyAndGain(6000000u, 10.004f)},
         1,
         {FrequencyCommand(5000000u), GainCommand(1000), FrequencyCommand(6000000u)},
         {2, 1}},
        {"a field left out and named again with its old value is not resent",
         {FrequencyAndGain(5000000u, 3.0f), Frequency(6000000u), FrequencyAndGain(7000000u, 3.0f)},
         1,
         {FrequencyCommand(5000000u), GainCommand(300), FrequencyCommand(6000000u),
          FrequencyCommand(7000000u)},
         {2, 1, 1}},
        {"a field first named by a later point is sent there",
         {Frequency(5000000u), FrequencyAndGain(5000000u, 0.0f)},
         1,
         {FrequencyCommand(5000000u), GainCommand(0)},
         {1, 1}},
        {"back to an earlier value after a change is sent",
         {Frequency(5000000u), Frequency(6000000u), Frequency(5000000u)},
         1,
         {FrequencyCommand(5000000u), FrequencyCommand(6000000u), FrequencyCommand(5000000u)},
         {1, 1, 1}},
        {"above the rated range: sent as asked, and no error",
         {Frequency(KQ6082_FREQUENCY_MAX_HZ), Frequency(KQ6082_FREQUENCY_RATED_HZ + 1)},
         1,
         {FrequencyCommand(KQ6082_FREQUENCY_MAX_HZ),
          FrequencyCommand(KQ6082_FREQUENCY_RATED_HZ + 1)},
         {1, 1}},
        {"a point naming nothing is a pure dwell",
         {KQ6082SweepPoint{}, Frequency(5000000u)},
         1,
         {FrequencyCommand(5000000u)},
         {0, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Twice: a run starts from nothing, whatever the run before it sent.
        for (int run = 0; run < 2; ++run) {
            // The trace is cleared for each run, so the second run must produce the full list
            // again; an engine that remembered the first run's values would send fewer commands.
            instrument->clear_trace();
            Recorder recorder;
            std::uint32_t done = 0;
            ASSERT_EQ(kq6082_RunSweep(handle, c.points.data(),
                                      static_cast<std::uint32_t>(c.points.size()), c.passes,
                                      Recorder::Callback, &recorder, &done),
                      KQ6082_OK);
            // Steps that send nothing still count: one point run for 3 passes gives 3 steps done
            // with transactions 2, 0, 0.
            EXPECT_EQ(done, c.points.size() * c.passes);
            EXPECT_EQ(instrument->commands(), c.commands);
            std::vector<std::uint32_t> transactions;
            for (const KQ6082SweepStep &step : recorder.steps)
                transactions.push_back(step.transactions);
            transactions.resize(c.transactions.size());
            EXPECT_EQ(transactions, c.transactions);
        }
    }
}

// Every refusal comes before any traffic and reports no step done, also
// when the bad point is the last of the plan.
TEST_F(OpenInstrumentTest, SweepChecksEveryPointBeforeSending) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Starts from a point that is valid in every field and applies one change, so a refusal can be
    // traced to that change alone. The first case changes nothing and confirms that the base point
    // is accepted.
    auto with = [](std::function<void(KQ6082SweepPoint &)> change) {
        KQ6082SweepPoint point = Everything(1000000u, 1.0f, 0, 0, 0, 0, 0);
        change(point);
        return point;
    };
    const struct {
        const char *name;
        KQ6082SweepPoint last;
        int32_t status;
    } cases[] = {
        {"a good point", with([](auto &) {}), KQ6082_OK},
        {"unknown field bit", with([](auto &p) { p.fields |= 1u << 6; }), KQ6082_ERR_ARGUMENT},
        {"top field bit", with([](auto &p) { p.fields = 1u << 31; }), KQ6082_ERR_ARGUMENT},
        {"first reserved byte", with([](auto &p) { p.reserved[0] = 1; }), KQ6082_ERR_ARGUMENT},
        {"last reserved byte", with([](auto &p) { p.reserved[18] = 0x80; }), KQ6082_ERR_ARGUMENT},
        {"highest frequency sent", with([](auto &p) { p.frequency = KQ6082_FREQUENCY_MAX_HZ; }),
         KQ6082_OK},
        {"frequency above it is refused, not clamped",
         with([](auto &p) { p.frequency = KQ6082_FREQUENCY_MAX_HZ + 1; }), KQ6082_ERR_ARGUMENT},
        {"largest frequency", with([](auto &p) { p.frequency = UINT64_MAX; }), KQ6082_ERR_ARGUMENT},
        {"bad frequency not named", with([](auto &p) {
             p.frequency = UINT64_MAX;
             // With its bit cleared the frequency is ignored, so even an impossible value must not
             // cause a refusal.
             p.fields &= ~KQ6082_SWEEP_FREQUENCY;
         }),
         KQ6082_OK},
        {"highest gain",
         with([](auto &p) { p.rf_gain = static_cast<float>(KQ6082_RF_GAIN_MAX_DB); }), KQ6082_OK},
        {"lowest gain",
         with([](auto &p) { p.rf_gain = static_cast<float>(KQ6082_RF_GAIN_MIN_DB); }), KQ6082_OK},
        {"gain above the range",
         with([](auto &p) { p.rf_gain = static_cast<float>(KQ6082_RF_GAIN_MAX_DB + 0.01); }),
         KQ6082_ERR_ARGUMENT},
        {"gain below the range",
         with([](auto &p) { p.rf_gain = static_cast<float>(KQ6082_RF_GAIN_MIN_DB - 0.01); }),
         KQ6082_ERR_ARGUMENT},
        {"NaN gain", with([nan](auto &p) { p.rf_gain = nan; }), KQ6082_ERR_ARGUMENT},
        {"infinite gain", with([inf](auto &p) { p.rf_gain = inf; }), KQ6082_ERR_ARGUMENT},
        {"minus infinite gain", with([inf](auto &p) { p.rf_gain = -inf; }), KQ6082_ERR_ARGUMENT},
        {"NaN gain not named", with([nan](auto &p) {
             p.rf_gain = nan;
             // The same rule for the gain: a NaN in a field that is not named is not looked at.
             p.fields &= ~KQ6082_SWEEP_RF_GAIN;
         }),
         KQ6082_OK},
        {"amplifier 1", with([](auto &p) { p.rf_amplifier = 1; }), KQ6082_OK},
        {"amplifier 2", with([](auto &p) { p.rf_amplifier = 2; }), KQ6082_ERR_ARGUMENT},
        {"path 1", with([](auto &p) { p.rf_path = 1; }), KQ6082_OK},
        {"path 2", with([](auto &p) { p.rf_path = 2; }), KQ6082_ERR_ARGUMENT},
        {"path 0xFF", with([](auto &p) { p.rf_path = 0xFF; }), KQ6082_ERR_ARGUMENT},
        {"any filter and attenuation", with([](auto &p) {
             p.rf_filter = 0xFF;
             // Filter and attenuation accept the full byte range, unlike path and amplifier, where
             // anything above 1 is refused.
             p.rf_attenuation[0] = p.rf_attenuation[1] = 0xFF;
         }),
         KQ6082_OK},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        instrument->clear_trace();
        // The case under test comes last, after two good points. An engine that checked points as
        // it went would already have sent two frequencies, which the trace check would show.
        const KQ6082SweepPoint points[] = {Frequency(2000000u), Frequency(3000000u), c.last};
        std::uint32_t done = 99;
        EXPECT_EQ(kq6082_RunSweep(handle, points, 3, 1, nullptr, nullptr, &done), c.status);
        if (c.status != KQ6082_OK) {
            EXPECT_EQ(done, 0u);
            EXPECT_TRUE(instrument->trace().empty());
        } else {
            EXPECT_EQ(done, 3u);
        }
    }
}

TEST_F(OpenInstrumentTest, SweepArgumentsAreCheckedBeforeTheHandle) {
    const KQ6082SweepPoint good[] = {Frequency(1000000u)};
    KQ6082SweepPoint bad = Frequency(1000000u);
    bad.reserved[5] = 1;
    // A handle pointer that is not null but whose record holds two null members; it must be
    // refused like a null handle.
    DeviceHandle failed_open{nullptr, nullptr};
    // Cases with two faults pin down the order of the checks. Count 0 without points gives the
    // argument error, so the count is checked before the pointer. A bad point with a null handle
    // also gives the argument error, so the points are checked before the handle.
    const struct {
        const char *name;
        DeviceHandle *handle;
        const KQ6082SweepPoint *points;
        std::uint32_t count, passes;
        int32_t status;
    } cases[] = {
        {"no points", handle, nullptr, 1, 1, KQ6082_ERR_POINTER},
        {"no points, null handle", nullptr, nullptr, 1, 1, KQ6082_ERR_POINTER},
        {"count 0", handle, good, 0, 1, KQ6082_ERR_ARGUMENT},
        {"count 0 without points", handle, nullptr, 0, 1, KQ6082_ERR_ARGUMENT},
        {"passes 0", handle, good, 1, 0, KQ6082_ERR_ARGUMENT},
        {"bad point, null handle", nullptr, &bad, 1, 1, KQ6082_ERR_ARGUMENT},
        {"null handle", nullptr, good, 1, 1, KQ6082_ERR_USB},
        {"no-memory handle", NoMemoryHandle(), good, 1, 1, KQ6082_ERR_USB},
        {"failed open's record", &failed_open, good, 1, 1, KQ6082_ERR_USB},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::uint32_t done = 99;
        EXPECT_EQ(kq6082_RunSweep(c.handle, c.points, c.count, c.passes, nullptr, nullptr, &done),
                  c.status);
        EXPECT_EQ(done, 0u);
    }
    EXPECT_TRUE(instrument->trace().empty());
    // done may be left out.
    EXPECT_EQ(kq6082_RunSweep(handle, good, 1, 1, nullptr, nullptr, nullptr), KQ6082_OK);
}

// A failed transaction ends the run with its own status; the steps done
// count only the ones that were applied (and called back).
TEST_F(OpenInstrumentTest, FailedTransactionStopsTheSweepWithItsStatus) {
    // One pass costs 2 + 1 + 2 transactions, as the middle point does not name the gain. The
    // second pass costs the same, since frequency and gain both change back, which gives the 10
    // commands of the run that completes. With after = 4 the fifth transaction fails, the gain of
    // the third step, so 2 steps are done.
    const KQ6082SweepPoint points[] = {FrequencyAndGain(1000000u, 1.0f), Frequency(2000000u),
                                       FrequencyAndGain(3000000u, 2.0f)};
    const struct {
        const char *name;
        Fault fault;
        std::size_t after;  // transactions that succeed first
        bool strict;
        int32_t status;
        std::uint32_t done;
        std::size_t commands;  // sent, the failed one included
    } cases[] = {
        {"first setting of the first step", Fault::kStallOut, 0, false, KQ6082_ERR_TRANSFER, 0, 1},
        {"second setting of the first step", Fault::kStallIn, 1, false, KQ6082_ERR_TRANSFER, 0, 2},
        {"only setting of the second step", Fault::kStallIn, 2, false, KQ6082_ERR_TRANSFER, 1, 3},
        {"gain of the third step", Fault::kStallIn, 4, false, KQ6082_ERR_TRANSFER, 2, 5},
        {"short reply, strict", Fault::kShortReply, 2, true, KQ6082_ERR_SHORT_REPLY, 1, 3},
        {"short reply, not strict", Fault::kShortReply, 2, false, KQ6082_OK, 6, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        instrument->clear_trace();
        instrument->clear_faults();
        // Strictness is kept on the handle, so every case sets it again. The exact command counts
        // below also require that this call sends no command itself.
        ASSERT_EQ(kq6082_SetStrictReplies(handle, c.strict ? 1 : 0), KQ6082_OK);
        instrument->inject(c.fault, c.after, 4);
        Recorder recorder;
        std::uint32_t done = 99;
        EXPECT_EQ(kq6082_RunSweep(handle, points, 3, 2, Recorder::Callback, &recorder, &done),
                  c.status);
        EXPECT_EQ(done, c.done);
        // The callback follows a step that was fully applied, so the step that failed leaves no
        // record.
        EXPECT_EQ(recorder.steps.size(), c.done);
        if (c.status != KQ6082_OK) {
            EXPECT_EQ(instrument->commands().size(), c.commands);
        }
    }
    instrument->clear_faults();
}

TEST_F(OpenInstrumentTest, CallbackStopsTheSweepBeforeTheNextStep) {
    const KQ6082SweepPoint points[] = {Frequency(1000000u), Frequency(2000000u),
                                       Frequency(3000000u)};
    // The step that cancels has been sent but is not counted as done: stopping at step 0 leaves
    // one command and done = 0. Steps are numbered across passes, so step 4 is the second point of
    // the second pass. With UINT32_MAX passes of three points the total number of steps no longer
    // fits in 32 bits, and the run must still start and stop at step 10.
    const struct {
        const char *name;
        std::uint32_t passes;
        std::uint64_t stop_at;
        std::uint32_t done;
        std::size_t commands;
    } cases[] = {
        {"first step", 1, 0, 0, 1},
        {"middle step", 1, 1, 1, 2},
        {"last step: still cancelled, not done", 1, 2, 2, 3},
        {"second pass", 2, 4, 4, 5},
        {"endless passes", UINT32_MAX, 10, 10, 11},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        instrument->clear_trace();
        Recorder recorder;
        recorder.stop_at = c.stop_at;
        std::uint32_t done = 99;
        EXPECT_EQ(
            kq6082_RunSweep(handle, points, 3, c.passes, Recorder::Callback, &recorder, &done),
            KQ6082_ERR_CANCELLED);
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(recorder.steps.size(), c.stop_at + 1);
        // Each step changes the frequency, including the return from the third point to the first,
        // so the commands equal the steps reached.
        EXPECT_EQ(instrument->commands().size(), c.commands);
    }
    // A cancelled step is not held for its dwell (an hour here: waiting it
    // out would hang the test).
    Recorder recorder;
    recorder.stop_at = 0;
    const KQ6082SweepPoint long_dwell[] = {Frequency(1000000u, UINT32_MAX), Frequency(2000000u)};
    EXPECT_EQ(kq6082_RunSweep(handle, long_dwell, 2, 1, Recorder::Callback, &recorder, nullptr),
              KQ6082_ERR_CANCELLED);
}

// The records of a run: indices, the absolute schedule (t0 + the dwells of
// the earlier steps, exactly, whatever the steps cost), lateness, and no
// step on the wire before its time.
TEST_F(OpenInstrumentTest, SweepRecordsFollowTheAbsoluteSchedule) {
    // Within a pass the steps are due at 0, 3, 3 and 8 ms after its start, and the next pass
    // starts at 28 ms. The zero dwell makes two steps due at the same time.
    const std::uint32_t dwells_us[] = {3000, 0, 5000, 20000};
    std::vector<KQ6082SweepPoint> points;
    for (std::uint32_t i = 0; i < 4; ++i)
        points.push_back(Frequency(1000000u * (i + 1), dwells_us[i]));

    // When each command reached the instrument, on this process's monotonic clock.
    std::mutex mutex;
    // Filled by the trace hook under the mutex, because the hook may run on a thread other than
    // the test's.
    std::vector<std::uint64_t> sent_at;
    instrument->on_trace([&](const sim::TraceEntry &entry) {
        // Other events are skipped so that the list holds one time per command and index k matches
        // step k.
        if (entry.event != sim::Event::kOut) return;
        const std::uint64_t now = MonotonicNow();
        std::lock_guard<std::mutex> lock(mutex);
        sent_at.push_back(now);
    });

    Recorder recorder;
    // The second step's callback overruns its dwell (0) and the third's:
    // the steps after it are late, the schedule stays where it was.
    recorder.also = [](const KQ6082SweepStep &step) {
        // Step 1 is due at 3 ms and its callback takes at least 12 ms, so steps 2 and 3, due at 3
        // and 8 ms, start late. Their scheduled times must not move.
        if (step.step == 1) {
            const timespec pause{0, 12000000};  // 12 ms
            nanosleep(&pause, nullptr);
        }
    };
    const std::uint64_t before = MonotonicNow();
    std::uint32_t done = 0;
    ASSERT_EQ(kq6082_RunSweep(handle, points.data(), 4, 2, Recorder::Callback, &recorder, &done),
              KQ6082_OK);
    const std::uint64_t after = MonotonicNow();
    // The hook captures local variables by reference, so it is removed before they go out of
    // scope.
    instrument->on_trace(nullptr);
    ASSERT_EQ(done, 8u);
    ASSERT_EQ(recorder.steps.size(), 8u);

    // The engine picks its own start time. The test takes it from the first record and can only
    // require that it is not earlier than the call.
    const std::uint64_t t0 = recorder.steps[0].scheduled_ns;
    EXPECT_GE(t0, before);
    std::uint64_t offset = 0;
    for (std::uint64_t k = 0; k < 8; ++k) {
        const KQ6082SweepStep &step = recorder.steps[k];
        SCOPED_TRACE(testing::Message() << "step " << k);
        EXPECT_EQ(step.step, k);
        EXPECT_EQ(step.pass, k / 4);
        EXPECT_EQ(step.point, k % 4);
        EXPECT_EQ(step.scheduled_ns, t0 + offset);
        EXPECT_GE(step.applied_ns, step.scheduled_ns);
        // The check above ensures that applied_ns is not below scheduled_ns, so the unsigned
        // subtraction cannot wrap before the cast to signed.
        EXPECT_EQ(step.late_ns, static_cast<std::int64_t>(step.applied_ns - step.scheduled_ns));
        EXPECT_EQ(step.reserved, 0u);
        EXPECT_EQ(step.transactions, 1u);
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(sent_at.size(), 8u);
        // The command must reach the instrument between the step's scheduled time and the time
        // recorded as applied.
        EXPECT_GE(sent_at[k], step.scheduled_ns) << "sent before its time";
        EXPECT_LE(sent_at[k], step.applied_ns) << "acknowledged before it was sent";
        // Added after the checks, so step k is compared with the sum of the dwells before it. The
        // dwell is widened first because microseconds times 1000 can exceed 32 bits. After 8 steps
        // the offset is 56 ms, two passes of 28 ms.
        offset += std::uint64_t{dwells_us[k % 4]} * 1000;
    }
    // The run lasts at least its schedule: the last step is held too.
    EXPECT_GE(after, t0 + offset);
}

}  // namespace
}  // namespace kq6082::test
