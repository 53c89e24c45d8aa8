// kq6082 doctor against simulated instruments (its JSON parsed, its exit status), and its
// pure parts: the udev rule match, the ACL reading, the libusb verdict.
#include "doctor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kq6082/instrument_lock.hpp"
#include "sim_test.h"
#include "tool_runner.h"

namespace kq6082::test {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// The tests expect this status when a check in the report is a "problem". A warning alone leaves
// 0, and a malformed command line gives 2, so a calling script can tell the three outcomes apart.
constexpr int kExitDoctorProblem = 6;

// Each test gets its own temporary tree with an empty lock directory and an empty rules directory,
// and adds instruments to the bus inherited from SimTest. Because the rules directory starts
// empty, a test sees the case of no installed rule until it calls InstallRule().
class DoctorTest : public SimTest {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kq6082-doctor-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        lock_dir_ = directory_ + "/locks";
        rules_dir_ = directory_ + "/rules.d";
        std::filesystem::create_directory(lock_dir_);
        std::filesystem::create_directory(rules_dir_);
        // The machine's own rules do not count here; the child inherits this.
        setenv("KQ6082_UDEV_RULES_DIRS", rules_dir_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KQ6082_UDEV_RULES_DIRS");
        std::filesystem::remove_all(directory_);
        SimTest::TearDown();
    }
    // The file name matters, as tests look for 60-kq6082.rules in the report. The stream is a
    // temporary, so it is flushed and closed at the end of the statement and the tool started next
    // reads a complete rule.
    void InstallRule() const {
        std::ofstream(rules_dir_ + "/60-kq6082.rules")
            << "SUBSYSTEM==\"usb\", ATTR{idVendor}==\"277c\", ATTR{idProduct}==\"0017\", "
               "TAG+=\"uaccess\", GROUP=\"plugdev\", MODE=\"0660\"\n";
    }
    ToolRun Doctor(bool json) {
        std::vector<std::string> args{"doctor"};
        if (json) args.push_back("--json");
        return RunTool(args, lock_dir_);
    }
    // Returns a copy of the first check with that name, so the result outlives a report parsed in
    // the same expression. A missing check gives null, which a test can ask for with is_null() to
    // show that the check was not made.
    static Json Check(const Json &checks, const std::string &name) {
        for (const Json &check : checks) {
            if (check["name"] == name) return check;
        }
        return Json();
    }

    std::string directory_, lock_dir_, rules_dir_;
};

TEST_F(DoctorTest, UsableInstrumentIsDescribedAndExitsZero) {
    sim::Instrument &instrument = bus.add("10000001");
    instrument.set_temperature_raw(0x2450);  // -34.50 degrees C
    // The low four bits of 0x05 are 0101, and the report is expected to print them highest bit
    // first, as "0 1 0 1". The opposite order would read "1 0 1 0", so a reversed loop fails the
    // test.
    instrument.set_status(0x05);
    InstallRule();
    const ToolRun run = Doctor(true);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const Json report = Json::parse(run.out);
    EXPECT_EQ(report["usable"], true);
    EXPECT_TRUE(report["first_fix"].is_null());
    for (const char *key : {"tool_version", "library_version", "libusb_version"})
        EXPECT_TRUE(report[key].is_string()) << key;
    const Json rule = Check(report["checks"], "udev rule");
    EXPECT_EQ(rule["status"], "ok");
    EXPECT_THAT(rule["detail"].get<std::string>(), HasSubstr(rules_dir_ + "/60-kq6082.rules"));
    ASSERT_EQ(report["instruments"].size(), 1u);
    const Json &found = report["instruments"][0];
    EXPECT_EQ(found["serial"], "10000001");
    EXPECT_EQ(found["bus"], 1);
    EXPECT_EQ(found["address"], 2);
    EXPECT_EQ(found["port_path"], "1-9");
    EXPECT_EQ(found["device_node"], "/dev/bus/usb/001/002");
    EXPECT_THAT(found["speed"].get<std::string>(), HasSubstr("high speed"));
    EXPECT_EQ(found["usable"], true);
    const Json answers = Check(found["checks"], "answers");
    EXPECT_EQ(answers["status"], "ok");
    EXPECT_THAT(answers["detail"].get<std::string>(), HasSubstr("0 1 0 1"));
    EXPECT_THAT(answers["detail"].get<std::string>(), HasSubstr("temperature -34.50 degrees C"));
    EXPECT_EQ(Check(found["checks"], "kernel driver")["status"], "ok");
    EXPECT_EQ(Check(found["checks"], "lock")["status"], "ok");
    for (const Json &check : found["checks"]) {
        for (const char *key : {"name", "status", "detail", "fix"})
            EXPECT_TRUE(check.contains(key)) << check.dump();
    }
    // It opened and closed the instrument as every program does: open write, two reads,
    // close write.
    EXPECT_EQ(instrument.transactions(), 4u);
}

// The checks come in the order their fixes must be made: the first problem
// is the first fix to try (no use reading the serial of a device node the
// user cannot open).
TEST_F(DoctorTest, ChecksComeInTheOrderTheirFixesMustBeMade) {
    bus.add("10000001");
    InstallRule();
    const ToolRun run = Doctor(true);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Json report = Json::parse(run.out);
    const auto names = [](const Json &checks) {
        std::vector<std::string> listed;
        for (const Json &check : checks) listed.push_back(check["name"]);
        return listed;
    };
    // Comparing whole vectors fixes the order and also rules out extra entries. So a healthy
    // report has no "instruments" check here, and no "open" or "serial" check below; other tests
    // find those names where something is wrong.
    EXPECT_EQ(names(report["checks"]),
              (std::vector<std::string>{"libusb", "udev rule", "lock directory"}));
    ASSERT_EQ(report["instruments"].size(), 1u);
    EXPECT_EQ(names(report["instruments"][0]["checks"]),
              (std::vector<std::string>{"device node", "serial number", "kernel driver", "lock",
                                        "answers"}));
}

// doctor is a command like the others: the global options before or after
// it, and the tool's own words for a usage error.
TEST_F(DoctorTest, TakesTheGlobalOptionsBeforeOrAfterIt) {
    bus.add("10000001");
    bus.add("10000002");
    InstallRule();
    // Two instruments are attached, so a report with a single entry shows that the serial option
    // took effect. The rows give that option before and after the command, in its short and long
    // form, and --timeout on either side.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-s", "10000002", "doctor", "--json"}, "10000002"},
        {{"doctor", "--json", "--timeout", "500", "-s", "10000001"}, "10000001"},
        {{"--timeout", "500", "doctor", "--serial", "10000002", "--json"}, "10000002"},
    };
    for (const auto &[args, serial] : cases) {
        SCOPED_TRACE(serial);
        const ToolRun run = RunTool(args, lock_dir_);
        ASSERT_EQ(run.status, 0) << run.out << run.err;
        const Json report = Json::parse(run.out);
        ASSERT_EQ(report["instruments"].size(), 1u);
        EXPECT_EQ(report["instruments"][0]["serial"], serial);
    }
    // A serial number that is not attached is a finding and not a usage error: it gives the
    // problem status, and the message comes on standard output with the rest of the report.
    const ToolRun missing = RunTool({"-s", "20000000", "doctor"}, lock_dir_);
    EXPECT_EQ(missing.status, kExitDoctorProblem);
    EXPECT_THAT(missing.out, HasSubstr("no instrument with serial number 20000000 is attached"));

    const ToolRun bad = RunTool({"doctor", "--bogus"}, lock_dir_);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "kq6082: unknown option '--bogus'\nRun 'kq6082 doctor --help' for usage.\n");
}

// Two instruments the library cannot tell apart: neither is opened, and the
// doctor says why and what to do.
TEST_F(DoctorTest, InstrumentsAgreeingInTheFirstEightCharactersAreAProblem) {
    sim::Instrument &shorter = bus.add("10000001");
    sim::Instrument &longer = bus.add("100000012");
    InstallRule();
    const ToolRun run = Doctor(true);
    EXPECT_EQ(run.status, kExitDoctorProblem) << run.out << run.err;
    const Json report = Json::parse(run.out);
    ASSERT_EQ(report["instruments"].size(), 2u);
    for (const Json &found : report["instruments"]) {
        const Json serial = Check(found["checks"], "serial");
        EXPECT_EQ(serial["status"], "problem") << found.dump();
        EXPECT_THAT(serial["detail"].get<std::string>(),
                    HasSubstr("instruments 10000001 and 100000012 cannot be told apart"));
        EXPECT_EQ(found["usable"], false);
    }
    EXPECT_EQ(report["first_fix"], "unplug every instrument but one of 10000001, 100000012");
    // Opening sends a write, so a count of zero shows that the clash was found before either
    // instrument was opened.
    EXPECT_EQ(shorter.transactions(), 0u);
    EXPECT_EQ(longer.transactions(), 0u);
}

TEST_F(DoctorTest, RefusedOpenNamesThePermissionProblemAndTheRule) {
    sim::InstrumentOptions denied;
    denied.serial = "10000002";
    denied.fail_open = true;
    bus.add("10000001");
    bus.add(denied);
    // No rule is installed yet, so the first fix offered is to install it. After InstallRule()
    // below, the same refusal must lead to different advice.
    const ToolRun text = Doctor(false);
    EXPECT_EQ(text.status, kExitDoctorProblem) << text.out;
    EXPECT_THAT(text.out, HasSubstr("problem  open: the device cannot be opened: "
                                    "LIBUSB_ERROR_ACCESS (permission denied)"));
    EXPECT_THAT(text.out, HasSubstr("first fix to try: install the udev rule: sudo cp "
                                    "udev/60-kq6082.rules /etc/udev/rules.d/"));

    const Json report = Json::parse(Doctor(true).out);
    EXPECT_EQ(report["usable"], false);
    ASSERT_EQ(report["instruments"].size(), 2u);
    EXPECT_EQ(report["instruments"][0]["usable"], true);
    const Json &refused = report["instruments"][1];
    EXPECT_EQ(refused["usable"], false);
    // The serial number is read through an open device, so after a refusal it is unknown and must
    // be null, even though the simulation was given one.
    EXPECT_TRUE(refused["serial"].is_null());
    EXPECT_EQ(Check(refused["checks"], "open")["status"], "problem");
    EXPECT_THAT(report["first_fix"].get<std::string>(), HasSubstr("60-kq6082.rules"));

    // With the rule in place the fix is to apply it.
    InstallRule();
    const Json applied = Json::parse(Doctor(true).out);
    EXPECT_THAT(applied["first_fix"].get<std::string>(),
                HasSubstr("installed but was not applied"));
}

TEST_F(DoctorTest, InstrumentHeldByAnotherProgramIsNamedAndNotOpened) {
    sim::Instrument &instrument = bus.add("10000001");
    // The variable is set just around Take(), so that this process puts its lock in the directory
    // the tool is given. The lock is kept in a local variable because it must still be held when
    // the doctor runs below.
    setenv("KQ6082_LOCK_DIR", lock_dir_.c_str(), 1);
    const core::InstrumentLock held = core::InstrumentLock::Take("10000001", "bench-script");
    unsetenv("KQ6082_LOCK_DIR");
    ASSERT_TRUE(held.held());
    const ToolRun run = Doctor(true);
    EXPECT_EQ(run.status, kExitDoctorProblem);
    const Json report = Json::parse(run.out);
    const Json lock = Check(report["instruments"][0]["checks"], "lock");
    EXPECT_EQ(lock["status"], "problem");
    EXPECT_THAT(lock["detail"].get<std::string>(), HasSubstr(std::to_string(getpid())));
    EXPECT_THAT(lock["detail"].get<std::string>(), HasSubstr("bench-script"));
    EXPECT_TRUE(Check(report["instruments"][0]["checks"], "answers").is_null());
    EXPECT_EQ(instrument.transactions(), 0u);  // an open would have reset it under its owner
}

TEST_F(DoctorTest, ImplausibleTemperatureIsAWarningOnly) {
    bus.add("10000001").set_temperature_raw(0x1FFF);  // 256 degrees C
    // No rule is installed here either, and the status must still be 0: neither a warning nor a
    // missing rule counts as a problem while the instrument can be opened and answers.
    const ToolRun run = Doctor(true);
    EXPECT_EQ(run.status, 0);
    const Json answers = Check(Json::parse(run.out)["instruments"][0]["checks"], "answers");
    EXPECT_EQ(answers["status"], "warning");
    EXPECT_THAT(answers["detail"].get<std::string>(), HasSubstr("256.00"));
}

TEST_F(DoctorTest, NoInstrumentIsAProblemWithAFix) {
    sim::InstrumentOptions other;
    other.serial = "99999999";
    other.product_id = 0x0018;
    bus.add(other);
    const ToolRun run = Doctor(true);
    EXPECT_EQ(run.status, kExitDoctorProblem);
    const Json report = Json::parse(run.out);
    EXPECT_TRUE(report["instruments"].empty());
    EXPECT_EQ(Check(report["checks"], "instruments")["status"], "problem");
    EXPECT_THAT(report["first_fix"].get<std::string>(), HasSubstr("lsusb -d 277c:0017"));
}

TEST(DoctorParts, UdevRuleLinesForTheInstrument) {
    struct Case {
        const char *line;
        bool matches;
    };
    // The first three rows match by the device's own attributes, by those of a parent and by
    // properties; the second also shows that hex digits compare without regard to case. The last
    // five must not match: a comment after leading blanks, a wrong product, a wrong vendor, "!=",
    // which holds the right numbers but selects the devices of other vendors, and an empty line.
    const Case cases[] = {
        {R"(SUBSYSTEM=="usb", ATTR{idVendor}=="277c", ATTR{idProduct}=="0017", MODE="0660")", true},
        {R"(SUBSYSTEMS=="usb", ATTRS{idVendor}=="277C", ATTRS{idProduct}=="0017", TAG+="uaccess")",
         true},
        {R"(ENV{ID_VENDOR_ID}=="277c", ENV{ID_MODEL_ID}=="0017", GROUP="plugdev")", true},
        {R"(  # ATTR{idVendor}=="277c", ATTR{idProduct}=="0017", MODE="0666")", false},
        {R"(ATTR{idVendor}=="277c", ATTR{idProduct}=="0018", MODE="0660")", false},
        {R"(ATTR{idVendor}=="1d6b", ATTR{idProduct}=="0017", MODE="0660")", false},
        {R"(ATTR{idVendor}!="277c", ATTR{idProduct}=="0017", GOTO="end")", false},
        {"", false},
    };
    for (const Case &c : cases) EXPECT_EQ(cli::RuleMatchesInstrument(c.line), c.matches) << c.line;
}

// An ACL attribute: version 2, then (tag, permissions, id) entries, little-endian.
std::vector<std::uint8_t> Acl(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
    // The header takes four bytes and each entry adds eight. For example {2, 6, 1000} is appended
    // as 02 00 06 00 E8 03 00 00.
    std::vector<std::uint8_t> bytes{2, 0, 0, 0};
    for (const auto &[tag, permissions, id] : entries) {
        for (std::uint32_t value : {tag, permissions}) {
            bytes.push_back(static_cast<std::uint8_t>(value));
            bytes.push_back(static_cast<std::uint8_t>(value >> 8));
        }
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::uint8_t>(id >> shift));
    }
    return bytes;
}

TEST(DoctorParts, AclGivesReadWriteThroughAUserOrGroupEntryWithinTheMask) {
    // Permissions are the usual bits, read 4 plus write 2, so 6 is rw-. Entries that name no
    // particular user or group carry kNobody as their id.
    constexpr std::uint32_t kUserObj = 1, kUser = 2, kGroupObj = 4, kGroup = 8, kMask = 0x10,
                            kOther = 0x20, kNobody = 0xFFFFFFFF;
    const std::uint32_t uid = 1000, gid = 46;
    // What udev's uaccess leaves on a node: user:1000:rw- and a mask of rw-.
    const auto uaccess = cli::ParseAccessAcl(Acl({{kUserObj, 6, kNobody},
                                                  {kUser, 6, uid},
                                                  {kGroupObj, 6, kNobody},
                                                  {kMask, 6, kNobody},
                                                  {kOther, 0, kNobody}}),
                                             uid, {100});
    ASSERT_TRUE(uaccess);
    EXPECT_TRUE(uaccess->user_entry);
    EXPECT_TRUE(uaccess->read_write);
    // The same entry for someone else, and a mask that takes the write away.
    const auto other_user = cli::ParseAccessAcl(Acl({{kUser, 6, uid + 1}}), uid, {100});
    // The ACL is well formed, so there must be a result. An entry for uid 1001 grants nothing to
    // uid 1000, and that shows as false flags, not as an empty optional.
    ASSERT_TRUE(other_user);
    EXPECT_FALSE(other_user->user_entry);
    EXPECT_FALSE(other_user->read_write);
    // The mask limits what the user entry grants: 6 & 4 leaves 4, read without write, so
    // read_write is false although the entry itself says rw-.
    const auto masked =
        cli::ParseAccessAcl(Acl({{kUser, 6, uid}, {kMask, 4, kNobody}}), uid, {100});
    ASSERT_TRUE(masked);
    EXPECT_FALSE(masked->read_write);
    // Group 46 comes second in the list of groups passed in, so the search must go past the first.
    // With no mask entry, the group entry's permissions count as they stand.
    const auto group = cli::ParseAccessAcl(Acl({{kGroup, 6, gid}}), uid, {100, gid});
    ASSERT_TRUE(group);
    EXPECT_TRUE(group->group_entry);
    EXPECT_TRUE(group->read_write);
    // Malformed: wrong version, torn entry.
    std::vector<std::uint8_t> wrong_version = Acl({{kUser, 6, uid}});
    wrong_version[0] = 1;
    EXPECT_FALSE(cli::ParseAccessAcl(wrong_version, uid, {}));
    std::vector<std::uint8_t> torn = Acl({{kUser, 6, uid}});
    // This takes the attribute from 12 bytes to 11, so its one entry is a byte short. The parser
    // must give no result instead of reading past the end or using part of an entry.
    torn.pop_back();
    EXPECT_FALSE(cli::ParseAccessAcl(torn, uid, {}));
}

TEST(DoctorParts, Libusb1026IsNamedWithItsFault) {
    // Micro version 26 is singled out: the loop below tries its neighbours 25 and 27 and expects
    // both to pass with no fix. A comparison for "26 or older" would fail at 25.
    const cli::Check faulty = cli::LibusbCheck(1, 0, 26, "1.0.26.11724");
    EXPECT_EQ(faulty.verdict, cli::Verdict::kWarning);
    EXPECT_THAT(faulty.detail, HasSubstr("libusb_close"));
    EXPECT_THAT(faulty.detail, HasSubstr("1.0.27"));
    EXPECT_FALSE(faulty.fix.empty());
    for (int micro : {25, 27}) {
        const cli::Check check = cli::LibusbCheck(1, 0, micro, "x");
        EXPECT_EQ(check.verdict, cli::Verdict::kOk) << micro;
        EXPECT_TRUE(check.fix.empty());
    }
}

}  // namespace
}  // namespace kq6082::test
