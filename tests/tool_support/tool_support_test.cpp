// The per-instrument lock our programs share, exact decimal arguments, the
// frequencies of a sweep, and who else holds an instrument.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "decimal.h"
#include "device_holders.h"
#include "kq6082/instrument_lock.hpp"
#include "sweep_plan.h"

namespace kq6082::tools {
namespace {

using core::InstrumentLock;
using core::LockFileName;

TEST(ScaleDecimal, GivesExactIntegersOrNothing) {
    struct Case {
        const char *text;
        int scale;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"2400000000", 0, 2400000000u},
        {"2.4", 9, 2400000000u},  // 2.4 * 1e9 in doubles is 2399999999.9999995
        {"2.4e9", 0, 2400000000u},
        {"2.4E9", 0, 2400000000u},
        {"2400", 6, 2400000000u},
        {"0.000001", 6, 1u},
        {"24e-1", 1, 24u},
        {".5", 1, 5u},
        {"5.", 0, 5u},
        {"0.0", 0, 0u},
        {"0e-5", 0, 0u},
        {"18446744073709551615", 0, 18446744073709551615u},
        {"18446744073709551616", 0, std::nullopt},
        {"1.8446744073709551615e19", 0, 18446744073709551615u},
        {"1e20", 0, std::nullopt},
        {"1e999999", 0, std::nullopt},
        {"2.5", 0, std::nullopt},  // no whole number
        {"1e-400", 0, std::nullopt},
        {"-1", 0, std::nullopt},
        {"+1", 0, std::nullopt},
        {"", 0, std::nullopt},
        {".", 0, std::nullopt},
        {"1e", 0, std::nullopt},
        {" 1", 0, std::nullopt},
        {"0x10", 0, std::nullopt},
        {"1.2.3", 0, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.text) + " scale " + std::to_string(c.scale));
        EXPECT_EQ(ScaleDecimal(c.text, c.scale), c.value);
    }
}

// The tool's sweep --points and the server's SWEep mode both take their
// points from here; a point the tool prints is the point the server steps to.
TEST(SweepFrequencies, ExactToTheHertzOrNothing) {
    struct Case {
        const char *name;
        std::uint64_t start, stop;
        std::uint32_t points;
        SweepSpacing spacing;
        std::size_t index;                      // of the point compared
        std::optional<std::uint64_t> expected;  // nothing: no sweep
    };
    const Case cases[] = {
        // 123166405 + 1433443460 * 69 / 120 lies exactly half-way; in doubles it
        // comes out just below and would round down.
        {"a half hertz upwards rounds up", 123166405, 1556609865, 121, SweepSpacing::kLinear, 69,
         947396395},
        {"the last point is the stop", 5, 2, 4, SweepSpacing::kLinear, 3, 2},
        {"one point is the start", 7, 9, 1, SweepSpacing::kLogarithmic, 0, 7},
        {"logarithmic: a constant ratio", 1'000'000, 1'000'000'000, 4, SweepSpacing::kLogarithmic,
         2, 100'000'000},
        {"no points", 1, 2, 0, SweepSpacing::kLinear, 0, std::nullopt},
        {"logarithmic from 0 Hz", 0, 10, 3, SweepSpacing::kLogarithmic, 0, std::nullopt},
        {"logarithmic to 0 Hz", 10, 0, 3, SweepSpacing::kLogarithmic, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        const auto frequencies = SweepFrequencies(c.start, c.stop, c.points, c.spacing);
        ASSERT_EQ(frequencies.has_value(), c.expected.has_value()) << c.name;
        if (!frequencies) continue;
        ASSERT_EQ(frequencies->size(), c.points) << c.name;
        EXPECT_EQ(frequencies->at(c.index), *c.expected) << c.name;
    }
}

TEST(LockFileName, KeepsTheFirstEightCharactersAndNeverAPath) {
    EXPECT_EQ(LockFileName("10000001"), "kq6082-10000001.lock");
    // The library compares 8 characters, so these are one instrument.
    EXPECT_EQ(LockFileName("12345678X"), LockFileName("12345678"));
    EXPECT_EQ(LockFileName("../x/y"), "kq6082-..%2Fx%2Fy.lock");
    EXPECT_EQ(LockFileName(std::string("a\0b", 3)), "kq6082-a%00b.lock");
    EXPECT_EQ(LockFileName("\xff"), "kq6082-%FF.lock");
}

class LockTest : public testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kq6082-lock-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        setenv("KQ6082_LOCK_DIR", pattern, 1);
    }
    void TearDown() override {
        unsetenv("KQ6082_LOCK_DIR");
        std::filesystem::remove_all(directory_);
    }
    std::string directory_;
};

// A child process that runs `hold`, tells whether that worked, and lives on
// holding what it took until Finish(), so a test can look at it from outside.
class HoldingChild {
  public:
    explicit HoldingChild(const std::function<bool()> &hold) {
        int ready[2], done[2];
        if (pipe(ready) != 0 || pipe(done) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(done[1]);  // so that its read ends when the parent's copy closes
            const char state = hold() ? 'y' : 'n';
            [[maybe_unused]] ssize_t n = write(ready[1], &state, 1);
            char wait_for;
            n = read(done[0], &wait_for, 1);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        holding_ = pid_ > 0 && read(ready[0], &state_, 1) == 1 && state_ == 'y';
        close(ready[0]);
        done_ = done[1];
    }
    ~HoldingChild() { Finish(); }
    bool holding() const { return holding_; }
    pid_t pid() const { return pid_; }
    // Ends the child and waits for it.
    void Finish() {
        if (done_ < 0) return;
        close(done_);  // its read returns
        done_ = -1;
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }

  private:
    pid_t pid_ = -1;
    int done_ = -1;
    char state_ = 0;
    bool holding_ = false;
};

TEST_F(LockTest, SecondTakerSeesWhoHoldsIt) {
    // The child ends without releasing its lock.
    HoldingChild holder([] {
        return (new InstrumentLock(InstrumentLock::Take("10000001", "holder-program")))->held();
    });
    ASSERT_TRUE(holder.holding());
    const pid_t child = holder.pid();

    InstrumentLock second = InstrumentLock::Take("10000001", "kq6082");
    EXPECT_EQ(second.state(), InstrumentLock::State::kBusy);
    EXPECT_EQ(second.holder_pid(), child);
    EXPECT_EQ(second.holder_program(), "holder-program");
    EXPECT_EQ(second.Describe("10000001"), "instrument 10000001 is in use by process " +
                                               std::to_string(child) + " (holder-program)");
    // Another instrument is free meanwhile.
    EXPECT_TRUE(InstrumentLock::Take("10000002", "kq6082").held());

    // Once the holder is gone (even without a clean release), the lock is free.
    holder.Finish();
    EXPECT_TRUE(InstrumentLock::Take("10000001", "kq6082").held());
}

TEST_F(LockTest, ReleasedOnDestructionAndMove) {
    {
        InstrumentLock first = InstrumentLock::Take("10000001", "kq6082");
        ASSERT_TRUE(first.held());
        InstrumentLock moved = std::move(first);
        EXPECT_FALSE(first.held());
        EXPECT_TRUE(moved.held());
        EXPECT_EQ(InstrumentLock::Take("10000001", "kq6082").state(), InstrumentLock::State::kBusy);
    }
    EXPECT_TRUE(InstrumentLock::Take("10000001", "kq6082").held());
}

// Other users must be able to open the lock file to lock it and to read who
// holds it, even when its holder runs with umask 0077 (as the service does),
// and also when an earlier holder left it unreadable.
TEST_F(LockTest, LockFileIsReadableByAllWhateverTheUmask) {
    namespace fs = std::filesystem;
    const std::string path = directory_ + "/" + LockFileName("10000001");
    const mode_t saved = umask(077);
    const bool created = InstrumentLock::Take("10000001", "kq6082").held();
    const fs::perms created_mode = fs::status(path).permissions();
    const bool chmodded = chmod(path.c_str(), 0600) == 0;
    const bool taken_again = InstrumentLock::Take("10000001", "kq6082").held();
    umask(saved);

    EXPECT_TRUE(created);
    EXPECT_EQ(created_mode, static_cast<fs::perms>(0644));
    ASSERT_TRUE(chmodded);
    EXPECT_TRUE(taken_again);
    EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0644));
}

// The lock directory is shared by every user: a planted symlink must not
// make us open (and truncate) the file it points to.
TEST_F(LockTest, SymlinkInPlaceOfTheLockFileIsRefused) {
    const std::string victim = directory_ + "/victim";
    {
        FILE *file = std::fopen(victim.c_str(), "w");
        std::fputs("keep me", file);
        std::fclose(file);
    }
    ASSERT_EQ(symlink(victim.c_str(), (directory_ + "/" + LockFileName("10000001")).c_str()), 0);
    const InstrumentLock lock = InstrumentLock::Take("10000001", "kq6082");
    EXPECT_EQ(lock.state(), InstrumentLock::State::kFailed);
    EXPECT_NE(lock.Describe("10000001").find("cannot lock instrument 10000001"), std::string::npos);
    EXPECT_EQ(std::filesystem::file_size(victim), 7u);
}

// When an instrument's interface is claimed elsewhere, the tool names the
// process that has its device node open (this process never counts).
TEST_F(LockTest, ProcessesWithAFileOpenAreNamedWhileTheyHoldIt) {
    const std::string node = directory_ + "/002";
    std::fclose(std::fopen(node.c_str(), "w"));
    const int own = open(node.c_str(), O_RDONLY);
    ASSERT_GE(own, 0);
    HoldingChild holder([&] {
        close(own);
        prctl(PR_SET_NAME, "node-holder");
        return open(node.c_str(), O_RDWR) >= 0;
    });
    ASSERT_TRUE(holder.holding());

    const std::vector<ProcessHolding> holders = ProcessesWithFileOpen(node);
    holder.Finish();
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, holder.pid());
    EXPECT_EQ(holders[0].program, "node-holder");
    EXPECT_TRUE(ProcessesWithFileOpen(node).empty());  // only this process has it now
    close(own);

    AttachedDevice device;
    device.bus = 1;
    device.address = 2;
    EXPECT_EQ(DeviceNodePath(device), "/dev/bus/usb/001/002");
}

// The claim on an instrument's interface as sysfs shows it, in a tree laid
// out as the kernel's: a program's claim is the usbfs driver.
TEST_F(LockTest, ClaimOfAnInstrumentIsReadFromSysfsBySerial) {
    namespace fs = std::filesystem;
    const fs::path sysfs = directory_ + "/devices";
    const auto write = [](const fs::path &file, const char *text) {
        std::FILE *out = std::fopen(file.c_str(), "w");
        std::fputs(text, out);
        std::fclose(out);
    };
    const auto add_device = [&](const char *port, const char *product, const char *serial) {
        fs::create_directories(sysfs / port);
        fs::create_directories(sysfs / (std::string(port) + ":1.0"));
        write(sysfs / port / "idVendor", "277c\n");
        write(sysfs / port / "idProduct", product);
        write(sysfs / port / "serial", serial);
        write(sysfs / port / "busnum", "1\n");
        write(sysfs / port / "devnum", "7\n");
    };
    const auto bind = [&](const char *port, const char *driver) {
        fs::create_directories(directory_ + "/drivers/" + driver);
        fs::create_directory_symlink(directory_ + "/drivers/" + driver,
                                     sysfs / (std::string(port) + ":1.0") / "driver");
    };
    add_device("1-1", "0017\n", "10000001\n");
    add_device("1-2", "0017\n", "10000002\n");
    add_device("1-3", "0017\n", "10000003\n");
    add_device("1-4", "0018\n", "10000004\n");  // another product of the vendor's
    bind("1-2", "usbfs");
    bind("1-3", "usbtest");
    bind("1-4", "usbfs");

    EXPECT_EQ(DescribeClaimOf("10000001", sysfs), "");  // free
    EXPECT_EQ(DescribeClaimOf("10000002", sysfs), "another program has claimed interface 0");
    EXPECT_EQ(DescribeClaimOf("10000003", sysfs), "kernel driver usbtest is bound to interface 0");
    EXPECT_EQ(DescribeClaimOf("10000004", sysfs), "");
    EXPECT_EQ(DescribeClaimOf("1000000", sysfs), "");  // exact serials only
    EXPECT_EQ(DescribeClaimOf("10000002", directory_ + "/none"), "");
}

}  // namespace
}  // namespace kq6082::tools
