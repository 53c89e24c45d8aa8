// Unplug at every step: for every operation that talks to the instrument,
// the instrument disappears before, and during, each of the operation's
// transactions, and after its last one. The call must come back with a
// documented status well within one transfer timeout, outputs must be what
// the header says, later calls fail cleanly, the handle still closes with 0,
// and nothing (descriptor, device handle, USB context) is left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "kq6082.h"
#include "process_resources.h"
#include "sim_test.h"

namespace kq6082::test {
namespace {

using sim::Fault;

// Every output a call may write, filled with a pattern before the call.
struct Outputs {
    Outputs() { std::memset(this, 0x5A, sizeof *this); }
    uint64_t value;
    DeviceStatus status;
    float temperature;
    uint8_t byte;
    DeviceInfo info;
    RfParams params;
    uint8_t command[8];
    uint8_t reply[8];
};

enum class Outcome {
    kTransferFails,  // -2, single outputs untouched
    kDeviceInfo,     // 0, the words read before the unplug intact, the rest marked failed
    kRfParams,       // -2, the queries before the unplug filled, the rest untouched
    kClosed,         // 0, the record released
};

struct Operation {
    const char *name;
    std::function<int32_t(DeviceHandle *, Outputs &)> call;
    Outcome outcome = Outcome::kTransferFails;
};

// GoogleTest names a parameter in its messages; without this it would dump
// the bytes of the std::function inside.
void PrintTo(const Operation &operation, std::ostream *out) {
    *out << operation.name;
}

const std::vector<Operation> &Operations() {
    static const std::vector<Operation> operations = {
        {"RegWrite", [](DeviceHandle *h, Outputs &) { return kq6082_RegWrite(h, 0x14, 1); }},
        {"RegRead",
         [](DeviceHandle *h, Outputs &o) { return kq6082_RegRead(h, 0x21, 0, &o.value); }},
        {"UsbTransfer",
         [](DeviceHandle *h, Outputs &o) {
             std::memset(o.command, 0, sizeof o.command);
             o.command[0] = 0x20;
             return UsbTransfer(h, 8, o.command, o.reply);
         }},
        {"InitDevice", [](DeviceHandle *h, Outputs &) { return kq6082_InitDevice(h, 1); }},
        {"SetFrequency",
         [](DeviceHandle *h, Outputs &) { return kq6082_SetFrequency(h, 2400000000u); }},
        {"SetRfGain", [](DeviceHandle *h, Outputs &) { return kq6082_SetRfGain(h, 12.5f); }},
        {"SetRfAmplifier", [](DeviceHandle *h, Outputs &) { return kq6082_SetRfAmplifier(h, 1); }},
        {"SetRfPath", [](DeviceHandle *h, Outputs &) { return kq6082_SetRfPath(h, 1); }},
        {"SetLoOut", [](DeviceHandle *h, Outputs &) { return kq6082_SetLoOut(h, 1); }},
        {"SetRfAttenuation",
         [](DeviceHandle *h, Outputs &) { return kq6082_SetRfAttenuation(h, 1, 2); }},
        {"SetRfFilter", [](DeviceHandle *h, Outputs &) { return kq6082_SetRfFilter(h, 3); }},
        {"SetLoFilter", [](DeviceHandle *h, Outputs &) { return kq6082_SetLoFilter(h, 4); }},
        {"SetDcOffsetDac",
         [](DeviceHandle *h, Outputs &) { return kq6082_SetDcOffsetDac(h, 1, 0x1234); }},
        {"SetLinearityDac",
         [](DeviceHandle *h, Outputs &) { return kq6082_SetLinearityDac(h, 2, 0x4321); }},
        {"StoreCurrentState",
         [](DeviceHandle *h, Outputs &) { return kq6082_StoreCurrentState(h); }},
        {"WriteUserEeprom",
         [](DeviceHandle *h, Outputs &) { return kq6082_WriteUserEeprom(h, 0x10, 0x77); }},
        {"GetDeviceStatus",
         [](DeviceHandle *h, Outputs &o) { return kq6082_GetDeviceStatus(h, &o.status); }},
        {"GetTemperature",
         [](DeviceHandle *h, Outputs &o) { return kq6082_GetTemperature(h, &o.temperature); }},
        {"ReadCalEeprom",
         [](DeviceHandle *h, Outputs &o) { return kq6082_ReadCalEeprom(h, 4, &o.byte); }},
        {"ReadUserEeprom",
         [](DeviceHandle *h, Outputs &o) { return kq6082_ReadUserEeprom(h, 4, &o.byte); }},
        {"GetDeviceInfo",
         [](DeviceHandle *h, Outputs &o) { return kq6082_GetDeviceInfo(h, &o.info); },
         Outcome::kDeviceInfo},
        {"FetchRfParams",
         [](DeviceHandle *h, Outputs &o) { return kq6082_FetchRfParams(h, &o.params); },
         Outcome::kRfParams},
        {"CloseDevice", [](DeviceHandle *h, Outputs &) { return kq6082_CloseDevice(h); },
         Outcome::kClosed},
    };
    return operations;
}

// Longer than one 5 s transfer timeout with room for a loaded machine: a call
// still running then hangs on the vanished instrument. The transactions that
// come before the unplug get time of their own (seconds each under valgrind).
constexpr auto kHang = std::chrono::seconds(15);
constexpr auto kPerTransaction = std::chrono::seconds(2);
// libusb handles an unplug on its event thread; ending a context (every close
// does) while that thread is still at it can abort inside libusb 1.0.26 or
// umockdev. The test waits this long after each unplug before the next call
// that may end a context, so their race stays out of what is tested here.
constexpr auto kAfterUnplug = std::chrono::milliseconds(60);

// Runs the call on a thread of its own, so that a hang is reported instead of
// blocking the test; a hung call cannot be taken back, so the process ends.
template <typename Result>
Result CallWithinTimeout(const std::function<Result()> &call, const std::string &what,
                         std::chrono::seconds limit = kHang) {
    std::packaged_task<Result()> task(call);
    std::future<Result> result = task.get_future();
    std::thread runner(std::move(task));
    if (result.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not return within " << limit.count() << " s";
        std::fprintf(stderr, "%s hangs; giving up\n", what.c_str());
        std::_Exit(1);
    }
    runner.join();
    return result.get();
}

// Gone for good: later calls fail at once, and the handle still closes.
void ExpectGoneButClosable(DeviceHandle *handle) {
    float temperature = 0;
    EXPECT_EQ(CallWithinTimeout<int32_t>([&] { return kq6082_SetRfPath(handle, 0); }, "SetRfPath"),
              KQ6082_ERR_TRANSFER);
    EXPECT_EQ(CallWithinTimeout<int32_t>(
                  [&] { return kq6082_GetTemperature(handle, &temperature); }, "GetTemperature"),
              KQ6082_ERR_TRANSFER);
    EXPECT_EQ(CallWithinTimeout<int32_t>([&] { return kq6082_CloseDevice(handle); }, "CloseDevice"),
              KQ6082_OK);
}

void ExpectNothingLeft(const sim::Instrument &instrument,
                       const std::vector<std::string> &descriptors) {
    EXPECT_TRUE(instrument.wait_for_open_handles(0, std::chrono::seconds(2)))
        << "a device handle was left open";
    EXPECT_FALSE(abuse::LibusbEventThreadRunning()) << "a USB context was left behind";
    EXPECT_EQ(abuse::ListDescriptors(), descriptors);
}

class UnplugTest : public SimTest, public ::testing::WithParamInterface<Operation> {
  protected:
    // A new instrument for every case: an unplug is for good.
    sim::Instrument &Fresh() {
        const std::string serial = std::to_string(40000000 + ++added_);
        return bus.add(serial);
    }

    // Transactions of one undisturbed call.
    std::size_t CountTransactions() {
        sim::Instrument &instrument = Fresh();
        DeviceHandle *handle = kq6082_OpenDeviceLV(instrument.serial().c_str());
        EXPECT_NE(handle, nullptr);
        const std::size_t before = instrument.transactions();
        Outputs outputs;
        GetParam().call(handle, outputs);
        const std::size_t count = instrument.transactions() - before;
        if (GetParam().outcome != Outcome::kClosed) {
            EXPECT_EQ(kq6082_CloseDevice(handle), KQ6082_OK);
        }
        instrument.unplug();  // while no USB context exists: nothing to wait for
        return count;
    }

    // One case: `fault` at transaction `at`; `at == transactions` unplugs
    // after the call instead, which then succeeds undisturbed.
    void RunCase(Fault fault, std::size_t at, std::size_t transactions) {
        const Operation &operation = GetParam();
        sim::Instrument &instrument = Fresh();
        const std::vector<std::string> descriptors = abuse::ListDescriptors();
        DeviceHandle *handle = kq6082_OpenDeviceLV(instrument.serial().c_str());
        ASSERT_NE(handle, nullptr);
        ASSERT_NE(handle, KQ6082_OPEN_NO_MEMORY);
        const bool after_call = at == transactions;
        if (!after_call) instrument.inject(fault, at);

        Outputs outputs;
        const int32_t status = CallWithinTimeout<int32_t>(
            [&] { return operation.call(handle, outputs); }, operation.name,
            kHang + kPerTransaction * static_cast<int>(transactions));
        if (after_call) {
            EXPECT_EQ(status, KQ6082_OK);  // undisturbed
            if (operation.outcome != Outcome::kClosed) instrument.unplug();
        } else {
            EXPECT_FALSE(instrument.plugged());
            CheckFailedCall(operation.outcome, status, outputs, at);
        }
        std::this_thread::sleep_for(kAfterUnplug);

        if (operation.outcome != Outcome::kClosed) ExpectGoneButClosable(handle);
        ExpectNothingLeft(instrument, descriptors);
    }

    static void CheckFailedCall(Outcome outcome, int32_t status, const Outputs &outputs,
                                std::size_t failed_at) {
        const Outputs untouched;
        switch (outcome) {
            case Outcome::kTransferFails:
                EXPECT_EQ(status, KQ6082_ERR_TRANSFER);
                EXPECT_EQ(outputs.value, untouched.value);
                EXPECT_EQ(std::memcmp(&outputs.status, &untouched.status, sizeof outputs.status),
                          0);
                EXPECT_EQ(std::memcmp(&outputs.temperature, &untouched.temperature, 4), 0);
                EXPECT_EQ(outputs.byte, untouched.byte);
                break;
            case Outcome::kDeviceInfo: {
                // Word w (of 4 bytes each, in address order 4, 8, 12, 16, 36, 40)
                // is intact when its four reads all came before the failed one.
                EXPECT_EQ(status, KQ6082_OK);
                const DeviceInfo &info = outputs.info;
                const auto intact = [&](std::size_t word) { return 4 * word + 3 < failed_at; };
                const auto word = [&](std::size_t w, uint32_t value, uint32_t expected) {
                    EXPECT_EQ(value, intact(w) ? expected : 0xFFFFFFFFu) << "word " << w;
                };
                word(0, info.cal_word4, sim::kDefaultCalWord4);
                word(1, info.cal_word8, sim::kDefaultCalWord8);
                word(2, info.cal_word12, sim::kDefaultCalWord12);
                word(3, info.cal_word16, sim::kDefaultCalWord16);
                EXPECT_EQ(info.cal_real36, intact(4) ? sim::kDefaultCalFloat36 : -1.0f);
                EXPECT_EQ(info.cal_real40, intact(5) ? sim::kDefaultCalFloat40 : -1.0f);
                break;
            }
            case Outcome::kRfParams: {
                EXPECT_EQ(status, KQ6082_ERR_TRANSFER);
                const RfParams &params = outputs.params;
                EXPECT_EQ(params.q0_value,
                          failed_at > 0 ? sim::kDefaultRfParam[0] : untouched.params.q0_value);
                EXPECT_EQ(params.q4_low, untouched.params.q4_low);
                EXPECT_EQ(params.q4_high, untouched.params.q4_high);
                break;
            }
            case Outcome::kClosed:
                EXPECT_EQ(status, KQ6082_OK);
                break;
        }
    }

    int added_ = 0;
};

TEST_P(UnplugTest, BeforeDuringAndAfterEveryTransaction) {
    const std::size_t transactions = CountTransactions();
    ASSERT_GT(transactions, 0u);
    for (std::size_t at = 0; at <= transactions; ++at) {
#ifdef KQ6082_UNPLUG_FIRST_AND_LAST
        // Under valgrind: the first two transactions, the last, and after.
        if (at > 1 && at + 1 < transactions) continue;
#endif
        for (Fault fault : {Fault::kUnplugBefore, Fault::kUnplugDuring}) {
            if (at == transactions && fault == Fault::kUnplugDuring) continue;  // one "after" case
            SCOPED_TRACE(std::string(at == transactions              ? "after the call"
                                     : fault == Fault::kUnplugBefore ? "before transaction "
                                                                     : "during transaction ") +
                         (at == transactions ? "" : std::to_string(at)));
            RunCase(fault, at, transactions);
            if (HasFailure()) return;  // the first failing case tells it
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, UnplugTest, ::testing::ValuesIn(Operations()),
                         [](const ::testing::TestParamInfo<Operation> &info) {
                             return std::string(info.param.name);
                         });

// Opening: before and during the open's one transaction (the host-open
// write, after the set-up), and right after the open. The outcome of the
// open's steps does not change its result: the record comes back open.
TEST_F(SimTest, UnplugAroundTheOpenLeavesAClosableRecord) {
    const char *const cases[] = {"before", "during", "after"};
    for (int when = 0; when < 3; ++when) {
        SCOPED_TRACE(cases[when]);
        sim::Instrument &instrument = bus.add(std::to_string(41000000 + when));
        const std::vector<std::string> descriptors = abuse::ListDescriptors();
        if (when == 0) instrument.inject(Fault::kUnplugBefore, 0);
        if (when == 1) instrument.inject(Fault::kUnplugDuring, 0);
        DeviceHandle *handle = CallWithinTimeout<DeviceHandle *>(
            [&] { return kq6082_OpenDeviceLV(instrument.serial().c_str()); }, "OpenDeviceLV");
        ASSERT_NE(handle, nullptr);
        ASSERT_NE(handle, KQ6082_OPEN_NO_MEMORY);
        if (when == 2) instrument.unplug();
        EXPECT_FALSE(instrument.plugged());
        std::this_thread::sleep_for(kAfterUnplug);
        ExpectGoneButClosable(handle);
        ExpectNothingLeft(instrument, descriptors);
    }
}

// Searching after an unplug: the instrument is no longer listed, the other
// still is, and the search leaves nothing behind.
TEST_F(SimTest, SearchAfterAnUnplugListsWhatIsLeft) {
    sim::Instrument &first = bus.add("42000001");
    sim::Instrument &second = bus.add("42000002");
    const std::vector<std::string> descriptors = abuse::ListDescriptors();
    char joined[160];
    first.unplug();
    std::this_thread::sleep_for(kAfterUnplug);
    EXPECT_EQ(kq6082_SearchDevicesLV(joined), 1);
    EXPECT_STREQ(joined, "42000002");
    second.unplug();
    std::this_thread::sleep_for(kAfterUnplug);
    char storage[9] = "unused";
    char *serials[1] = {storage};
    EXPECT_EQ(kq6082_SearchDevices(serials), 0);
    EXPECT_STREQ(storage, "unused");
    ExpectNothingLeft(second, descriptors);
}

}  // namespace
}  // namespace kq6082::test
