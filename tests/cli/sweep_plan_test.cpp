// kq6082 sweep's plan, built without an instrument: the frequencies of
// --start/--stop, the dwell and repeat values, the CSV list, and every
// refusal (each one a usage error before any traffic).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sweep_command.h"
#include "sweep_plan_cli.h"

namespace kq6082::cli {
namespace {

using ::testing::HasSubstr;
using Frequencies = std::vector<std::uint64_t>;

TEST(SweepPlan, SpacedAndSteppedFrequencies) {
    // Spaced lists include both ends and divide the span into one gap fewer than points: 0 to 10
    // in 4 points gives 3.33 and 6.67, rounded to 3 and 7. Logarithmic points keep a constant
    // ratio, so 400 to 100 in 3 points halves each time. Stepped lists end at the last point that
    // does not pass stop: 1.00 to 1.12 GHz by 50 MHz ends at 1.10 GHz. The step is a plain size;
    // its direction comes from start and stop.
    const struct {
        const char *name;
        Frequencies got;
        Frequencies expected;
    } cases[] = {
        {"linear, 11 points",
         SpacedFrequencies(1'000'000'000, 2'000'000'000, 11, false),
         {1'000'000'000, 1'100'000'000, 1'200'000'000, 1'300'000'000, 1'400'000'000, 1'500'000'000,
          1'600'000'000, 1'700'000'000, 1'800'000'000, 1'900'000'000, 2'000'000'000}},
        {"linear, downwards",
         SpacedFrequencies(2'000'000'000, 1'000'000'000, 3, false),
         {2'000'000'000, 1'500'000'000, 1'000'000'000}},
        {"linear, rounded to whole Hz", SpacedFrequencies(0, 10, 4, false), {0, 3, 7, 10}},
        {"linear, the top of the range without overflow",
         SpacedFrequencies(0, KQ6082_FREQUENCY_MAX_HZ, 3, false),
         {0, 3'050'000'000, KQ6082_FREQUENCY_MAX_HZ}},
        {"logarithmic, decades",
         SpacedFrequencies(1'000'000, 1'000'000'000, 4, true),
         {1'000'000, 10'000'000, 100'000'000, 1'000'000'000}},
        {"logarithmic, downwards", SpacedFrequencies(400, 100, 3, true), {400, 200, 100}},
        {"one frequency twice", SpacedFrequencies(5, 5, 2, false), {5, 5}},
        {"step landing on stop",
         *SteppedFrequencies(1'000'000'000, 1'200'000'000, 50'000'000),
         {1'000'000'000, 1'050'000'000, 1'100'000'000, 1'150'000'000, 1'200'000'000}},
        {"step passing stop",
         *SteppedFrequencies(1'000'000'000, 1'120'000'000, 50'000'000),
         {1'000'000'000, 1'050'000'000, 1'100'000'000}},
        {"step downwards", *SteppedFrequencies(300, 100, 100), {300, 200, 100}},
        {"step larger than the span", *SteppedFrequencies(100, 150, 100), {100}},
        {"step over the whole range",
         *SteppedFrequencies(0, KQ6082_FREQUENCY_MAX_HZ, 6'000'000'000),
         {0, 6'000'000'000}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
    // Steps of 1 Hz over the whole range would make billions of points, so the result is empty
    // instead of a list that fills the memory. A step of zero would never reach stop and is
    // refused the same way.
    EXPECT_FALSE(SteppedFrequencies(0, KQ6082_FREQUENCY_MAX_HZ, 1));  // too many points
    EXPECT_FALSE(SteppedFrequencies(0, 10, 0));
}

TEST(SweepPlan, DwellAndRepeatValues) {
    // A bare number is in seconds, units ignore case, and a blank may stand before the unit. The
    // result is whole microseconds in 32 bits: 4294.967295 s is exactly the largest value, and one
    // microsecond more is refused. 0.0001 ms is a tenth of a microsecond and is refused too, not
    // rounded down to the valid dwell of 0.
    const struct {
        const char *text;
        std::optional<std::uint32_t> microseconds;
    } dwells[] = {
        {"1ms", 1000},
        {"0.5s", 500000},
        {"250us", 250},
        {"2", 2000000},
        {"1.5 ms", 1500},
        {"10MS", 10000},
        {"0", 0},
        {"0us", 0},
        {"4294.967295s", UINT32_MAX},
        {"4294.967296s", std::nullopt},
        {"0.0001ms", std::nullopt},
        {"-1ms", std::nullopt},
        {"1m", std::nullopt},
        {"ms", std::nullopt},
        {"", std::nullopt},
        {"1h", std::nullopt},
        {"1e-3s", 1000},
        {"1,5ms", std::nullopt},
    };
    for (const auto &c : dwells) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseDwell(c.text), c.microseconds);
    }
    // "inf" becomes UINT32_MAX, the pass count of an endless sweep. 4294967296 is one more than
    // that and must be refused; cut to 32 bits it would turn into 0.
    const struct {
        const char *text;
        std::optional<std::uint32_t> passes;
    } repeats[] = {
        {"1", 1u},
        {"3", 3u},
        {"inf", UINT32_MAX},
        {"INF", UINT32_MAX},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"4294967296", std::nullopt},
        {"", std::nullopt},
        {"infinite", std::nullopt},
    };
    for (const auto &c : repeats) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseRepeat(c.text), c.passes);
    }
}

// The name in arguments.list selects the list mode, and the rows come from the stream, so no file
// called plan.csv has to exist. Without a list the builder gets a null stream.
std::optional<SweepPlan> Build(const SweepArguments &arguments, const std::string &list,
                               std::string &error) {
    std::istringstream text(list);
    return BuildSweepPlan(arguments, arguments.list.empty() ? nullptr : &text, error);
}

TEST(SweepPlan, StartStopPlanCarriesGainDwellAndRepeat) {
    SweepArguments a;
    a.start = "1G";
    a.stop = "6.05G";
    a.points = "3";
    a.gain = "-2.5";
    a.dwell = "2ms";
    a.repeat = "inf";
    std::string error;
    const auto plan = Build(a, "", error);
    ASSERT_TRUE(plan) << error;
    EXPECT_TRUE(plan->endless);
    EXPECT_EQ(plan->passes, UINT32_MAX);
    EXPECT_EQ(plan->fields, KQ6082_SWEEP_FREQUENCY | KQ6082_SWEEP_RF_GAIN);
    EXPECT_EQ(plan->above_rated, 1u);  // 6.05 GHz: sent as asked, with a warning
    ASSERT_EQ(plan->points.size(), 3u);
    EXPECT_EQ(plan->points[1].frequency, 3'525'000'000u);
    for (const KQ6082SweepPoint &point : plan->points) {
        EXPECT_EQ(point.rf_gain, -2.5f);
        EXPECT_EQ(point.dwell_us, 2000u);
    }
}

TEST(SweepPlan, ListColumnsInAnyOrderWithEmptyCellsAndDefaults) {
    SweepArguments a;
    a.list = "plan.csv";
    a.gain = "7";
    a.dwell = "1ms";
    const std::string list =
        "\xEF\xBB\xBF# a plan\n"
        " Dwell , frequency,gain,attenuation1,attenuation2,path,amplifier,filter\r\n"
        "5ms,1G,10,1,2,0,on,3\r\n"
        "\n"
        ",\"2,4G\"\n"  // quoted: a cell with a comma is no frequency
        ;
    std::string error;
    EXPECT_FALSE(Build(a, list, error));
    EXPECT_THAT(error, HasSubstr("line 5"));
    EXPECT_THAT(error, HasSubstr("2 values, but the header names 8 columns"));

    // Each row has eight cells, empty or not. The second leaves the gain to --gain and the dwell
    // to --dwell. The third names no frequency, which is allowed and gives a point that sets just
    // the gain.
    const std::string good =
        "dwell,frequency,gain,attenuation1,attenuation2,path,amplifier,filter\n"
        "5ms,1G,10,1,2,0,on,3\n"
        ",2G,,,,1,off,\n"
        "\"250us\",,,,,,,\n";
    const auto plan = Build(a, good, error);
    ASSERT_TRUE(plan) << error;
    ASSERT_EQ(plan->points.size(), 3u);
    const KQ6082SweepPoint &full = plan->points[0];
    EXPECT_EQ(full.fields, KQ6082_SWEEP_ALL_FIELDS);
    EXPECT_EQ(full.dwell_us, 5000u);
    EXPECT_EQ(full.frequency, 1'000'000'000u);
    EXPECT_EQ(full.rf_gain, 10.0f);
    EXPECT_EQ(full.rf_attenuation[0], 1);
    EXPECT_EQ(full.rf_attenuation[1], 2);
    EXPECT_EQ(full.rf_amplifier, 1);
    EXPECT_EQ(full.rf_filter, 3);
    const KQ6082SweepPoint &partial = plan->points[1];
    // The attenuation and filter cells were empty and no option fills them, so their bits stay
    // clear. The bits are what tells the 0 in rf_amplifier, a real "off", from the 0 in a setting
    // that was not given.
    EXPECT_EQ(partial.fields, KQ6082_SWEEP_FREQUENCY | KQ6082_SWEEP_RF_GAIN | KQ6082_SWEEP_RF_PATH |
                                  KQ6082_SWEEP_RF_AMPLIFIER);
    EXPECT_EQ(partial.rf_gain, 7.0f);    // --gain fills the empty cell
    EXPECT_EQ(partial.dwell_us, 1000u);  // --dwell too
    EXPECT_EQ(partial.rf_path, 1);
    EXPECT_EQ(partial.rf_amplifier, 0);
    EXPECT_EQ(plan->points[2].fields, KQ6082_SWEEP_RF_GAIN);
    EXPECT_EQ(plan->points[2].dwell_us, 250u);
    EXPECT_EQ(plan->passes, 1u);
    for (const KQ6082SweepPoint &point : plan->points)
        for (const std::uint8_t byte : point.reserved) EXPECT_EQ(byte, 0);
}

// Every refusal says what is wrong; the tool turns it into exit status 2.
TEST(SweepPlan, RefusalsNameTheProblem) {
    // An empty string stands for an option not given, which is how the "no stop" and "neither
    // points nor step" cases are made.
    const auto sweep = [](const char *start, const char *stop, const char *points,
                          const char *step = "", const char *spacing = "") {
        SweepArguments a;
        a.start = start;
        a.stop = stop;
        a.points = points;
        a.step = step;
        a.spacing = spacing;
        return a;
    };
    // Takes the arguments by value, so good and listed stay as they are and each case built here
    // differs from a valid plan in a single option.
    const auto with = [](SweepArguments a, std::string SweepArguments::*field, const char *value) {
        a.*field = value;
        return a;
    };
    const SweepArguments good = sweep("1G", "2G", "3");
    SweepArguments listed;
    listed.list = "-";
    const struct {
        const char *name;
        SweepArguments arguments;
        std::string list;
        const char *message;
    } cases[] = {
        {"nothing", SweepArguments{}, "", "give --start and --stop"},
        {"no stop", sweep("1G", "", "3"), "", "give --start and --stop"},
        {"points and step", sweep("1G", "2G", "3", "1M"), "", "one of them"},
        {"neither points nor step", sweep("1G", "2G", ""), "", "one of them"},
        {"one point", sweep("1G", "2G", "1"), "", "--points: '1'"},
        {"too many points", sweep("1G", "2G", "1000001"), "", "--points"},
        {"bad start", sweep("1X", "2G", "3"), "", "--start: '1X' is not a frequency"},
        {"start above the top", sweep("6.2G", "2G", "3"), "", "above the highest frequency"},
        {"stop above the top", sweep("1G", "7G", "3"), "", "--stop"},
        {"zero step", sweep("1G", "2G", "", "0"), "", "--step: '0'"},
        {"step too small", sweep("0", "6G", "", "1"), "", "more than 1000000 points"},
        {"log with step", sweep("1G", "2G", "", "1M", "log"), "", "--step makes even steps"},
        {"log from 0", sweep("0", "2G", "3", "", "log"), "", "above 0 Hz"},
        {"unknown spacing", sweep("1G", "2G", "3", "", "exp"), "", "--spacing: 'exp'"},
        {"gain out of range", with(good, &SweepArguments::gain, "400"), "", "--gain: '400'"},
        {"dwell without a known unit", with(good, &SweepArguments::dwell, "5min"), "",
         "--dwell: '5min'"},
        {"repeat 0", with(good, &SweepArguments::repeat, "0"), "", "--repeat: '0'"},
        {"list and start", with(listed, &SweepArguments::start, "1G"), "frequency\n1G\n",
         "not both"},
        {"list and spacing", with(listed, &SweepArguments::spacing, "log"), "frequency\n1G\n",
         "not both"},
        {"empty list", listed, "", "the list is empty"},
        {"header only", listed, "frequency,gain\n", "no points"},
        {"unknown column", listed, "frequency,power\n1G,3\n",
         "line 1: unknown column 'power' (the columns: frequency, gain, attenuation1"},
        {"column twice", listed, "gain,frequency,gain\n", "'gain' is named twice"},
        {"half an attenuation pair", listed, "frequency,attenuation1\n1G,3\n",
         "attenuation1 and attenuation2 go together"},
        {"half a pair in a row", listed, "attenuation1,attenuation2\n1,2\n3,\n",
         "line 3: give attenuation1 and attenuation2 together"},
        {"bad frequency", listed, "frequency\n1G\n2.5\n", "line 3: frequency: '2.5' is not"},
        {"frequency above the top", listed, "frequency\n6.2G\n", "line 2: frequency: frequency"},
        {"gain beyond the code", listed, "gain\n327.68\n", "line 2: gain: '327.68'"},
        {"NaN gain", listed, "gain\nnan\n", "gain: 'nan'"},
        {"path 2", listed, "path\n2\n", "path: '2' is not a path"},
        {"amplifier 2", listed, "amplifier\n2\n", "amplifier: '2'"},
        {"attenuation 256", listed, "attenuation1,attenuation2\n256,0\n", "attenuation1: '256'"},
        {"filter -1", listed, "filter\n-1\n", "filter: '-1'"},
        {"bad dwell", listed, "frequency,dwell\n1G,fast\n", "dwell: 'fast'"},
        {"too many cells", listed, "frequency\n1G,2G\n", "2 values, but the header names 1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh for each case, so a message left by an earlier refusal cannot satisfy the next
        // check.
        std::string error;
        std::istringstream text(c.list);
        EXPECT_FALSE(
            BuildSweepPlan(c.arguments, c.arguments.list.empty() ? nullptr : &text, error));
        EXPECT_THAT(error, HasSubstr(c.message));
    }
}

TEST(SweepPlan, OutputLinesCarryOnlyTheSettingsOfThePlan) {
    KQ6082SweepPoint point{};
    point.fields = KQ6082_SWEEP_FREQUENCY | KQ6082_SWEEP_RF_GAIN;
    point.frequency = 2'400'000'000;
    // 0.1f is not exactly 0.1; widened to double it is about 0.1000000015. The "gain":0.1 expected
    // below therefore requires that the extra digits do not reach the output.
    point.rf_gain = 0.1f;
    KQ6082SweepStep step{};
    step.pass = 1;
    step.point = 4;
    // The plan as a whole sets the attenuation, but this point does not. The CSV line keeps the
    // two columns and leaves their cells empty, so it still lines up with the header. The JSON
    // line is not given the plan's fields and leaves the keys out.
    const std::uint32_t fields =
        KQ6082_SWEEP_FREQUENCY | KQ6082_SWEEP_RF_GAIN | KQ6082_SWEEP_RF_ATTENUATION;
    EXPECT_EQ(SweepCsvHeader(fields),
              "pass,index,frequency,gain,attenuation1,attenuation2,applied,lateness");
    EXPECT_EQ(SweepCsvLine(fields, step, point, 0.0125, 0.0005),
              "1,4,2400000000,0.10,,,0.012500,0.000500");
    EXPECT_EQ(SweepJsonLine(step, point, 0.0125, 0.0005),
              R"({"pass":1,"index":4,"frequency":2400000000,"gain":0.1,"applied":0.0125,)"
              R"("lateness":0.0005})");
}

}  // namespace
}  // namespace kq6082::cli
