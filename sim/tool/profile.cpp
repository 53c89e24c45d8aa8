/*
 * Reads a profile file into points and computes the temperature and status for a given time.
 * read_profile() guarantees at least one point, a first time of 0 and strictly rising times;
 * Profile::at() builds its wrap-around and interpolation on that. Bad input ends in a UsageError
 * that names the option and file, and for a bad line its number.
 */
#include "profile.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "options.h"

namespace kq6082::sim_tool {

Profile::Value Profile::at(double seconds) const {
    if (points.empty()) return {0, std::nullopt};
    // The last point's time is the length of one round. A single point has length 0, for which
    // fmod would give NaN, so t is then simply 0.
    const double period = points.back().seconds;
    // After the last point the profile starts again from its first.
    const double t = period > 0 ? std::fmod(std::max(seconds, 0.0), period) : 0;
    std::optional<uint8_t> status;
    std::size_t i = 0;
    for (; i < points.size(); ++i) {
        if (points[i].seconds > t) break;
        if (points[i].status) status = points[i].status;
    }
    if (i == 0) return {points.front().celsius, status};
    if (i == points.size()) return {points.back().celsius, status};
    const ProfilePoint &from = points[i - 1];
    const ProfilePoint &to = points[i];
    // The loop stopped with from.seconds <= t < to.seconds, so the divisor is above 0. With points
    // "0 20" and "10 30", 12.5 s wraps to t = 2.5, a share of 0.25 and 22.5 degrees.
    const double share = (t - from.seconds) / (to.seconds - from.seconds);
    return {from.celsius + share * (to.celsius - from.celsius), status};
}

Profile read_profile(const std::string &option, const std::string &path) {
    std::ifstream file(path);
    if (!file) throw UsageError(option + ": cannot read '" + path + "'");
    Profile profile;
    std::string line;
    // Blank and comment lines are counted too, so the number in a message matches the file.
    for (int number = 1; std::getline(file, line); ++number) {
        const auto hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (fields.empty()) continue;
        const std::string where = option + " " + path + ", line " + std::to_string(number) + ": ";
        if (fields.size() > 3 || fields.size() < 2) {
            throw UsageError(where + "needs SECONDS CELSIUS [STATUS], not '" + line + "'");
        }
        ProfilePoint point;
        char *end = nullptr;
        point.seconds = std::strtod(fields[0].c_str(), &end);
        // strtod must have used the whole word, so "12x" is refused. Equal times are refused as
        // well, since at() divides by their difference.
        if (*end != '\0' || !std::isfinite(point.seconds) || point.seconds < 0 ||
            (!profile.points.empty() && point.seconds <= profile.points.back().seconds) ||
            (profile.points.empty() && point.seconds != 0)) {
            throw UsageError(where + "times start at 0 and go up, not '" + fields[0] + "'");
        }
        point.celsius = std::strtod(fields[1].c_str(), &end);
        if (*end != '\0' || !std::isfinite(point.celsius) || std::fabs(point.celsius) > 256.0) {
            throw UsageError(where + "needs degrees C from -256 to 256, not '" + fields[1] + "'");
        }
        if (fields.size() == 3) {
            // Base 0 takes decimal, 0x and leading-zero octal, so "010" is 8. strtoul would accept
            // a minus sign and wrap the value, hence the separate test for '-'.
            const unsigned long status = std::strtoul(fields[2].c_str(), &end, 0);
            if (*end != '\0' || fields[2][0] == '-' || status > 0xFF) {
                throw UsageError(where + "needs a status byte (0..255 or 0x00..0xff), not '" +
                                 fields[2] + "'");
            }
            point.status = static_cast<uint8_t>(status);
        }
        profile.points.push_back(point);
    }
    if (profile.points.empty()) throw UsageError(option + ": '" + path + "' holds no point");
    return profile;
}

}  // namespace kq6082::sim_tool
