// kq6082 run as a user runs it, against simulated instruments owned by the
// test: what it prints (JSON parsed, never grepped), its exit status, and
// what reached the instrument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "../sim/sim_run.h"
#include "kq6082.h"
#include "sim_test.h"
#include "tool_runner.h"

namespace kq6082::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;
using namespace std::string_literals;

// Fills the leading bytes up with zeros to the 8-byte packet that the instrument's command log
// holds, so that expectations can name just the bytes that matter: {0x02, 0x01} becomes 02 01 00
// 00 00 00 00 00.
Bytes Command(std::initializer_list<std::uint8_t> leading) {
    Bytes packet(leading);
    packet.resize(8, 0);
    return packet;
}

// These two packets bracket a complete run: the tests expect the first at the front of the
// instrument's log and the second at its end. They differ in the second byte alone.
const Bytes kOpenWrite = Command({0x02, 0x01});
const Bytes kCloseWrite = Command({0x02, 0x00});

// Gives each test a directory of its own for files and, inside it, a lock directory that its tool
// runs share. Runs within one test can therefore turn each other away, while runs of different
// tests cannot.
class ToolTest : public SimTest {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kq6082-tool-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        lock_dir_ = directory_ + "/locks";
        std::filesystem::create_directory(lock_dir_);
    }
    void TearDown() override {
        // Whatever happened, the tool closed every instrument it opened.
        for (sim::Instrument *instrument : bus.instruments())
            EXPECT_TRUE(instrument->wait_for_open_handles(0)) << instrument->serial();
        std::filesystem::remove_all(directory_);
    }

    // Runs the tool to its end with this test's lock directory. Tests that need to signal the
    // tool, or to look at the instrument while it works, use Start instead.
    ToolRun Run(const std::vector<std::string> &args, const std::string &stdin_text = "") {
        return RunTool(args, lock_dir_, stdin_text);
    }
    // A ToolProcess can be neither copied nor moved, so the test holds it by pointer. Should the
    // test return early, the destructor still waits for the child. Its standard input is an empty
    // file.
    std::unique_ptr<ToolProcess> Start(const std::vector<std::string> &args, int stderr_fd = -1) {
        return std::make_unique<ToolProcess>(args, lock_dir_, "", stderr_fd);
    }
    std::string Path(const std::string &name) const { return directory_ + "/" + name; }

    // Waits until the instrument has seen `count` transactions (a background
    // tool is then busy with it).
    static void WaitForTransactions(const sim::Instrument &instrument, std::size_t count) {
        // Polls every 10 ms, up to 6000 times, so it gives up after about a minute. The count is
        // the instrument's running total: a test that starts several tools has to add what was
        // there before.
        for (int i = 0; i < 6000 && instrument.transactions() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // A fatal assertion returns from the function it stands in, here this helper; the calling
        // test goes on to its next statement.
        ASSERT_GE(instrument.transactions(), count);
    }

    std::string directory_;
    std::string lock_dir_;
};

// ------------------------------------------------------------------ the issue's checks

TEST_F(ToolTest, ListJsonNamesBothInstrumentsAndInfoReadsTheChosenOne) {
    sim::Instrument &first = bus.add("10000001");
    sim::Instrument &second = bus.add("10000002");
    second.set_temperature_raw(0x0400);  // 1024 / 8191 * 256 = 32.0039 degrees

    const ToolRun list = Run({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    const Json listed = Json::parse(list.out);
    // Comparing whole JSON arrays also pins their order and rules out extra fields in an entry.
    EXPECT_EQ(listed["instruments"],
              Json::parse(R"([{"serial":"10000001"},{"serial":"10000002"}])"));
    EXPECT_EQ(listed["inaccessible"], Json::array());

    const ToolRun info = Run({"info", "-s", "10000002"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_THAT(info.out, HasSubstr("10000002"));
    EXPECT_THAT(info.out, HasSubstr("32.00 °C"));
    // The instrument that was not chosen got no command at all, neither from the listing nor from
    // the search for the other serial number.
    EXPECT_TRUE(first.commands().empty());
    EXPECT_FALSE(second.commands().empty());
}

// The library finds an instrument by the first 8 characters of its serial:
// two that agree in those are never driven, whichever is named.
TEST_F(ToolTest, InstrumentsAgreeingInTheFirstEightCharactersAreListedButNeverSelected) {
    sim::Instrument &shorter = bus.add("10000001");
    // Nine characters, of which the first eight equal the other serial number in full.
    sim::Instrument &longer = bus.add("100000012");
    const ToolRun list = Run({"list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(Json::parse(list.out)["instruments"],
              Json::parse(R"([{"serial":"10000001"},{"serial":"100000012"}])"));
    EXPECT_THAT(list.err, HasSubstr("warning: instruments 10000001 and 100000012 cannot be told "
                                    "apart"));

    // Both are tried, because even an exact match of the whole serial number must not be enough:
    // the command could still reach the other instrument.
    for (const char *serial : {"10000001", "100000012"}) {
        SCOPED_TRACE(serial);
        const ToolRun set = Run({"set", "-s", serial, "--frequency", "1G"});
        EXPECT_EQ(set.status, 3);
        EXPECT_THAT(set.err, HasSubstr("instruments 10000001 and 100000012 cannot be told apart"));
    }
    const ToolRun all = Run({"info", "--all", "--json"});
    // With --all the ambiguity is no reason to stop: the array still has one entry for each
    // instrument, each with an error in place of readings, and the exit status tells that
    // something failed.
    EXPECT_EQ(all.status, 1);
    const Json read = Json::parse(all.out);
    ASSERT_EQ(read.size(), 2u);
    for (const Json &entry : read) EXPECT_TRUE(entry.contains("error")) << entry.dump();
    EXPECT_TRUE(shorter.commands().empty());
    EXPECT_TRUE(longer.commands().empty());
}

TEST_F(ToolTest, SetFrequencyAndGainPutExactlyTwoCommandsBetweenOpenAndClose) {
    sim::Instrument &instrument = bus.add("10000001");
    const ToolRun run = Run({"set", "--frequency", "2.4G", "--gain", "12.5", "-v"});
    ASSERT_EQ(run.status, 0) << run.err;
    // With -v each applied setting is reported on standard error in the units sent. Comparing the
    // whole text shows that nothing else is printed there.
    EXPECT_EQ(run.err, "set frequency 2400000000 Hz\nset gain 12.50 dB\n");
    const std::vector<Bytes> expected = {
        kOpenWrite,
        Command({0x10, 0x00, 0x8F, 0x0D, 0x18, 0x00}),  // 2,400,000,000 Hz in 5 bytes
        Command({0x11, 0x00, 0x00, 0x04, 0xE2}),        // 12.5 dB: code 1250
        kCloseWrite,
    };
    // The whole log is compared, so an additional, missing or reordered write fails the test, not
    // just a wrong value.
    EXPECT_EQ(instrument.commands(), expected);
}

// ------------------------------------------------------------------ each command's main path

TEST_F(ToolTest, InfoJsonCarriesEveryReading) {
    sim::Instrument &instrument = bus.add("10000001");
    // 0xFA is 1111 1010 in binary: the low half gives bit3=1, bit2=0, bit1=1, bit0=0, and the four
    // high bits must leave no trace in the JSON.
    instrument.set_status(0xFA);                      // bits 3 and 1 set; bits 4-7 not reported
    // 0x2000 is the sign and the bits below it the magnitude, not two's complement: 0x0800 is
    // 2048, so the reading is about -64.008 degrees.
    instrument.set_temperature_raw(0x2000 | 0x0800);  // negative: -2048 / 8191 * 256
    // The word is stored with its lowest byte first: 78 56 34 12 from address 4 on reads as
    // 0x12345678. A reader with the byte order reversed would report 0x78563412.
    instrument.set_cal_eeprom(4, {0x78, 0x56, 0x34, 0x12});

    const ToolRun run = Run({"info", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json info = Json::parse(run.out);
    EXPECT_EQ(info["serial"], "10000001");
    EXPECT_EQ(info["status"], Json::parse(R"({"bit3":1,"bit2":0,"bit1":1,"bit0":0})"));
    EXPECT_NEAR(info["temperature_c"].get<double>(), -2048.0 / 8191 * 256, 1e-4);
    const Json &device = info["device_info"];
    EXPECT_EQ(device["cal_word4"], 0x12345678u);
    EXPECT_EQ(device["cal_word8"], sim::kDefaultCalWord8);
    EXPECT_EQ(device["cal_word12"], sim::kDefaultCalWord12);
    EXPECT_EQ(device["cal_word16"], sim::kDefaultCalWord16);
    EXPECT_EQ(device["cal_real36"], sim::kDefaultCalFloat36);
    EXPECT_EQ(device["cal_real40"], sim::kDefaultCalFloat40);
    // The fields all have different values, so two swapped bytes or fields cannot go unnoticed.
    // The comparison covers the whole object and fails on a missing or an extra key too.
    const Json expected_rf = {{"q0_value", 0x0102030405u}, {"q1_byte0", 0x15},  {"q1_byte1", 0x14},
                              {"q1_byte2", 0x13},          {"q1_byte3", 0x12},  {"q2_byte1", 0x24},
                              {"q2_byte0", 0x25},          {"q3_high", 0x3233}, {"q3_low", 0x3435},
                              {"q4_high", 0x4243},         {"q4_low", 0x4445}};
    EXPECT_EQ(info["rf_params"], expected_rf);
}

TEST_F(ToolTest, SetAppliesEverySettingInTheDocumentedOrder) {
    // --store comes first on the command line but its write must come last before the close, and
    // --init the other way round. The gain is joined to its option with '=', so that its minus
    // sign cannot be taken for the start of another option.
    sim::Instrument &instrument = bus.add("10000001");
    // Given in another order than they are applied.
    const ToolRun run = Run({"set",
                             "--store",
                             "--linearity-dac",
                             "2:0x1234",
                             "--dc-offset-dac",
                             "1:513",
                             "--lo-filter",
                             "7",
                             "--rf-filter",
                             "0x05",
                             "--attenuation",
                             "3,4",
                             "--lo-out",
                             "on",
                             "--path",
                             "1",
                             "--amplifier",
                             "on",
                             "--gain=-3.5",
                             "--frequency",
                             "2.4GHz",
                             "--init",
                             "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    // Several settings carry the same value 1, so the first byte of the packet is what tells them
    // apart. Codes of two bytes go out high byte first: 513 is 0x0201 and follows its selector 1
    // as 02 01; the gain is 0x8000 for the sign plus 350, which is 0x015E, together 81 5E.
    const std::vector<Bytes> expected = {
        kOpenWrite,
        Command({0x01, 0x01}),
        Command({0x10, 0x00, 0x8F, 0x0D, 0x18, 0x00}),
        Command({0x11, 0x00, 0x00, 0x81, 0x5E}),  // -3.5 dB: sign bit and 350
        Command({0x12, 0x01}),
        Command({0x14, 0x01}),
        Command({0x17, 0x01}),
        Command({0x13, 0x03, 0x04}),
        Command({0x15, 0x05}),
        Command({0x16, 0x07}),
        Command({0x1A, 0x01, 0x02, 0x01}),
        Command({0x1B, 0x02, 0x12, 0x34}),
        Command({0x1D, 0x00}),
        kCloseWrite,
    };
    EXPECT_EQ(instrument.commands(), expected);
}

TEST_F(ToolTest, FrequencyAboveSixGigahertzIsSetWithAWarningThatNamesWhatWasSent) {
    sim::Instrument &instrument = bus.add("10000001");
    struct Case {
        std::string requested;
        std::string warning;
    };
    // The two cases lie on either side of the highest frequency that can be set. 6.05 GHz is above
    // the rating but is sent as asked; 7 GHz is beyond reach and is replaced by 6.1 GHz. Both
    // count as warnings, not failures, hence status 4.
    const Case cases[] = {
        {"6.05e9", "warning: frequency 6050000000 Hz lies above the rated 6 GHz; it was set"},
        {"7GHz",
         "warning: frequency 7000000000 Hz lies above the rated 6 GHz; set to the "
         "highest, 6100000000 Hz"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.requested);
        const ToolRun run = Run({"set", "--frequency", c.requested, "--gain", "1"});
        EXPECT_EQ(run.status, 4);
        EXPECT_THAT(run.err, HasSubstr(c.warning));
        // The frequency the warning ends with is the one the instrument got.
        const std::optional<std::uint64_t> sent = instrument.last_written(0x10);
        // Has to stop the test when nothing was written, because the next line dereferences the
        // optional.
        ASSERT_TRUE(sent.has_value());
        EXPECT_THAT(c.warning, HasSubstr(std::to_string(*sent)));
        EXPECT_EQ(instrument.last_written(0x11), 100u);  // later settings still applied
    }
}

TEST_F(ToolTest, SetStopsAtTheFirstFailureAndSaysWhatWasApplied) {
    sim::Instrument &instrument = bus.add("10000001");
    // The fault starts with the third transaction. Settings are applied in a fixed order,
    // frequency, gain, amplifier, so it hits the gain although the amplifier was named first on
    // the command line.
    instrument.inject(sim::Fault::kStallOut, 2);  // the open's write and the frequency go through
    const ToolRun run = Run({"set", "--amplifier", "off", "--frequency", "1G", "--gain", "2"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("set gain: KQ6082_ERR_TRANSFER: "));
    // The library's sentence runs on into libusb's error, without its full stop.
    std::string sentence = kq6082_StatusText(KQ6082_ERR_TRANSFER);
    sentence.pop_back();
    EXPECT_THAT(run.err, HasSubstr(sentence + " (libusb: LIBUSB_ERROR_PIPE)"));
    EXPECT_THAT(run.err, HasSubstr("applied: frequency; not applied: gain, amplifier"));
    // No value at all, rather than 0: "off" would have written a 0, so this shows that the
    // amplifier's register was never reached.
    EXPECT_EQ(instrument.last_written(0x12), std::nullopt);
}

TEST_F(ToolTest, InfoFailsAndNamesTheReadThatFailed) {
    sim::Instrument &instrument = bus.add("10000001");
    struct Case {
        std::size_t after;  // transactions before the stalled one, the open's write included
        std::string message;
    };
    // Counting from 0, the open is transaction 0, the status 1 and the temperature 2. The device
    // information then takes 3 to 26, four one-byte reads for each of six words: cal_word4 is 3-6,
    // cal_word8 7-10, and cal_real40 23-26. So 9 falls inside cal_word8, 23 is the first byte of
    // cal_real40, and 29 is the third read of the RF parameters.
    const Case cases[] = {
        {1, "read the status: KQ6082_ERR_TRANSFER"},
        {2, "read the temperature: KQ6082_ERR_TRANSFER"},
        // The device information's 24 reads: the failed word is named.
        {9, "read the device information (cal_word8): KQ6082_ERR_TRANSFER"},
        {23, "read the device information (cal_real40): KQ6082_ERR_TRANSFER"},
        {29, "read the RF parameters: KQ6082_ERR_TRANSFER"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        instrument.inject_once(sim::Fault::kStallIn, c.after);
        const ToolRun run = Run({"info", "--json"});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(c.message));
        // A failure part of the way through must not leave half a JSON document on standard
        // output: a reader gets everything or nothing.
        EXPECT_EQ(run.out, "");
        instrument.clear_faults();
    }
}

TEST_F(ToolTest, ShortOrEmptyReplyIsAnErrorInEveryCommand) {
    sim::Instrument &instrument = bus.add("10000001");
    // Stands for an earlier dump. A failed read into the same name must leave it as it was, which
    // the last check of this test confirms.
    std::ofstream(Path("old.bin")) << "old";
    const std::vector<std::string> commands[] = {
        {"info"},
        {"set", "--path", "1"},
        {"eeprom", "read", "user", "0", "4"},
        {"eeprom", "read", "user", "0", "4", "-o", Path("new.bin")},
        {"eeprom", "read", "cal", "0", "4", "-o", Path("old.bin")},
        {"eeprom", "write", "0", "01"},
        {"reg", "read", "0x21"},
        {"reg", "write", "0x12", "1"},
    };
    // 0 is an empty reply. 3 is a reply that does bring data but is shorter than a full packet, so
    // a check for emptiness alone would miss it.
    for (const std::size_t length : {0, 3}) {
        for (const std::vector<std::string> &command : commands) {
            SCOPED_TRACE(testing::PrintToString(command) + " with a reply of " +
                         std::to_string(length) + " bytes");
            // Lets the open's write through and cuts the reply to the next transaction, the first
            // one that belongs to the command itself.
            instrument.inject_once(sim::Fault::kShortReply, 1, length);
            const ToolRun run = Run(command);
            EXPECT_EQ(run.status, 1);
            EXPECT_THAT(run.err, HasSubstr("KQ6082_ERR_SHORT_REPLY"));
            EXPECT_EQ(run.out, "");
            instrument.clear_faults();
        }
    }
    // Checked after all combinations have run: no failed read, with either reply length, may
    // create the output file or replace the one that was there.
    EXPECT_FALSE(std::filesystem::exists(Path("new.bin")));
    EXPECT_EQ(ReadFile(Path("old.bin")), "old");
}

TEST_F(ToolTest, FailedEepromWriteExitsOneAndSaysHowFarItGot) {
    sim::Instrument &instrument = bus.add("10000001");
    // The byte for 0x100 is transaction 1 and goes through; the one for 0x101 is transaction 2 and
    // stalls. The message must therefore name 0x0101 and count one byte.
    instrument.inject_once(sim::Fault::kStallOut, 2);  // the open's write and one byte go through
    const ToolRun run = Run({"eeprom", "write", "0x100", "de", "ad", "be", "ef"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("write user EEPROM at 0x0101: KQ6082_ERR_TRANSFER"));
    EXPECT_THAT(run.err, HasSubstr("1 of 4 bytes written"));
    EXPECT_EQ(instrument.user_eeprom(0x100), 0xDE);
    // Cells never written read as 0xFF in the simulated user EEPROM, so this one was not touched
    // by the failed write.
    EXPECT_EQ(instrument.user_eeprom(0x101), 0xFF);
}

// /dev/full is a Linux device on which every write fails for lack of space. Run always sends
// standard output to a file, so a shell does the redirection here, and the tool inherits it
// through the simulator program. The status checked is the one that comes back through both.
TEST_F(ToolTest, WriteErrorOnStandardOutputExitsOne) {
    for (const char *command : {"list", "--version", "doctor"}) {
        SCOPED_TRACE(command);
        std::string sim = KQ6082_SIM_PROGRAM;
        // The options belong to the simulator program, so they have to stand before the "--" that
        // begins the tool's own command line.
        for (const std::string &option : SanitizerPreloadOptions()) sim += " " + option;
        const SimRun run =
            RunClean({"/bin/sh", "-c", sim + " -- " + KQ6082_TOOL + " " + command + " >/dev/full"});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr("kq6082: cannot write to standard output: No space left"));
    }
}

TEST_F(ToolTest, EepromWriteThenReadRoundTrips) {
    sim::Instrument &instrument = bus.add("10000001");
    // Bytes may be given with or without 0x and several to an argument: "de", "ad" and "0xbeef"
    // are four bytes and fill 0x100 to 0x103.
    ToolRun run = Run({"eeprom", "write", "0x100", "de", "ad", "0xbeef", "--verify"});
    ASSERT_EQ(run.status, 0) << run.err;
    run = Run({"eeprom", "write", "0x104", "01 02  0x0304"});  // one quoted argument
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(instrument.user_eeprom(0x107), 0x04);
    EXPECT_EQ(run.err, "");  // no progress bar when standard error is no terminal

    run = Run({"eeprom", "read", "user", "0x100", "4", "-o", "-"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\xde\xad\xbe\xef");

    // Starts two cells before the data, so the dump shows ff ff from unwritten cells and then the
    // four bytes. None of the six is printable ASCII, so the text column holds six dots.
    run = Run({"eeprom", "read", "user", "0x0fe", "6"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "000000fe  ff ff de ad be ef                                 |......|\n");

    // From a file to the last byte of the EEPROM, and back into a file.
    std::string content;
    // The values wrap around at 256 and include a zero byte (i = 0) and a newline (i = 38, 266 -
    // 256 = 10), which a tool that handled the file as text could lose or change.
    for (int i = 0; i < 40; ++i) content += static_cast<char>(i * 7);
    std::ofstream(Path("in.bin"), std::ios::binary) << content;
    // 32768 - 40 = 32728, so the 40 bytes end exactly on the last address, 0x7FFF. One byte more
    // would be refused, as the argument tests show.
    run = Run({"eeprom", "write", std::to_string(0x8000 - 40), "-i", Path("in.bin"), "--verify"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(instrument.user_eeprom(0x7FFF), static_cast<std::uint8_t>(39 * 7));
    run = Run({"eeprom", "read", "user", std::to_string(0x8000 - 40), "40", "-o", Path("out.bin")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadFile(Path("out.bin")), content);

    run = Run({"eeprom", "read", "cal", "4", "4", "-o", "-"});  // the other EEPROM
    ASSERT_EQ(run.status, 0) << run.err;
    // The s suffix keeps the string's full length: as a plain literal it would end at its first
    // byte, which is zero.
    EXPECT_EQ(run.out, "\x00\xe1\xf5\x05"s);  // 100,000,000 little-endian
}

TEST_F(ToolTest, VerifyCatchesAFailedOrWrongReadBack) {
    struct Case {
        sim::Fault fault;
        std::string message;
    };
    // Both faults hit the first read-back, which is why both messages name address 0x0000 although
    // two bytes were written.
    const Case cases[] = {
        {sim::Fault::kStallIn, "verify user EEPROM at 0x0000: KQ6082_ERR_TRANSFER"},
        // An empty reply is an error, never a byte that reads as 0.
        {sim::Fault::kShortReply, "verify user EEPROM at 0x0000: KQ6082_ERR_SHORT_REPLY"},
    };
    sim::Instrument &instrument = bus.add("10000001");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // The open's write and the two byte writes work, the read-back does not.
        instrument.inject(c.fault, 3, 0);
        // "0102" is one argument but two bytes, hence two write transactions between the open and
        // the first read-back.
        const ToolRun run = Run({"eeprom", "write", "0", "0102", "--verify"});
        EXPECT_EQ(run.status, 1);
        EXPECT_THAT(run.err, HasSubstr(c.message));
        instrument.clear_faults();
    }
}

TEST_F(ToolTest, RegistersAndRawExchange) {
    sim::Instrument &instrument = bus.add("10000001");
    instrument.set_user_eeprom(0x1234, 0x5A);
    instrument.set_temperature_raw(0x0C80);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // reg read prints just the register's value, as wide as the register: two bytes for 0x21, five
    // for 0x26, one for 0x23. raw prints the whole 8-byte reply, where the same 0c 80 is followed
    // by the simulator's filler bytes a5.
    const Case cases[] = {
        {{"reg", "read", "0x21"}, "0x0c80\n"},
        {{"reg", "read", "0x26", "2"}, "0x2122232425\n"},
        {{"reg", "read", "0x23", "0x1234"}, "0x5a\n"},
        {{"reg", "write", "0x12", "1"}, ""},
        {{"reg", "write", "0x31", "0xABCDEF"}, ""},
        {{"raw", "21", "00", "00", "00", "00", "00", "00", "00"}, "0c 80 a5 a5 a5 a5 a5 a5\n"},
        {{"raw", "0x2000000000000000"}, "00 a5 a5 a5 a5 a5 a5 a5\n"},
        // The instrument answers with 8 bytes, whatever the length asked.
        {{"raw", "21", "00", "00", "00", "00", "00", "00", "00", "00"},
         "0c 80 a5 a5 a5 a5 a5 a5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ToolRun run = Run(c.args);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, c.out);
    }
    // Reading back what the instrument received matters because a successful reg write prints
    // nothing: the empty output above would look the same if nothing had been sent.
    EXPECT_EQ(instrument.last_written(0x12), 1u);
    EXPECT_EQ(instrument.last_written(0x31), 0xABCDEFu);

    // A short reply shows the bytes that came, no zeros after them.
    instrument.inject_once(sim::Fault::kShortReply, 1, 3);  // after the open's write
    // raw passes on what came and succeeds, whereas reg read treats the same short reply as an
    // error, since it has a value to decode.
    const ToolRun short_reply = Run({"raw", "0x2100000000000000"});
    EXPECT_EQ(short_reply.status, 0) << short_reply.err;
    EXPECT_EQ(short_reply.out, "0c 80 a5\n");
}

// ------------------------------------------------------------------ arguments

TEST_F(ToolTest, BadArgumentsExitWithStatusTwoAndTouchNoInstrument) {
    sim::Instrument &instrument = bus.add("10000001");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // Many rows lie one step outside a limit: address 0x8000 follows the last one, 0x7fff; three
    // bytes from 0x7ffe would end at 0x8000; 7 and 513 bytes frame the 8 to 512 that raw takes.
    // The gain limit 327.67 is 32767 steps of 0.01 dB, the largest number that fits in 16 bits
    // beside the sign.
    const Case cases[] = {
        {{}, "give a command: list, info, set, eeprom, reg, raw, sweep or doctor"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"inof"}, "unknown command 'inof'; did you mean 'info'?\nRun 'kq6082 --help'"},
        {{"eeprom", "raed"}, "did you mean 'read'?\nRun 'kq6082 eeprom --help'"},
        {{"info", "-s"}, "kq6082: --serial needs a value (SERIAL)\nRun 'kq6082 info --help'"},
        {{"-s", "1", "-s", "2", "info"}, "--serial is given 2 times: give it once"},
        {{"eeprom", "read", "user", "0", "1", "2", "3"},
         "too many arguments: '2' '3'\nRun 'kq6082 eeprom read --help'"},
        {{"set", "--gain", "1.005"}, "is not a gain"},  // finer than 0.01 dB: not rounded
        {{"--timeout", "0", "info"}, "--timeout"},
        {{"info", "--bogus"}, "--bogus"},
        {{"set"}, "nothing to set"},
        {{"set", "--frequency", "2.4X"}, "is not a frequency"},
        {{"set", "--frequency", "2.4"}, "is not a frequency"},  // no whole number of Hz
        {{"set", "--gain", "400"}, "between -327.67 and 327.67"},
        {{"set", "--gain", "nan"}, "is not a gain"},
        {{"set", "--amplifier", "maybe"}, "is not on or off"},
        {{"set", "--path", "2"}, "is not 0 or 1"},
        {{"set", "--rf-filter", "256"}, "is not a number 0-255"},
        {{"set", "--attenuation", "3"}, "FIRST,SECOND"},
        {{"set", "--dc-offset-dac", "1:70000"}, "SELECTOR:CODE"},
        {{"set", "--frequency", "1G", "--path", "010x"}, "is not 0 or 1"},
        {{"eeprom", "read", "flash", "0"}, "flash"},
        {{"eeprom", "read", "user", "0x8000"}, "ADDRESS"},
        {{"eeprom", "read", "user", "0x7fff", "2"}, "run past the end"},
        {{"eeprom", "read", "cal", "0", "0"}, "at least one byte"},
        {{"eeprom", "read", "user", "0", "-o", "/nonexistent/dir/file"}, "No such file"},
        {{"eeprom", "write", "0"}, "give the bytes"},
        {{"eeprom", "write", "0x7ffe", "010203"}, "run past the end"},
        {{"eeprom", "write", "0", "0g"}, "is not hex bytes"},
        {{"eeprom", "write", "0", "abc"}, "is not hex bytes"},
        {{"eeprom", "write", "0", "-i", "/nonexistent"}, "No such file"},
        {{"eeprom", "write", "0", "01", "-i", "/dev/null"}, "give BYTES or --input, not both"},
        {{"eeprom", "write", "0", "01 0g"}, "is not hex bytes"},
        {{"eeprom", "write", "0", " "}, "is not hex bytes"},
        {{"reg", "read", "0x10"}, "not a read register"},
        {{"reg", "read", "0x21", "0x100"}, "ARGUMENT"},
        {{"reg", "write", "0x20", "1"}, "not a write register"},
        {{"reg", "write", "0x12", "0x100"}, "VALUE"},
        {{"raw"}, "BYTES is missing\nRun 'kq6082 raw --help'"},
        {{"raw", std::string(2 * 513, '0')}, "8 to 512 bytes, not 513"},
        {{"raw", "21"}, "8 to 512 bytes, not 1"},
        {{"eeprom", "read", "usr", "0"}, "AREA: 'usr' is not user or cal"},
        {{"-s", "", "info"}, "--serial: give the instrument's serial number, not an empty string"},
        {{"info", "-s", ""}, "not an empty string"},
        {{"raw", "21", "00", "00", "00", "00", "00", "00"}, "8 to 512 bytes, not 7"},
    };
    for (const Case &c : cases) {
        std::string line;
        // Each argument is cut to 20 characters for the failure message; one of them is 1026
        // digits long.
        for (const std::string &arg : c.args) line += arg.substr(0, 20) + " ";
        SCOPED_TRACE(line);
        const ToolRun run = Run(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(run.out, "");
    }
    // Not even an open took place: arguments are judged completely before an instrument is
    // touched, so a mistyped command cannot leave a half-applied setting behind.
    EXPECT_EQ(instrument.opens(), 0u);
    EXPECT_TRUE(instrument.trace().empty());
}

TEST_F(ToolTest, HelpOnEveryCommandAndVersion) {
    // An instrument is attached so that the last check, that it was never opened, has something to
    // prove.
    bus.add("10000001");
    // The empty entry stands for the plain --help page, which the checks below treat as covering
    // all commands together.
    const std::vector<std::string> commands[] = {
        {},
        {"list"},
        {"info"},
        {"set"},
        {"eeprom"},
        {"eeprom", "read"},
        {"eeprom", "write"},
        {"reg"},
        {"reg", "read"},
        {"reg", "write"},
        {"raw"},
        {"doctor"},
    };
    for (const std::vector<std::string> &command : commands) {
        std::string usage = "Usage: kq6082";
        for (const std::string &word : command) usage += " " + word;
        SCOPED_TRACE(usage);
        std::vector<std::string> args = command;
        args.push_back("--help");
        const ToolRun run = Run(args);
        EXPECT_EQ(run.status, 0);
        EXPECT_THAT(run.out, HasSubstr(usage + " "));
        EXPECT_THAT(run.out, HasSubstr("Exit status:"));
        std::istringstream lines(run.out);
        std::string previous;
        // previous starts out empty, so the first line can never count as a leftover word. A line
        // is moved there only after its own checks.
        for (std::string line; std::getline(lines, line); previous = line) {
            EXPECT_LE(line.size(), 80u) << line;  // wrapped: no terminal here
            // Wrapped as sentences: no word left alone on a line of its own
            // below a line of prose.
            const bool lone_word = line.find_first_of(" :") == std::string::npos && !line.empty();
            EXPECT_FALSE(lone_word && !previous.empty() && previous.back() != ':') << line;
        }
        // None of the parser's own marks.
        for (const char *mark : {"TEXT", "REQUIRED", "Excludes:", "{user,cal}", "UINT"})
            EXPECT_THAT(run.out, Not(HasSubstr(mark))) << mark;
        // Only the statuses the command can return.
        const bool instrument =
            !command.empty() && command[0] != "list" &&
            command.size() + (command[0] == "raw" || command[0] == "info" || command[0] == "set") >=
                2;
        // The flag above is true for commands that talk to an instrument. raw, info and set do so
        // by themselves (1 + 1 = 2 words), eeprom and reg only with a subcommand (2 words), doctor
        // and a bare eeprom stay at 1. Each comparison works both ways: a status missing where it
        // applies fails as much as one shown where it does not.
        EXPECT_EQ(run.out.find("\n  4    warning") != std::string::npos,
                  command.empty() || command[0] == "set");
        EXPECT_EQ(run.out.find("\n  3    no such instrument") != std::string::npos,
                  command.empty() || instrument);
        // Every option it names is in the man page.
        const std::string man = ReadFile(KQ6082_MAN_PAGE);
        // The option is the second group; the first demands a line start, a space or a comma
        // before it, so that dashes inside a word do not count.
        const std::regex option("(^|[ ,])(--[a-z][a-z-]*)");
        for (std::sregex_iterator it(run.out.begin(), run.out.end(), option), end; it != end;
             ++it) {
            std::string escaped;
            // The man page source writes each hyphen as a backslash and a hyphen, so --rf-filter
            // has to be searched for as \-\-rf\-filter.
            for (const char c : (*it)[2].str()) escaped += c == '-' ? "\\-" : std::string(1, c);
            EXPECT_NE(man.find(escaped), std::string::npos)
                << (*it)[2] << " is not in the man page";
        }
    }
    // The overview names every operation, so nobody needs the header.
    const std::string overview = Run({"--help"}).out;
    for (const char *operation :
         {"list", "info", "--init", "--frequency", "--gain", "--amplifier", "--path", "--lo-out",
          "--attenuation", "--rf-filter", "--lo-filter", "--dc-offset-dac", "--linearity-dac",
          "--store", "eeprom read", "eeprom write", "reg read", "reg write", "raw"}) {
        EXPECT_THAT(overview, HasSubstr(operation));
    }

    const ToolRun version = Run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("kq6082 ") + KQ6082_PROJECT_VERSION + "\nlibkq6082 " +
                               kq6082_LibraryVersion() + "\n");
    EXPECT_EQ(bus.instruments()[0]->opens(), 0u);
}

// ------------------------------------------------------------------ finding the instrument

TEST_F(ToolTest, NoSuchInstrumentExitsWithStatusThreeAndSaysWhatIsThere) {
    // The bus is still empty here. The instruments are added below, between the runs, so one test
    // covers none, several, and several without the one asked for.
    ToolRun run = Run({"info"});
    EXPECT_EQ(run.status, 3);
    EXPECT_THAT(run.err, HasSubstr("no KQ6082 instrument is attached"));

    bus.add("10000001");
    bus.add("10000002");
    // With two attached and none named the tool must not pick one by itself: it lists both and
    // stops.
    run = Run({"info"});
    EXPECT_EQ(run.status, 3);
    EXPECT_THAT(run.err, HasSubstr("several instruments are attached (10000001, 10000002)"));
    run = Run({"set", "-s", "99999999", "--path", "1"});
    EXPECT_EQ(run.status, 3);
    EXPECT_THAT(run.err,
                HasSubstr("no instrument with serial number 99999999 is attached (attached: "
                          "10000001, 10000002)"));

    run = Run({"list"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "10000001\n10000002\n");
    // The searches above and the listing found these instruments without sending either of them a
    // command.
    for (sim::Instrument *instrument : bus.instruments())
        EXPECT_TRUE(instrument->commands().empty());
}

TEST_F(ToolTest, SerialBeforeOrAfterTheCommandOrFromTheEnvironment) {
    bus.add("10000001");
    bus.add("10000002");
    struct Case {
        std::vector<std::string> args;
        const char *environment;  // KQ6082_SERIAL, or nothing
        int status;
        std::string serial_or_message;
    };
    // The option may stand on either side of the command and beats the environment variable. Given
    // in both places with different values it is an error in the arguments (2), not a missing
    // instrument (3). The last row is a prefix of both serial numbers and must match neither; the
    // space at its end shows that the number is quoted as it was typed.
    const Case cases[] = {
        {{"-s", "10000002", "info", "--json"}, nullptr, 0, "10000002"},
        {{"info", "--json", "-s", "10000002"}, nullptr, 0, "10000002"},
        {{"info", "--json"}, "10000002", 0, "10000002"},
        {{"info", "--json", "-s", "10000001"}, "10000002", 0, "10000001"},  // -s wins
        {{"-s", "10000001", "info", "-s", "10000002"}, nullptr, 2, "two serial numbers"},
        {{"info", "-s", "1000000"}, nullptr, 3, "no instrument with serial number 1000000 "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        // The child gets a copy of this process's environment, so setting the variable here is
        // enough. It is removed again before the checks, or the next case would inherit it.
        if (c.environment != nullptr) setenv("KQ6082_SERIAL", c.environment, 1);
        const ToolRun run = Run(c.args);
        unsetenv("KQ6082_SERIAL");
        EXPECT_EQ(run.status, c.status) << run.err;
        if (c.status == 0) {
            EXPECT_EQ(Json::parse(run.out)["serial"], c.serial_or_message);
        } else {
            EXPECT_THAT(run.err, HasSubstr(c.serial_or_message));
        }
    }
}

TEST_F(ToolTest, InstrumentThatCannotBeOpenedCountsWhenNoSerialIsGiven) {
    bus.add("10000001");
    sim::InstrumentOptions refused;
    refused.serial = "10000002";
    refused.fail_open = true;
    bus.add(refused);
    // Only one of the two could be used, yet the tool does not settle for it: the other may be the
    // one that was meant. It appears as a count because its serial number is not known to the
    // tool.
    ToolRun run = Run({"info"});
    EXPECT_EQ(run.status, 3);
    EXPECT_THAT(run.err, HasSubstr("several instruments are attached (10000001, 1 that cannot be "
                                   "opened): choose one with -s SERIAL"));
    EXPECT_THAT(run.err, HasSubstr("LIBUSB_ERROR_ACCESS"));
    EXPECT_EQ(run.out, "");

    // --all reports both: the one it could read, and the one it could not.
    run = Run({"info", "--all", "--json"});
    // One failure is enough for status 1, but the output is still a complete array, so the
    // readings that did succeed are not lost.
    EXPECT_EQ(run.status, 1);
    const Json all = Json::parse(run.out);
    ASSERT_TRUE(all.is_array());
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["serial"], "10000001");
    EXPECT_TRUE(all[0].contains("temperature_c"));
    EXPECT_EQ(all[1]["error"], "LIBUSB_ERROR_ACCESS");
    EXPECT_THAT(run.err, HasSubstr("cannot be opened: LIBUSB_ERROR_ACCESS"));
}

TEST_F(ToolTest, InfoAllReadsEveryInstrument) {
    bus.add("10000001");
    bus.add("10000002").set_temperature_raw(0x0400);
    const ToolRun run = Run({"info", "--all", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const Json all = Json::parse(run.out);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["serial"], "10000001");
    EXPECT_EQ(all[1]["serial"], "10000002");
    // 0x0400 is 1024, and 1024 / 8191 * 256 = 32.0039. The first instrument keeps its default, so
    // a mix-up of the two would show here.
    EXPECT_NEAR(all[1]["temperature_c"].get<double>(), 32.0039, 1e-3);
    for (sim::Instrument *instrument : bus.instruments()) {
        // Both logs begin with the open and end with the close, so no instrument is left open
        // while or after the other is read.
        EXPECT_EQ(instrument->commands().front(), kOpenWrite);
        EXPECT_EQ(instrument->commands().back(), kCloseWrite);
    }
    // Asking for all and for one contradict each other, which makes it an error in the arguments.
    EXPECT_EQ(Run({"info", "--all", "-s", "10000001"}).status, 2);
}

TEST_F(ToolTest, DeviceThatCannotBeOpenedIsListedWithTheFix) {
    bus.add("10000001");
    sim::InstrumentOptions locked;
    locked.serial = "10000003";
    locked.fail_open = true;  // as a device node that belongs to root
    // The reference is kept for its bus number and device address, which identify a device whose
    // serial number cannot be read.
    sim::Instrument &denied = bus.add(locked);

    ToolRun run = Run({"list", "--json"});
    // A device that cannot be opened does not make the listing fail: it is a finding, reported in
    // its own array.
    ASSERT_EQ(run.status, 0) << run.err;
    const Json list = Json::parse(run.out);
    EXPECT_EQ(list["instruments"], Json::parse(R"([{"serial":"10000001"}])"));
    ASSERT_EQ(list["inaccessible"].size(), 1u);
    const Json &entry = list["inaccessible"][0];
    EXPECT_EQ(entry["bus"], denied.bus_number());
    EXPECT_EQ(entry["address"], denied.device_address());
    EXPECT_EQ(entry["error"], "LIBUSB_ERROR_ACCESS");
    EXPECT_THAT(entry["hint"].get<std::string>(), HasSubstr("60-kq6082.rules"));
    EXPECT_THAT(entry["hint"].get<std::string>(), HasSubstr("udevadm control --reload-rules"));
    // udev applies its rules when a device appears, so after a reload the device node keeps its
    // old permissions until it is plugged in again.
    EXPECT_THAT(entry["hint"].get<std::string>(), HasSubstr("re-plug"));

    run = Run({"list"});
    // Standard output holds just the serial numbers that can be used with -s, one to a line, and
    // the trouble goes to standard error, so a script can read the list as it is.
    EXPECT_EQ(run.out, "10000001\n");
    EXPECT_THAT(run.err, HasSubstr("cannot be opened: LIBUSB_ERROR_ACCESS: permission denied"));

    // Asked for by serial, it is "not attached", and the message says why.
    run = Run({"info", "-s", "10000003"});
    EXPECT_EQ(run.status, 3);
    EXPECT_THAT(run.err, HasSubstr("LIBUSB_ERROR_ACCESS"));
}

// ------------------------------------------------------------------ faults

TEST_F(ToolTest, UnplugDuringAnEepromReadSaysHowManyBytesWereRead) {
    sim::Instrument &instrument = bus.add("10000001");
    // Each byte is one transaction, so transactions 1 to 20 bring addresses 0 to 19 and the next
    // one, for address 20 or 0x0014, is cut off. That gives both the address and the count in the
    // messages below.
    instrument.inject(sim::Fault::kUnplugDuring, 1 + 20);  // the open's write, then 20 bytes
    const ToolRun run = Run({"eeprom", "read", "user", "0", "1000", "-o", Path("dump.bin")});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("read user EEPROM at 0x0014: KQ6082_ERR_TRANSFER"));
    EXPECT_THAT(run.err, HasSubstr("LIBUSB_ERROR_NO_DEVICE"));
    EXPECT_THAT(run.err, HasSubstr("20 of 1000 bytes read"));
    EXPECT_FALSE(std::filesystem::exists(Path("dump.bin")));  // no truncated dump left behind
}

TEST_F(ToolTest, NoReplyGivesAClearErrorAfterTheTimeout) {
    sim::Instrument &instrument = bus.add("10000001");
    instrument.inject(sim::Fault::kNoReply, 1);
    // The timeout is in milliseconds. The reply never comes, so this value decides how long the
    // test takes.
    const ToolRun run = Run({"--timeout", "500", "reg", "read", "0x20"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("read register 0x20: KQ6082_ERR_TRANSFER: "));
    EXPECT_THAT(run.err, HasSubstr("timed out (libusb: LIBUSB_ERROR_TIMEOUT)"));
    // The message is put together from parts; a full stop followed by a semicolon would mean that
    // a sentence was joined on without dropping its end.
    EXPECT_THAT(run.err, Not(HasSubstr(".;")));
    EXPECT_EQ(run.out, "");
}

// ------------------------------------------------------------------ two programs, Ctrl-C

TEST_F(ToolTest, UnusableLockDirectoryIsNamedWithItsCauseAndItsOwnStatus) {
    sim::Instrument &instrument = bus.add("10000001");
    std::ofstream(Path("plain-file")) << "";
    struct Case {
        std::string directory;
        std::string cause;
    };
    // Two different system errors, so a fixed text for every unusable directory would fail one of
    // the cases.
    const Case cases[] = {
        {Path("missing"), "No such file or directory"},
        {Path("plain-file"), "Not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.directory);
        // Calls RunTool directly, because Run would pass the fixture's own lock directory, which
        // works.
        const ToolRun run = RunTool({"info"}, c.directory);
        EXPECT_EQ(run.status, 7);
        EXPECT_THAT(run.err, HasSubstr("KQ6082_LOCK_DIR (" + c.directory + "): " + c.cause));
        EXPECT_EQ(run.out, "");
        // The doctor agrees: a problem, named with the same cause.
        const ToolRun doctor = RunTool({"doctor", "--json"}, c.directory);
        // The same cause has two statuses: 7 from a command that needed the lock, 6 from the
        // doctor, which did its job and found a problem.
        EXPECT_EQ(doctor.status, 6);
        const Json report = Json::parse(doctor.out);
        Json lock;
        // If no check had this name, lock would stay null and the comparison of its status below
        // would fail.
        for (const Json &check : report["checks"])
            if (check["name"] == "lock directory") lock = check;
        EXPECT_EQ(lock["status"], "problem") << lock.dump();
        EXPECT_THAT(lock.value("detail", ""),
                    HasSubstr("KQ6082_LOCK_DIR (" + c.directory + "): " + c.cause));
    }
    // Without a lock nothing may be sent, so neither command got as far as the instrument.
    EXPECT_TRUE(instrument.commands().empty());
}

TEST_F(ToolTest, SecondToolIsTurnedAwayWhileTheFirstUsesTheInstrument) {
    sim::Instrument &instrument = bus.add("10000001");
    // 32768 bytes at one transaction each keep the first tool busy for as long as the test needs
    // it; it is ended by a signal further down, not by reaching the end.
    auto first = Start({"eeprom", "read", "user", "0", "32768", "-o", Path("dump.bin")});
    // Once transactions are seen, the first tool is past its open and holds the lock. Without this
    // wait the second tool might get there first.
    WaitForTransactions(instrument, 10);
    const std::string busy =
        "instrument 10000001 is in use by process " + std::to_string(first->pid()) + " (kq6082)";

    // Taken after the first tool's open, so that any increase could come only from the second one.
    const std::size_t opens = instrument.opens();
    ToolRun second = Run({"info", "-s", "10000001"});
    EXPECT_EQ(second.status, 5);
    EXPECT_THAT(second.err, HasSubstr(busy));
    EXPECT_EQ(instrument.opens(), opens);  // turned away before the open

    second = Run({"set", "--path", "1"});  // found by the search, which does not disturb
    EXPECT_EQ(second.status, 5);
    EXPECT_THAT(second.err, HasSubstr(busy));
    EXPECT_EQ(instrument.last_written(0x14), std::nullopt);

    kill(first->pid(), SIGINT);
    // 130 is 128 + 2, the number of SIGINT, the way shells report it. The tool exits by itself
    // here; a death by the signal would show as 1002.
    EXPECT_EQ(first->Wait().status, 130);
    // The same command that was refused now succeeds, so the interrupted tool gave up its lock.
    EXPECT_EQ(Run({"set", "--path", "1"}).status, 0);  // free again
}

TEST_F(ToolTest, SignalsStopBetweenTransactionsCloseAndCountTheBytes) {
    sim::Instrument &instrument = bus.add("10000001");
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        // The command log is emptied so that it holds this round alone; the transaction total is
        // noted right after, to be subtracted below.
        instrument.clear_trace();
        const std::size_t before = instrument.transactions();
        auto tool = Start({"eeprom", "read", "user", "0", "32768", "-o", Path("dump.bin")});
        WaitForTransactions(instrument, before + 20);
        kill(tool->pid(), signal_number);
        const ToolRun run = tool->Wait();
        // SIGINT gives 130, SIGTERM 143 and SIGHUP 129.
        EXPECT_EQ(run.status, 128 + signal_number);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(run.err, match,
                                      std::regex("interrupted: ([0-9]+) of 32768 bytes read")))
            << run.err;
        const std::size_t reported = std::stoul(match[1]);

        // Every reported byte was one whole transaction, and the close followed.
        const std::vector<Bytes> commands = instrument.commands();
        ASSERT_GE(commands.size(), 2u);
        EXPECT_EQ(commands.front(), kOpenWrite);
        EXPECT_EQ(commands.back(), kCloseWrite);
        // The two extra commands are the open and the close. If the tool reports 25 bytes, the log
        // must hold 27 commands: one more would be a byte read but not counted, one fewer a byte
        // counted but not read.
        EXPECT_EQ(commands.size(), reported + 2);
        EXPECT_EQ(instrument.transactions() - before, commands.size());
        EXPECT_EQ(instrument.usb_trace().back().event, sim::Event::kReleaseInterface);
        EXPECT_FALSE(std::filesystem::exists(Path("dump.bin")));
    }
}

TEST_F(ToolTest, TimeoutAroundTheSimulatorLeavesNoFileAndClosesTheInstrument) {
    // timeout(1) signals kq6082-sim, which passes the signal on to kq6082, and
    // then their whole group: kq6082 gets it twice, microseconds apart, which is
    // still one request to stop.
    for (const char *signal_name : {"TERM", "INT"}) {
        SCOPED_TRACE(signal_name);
        const std::string trace = Path("trace.txt");
        std::vector<std::string> command = {"/usr/bin/timeout", "-s", signal_name, "2",
                                            KQ6082_SIM_PROGRAM};
        for (const std::string &option : SanitizerPreloadOptions()) command.push_back(option);
        for (const char *word : {"--trace-file", trace.c_str(), "--", KQ6082_TOOL, "eeprom", "read",
                                 "user", "0", "32768", "-o"})
            command.push_back(word);
        command.push_back(Path("new.bin"));
        const SimRun run = RunClean(command);
        // timeout exits with 124 when the time ran out, whatever the command itself returned, so
        // the tool's own status cannot be checked here. The trace file shows how it ended.
        EXPECT_EQ(run.status, 124) << run.err;
        EXPECT_FALSE(std::filesystem::exists(Path("new.bin")));
        const std::string lines = ReadFile(trace);
        // Guards the subtraction in the next line, which would wrap around on an empty file.
        ASSERT_GT(lines.size(), 2u);
        // The search starts just before the final newline and so finds the one that ends the line
        // before. For "a\nb\n" it starts at index 2, finds index 1 and leaves "b\n". With a single
        // line it finds nothing, and npos + 1 is 0: the whole text.
        const std::string last = lines.substr(lines.rfind('\n', lines.size() - 2) + 1);
        EXPECT_THAT(last, HasSubstr("RELEASE_INTERFACE 0 -> ok")) << last;
        EXPECT_THAT(lines, HasSubstr("OUT 02 00 00 00 00 00 00 00 -> ok"));
        EXPECT_THAT(run.err, Not(HasSubstr("stopped at once")));
    }
}

// The second copy follows once the first has been noted (its notice is out):
// two signals that close together would merge into one before either is seen.
TEST_F(ToolTest, TwoSignalsMillisecondsApartAreOneRequestToStop) {
    sim::Instrument &instrument = bus.add("10000001");
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    auto tool =
        Start({"eeprom", "read", "user", "0", "32768", "-o", Path("dump.bin")}, pipe_ends[1]);
    // The child has its own copy of the write end. This one must be closed, or the reading loops
    // below would never see the end of the stream after the child exits.
    close(pipe_ends[1]);
    WaitForTransactions(instrument, 20);
    kill(tool->pid(), SIGINT);
    std::string notice;
    char buffer[256];
    // Waits for the tool's first full line, the proof that it has noticed the first signal. A
    // sleep could be too short on a slow machine.
    while (notice.find('\n') == std::string::npos) {
        const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
        if (got <= 0) break;
        notice.append(buffer, static_cast<std::size_t>(got));
    }
    kill(tool->pid(), SIGINT);
    // Reads on until the child has ended, so it cannot block on a full pipe. The text has to be
    // gathered here: with its standard error on the pipe, Wait returns none.
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
        notice.append(buffer, static_cast<std::size_t>(got));
    close(pipe_ends[0]);
    const ToolRun run = tool->Wait();
    EXPECT_EQ(run.status, 130);
    EXPECT_THAT(notice, HasSubstr("interrupted: "));
    // That text would mean that the second signal was taken for a second request, which ends the
    // tool without the close checked next.
    EXPECT_THAT(notice, Not(HasSubstr("stopped at once")));
    EXPECT_EQ(instrument.commands().back(), kCloseWrite);
    EXPECT_FALSE(std::filesystem::exists(Path("dump.bin")));
}

// A hung transfer after Ctrl-C is the stop that was asked for: 130, and the
// instrument is still closed.
TEST_F(ToolTest, HungInstrumentInterruptedOnceExitsOneThirtyAfterTheClose) {
    sim::Instrument &instrument = bus.add("10000001");
    instrument.inject(sim::Fault::kNoReply, 1 + 10);  // the open's write, then 10 bytes
    auto tool =
        Start({"--timeout", "1000", "eeprom", "read", "user", "0", "100", "-o", Path("dump.bin")});
    // The twelfth transaction is the one that hangs. Waiting for it puts the signal inside the
    // hung transfer, not between two good ones.
    WaitForTransactions(instrument, 1 + 11);
    kill(tool->pid(), SIGINT);
    const ToolRun run = tool->Wait();
    EXPECT_EQ(run.status, 130) << run.err;
    // The byte whose transfer hung is not counted. The tool stops once the timeout of one second
    // has ended that transfer.
    EXPECT_THAT(run.err, HasSubstr("interrupted: 10 of 100 bytes read"));
    EXPECT_EQ(instrument.usb_trace().back().event, sim::Event::kReleaseInterface);
    EXPECT_FALSE(std::filesystem::exists(Path("dump.bin")));
}

// Even a run killed outright leaves nothing under the name asked for.
TEST_F(ToolTest, KilledReadLeavesNoFileUnderTheOutputName) {
    sim::Instrument &instrument = bus.add("10000001");
    auto tool = Start({"eeprom", "read", "user", "0", "32768", "-o", Path("new.bin")});
    WaitForTransactions(instrument, 20);
    kill(tool->pid(), SIGKILL);
    // SIGKILL cannot be caught, so the tool has no chance to tidy up. The data read so far must
    // therefore never have been stored under the final name in the first place.
    EXPECT_EQ(tool->Wait().status, 1000 + SIGKILL);
    EXPECT_FALSE(std::filesystem::exists(Path("new.bin")));
}

TEST_F(ToolTest, HungInstrumentFirstCtrlCSaysHowLongSecondStopsAtOnce) {
    sim::Instrument &instrument = bus.add("10000001");
    instrument.inject(sim::Fault::kNoReply, 1 + 10);  // the open's write, then 10 bytes
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    // Were the second Ctrl-C ignored, the read would give up after 3 s and close.
    auto tool =
        Start({"--timeout", "3000", "eeprom", "read", "user", "0", "100", "-o", Path("dump.bin")},
              pipe_ends[1]);
    close(pipe_ends[1]);
    WaitForTransactions(instrument, 1 + 11);
    kill(tool->pid(), SIGINT);
    std::string notice;
    char buffer[256];
    while (notice.find('\n') == std::string::npos) {
        const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
        if (got <= 0) break;
        notice.append(buffer, static_cast<std::size_t>(got));
    }
    // The 3.0 s come from the --timeout of 3000 ms: that is how long the hung transfer may still
    // take.
    EXPECT_THAT(notice, HasSubstr("stopping after the current transfer (up to 3.0 s"));
    // A person's second Ctrl-C comes later than a process group's second copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    kill(tool->pid(), SIGINT);
    const ToolRun run = tool->Wait();
    // The read end stays open until the child is gone, because writing to a pipe that nobody can
    // read raises SIGPIPE and would change how the tool ends.
    close(pipe_ends[0]);
    EXPECT_EQ(run.status, 130);
    EXPECT_FALSE(std::filesystem::exists(Path("dump.bin")));
    const std::vector<Bytes> commands = instrument.commands();
    // This is the price of stopping at once: the close is not sent. With a single Ctrl-C, as in
    // the hung-instrument test above, the tool would have waited and released the instrument
    // properly.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), kCloseWrite), 0);
}

// What a terminal `columns` wide shows after `output`: its lines, and whether
// anything was written past the last column (which would wrap).
struct Screen {
    // Starts with one empty line, so there is always a current line to write to, and output that
    // is erased completely ends up as exactly this.
    std::vector<std::string> lines{""};
    bool overflowed = false;
};
// Plays the output back the way a terminal would: a carriage return moves to the left edge without
// erasing, so "ab\rc" shows "cb", while "ab\r\033[K" leaves an empty line. Other escape sequences
// are not understood and would count as text.
Screen Show(const std::string &output, std::size_t columns) {
    Screen screen;
    std::size_t column = 0;
    for (std::size_t i = 0; i < output.size(); ++i) {
        std::string &line = screen.lines.back();
        const char c = output[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            screen.lines.emplace_back();
            column = 0;
        } else if (output.compare(i, 3, "\033[K") == 0) {
            // Erases from the cursor to the end of the line. The minimum matters when the cursor
            // stands beyond the text: resize would otherwise lengthen the line.
            line.resize(std::min(line.size(), column));
            i += 2;
        } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {  // one column a character
            // Columns count from 0, so on a screen of 80 the last one is 79 and filling it is
            // still allowed. Later bytes of a UTF-8 character have the form 10xxxxxx and never get
            // here, so a block character of three bytes takes one column.
            if (column >= columns) screen.overflowed = true;
            if (line.size() <= column) line.resize(column + 1, ' ');
            line[column++] = c;
        }
    }
    return screen;
}

TEST_F(ToolTest, ProgressBarFitsTheTerminalAndIsGoneAtTheEnd) {
    bus.add("10000001");
    struct Case {
        unsigned short columns;
        std::string count;
    };
    for (const Case &c : {Case{80, "4096"}, Case{40, "1024"}}) {
        SCOPED_TRACE(c.columns);
        int terminal = -1, tool_side = -1;
        // The window size is given to the terminal before the tool starts, so the tool finds the
        // intended width from its first drawing on.
        winsize size{};
        size.ws_row = 24;
        size.ws_col = c.columns;
        ASSERT_EQ(openpty(&terminal, &tool_side, nullptr, nullptr, &size), 0);
        auto tool =
            Start({"eeprom", "read", "cal", "0", c.count, "-o", Path("dump.bin")}, tool_side);
        // With the test's copy closed, the tool holds the last one, and its exit ends the reading
        // loop below.
        close(tool_side);
        std::string shown;
        char buffer[512];
        for (;;) {  // read while it runs, so that the terminal never fills up
            const ssize_t got = read(terminal, buffer, sizeof buffer);
            if (got > 0) {
                shown.append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                break;  // EIO once the tool has closed its side
            }
        }
        close(terminal);
        EXPECT_EQ(tool->Wait().status, 0);
        EXPECT_EQ(ReadFile(Path("dump.bin")).size(), std::stoul(c.count));
        // Removed so that the next case cannot pass on the file this one wrote.
        std::filesystem::remove(Path("dump.bin"));

        EXPECT_THAT(shown, HasSubstr("/" + c.count + " B"));  // it was drawn
        EXPECT_EQ(shown.find('\n'), std::string::npos);       // on one line, in place
        const Screen screen = Show(shown, c.columns);
        EXPECT_FALSE(screen.overflowed) << shown;
        // One line with nothing in it. A bar painted over with spaces would leave those spaces in
        // the line and fail, so it really has to be erased.
        EXPECT_EQ(screen.lines, std::vector<std::string>{""}) << shown;  // and gone
        // The label, speed and remaining time are expected at 80 columns. At 40 the test asks only
        // that the count is shown and that nothing runs over the edge.
        if (c.columns == 80) {
            EXPECT_THAT(shown, HasSubstr("read calibration EEPROM ["));
            EXPECT_THAT(shown, HasSubstr("KiB/s"));
            EXPECT_THAT(shown, HasSubstr(" left"));
        }
    }
}

}  // namespace
}  // namespace kq6082::test
