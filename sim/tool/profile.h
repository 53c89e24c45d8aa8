// --profile FILE: how an instrument's temperature and status byte change
// while the program runs, so that live plots, status changes and alarms can
// be tried without hardware. One point a line, "SECONDS CELSIUS [STATUS]":
// the temperature goes in a straight line from point to point, the status
// byte changes at a point that gives one; after the last point the profile
// starts again from its first.
#ifndef KQ6082_SIM_TOOL_PROFILE_H
#define KQ6082_SIM_TOOL_PROFILE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kq6082::sim_tool {

struct ProfilePoint {
    double seconds = 0;
    double celsius = 0;
    std::optional<uint8_t> status;  // kept from the point before when not given
};

struct Profile {
    std::vector<ProfilePoint> points;  // times from 0, increasing

    struct Value {
        double celsius;
        std::optional<uint8_t> status;  // nothing before the first point that gives one
    };
    // The temperature and status `seconds` after the start.
    Value at(double seconds) const;
};

// Reads a profile file; throws UsageError (naming `option` and the line) for a file that
// cannot be read or a line that is not "SECONDS CELSIUS [STATUS]" with times from 0 up,
// temperatures from -256 to 256 and a status byte 0..255 or 0x00..0xff. '#' starts a
// comment.
Profile read_profile(const std::string &option, const std::string &path);

}  // namespace kq6082::sim_tool

#endif
