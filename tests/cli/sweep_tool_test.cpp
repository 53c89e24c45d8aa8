// kq6082 sweep run as a user runs it, against a simulated instrument owned
// by the test: its lines (JSON parsed), its exit status, and what reached
// the instrument.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "kq6082.h"
#include "sim_test.h"
#include "tool_runner.h"

namespace kq6082::test {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

// Commands are compared as full 8-byte packets, so the bytes not given are zero: {0x02, 0x01}
// becomes 02 01 00 00 00 00 00 00.
Bytes Command(std::initializer_list<std::uint8_t> leading) {
    Bytes packet(leading);
    packet.resize(8, 0);
    return packet;
}
// The frequency takes five bytes, highest first, since the range goes beyond the 4,294,967,295 Hz
// that 32 bits can hold. 1 GHz is 0x3B9ACA00, so its packet is 10 00 3B 9A CA 00 00 00.
Bytes FrequencyCommand(std::uint64_t hz) {
    return Command({0x10, static_cast<std::uint8_t>(hz >> 32), static_cast<std::uint8_t>(hz >> 24),
                    static_cast<std::uint8_t>(hz >> 16), static_cast<std::uint8_t>(hz >> 8),
                    static_cast<std::uint8_t>(hz)});
}
// The code is the gain in hundredths, high byte first, in the fourth and fifth bytes: a gain of 10
// is 1000, or 0x03E8, which gives 11 00 00 03 E8 00 00 00.
Bytes GainCommand(std::uint16_t code) {
    return Command(
        {0x11, 0, 0, static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
}
const Bytes kOpenWrite = Command({0x02, 0x01});
const Bytes kCloseWrite = Command({0x02, 0x00});

// getline() drops each newline and adds no empty entry after the last one, so the size of the
// result is the number of lines printed.
std::vector<std::string> Lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The setting commands between the open and the close.
std::vector<Bytes> Settings(const sim::Instrument &instrument) {
    std::vector<Bytes> commands = instrument.commands();
    EXPECT_GE(commands.size(), 2u);
    // EXPECT_GE records the failure but carries on, and an ASSERT cannot be used in a function
    // that returns a value. This return keeps front(), back() and the iterator range below inside
    // the vector.
    if (commands.size() < 2) return {};
    EXPECT_EQ(commands.front(), kOpenWrite);
    EXPECT_EQ(commands.back(), kCloseWrite);
    return {commands.begin() + 1, commands.end() - 1};
}

class SweepToolTest : public SimTest {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kq6082-sweep-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory_ = pattern;
        lock_dir_ = directory_ + "/locks";
        std::filesystem::create_directory(lock_dir_);
        instrument = &bus.add("10000001");
    }
    void TearDown() override {
        // Waits for the tool's handle to go away, so a run that left the instrument open fails its
        // test here, whatever else the test checked.
        EXPECT_TRUE(instrument->wait_for_open_handles(0));
        std::filesystem::remove_all(directory_);
    }
    ToolRun Run(std::vector<std::string> args, const std::string &stdin_text = "") {
        args.insert(args.begin(), "sweep");
        return RunTool(args, lock_dir_, stdin_text);
    }
    // The stream is a temporary and closes at the end of its statement, so the list is complete on
    // disk before the tool opens it.
    std::string Write(const std::string &name, const std::string &text) {
        const std::string path = directory_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    sim::Instrument *instrument = nullptr;
    std::string directory_;
    std::string lock_dir_;
};

TEST_F(SweepToolTest, ElevenPointsGiveElevenJsonLinesWithIncreasingAppliedTimes) {
    const ToolRun run =
        Run({"--start", "1G", "--stop", "2G", "--points", "11", "--dwell", "1ms", "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 11u) << run.out;
    // Below any real time, so that the first step passes the strict comparison even if it was
    // applied at 0.
    double previous = -1;
    std::vector<Bytes> expected;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Json step = Json::parse(lines[i]);
        SCOPED_TRACE(lines[i]);
        const std::uint64_t hz = 1'000'000'000u + 100'000'000u * i;
        EXPECT_EQ(step.at("pass"), 0);
        EXPECT_EQ(step.at("index"), i);
        EXPECT_EQ(step.at("frequency"), hz);
        EXPECT_FALSE(step.contains("gain"));  // not set: not printed
        const double applied = step.at("applied");
        EXPECT_GT(applied, previous);
        EXPECT_GE(step.at("lateness").get<double>(), 0.0);
        previous = applied;
        expected.push_back(FrequencyCommand(hz));
    }
    // A 1 ms dwell: the tenth step is due 10 ms after the first (a lower bound).
    EXPECT_GE(previous, 0.010);
    // The expected packets were built from the same frequencies as the checks on the output lines,
    // so what was printed and what was sent must agree, in order and with nothing extra.
    EXPECT_EQ(Settings(*instrument), expected);
}

// CSV by default; at a constant gain only the frequency changes after the first step.
TEST_F(SweepToolTest, ConstantGainIsSentOnceAndCsvHasAHeader) {
    const ToolRun run =
        Run({"--start", "1G", "--stop", "3G", "--points", "3", "--gain", "10", "--repeat", "2"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<std::string> lines = Lines(run.out);
    // One header, then three points in each of two passes. For i = 5, i - 1 is 4, so the pass is 4
    // / 3 = 1 and the point 4 % 3 = 1, at 2 GHz.
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_EQ(lines[0], "pass,index,frequency,gain,applied,lateness");
    const std::regex line(R"(^(\d),(\d),(\d+),10\.00,(\d+\.\d{6}),(-?\d+\.\d{6})$)");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, line)) << lines[i];
        EXPECT_EQ(std::stoul(match[1]), (i - 1) / 3);
        EXPECT_EQ(std::stoul(match[2]), (i - 1) % 3);
        EXPECT_EQ(std::stoull(match[3]), 1'000'000'000u * ((i - 1) % 3 + 1));
    }
    // The gain goes out after the first frequency and is not repeated when the second pass starts.
    // The frequency is sent again there, because it changes from 3 GHz back to 1 GHz.
    EXPECT_EQ(Settings(*instrument),
              (std::vector<Bytes>{FrequencyCommand(1'000'000'000), GainCommand(1000),
                                  FrequencyCommand(2'000'000'000), FrequencyCommand(3'000'000'000),
                                  FrequencyCommand(1'000'000'000), FrequencyCommand(2'000'000'000),
                                  FrequencyCommand(3'000'000'000)}));
}

TEST_F(SweepToolTest, ListFromStandardInputOrAFileSetsItsColumns) {
    const std::string list =
        "frequency,gain,attenuation1,attenuation2,path,amplifier,filter,dwell\n"
        "1G,10,1,2,0,on,3,1ms\n"
        "1G,10,1,2,1,off,3,1ms\n"
        "2G,,,,,,,\n";
    // A command goes out where a row changes something. The first row sends six. The second
    // repeats the frequency, gain, attenuation and filter, so just the path (0x14) and the
    // amplifier (0x12) follow. The third has no value but its frequency and sends that alone.
    const std::vector<Bytes> expected = {FrequencyCommand(1'000'000'000),
                                         GainCommand(1000),
                                         Command({0x13, 1, 2}),
                                         Command({0x14, 0}),
                                         Command({0x12, 1}),
                                         Command({0x15, 3}),
                                         Command({0x14, 1}),
                                         Command({0x12, 0}),
                                         FrequencyCommand(2'000'000'000)};
    for (const bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "standard input");
        // Without this the second comparison would see the traffic of both runs. Each run is a new
        // process, so it sends the first row in full again.
        instrument->clear_trace();
        const ToolRun run = from_file ? Run({"--list", Write("plan.csv", list), "--json"})
                                      : Run({"--list", "-", "--json"}, list);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<std::string> lines = Lines(run.out);
        ASSERT_EQ(lines.size(), 3u);
        const Json first = Json::parse(lines[0]);
        EXPECT_EQ(first.at("attenuation1"), 1);
        EXPECT_EQ(first.at("attenuation2"), 2);
        EXPECT_EQ(first.at("amplifier"), 1);
        EXPECT_EQ(first.at("filter"), 3);
        EXPECT_EQ(first.at("gain"), 10.0);
        const Json last = Json::parse(lines[2]);
        EXPECT_EQ(last.at("index"), 2);
        // The gain cell of this row was empty, so the line must not show a gain, even though the
        // instrument still has the 10 set by the earlier rows.
        EXPECT_FALSE(last.contains("gain"));
        EXPECT_EQ(Settings(*instrument), expected);
    }
}

// A plan that is no plan is refused with status 2 before the instrument is
// even opened.
TEST_F(SweepToolTest, BadPlansExitTwoWithoutTraffic) {
    // The second list has a good row before the bad one, so it shows that the whole list is
    // checked before anything is sent.
    const struct {
        std::vector<std::string> args;
        std::string stdin_text;
        const char *message;
    } cases[] = {
        {{"--list", "-"}, "frequency,power\n1G,3\n", "unknown column 'power'"},
        {{"--list", "-"}, "frequency,gain\n1G,10\n2G,abc\n", "line 3: gain: 'abc'"},
        {{"--list", "-"}, "frequency\n7G\n", "line 2: frequency"},
        {{"--list", "-"}, "", "the list is empty"},
        {{"--list", "/nonexistent/plan.csv"}, "", "cannot read /nonexistent/plan.csv"},
        {{"--start", "1G", "--stop", "2G"}, "", "--points N or --step F"},
        {{"--start", "1G", "--stop", "2G", "--points", "3", "--dwell", "5min"}, "", "--dwell"},
        {{"--start", "1G", "--stop", "2G", "--points", "3", "--repeat", "never"}, "", "--repeat"},
        {{"--start", "1G", "--stop", "2G", "--points", "3", "--gain=-400"}, "", "--gain"},
        {{"--start", "1G", "--stop", "2G", "--points", "3", "--spacing", "log", "--step", "1M"},
         "",
         "one of them"},
    };
    for (const auto &c : cases) {
        std::string line;
        for (const std::string &arg : c.args) line += arg + " ";
        SCOPED_TRACE(line);
        const ToolRun run = Run(c.args, c.stdin_text);
        EXPECT_EQ(run.status, 2);
        EXPECT_THAT(run.err, HasSubstr(c.message));
        EXPECT_EQ(run.out, "");
    }
    EXPECT_EQ(instrument->opens(), 0u);
    EXPECT_TRUE(instrument->trace().empty());
}

TEST_F(SweepToolTest, FrequencyAboveTheRatingIsSentWithAWarningAndStatusFour) {
    // The points are 5.9, 6.0 and 6.1 GHz. 6.0 GHz itself lies within the rating, so the warning
    // counts 1. It changes the exit status, but the three points are still sent and printed.
    const ToolRun run = Run({"--start", "5.9G", "--stop", "6.1G", "--points", "3", "--json"});
    EXPECT_EQ(run.status, 4);
    EXPECT_THAT(run.err, HasSubstr("warning: 1 frequency lies above the rated 6 GHz"));
    EXPECT_EQ(Lines(run.out).size(), 3u);
    EXPECT_EQ(Settings(*instrument),
              (std::vector<Bytes>{FrequencyCommand(5'900'000'000), FrequencyCommand(6'000'000'000),
                                  FrequencyCommand(6'100'000'000)}));
}

TEST_F(SweepToolTest, FailedTransactionStopsWithStatusOneAndTheStepsApplied) {
    // The open's write, then the first two frequencies; the third's reply stalls.
    instrument->inject(sim::Fault::kStallIn, 3);
    const ToolRun run = Run({"--start", "1G", "--stop", "5G", "--points", "5", "--json"});
    EXPECT_EQ(run.status, 1);
    // Steps count from 0: points 0 and 1 were applied and printed, so the one that fails is step
    // 2, while the tally also says 2 steps applied.
    EXPECT_THAT(run.err, HasSubstr("sweep step 2 (pass 0, point 2): KQ6082_ERR_TRANSFER"));
    EXPECT_THAT(run.err, HasSubstr("2 steps applied"));
    EXPECT_EQ(Lines(run.out).size(), 2u);
    instrument->clear_faults();
}

// A signal during a long dwell stops at once, after the step already
// applied, and the instrument is closed.
TEST_F(SweepToolTest, SignalsStopDuringTheDwellAndClose) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        instrument->clear_trace();
        // Both rounds use the same instrument, so each measures the traffic from its own starting
        // count.
        const std::size_t before = instrument->transactions();
        ToolProcess tool({"sweep", "--start", "1G", "--stop", "2G", "--points", "3", "--dwell",
                          "600s", "--json"},
                         lock_dir_);
        // Waits up to 6000 times 10 ms, one minute, for the open and the first frequency. The
        // signal must not come earlier, or no step would have been applied and the message
        // expected below would not match.
        for (int i = 0; i < 6000 && instrument->transactions() < before + 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(instrument->transactions(), before + 2);  // open, first frequency
        kill(tool.pid(), signal_number);
        const ToolRun run = tool.Wait();  // a tool that waited out the dwell would hang here
        // The shell's convention for a program ended by a signal: 130 for SIGINT (2) and 143 for
        // SIGTERM (15).
        EXPECT_EQ(run.status, 128 + signal_number);
        EXPECT_THAT(run.err, HasSubstr("interrupted: 1 step applied"));
        EXPECT_EQ(Lines(run.out).size(), 1u);
        EXPECT_EQ(Settings(*instrument), std::vector<Bytes>{FrequencyCommand(1'000'000'000)});
    }
}

TEST_F(SweepToolTest, HelpNamesEveryOptionInTheManPage) {
    const ToolRun run = RunTool({"sweep", "--help"}, lock_dir_);
    EXPECT_EQ(run.status, 0);
    EXPECT_THAT(run.out, HasSubstr("Usage: kq6082 sweep "));
    EXPECT_THAT(run.out, HasSubstr("\n  4    warning"));
    EXPECT_THAT(run.out, HasSubstr("\n  3    no such instrument"));
    const std::string man = ReadFile(KQ6082_MAN_PAGE);
    for (const char *option : {"--start", "--stop", "--points", "--step", "--spacing", "--list",
                               "--gain", "--dwell", "--repeat", "--json", "--serial"}) {
        EXPECT_THAT(run.out, HasSubstr(option));
        // The source of the man page writes a hyphen as \-, so "--start" is looked for there as
        // \-\-start.
        std::string escaped;
        for (const char *c = option; *c != '\0'; ++c)
            escaped += *c == '-' ? "\\-" : std::string(1, *c);
        EXPECT_THAT(man, HasSubstr(escaped)) << option;
    }
    EXPECT_THAT(RunTool({"--help"}, lock_dir_).out, HasSubstr("sweep --list FILE"));
    EXPECT_EQ(instrument->opens(), 0u);
}

}  // namespace
}  // namespace kq6082::test
