// The hardware suite: a safe subset of the library against the instrument named by
// KQ6082_TEST_SERIAL (a real one on the lab bench, or a simulated one in CI). Without the
// variable it exits 77, which ctest reports as skipped.
//
// Safe: settings only at harmless values and never stored (no kq6082_StoreCurrentState,
// no kq6082_InitDevice); EEPROM writes only with KQ6082_TEST_EEPROM_WRITE=1, to the last
// 16 bytes of the user EEPROM, which are restored afterwards.
//
// It writes a report for a bug report: versions, `kq6082 doctor --json` and every test's
// result, to $KQ6082_TEST_REPORT or the build directory, and prints where.
#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kq6082.h"
#include "kq6082/instrument_lock.hpp"
#include "value_checks.h"

namespace {

namespace core = kq6082::core;

constexpr int kSkipped = 77;  // ctest's SKIP_RETURN_CODE for this test
constexpr uint32_t kErasedWord = 0xFFFFFFFFu;
// The user EEPROM bytes the write test changes and restores: the last 16.
constexpr uint32_t kScratchLength = 16;
// The block ends exactly at the end of the user EEPROM, so a write of kScratchLength bytes from
// here never runs past it. A change to the length moves the start along with it.
constexpr uint32_t kScratchAddress = KQ6082_USER_EEPROM_SIZE - kScratchLength;
constexpr const char *kProgram = "kq6082 hardware test";

// An unset variable and an empty one both come back as "", which main() takes as "no instrument"
// before any test runs.
std::string Serial() {
    const char *serial = std::getenv("KQ6082_TEST_SERIAL");
    return serial ? serial : "";
}

// Only the exact text "1" allows writes; "0", "yes" or an empty value leaves them off.
bool EepromWritesAllowed() {
    const char *allowed = std::getenv("KQ6082_TEST_EEPROM_WRITE");
    return allowed && std::string(allowed) == "1";
}

// Output of a command (its standard output), and its exit status.
struct CommandResult {
    // Stays -1 when the command could not be started or did not exit normally. Exit statuses run
    // from 0 to 255, so the two cannot be confused.
    int status = -1;
    std::string out;
};

// Runs the command through the shell and reads until end of file before pclose, so a command with
// much output is never stuck on a full pipe. Standard error is not captured unless the command
// itself redirects it.
CommandResult RunCommand(const std::string &command) {
    CommandResult result;
    std::FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::array<char, 4096> buffer;
    std::size_t read;
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        result.out.append(buffer.data(), read);
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The quotes keep a tool path with spaces in one piece. The arguments go to the shell as they are,
// so a caller can add redirections such as 2>&1 but must quote its own values.
std::string ToolCommand(const std::string &arguments) {
    return std::string("'") + KQ6082_TOOL + "' " + arguments;
}

// The instrument, open for one test suite.
struct Instrument {
    DeviceHandle *handle = nullptr;
    // The open has two failure values, null and the non-null KQ6082_OPEN_NO_MEMORY. Both end up as
    // null here, so one null check is enough for users of the struct and the destructor never
    // passes the marker value to the close.
    explicit Instrument(const std::string &serial) : handle(kq6082_OpenDeviceLV(serial.c_str())) {
        if (handle == KQ6082_OPEN_NO_MEMORY) handle = nullptr;
    }
    ~Instrument() {
        if (handle) kq6082_CloseDevice(handle);
    }
    // A copy would close the same handle a second time.
    Instrument(const Instrument &) = delete;
    Instrument &operator=(const Instrument &) = delete;
};

// The libusb error is fetched when this text is built, not when the status was returned, so build
// it before making another library call.
std::string StatusText(int32_t status) {
    return std::string(kq6082_StatusName(status)) + " (libusb error " +
           std::to_string(kq6082_LastUsbError()) + ")";
}

// Evaluates the call once and shows its source text on failure. It is a non-fatal check: the test
// goes on afterwards, so clean-up lines further down still run. StatusText is only evaluated when
// the check fails.
#define EXPECT_OK(call)                                                        \
    do {                                                                       \
        const int32_t status_ = (call);                                        \
        EXPECT_EQ(status_, KQ6082_OK) << #call << ": " << StatusText(status_); \
    } while (0)

// A suite with the instrument open, strict about short replies.
class OpenInstrument : public ::testing::Test {
  protected:
    // One handle serves the whole suite, so whatever a test sets on it is still set for the next
    // one. A failed open is not reported here but by SetUp, for each test.
    static void SetUpTestSuite() {
        instrument_ = std::make_unique<Instrument>(Serial());
        if (instrument_->handle) kq6082_SetStrictReplies(instrument_->handle, 1);
    }
    // Closes the instrument before googletest moves on to the next suite.
    static void TearDownTestSuite() { instrument_.reset(); }
    // A fatal failure here makes googletest skip the test body, so the tests can use handle()
    // without checking it for null.
    void SetUp() override {
        ASSERT_NE(instrument_->handle, nullptr)
            << "instrument " << Serial() << " cannot be opened: run 'kq6082 doctor'";
    }
    static DeviceHandle *handle() { return instrument_->handle; }

    static std::unique_ptr<Instrument> instrument_;
};
std::unique_ptr<Instrument> OpenInstrument::instrument_;

// Googletest runs suites in the order they are first defined unless told to shuffle, so this one
// is done before OpenInstrument opens its shared handle. Opening an instrument resets it, which
// would disturb a handle already in use.
TEST(Connection, OpensAndClosesRepeatedly) {
    for (int round = 0; round < 3; ++round) {
        DeviceHandle *handle = kq6082_OpenDeviceLV(Serial().c_str());
        ASSERT_NE(handle, nullptr)
            << "round " << round << ": libusb error " << kq6082_LastUsbError();
        // The out-of-memory marker is not null and would pass the check above, so it has to be
        // ruled out before the handle is used.
        ASSERT_NE(handle, KQ6082_OPEN_NO_MEMORY);
        DeviceStatus status{};
        EXPECT_OK(kq6082_GetDeviceStatus(handle, &status));
        EXPECT_OK(kq6082_CloseDevice(handle));
    }
    // The search lists it.
    char serials[32][9] = {};
    // Each row has room for the 8 characters of a serial and a terminator. The loop below stops at
    // 32 rows even if the returned count is larger: with 40 found it reads rows 0 to 31.
    const int32_t found = kq6082_ListDevices(serials, 32);
    ASSERT_GE(found, 1);
    bool listed = false;
    for (int32_t i = 0; i < std::min(found, 32); ++i)
        listed = listed || std::strncmp(serials[i], Serial().c_str(), 8) == 0;
    EXPECT_TRUE(listed) << Serial() << " not among the " << found << " instruments listed";
}

// The settings stay as they are set here; the later tests of the suite run with them.
TEST_F(OpenInstrument, EverySettingAtSafeValues) {
    EXPECT_OK(kq6082_SetFrequency(handle(), 1000000000u));
    EXPECT_OK(kq6082_SetFrequency(handle(), 2400000000u));
    EXPECT_OK(kq6082_SetRfGain(handle(), 0.0f));
    EXPECT_OK(kq6082_SetRfAmplifier(handle(), 0));
    EXPECT_OK(kq6082_SetRfPath(handle(), 0));
    EXPECT_OK(kq6082_SetLoOut(handle(), 0));
    EXPECT_OK(kq6082_SetRfAttenuation(handle(), 0, 0));
    EXPECT_OK(kq6082_SetRfFilter(handle(), 0));
    EXPECT_OK(kq6082_SetLoFilter(handle(), 0));
    EXPECT_OK(kq6082_SetDcOffsetDac(handle(), 0, 0x8000));   // mid-scale
    EXPECT_OK(kq6082_SetLinearityDac(handle(), 0, 0x8000));  // mid-scale
    // Refused before anything is sent: a read register written.
    EXPECT_EQ(kq6082_RegWrite(handle(), REG_DEVICE_STATUS, 0), KQ6082_ERR_REGISTER);
    // The instrument still answers after all of them.
    DeviceStatus status{};
    EXPECT_OK(kq6082_GetDeviceStatus(handle(), &status));
}

TEST_F(OpenInstrument, QueriesGivePlausibleValues) {
    DeviceStatus status{};
    EXPECT_OK(kq6082_GetDeviceStatus(handle(), &status));
    // Each field must hold a single bit as 0 or 1. A bit that was masked but not shifted down,
    // giving 4 for instance, fails.
    for (uint8_t bit :
         {status.status_bit0, status.status_bit1, status.status_bit2, status.status_bit3})
        EXPECT_LE(bit, 1);
    // Starts as NAN rather than 0, so a value that was never written cannot look like a real
    // reading of 0 degrees.
    float celsius = NAN;
    EXPECT_OK(kq6082_GetTemperature(handle(), &celsius));
    EXPECT_TRUE(kq6082::tools::TemperatureInOperatingRange(celsius)) << celsius << " degrees C";
    ::testing::Test::RecordProperty("temperature_c", std::to_string(celsius));

    DeviceInfo info{};
    EXPECT_OK(kq6082_GetDeviceInfo(handle(), &info));  // strict: the first failed read
    // The first element names std::pair so that the list gets its element type; the plain braces
    // after it are converted to that type.
    for (const auto &[name, word] : {std::pair{"cal_word4", info.cal_word4},
                                     {"cal_word8", info.cal_word8},
                                     {"cal_word12", info.cal_word12},
                                     {"cal_word16", info.cal_word16}}) {
        EXPECT_NE(word, kErasedWord) << name << " reads erased: the calibration is missing";
        ::testing::Test::RecordProperty(name, std::to_string(word));
    }
    for (const auto &[name, real] :
         {std::pair{"cal_real36", info.cal_real36}, {"cal_real40", info.cal_real40}}) {
        // An erased word taken as a 32-bit float is a NaN, so this check catches missing
        // calibration in the real values as well.
        EXPECT_TRUE(std::isfinite(real)) << name << " = " << real;
    }
    RfParams params{};
    EXPECT_OK(kq6082_FetchRfParams(handle(), &params));
}

TEST_F(OpenInstrument, EepromReadsAgreeWithEachOtherAndTheDeviceInfo) {
    // Block reads match single reads.
    std::vector<uint8_t> user(64);
    uint32_t done = 0;
    EXPECT_OK(kq6082_ReadEepromBlock(handle(), KQ6082_EEPROM_USER, 0, 64, user.data(), &done,
                                     nullptr, nullptr));
    EXPECT_EQ(done, 64u);
    // The first two addresses and the last one of the block: a shift by one or a lost final byte
    // in the block read would show up, unless the neighbouring bytes happen to be equal.
    for (uint32_t address : {0u, 1u, 63u}) {
        uint8_t byte = 0;
        EXPECT_OK(kq6082_ReadUserEeprom(handle(), static_cast<uint16_t>(address), &byte));
        EXPECT_EQ(byte, user[address]) << "user EEPROM address " << address;
    }
    // The calibration block holds the device information's words, little-endian.
    std::vector<uint8_t> cal(44);
    EXPECT_OK(kq6082_ReadEepromBlock(handle(), KQ6082_EEPROM_CAL, 0, 44, cal.data(), nullptr,
                                     nullptr, nullptr));
    DeviceInfo info{};
    EXPECT_OK(kq6082_GetDeviceInfo(handle(), &info));
    // Puts four bytes together with the lowest first: 78 56 34 12 gives 0x12345678. The top byte
    // is cast before its shift because a uint8_t is promoted to int, where a value of 0x80 or more
    // would be shifted into the sign bit. The offset must leave four bytes inside cal, so 40 is
    // the highest.
    auto word = [&](std::size_t at) {
        return static_cast<uint32_t>(cal[at] | cal[at + 1] << 8 | cal[at + 2] << 16 |
                                     static_cast<uint32_t>(cal[at + 3]) << 24);
    };
    // The argument is a byte offset, not a word index: word(4) takes bytes 4 to 7.
    EXPECT_EQ(word(4), info.cal_word4);
    EXPECT_EQ(word(16), info.cal_word16);
    // The last byte of each EEPROM, and a range past the end refused before any traffic.
    uint8_t last = 0;
    EXPECT_OK(kq6082_ReadEepromBlock(handle(), KQ6082_EEPROM_USER, KQ6082_USER_EEPROM_SIZE - 1, 1,
                                     &last, nullptr, nullptr, nullptr));
    EXPECT_OK(kq6082_ReadEepromBlock(handle(), KQ6082_EEPROM_CAL, KQ6082_CAL_EEPROM_SIZE - 1, 1,
                                     &last, nullptr, nullptr, nullptr));
    // Starts on the last valid byte and asks for two, so the range is too long by exactly one.
    EXPECT_EQ(kq6082_ReadEepromBlock(handle(), KQ6082_EEPROM_USER, KQ6082_USER_EEPROM_SIZE - 1, 2,
                                     user.data(), nullptr, nullptr, nullptr),
              KQ6082_ERR_EEPROM_ADDRESS);
}

TEST_F(OpenInstrument, TimeoutsAreSetPerHandleWithinTheirRange) {
    // The values just outside the range on either side. To libusb itself a timeout of 0 means
    // waiting without limit.
    EXPECT_EQ(kq6082_SetTimeout(handle(), 0), KQ6082_ERR_ARGUMENT);
    EXPECT_EQ(kq6082_SetTimeout(handle(), KQ6082_TIMEOUT_MAX_MS + 1), KQ6082_ERR_ARGUMENT);
    // A short timeout still leaves the instrument time to answer.
    EXPECT_OK(kq6082_SetTimeout(handle(), 250));
    float celsius = NAN;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_OK(kq6082_GetTemperature(handle(), &celsius));
    // The duration is only recorded for the report; no limit is checked.
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::testing::Test::RecordProperty("temperature_read_ms", std::to_string(ms));
    // The handle is shared, so the short timeout must not carry over to later tests. The checks
    // above are non-fatal, so this line is reached even when the read fails.
    EXPECT_OK(kq6082_SetTimeout(handle(), KQ6082_TIMEOUT_DEFAULT_MS));
}

TEST(Lock, OtherProgramsAreTurnedAwayWhileWeHoldIt) {
    // main() holds the instrument's lock for the whole run.
    const core::InstrumentLock second = core::InstrumentLock::Take(Serial(), "second");
    // Without a lock directory main() goes on without a lock, so there is nothing here that could
    // turn a second taker away.
    if (second.state() == core::InstrumentLock::State::kNoLockDirectory)
        GTEST_SKIP() << "no lock directory on this machine: " << second.Describe(Serial());
    // A second take is refused even within the same process, which is why the holder reported
    // below is this very process.
    EXPECT_EQ(second.state(), core::InstrumentLock::State::kBusy);
    EXPECT_EQ(second.holder_pid(), getpid());
    EXPECT_EQ(second.holder_program(), kProgram);
    // The command-line tool says so too, and does not touch the instrument.
    const CommandResult tool = RunCommand(ToolCommand("info -s '" + Serial() + "' 2>&1"));
    EXPECT_EQ(tool.status, 5) << tool.out;
    // The command merges standard error into the output, so the process ID is found whichever
    // stream the tool prints it to.
    EXPECT_NE(tool.out.find(std::to_string(getpid())), std::string::npos) << tool.out;
}

TEST_F(OpenInstrument, UserEepromWriteIsReadBackAndRestored) {
    if (!EepromWritesAllowed())
        GTEST_SKIP() << "EEPROM writes only with KQ6082_TEST_EEPROM_WRITE=1";
    std::vector<uint8_t> original(kScratchLength);
    // Fatal on purpose: without a good copy of the old bytes nothing may be written, because the
    // restore below would put wrong data back.
    ASSERT_EQ(kq6082_ReadEepromBlock(handle(), KQ6082_EEPROM_USER, kScratchAddress, kScratchLength,
                                     original.data(), nullptr, nullptr, nullptr),
              KQ6082_OK);
    // Every bit changes.
    std::vector<uint8_t> pattern(kScratchLength);
    // For example 0x3C becomes 0xC3 and 0xFF becomes 0x00. As no byte keeps its value, a write
    // that does nothing cannot pass the comparison.
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<uint8_t>(~original[i]);
    // Restored whatever happens below.
    struct Restore {
        DeviceHandle *handle;
        // Only a reference, so the vector must outlive this object. It does, because original is
        // declared before restore and locals are destroyed in reverse order.
        const std::vector<uint8_t> &bytes;
        // Runs on every way out of the test body. Its checks are EXPECT and not ASSERT, since
        // googletest's fatal checks return from the function and cannot be used in a destructor.
        ~Restore() {
            uint32_t done = 0;
            const int32_t status = kq6082_WriteUserEepromBlock(
                handle, kScratchAddress, kScratchLength, bytes.data(), &done, nullptr, nullptr);
            std::vector<uint8_t> after(kScratchLength);
            kq6082_ReadEepromBlock(handle, KQ6082_EEPROM_USER, kScratchAddress, kScratchLength,
                                   after.data(), nullptr, nullptr, nullptr);
            EXPECT_EQ(status, KQ6082_OK)
                << "restoring the user EEPROM failed after " << done << " bytes";
            EXPECT_EQ(after, bytes)
                << "the user EEPROM at " << kScratchAddress << " was not restored";
        }
    } restore{handle(), original};
    uint32_t done = 0;
    EXPECT_OK(kq6082_WriteUserEepromBlock(handle(), kScratchAddress, kScratchLength, pattern.data(),
                                          &done, nullptr, nullptr));
    EXPECT_EQ(done, kScratchLength);
    std::vector<uint8_t> read_back(kScratchLength);
    EXPECT_OK(kq6082_ReadEepromBlock(handle(), KQ6082_EEPROM_USER, kScratchAddress, kScratchLength,
                                     read_back.data(), nullptr, nullptr, nullptr));
    // Compared while the pattern is still in place; the old bytes return when restore goes out of
    // scope just after this.
    EXPECT_EQ(read_back, pattern);
}

// ---- the report ----

std::string Now() {
    // The time is UTC, which the Z in the format stands for, as in 2001-02-03T04:05:06Z.
    const std::time_t now = std::time(nullptr);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return text;
}

// Gives an empty string when the file is missing or has no such line, so the report is written
// either way.
std::string OsName() {
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // The prefix is 12 characters long, so PRETTY_NAME="Some Linux 1" leaves the quoted
            // name, and the next line strips the double quotes. A value without them is returned
            // unchanged.
            std::string name = line.substr(12);
            if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
            return name;
        }
    }
    return "";
}

// The tool's version comes from running it, the library's from the copy linked in here, so a
// mismatch between the two shows in the report. The tool's output is kept as printed, including
// any line end.
nlohmann::json Versions() {
    const libusb_version *usb = libusb_get_version();
    char libusb[64];
    std::snprintf(libusb, sizeof libusb, "%u.%u.%u.%u%s", usb->major, usb->minor, usb->micro,
                  usb->nano, usb->rc);
    // Zeroed first, so the fields are empty strings if uname fails.
    utsname system{};
    uname(&system);
    return {{"library", kq6082_LibraryVersion()},
            {"tool", RunCommand(ToolCommand("--version")).out},
            {"libusb", libusb},
            {"kernel", std::string(system.sysname) + " " + system.release + " " + system.machine},
            {"os", OsName()}};
}

// Collects every test's result for the report.
class ReportListener : public ::testing::EmptyTestEventListener {
  public:
    // Keeps a reference, so the array must live until the last test has ended. Googletest owns the
    // listener and deletes it only after that array is gone, so a destructor here must not use
    // results_.
    explicit ReportListener(nlohmann::json &results) : results_(results) {}
    void OnTestEnd(const ::testing::TestInfo &test) override {
        const ::testing::TestResult &result = *test.result();
        nlohmann::json entry = {{"test", std::string(test.test_suite_name()) + "." + test.name()},
                                {"result", result.Skipped()  ? "skipped"
                                           : result.Passed() ? "passed"
                                                             : "failed"},
                                {"milliseconds", result.elapsed_time()}};
        nlohmann::json messages = nlohmann::json::array();
        // The parts include the message of a GTEST_SKIP as well as failures, so a skipped test
        // carries its reason into the report.
        for (int i = 0; i < result.total_part_count(); ++i) {
            const ::testing::TestPartResult &part = result.GetTestPartResult(i);
            messages.push_back(std::string(part.file_name() ? part.file_name() : "") + ":" +
                               std::to_string(part.line_number()) + ": " + part.message());
        }
        if (!messages.empty()) entry["messages"] = messages;
        for (int i = 0; i < result.test_property_count(); ++i) {
            const ::testing::TestProperty &property = result.GetTestProperty(i);
            // The values recorded with RecordProperty, such as temperature_c, as strings. The
            // "values" object is created by the first one and is absent from tests that record
            // none.
            entry["values"][property.key()] = property.value();
        }
        results_.push_back(entry);
    }

  private:
    nlohmann::json &results_;
};

}  // namespace

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const std::string serial = Serial();
    // Leaves before any command is run, so a skipped run writes no report.
    if (serial.empty()) {
        std::printf(
            "KQ6082_TEST_SERIAL is not set: no instrument to test (skipped).\n"
            "Run: KQ6082_TEST_SERIAL=<serial> ctest --test-dir build -L hardware -V\n");
        return kSkipped;
    }
    const char *report_variable = std::getenv("KQ6082_TEST_REPORT");
    const std::string report_path = report_variable ? report_variable : KQ6082_DEFAULT_REPORT;

    nlohmann::json report = {{"serial", serial},
                             {"started", Now()},
                             {"eeprom_writes", EepromWritesAllowed()},
                             {"versions", Versions()}};
    // Before the suite holds the instrument's lock: doctor opens it too.
    const CommandResult doctor = RunCommand(ToolCommand("doctor --json"));
    // Output that is not valid JSON is kept as raw text with the exit status, so a tool that fails
    // or cannot be started still leaves its trace in the report.
    try {
        report["doctor"] = nlohmann::json::parse(doctor.out);
    } catch (const nlohmann::json::exception &) {
        report["doctor"] = {{"exit_status", doctor.status}, {"output", doctor.out}};
    }

    // Like every program of ours, the suite holds the instrument's lock while it uses it.
    const core::InstrumentLock lock = core::InstrumentLock::Take(serial, kProgram);
    // Stays 1 if the tests never run, so a lock that cannot be had counts as a failure both in the
    // report and in the exit status.
    int status = 1;
    // Only these two states stop the run. On a machine without a lock directory the tests go ahead
    // unlocked.
    if (lock.state() == core::InstrumentLock::State::kBusy ||
        lock.state() == core::InstrumentLock::State::kFailed) {
        std::printf("kq6082 hardware test: %s\n", lock.Describe(serial).c_str());
        report["error"] = lock.Describe(serial);
    } else {
        nlohmann::json results = nlohmann::json::array();
        ::testing::UnitTest::GetInstance()->listeners().Append(new ReportListener(results));
        // Returns 0 when no test failed; skipped tests do not make it fail.
        status = RUN_ALL_TESTS();
        report["results"] = results;
    }
    report["finished"] = Now();
    report["passed"] = status == 0;
    // The stream is a temporary that is closed at the end of this statement, so the file is
    // complete before its path is printed.
    std::ofstream(report_path) << report.dump(2) << "\n";
    std::printf("kq6082 hardware test report (attach it to a bug report): %s\n",
                report_path.c_str());
    return status;
}
