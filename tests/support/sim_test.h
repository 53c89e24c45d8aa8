// A test with simulated instruments: the fixture owns a fresh emulated bus,
// so a test adds what it needs in a line:
//
//     TEST_F(SimTest, Something) {
//         auto &instrument = bus.add("10000001");
//         ...
//     }
//
// Every test binary built with kq6082_add_test runs under the umockdev
// preload (its main re-executes itself with the preload if needed).
//
// At the end of each test the fixture fails the test if any instrument of
// the bus is still open: a handle that was never closed, or a device that
// was opened only to read its serial and not released.
#ifndef KQ6082_TEST_SIM_TEST_H
#define KQ6082_TEST_SIM_TEST_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "kq6082/sim.h"

namespace kq6082::test {

class SimTest : public ::testing::Test {
  protected:
    void TearDown() override { ExpectNothingLeftOpen(); }

    // The instrument learns of a close a moment after it happens (see
    // sim::Instrument::wait_for_open_handles); the wait is bounded so that
    // a leak fails the test instead of hanging it.
    void ExpectNothingLeftOpen() const {
        constexpr std::chrono::seconds kCloseNoticeTimeout{10};
        for (const sim::Instrument *instrument : bus.instruments()) {
            EXPECT_TRUE(instrument->wait_for_open_handles(0, kCloseNoticeTimeout))
                << "instrument " << instrument->serial() << " (device "
                << int{instrument->device_address()} << ") still has " << instrument->open_handles()
                << " open handle(s)";
        }
    }

    sim::Bus bus;
};

// A SimTest with a lock directory of its own in KQ6082_LOCK_DIR, so that
// instrument locks never meet other programs' locks.
class PrivateLockDirTest : public SimTest {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kq6082-test-locks.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        lock_dir_ = pattern;
        setenv("KQ6082_LOCK_DIR", lock_dir_.c_str(), 1);
    }
    void TearDown() override {
        SimTest::TearDown();
        unsetenv("KQ6082_LOCK_DIR");
        std::filesystem::remove_all(lock_dir_);
    }
    std::string lock_dir_;
};

}  // namespace kq6082::test

#endif
