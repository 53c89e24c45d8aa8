// kq6082-sim's --profile: the value at each moment, and the files it refuses.
#include "profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "options.h"

namespace kq6082::sim_tool {
namespace {

// Feeds small profile texts to read_profile and checks either the values computed from them or the
// complaint they cause. WriteProfile puts the text in a uniquely named temporary file and returns
// its path; the caller must remove the file. A profile that was accepted is then asked for its
// temperature and status at chosen moments through at(), without any waiting.
std::string WriteProfile(const std::string &text) {
    char path[] = "/tmp/kq6082-profile-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << text;
    return path;
}

TEST(SimProfile, TemperatureIsInterpolatedStatusHeldAndTheProfileRepeats) {
    const std::string path = WriteProfile(
        "# warm up, trip bit 0 and 1, cool down\n"
        "0 30 0\n"
        "10 50      # no status: the one before holds\n"
        "20 40 0x03\n"
        "30 30\n");
    const Profile profile = read_profile("--profile", path);
    // The file can go before the first at() call, because the profile no longer needs it once
    // read.
    std::remove(path.c_str());
    struct Case {
        double seconds;
        double celsius;
        int status;
    };
    // At 5 s the value is halfway from 30 to 50, so 40. The last point's time is the period: 30 s
    // already counts as 0 s, with status 0 again, and 62.5 s is 2.5 s into the third round, 30 +
    // 20 * 0.25 = 35.
    for (const Case &c : {Case{0, 30, 0}, Case{5, 40, 0}, Case{10, 50, 0}, Case{15, 45, 0},
                          Case{20, 40, 3}, Case{25, 35, 3}, Case{30, 30, 0},  // starts again
                          Case{35, 40, 0}, Case{62.5, 35, 0}}) {
        const auto value = profile.at(c.seconds);
        EXPECT_DOUBLE_EQ(value.celsius, c.celsius) << "at " << c.seconds << " s";
        // Stops the test here when there is no status, since the next line dereferences it.
        ASSERT_TRUE(value.status.has_value()) << "at " << c.seconds << " s";
        EXPECT_EQ(*value.status, c.status) << "at " << c.seconds << " s";
    }
}

TEST(SimProfile, OnePointIsConstantAndNoStatusLeavesTheStatusAlone) {
    const std::string path = WriteProfile("0 -12.5\n");
    const Profile profile = read_profile("--profile", path);
    std::remove(path.c_str());
    // A single point at 0 leaves a period of zero length, so there is nothing to interpolate or
    // wrap, and late times must still give the same value.
    for (const double seconds : {0.0, 1.0, 1000.0}) {
        EXPECT_DOUBLE_EQ(profile.at(seconds).celsius, -12.5);
        EXPECT_FALSE(profile.at(seconds).status.has_value());
    }
}

TEST(SimProfile, MalformedFilesAreRefusedWithTheLine) {
    struct Case {
        const char *text;
        const char *message;
    };
    for (const Case &c : {
             Case{"1 30\n", "line 1: times start at 0"},
             Case{"0 30\n0 31\n", "line 2: times start at 0 and go up"},
             Case{"0 30\n5 31\n4 32\n", "line 3: times start at 0 and go up"},
             Case{"0 300\n", "line 1: needs degrees C"},
             Case{"0 30 256\n", "line 1: needs a status byte"},
             Case{"0 30 -1\n", "line 1: needs a status byte"},
             Case{"0 30 x\n", "line 1: needs a status byte"},
             Case{"\n0\n", "line 2: needs SECONDS CELSIUS [STATUS]"},
             Case{"0 1 2 3\n", "line 1: needs SECONDS CELSIUS [STATUS]"},
             Case{"# nothing\n", "holds no point"},
         }) {
        const std::string path = WriteProfile(c.text);
        // Caught by hand rather than with EXPECT_THROW so that the message can be searched for the
        // line number and reason.
        try {
            read_profile("--profile", path);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const UsageError &error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        std::remove(path.c_str());
    }
    // A file that cannot be opened gives the same error type as a malformed one.
    EXPECT_THROW(read_profile("--profile", "/nonexistent/profile"), UsageError);
}

}  // namespace
}  // namespace kq6082::sim_tool
