// Soak: many open/close cycles and many searches against a few simulated
// instruments. After a warm-up (libusb, GLib and umockdev set up their
// process-wide parts on first use) the process must hold no more
// descriptors and no more memory at the end than at the start.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "kq6082.h"
#include "process_resources.h"
#include "sim_test.h"

#ifndef KQ6082_SOAK_CYCLES
#define KQ6082_SOAK_CYCLES 1000
#endif

namespace kq6082::test {
namespace {

constexpr int kCycles = KQ6082_SOAK_CYCLES;
constexpr int kWarmUp = 50;
const char *const kSerials[] = {"10000001", "10000002", "10000003"};

// A leak of one context or device list per cycle is several hundred bytes to
// kilobytes, so 1,000 cycles leave hundreds of kilobytes behind. The
// allocator keeps some slack of its own; these bounds are far below a leak
// and far above that slack.
constexpr std::size_t kHeapSlack = 64 * 1024;
constexpr std::size_t kResidentSlack = 1024 * 1024;

struct Snapshot {
    std::vector<std::string> descriptors = abuse::ListDescriptors();
    std::size_t heap = abuse::HeapInUse();
    std::size_t resident = abuse::ResidentBytes();
};

// Runs `cycle` for the warm-up and then kCycles times, and checks what grew.
// The instruments' traces are emptied after every cycle: they record every
// transfer and would otherwise be the growth measured.
void Soak(const char *what, const std::vector<sim::Instrument *> &instruments,
          const std::function<void(int)> &cycle) {
    const auto run = [&](int i) {
        cycle(i);
        for (sim::Instrument *instrument : instruments) instrument->clear_trace();
    };
    for (int i = 0; i < kWarmUp; ++i) run(i);
    const Snapshot before;
    for (int i = 0; i < kCycles; ++i) {
        run(i);
        if (::testing::Test::HasFatalFailure()) return;
    }
    const Snapshot after;
    const auto grown = [](std::size_t from, std::size_t to) {
        return to > from ? static_cast<long long>(to - from) : -static_cast<long long>(from - to);
    };
    std::printf(
        "%s, %d cycles: descriptors %zu -> %zu, heap in use %+lld bytes, resident %+lld "
        "bytes\n",
        what, kCycles, before.descriptors.size(), after.descriptors.size(),
        grown(before.heap, after.heap), grown(before.resident, after.resident));
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_FALSE(abuse::LibusbEventThreadRunning()) << "a USB context was left behind";
    // The sanitizers bring allocators of their own: there the heap reads 0,
    // resident memory includes their quarantine, and their leak checks take over.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LE(after.heap, before.heap + kHeapSlack);
    EXPECT_LE(after.resident, before.resident + kResidentSlack);
#endif
}

class SoakTest : public SimTest {
  protected:
    void SetUp() override {
        for (const char *serial : kSerials) instruments.push_back(&bus.add(serial));
    }
    void ExpectNoOpenHandles() {
        for (sim::Instrument *instrument : instruments)
            EXPECT_TRUE(instrument->wait_for_open_handles(0)) << instrument->serial();
    }
    std::vector<sim::Instrument *> instruments;
};

// Each cycle opens one of the instruments in turn, asks it something and
// closes it: the record, its context, the device handle and the temporary
// handles of the serial reads must all go again.
TEST_F(SoakTest, OpenCloseCyclesLeaveNothingBehind) {
    Soak("open/close", instruments, [](int i) {
        const char *serial = kSerials[i % 3];
        DeviceHandle *handle = kq6082_OpenDeviceLV(serial);
        ASSERT_NE(handle, nullptr) << "cycle " << i;
        ASSERT_NE(handle, KQ6082_OPEN_NO_MEMORY);
        float temperature = 0;
        EXPECT_EQ(kq6082_GetTemperature(handle, &temperature), KQ6082_OK) << "cycle " << i;
        ASSERT_EQ(kq6082_CloseDevice(handle), KQ6082_OK) << "cycle " << i;
        // The failed form's record too: a serial that is not on the bus.
        if (i % 10 == 0) {
            DeviceHandle *failed = kq6082_OpenDevice("99999999");
            ASSERT_NE(failed, KQ6082_OPEN_NO_MEMORY);
            ASSERT_NE(failed, nullptr);
            EXPECT_EQ(failed->usb_handle, nullptr);
            std::free(failed);
        }
    });
    ExpectNoOpenHandles();
}

TEST_F(SoakTest, SearchesLeaveNothingBehind) {
    Soak("search", instruments, [](int i) {
        if (i % 2 == 0) {
            char storage[3][9];
            char *serials[3] = {storage[0], storage[1], storage[2]};
            ASSERT_EQ(kq6082_SearchDevices(serials), 3) << "search " << i;
            EXPECT_STREQ(storage[2], "10000003");
        } else {
            char joined[160];
            ASSERT_EQ(kq6082_SearchDevicesLV(joined), 3) << "search " << i;
            EXPECT_STREQ(joined, "100000011000000210000003");
        }
    });
    ExpectNoOpenHandles();
}

}  // namespace
}  // namespace kq6082::test
