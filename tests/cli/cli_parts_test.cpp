// The tool's pure parts: argument values, the hex dump and the progress bar.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "output.h"
#include "progress_bar.h"
#include "values.h"

namespace kq6082::cli {
namespace {

// Pins the parser to exact whole hertz, with unit suffixes accepted in either case. Results are
// compared as optionals, so a refused text (nullopt) can't pass for the valid answer 0 that "0"
// gives.
TEST(ParseFrequency, AcceptsTheUsualFormsExactly) {
    struct Case {
        const char *text;
        std::optional<std::uint64_t> hz;
    };
    // The near misses matter most: 1.000000001G is exactly 1000000001 Hz and passes, while one
    // more decimal place leaves 0.1 Hz over and is refused. In 20000000000G the number itself fits
    // 64 bits; only scaling by 10^9 to 2e19 overflows, so the product needs a check too.
    const Case cases[] = {
        {"2400000000", 2'400'000'000u},
        {"2.4e9", 2'400'000'000u},
        {"2400M", 2'400'000'000u},
        {"2.4G", 2'400'000'000u},
        {"2.4GHz", 2'400'000'000u},
        {"2.4ghz", 2'400'000'000u},
        {"100k", 100'000u},
        {"100kHz", 100'000u},
        {"5Hz", 5u},
        {"0", 0u},
        {"6.1G", 6'100'000'000u},
        {"1.000000001G", 1'000'000'001u},
        {"2.4", std::nullopt},  // no whole number of Hz
        {"1.0000000001G", std::nullopt},
        {"2.4X", std::nullopt},
        {"G", std::nullopt},
        {"Hz", std::nullopt},
        {"-1G", std::nullopt},
        {"2.4 G", std::nullopt},
        {"", std::nullopt},
        {"2.4GHzHz", std::nullopt},
        {"20000000000G", std::nullopt},  // above 2^64
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseFrequency(c.text), c.hz);
    }
}

TEST(ParseGain, AcceptsWhatTheCodeCanCarry) {
    struct Case {
        const char *text;
        std::optional<float> gain;
    };
    // The limits are those of hundredths in a signed 16-bit number: 327.67 gives 32767, and 327.68
    // would give 32768, one too many. Gains are compared exactly, so parsing must round to the
    // same float as the literal.
    const Case cases[] = {
        {"12.5", 12.5f},          {"-3", -3.0f},         {"0", 0.0f},
        {"327.67", 327.67f},      {"-327.67", -327.67f}, {"1e1", 10.0f},
        {"327.68", std::nullopt},  // would wrap
        {"-400", std::nullopt},   {"nan", std::nullopt}, {"inf", std::nullopt},
        {"12.5dB", std::nullopt}, {"", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseGain(c.text), c.gain);
    }
}

TEST(ParseNumbers, DecimalOrHexNeverOctal) {
    // Read as octal, this would be 8.
    EXPECT_EQ(ParseUnsigned("010", 255), 10u);
    EXPECT_EQ(ParseUnsigned("0x10", 255), 16u);
    EXPECT_EQ(ParseUnsigned("0XfF", 255), 255u);
    EXPECT_EQ(ParseUnsigned("256", 255), std::nullopt);
    EXPECT_EQ(ParseUnsigned("0x", 255), std::nullopt);
    EXPECT_EQ(ParseUnsigned("-1", 255), std::nullopt);
    EXPECT_EQ(ParseUnsigned("1 ", 255), std::nullopt);
    // The largest 64-bit value is accepted when it is the limit itself; the next one would wrap to
    // 0 if overflow were not caught.
    EXPECT_EQ(ParseUnsigned("18446744073709551615", ~0ull), ~0ull);
    EXPECT_EQ(ParseUnsigned("18446744073709551616", ~0ull), std::nullopt);

    EXPECT_EQ(ParseBytePair("3,0x04"), (std::pair<std::uint8_t, std::uint8_t>{3, 4}));
    EXPECT_EQ(ParseBytePair("3"), std::nullopt);
    EXPECT_EQ(ParseBytePair("3,256"), std::nullopt);
    const auto dac = ParseDacSetting("2:0xFFFF");
    // An assertion rather than an expectation, because the next lines dereference the optional.
    ASSERT_TRUE(dac);
    EXPECT_EQ(dac->selector, 2);
    EXPECT_EQ(dac->code, 0xFFFF);
    EXPECT_EQ(ParseDacSetting("256:1"), std::nullopt);
    EXPECT_EQ(ParseDacSetting("1:65536"), std::nullopt);
    EXPECT_EQ(ParseDacSetting("1,2"), std::nullopt);

    EXPECT_EQ(ParseOnOff("ON"), true);
    EXPECT_EQ(ParseOnOff("off"), false);
    EXPECT_EQ(ParseOnOff("yes"), std::nullopt);
}

TEST(ParseHexBytes, WordsOfWholeBytes) {
    using Bytes = std::vector<std::uint8_t>;
    EXPECT_EQ(ParseHexBytes({"de", "AD", "0xbeef"}), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(ParseHexBytes({}), Bytes{});
    // One quoted argument may hold several words.
    EXPECT_EQ(ParseHexBytes({"de ad", " be\tef "}), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
    // Each word needs an even number of digits, so "de a" fails on its second word. An argument
    // without any word is refused, although an empty argument list gives an empty result.
    for (const char *bad : {"abc", "0g", "", " ", "0x", "de a", "-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(ParseHexBytes({bad}), std::nullopt);
    }
}

TEST(HexDump, AddressHexAndAsciiPerSixteenBytes) {
    std::vector<std::uint8_t> bytes;
    // Eighteen bytes, 'A' to 'R', fill one row and leave two for the next, which shows the padding
    // of a short row. The zero byte prints as a dot, and the address carries from 7ff0 to 8000.
    for (int i = 0; i < 18; ++i) bytes.push_back(static_cast<std::uint8_t>('A' + i));
    bytes[1] = 0x00;
    EXPECT_EQ(HexDump(0x7FF0, bytes),
              "00007ff0  41 00 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |A.CDEFGHIJKLMNOP|\n"
              "00008000  51 52                                             |QR|\n");
    EXPECT_EQ(HexDump(0, {}), "");
}

TEST(Progress, LineShowsShareRateAndTimeLeft) {
    // 16384 bytes in 16 s are 1024 B/s, so the other 16384 need 16 s more. With nothing done and
    // no time elapsed, as in the second call, rate and time left are omitted.
    EXPECT_EQ(
        RenderProgress("read user EEPROM", 16384, 32768, 16.0),
        "read user EEPROM [############------------]  50%  16384/32768 B  1.0 KiB/s  0:16 left");
    EXPECT_EQ(RenderProgress("x", 0, 10, 0.0), "x [------------------------]   0%  0/10 B");
}

TEST(Progress, LineFitsTheColumnsNarrowingTheBarThenLeavingOutRateAndLabel) {
    struct Case {
        std::size_t columns;
        std::string line;
    };
    // The full line takes 85 characters with its 24-cell bar, and 86 columns don't widen it. At 79
    // the bar gives up 6 cells; at 70 it would shrink to 9, so rate and time go instead and the
    // bar is full again. Filled cells round down: half of 21 is 10.
    const Case cases[] = {
        {86,
         "read user EEPROM [############------------]  50%  16384/32768 B  1.0 KiB/s  0:16 "
         "left"},
        {79, "read user EEPROM [#########---------]  50%  16384/32768 B  1.0 KiB/s  0:16 left"},
        {70, "read user EEPROM [############------------]  50%  16384/32768 B"},
        {60, "read user EEPROM [##########-----------]  50%  16384/32768 B"},
        {50, "read user EEPROM [#####------]  50%  16384/32768 B"},
        {39, "[########---------]  50%  16384/32768 B"},
        {20, " 50%"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.columns);
        const std::string line = RenderProgress("read user EEPROM", 16384, 32768, 16.0, c.columns);
        EXPECT_EQ(line, c.line);
        EXPECT_LE(line.size(), c.columns);
    }
}

TEST(Progress, DisabledDrawsNothingAndEnabledIsRateLimited) {
    std::FILE *out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Taken before both bars, so the measured time can only exceed the enabled bar's lifetime and
    // the limit on redraws is never too strict.
    const auto start = ProgressBar::Clock::now();
    {
        // The inner scope ends the bar before the position is read, so output from its destructor
        // would count as well.
        ProgressBar quiet("q", 1'000'000, false, out);
        for (std::uint64_t i = 0; i < 1'000'000; ++i) quiet.Update(i);
    }
    EXPECT_EQ(std::ftell(out), 0);
    {
        ProgressBar bar("b", 300'000, true, out);
        for (std::uint64_t i = 0; i < 300'000; ++i) bar.Update(i);
    }
    const auto elapsed = ProgressBar::Clock::now() - start;
    // Repositioning is also what C requires between writing to a stream and reading from it.
    std::rewind(out);
    std::size_t redraws = 0;
    for (int c; (c = std::fgetc(out)) != EOF;) redraws += c == '\r';
    std::fclose(out);
    // At most one drawing per interval, plus the final erase.
    EXPECT_LE(redraws, static_cast<std::size_t>(elapsed / ProgressBar::kRedrawInterval) + 1);
}

}  // namespace
}  // namespace kq6082::cli
