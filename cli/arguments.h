// What the user asked for, parsed and validated completely before any
// instrument is touched: a usage error never causes USB traffic.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "kq6082.h"
#include "sweep_plan_cli.h"
#include "values.h"

namespace kq6082::cli {

enum class Command {
    kList,
    kInfo,
    kSet,
    kEepromRead,
    kEepromWrite,
    kRegRead,
    kRegWrite,
    kRaw,
    kDoctor,
    kSweep,
};

enum class EepromArea { kUser, kCalibration };

constexpr std::uint32_t kUserEepromSize = KQ6082_USER_EEPROM_SIZE;
constexpr std::uint32_t kCalEepromSize = KQ6082_CAL_EEPROM_SIZE;
constexpr std::size_t kMinRawBytes = 8;    // the instrument reads commands of 8 bytes
constexpr std::size_t kMaxRawBytes = 512;  // one bulk packet
// The library's transfer timeout for a new handle, and what kq6082_SetTimeout takes.
constexpr std::uint32_t kDefaultTimeoutMs = KQ6082_TIMEOUT_DEFAULT_MS;
constexpr std::uint32_t kMinTimeoutMs = KQ6082_TIMEOUT_MIN_MS;
constexpr std::uint32_t kMaxTimeoutMs = KQ6082_TIMEOUT_MAX_MS;

// The settings of `set`, each present when given. They are applied in the
// order of the fields.
struct Settings {
    std::optional<std::uint8_t> init;
    std::optional<std::uint64_t> frequency;
    std::optional<float> gain;
    std::optional<bool> amplifier;
    std::optional<std::uint8_t> path;
    std::optional<bool> lo_out;
    std::optional<std::pair<std::uint8_t, std::uint8_t>> attenuation;
    std::optional<std::uint8_t> rf_filter;
    std::optional<std::uint8_t> lo_filter;
    std::optional<DacSetting> dc_offset_dac;
    std::optional<DacSetting> linearity_dac;
    bool store = false;
};

struct Request {
    Command command = Command::kList;
    std::string serial;  // empty: the one instrument attached
    std::uint32_t timeout_ms = kDefaultTimeoutMs;
    bool json = false;
    bool all = false;      // info --all
    bool verbose = false;  // -v: say what was done
    Settings settings;
    // eeprom
    EepromArea area = EepromArea::kUser;
    std::uint32_t address = 0;
    std::uint32_t count = 1;
    std::string output_path;  // eeprom read -o; "-" is stdout; empty: hex dump on stdout
    bool verify = false;
    // eeprom write data, raw command bytes
    std::vector<std::uint8_t> bytes;
    // reg
    std::uint8_t reg = 0;
    std::uint64_t value = 0;  // reg write value, reg read argument
    SweepPlan sweep;
};

struct ParseOutcome {
    std::optional<Request> request;  // nothing: exit with exit_status
    int exit_status = 0;
};

// Parses and validates the command line. Help, the version and usage
// errors are printed here (to `out` and `err`), and only an outcome without
// a request comes back then.
ParseOutcome ParseArguments(int argc, const char *const *argv, std::ostream &out,
                            std::ostream &err);

// "kq6082 1.1.0" and the library's version, as --version prints them.
std::string VersionText();

}  // namespace kq6082::cli
