// kq6082-sim's command line (and state file) as a plan: which instruments to
// add, how each is set and which faults it has, where the trace goes, and the
// program to run. Every value is checked here; a bad one or a conflict is a
// UsageError with a message for the user.
#ifndef KQ6082_SIM_TOOL_OPTIONS_H
#define KQ6082_SIM_TOOL_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kq6082/sim.h"
#include "profile.h"

namespace kq6082::sim_tool {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct FaultPlan {
    sim::Fault fault = sim::Fault::kNone;
    std::size_t after = 0;  // normal transactions before it
    std::size_t short_length = 0;
    std::string option;  // as given, for messages
};

struct InstrumentPlan {
    sim::InstrumentOptions usb;
    std::optional<double> temperature;
    std::optional<uint8_t> status;
    std::string user_eeprom_file;       // loaded at start
    std::string cal_eeprom_file;        // loaded at start
    std::string save_user_eeprom_file;  // written when the program has ended
    std::map<uint16_t, uint32_t> cal_words;
    std::map<uint8_t, uint64_t> rf_params;
    std::optional<FaultPlan> lasting;
    bool lasting_inherited = false;         // from the options for all instruments: may be replaced
    std::map<std::size_t, FaultPlan> once;  // by transaction number
    std::optional<unsigned long> replug_after_ms;  // back this long after an unplug fault
    std::optional<Profile> profile;                // temperature and status over time
    std::set<std::string> given;                   // options given for this instrument
};

enum class TraceFormat { kNone, kText, kJson };

struct RunPlan {
    std::vector<InstrumentPlan> instruments;
    TraceFormat trace = TraceFormat::kNone;
    std::string trace_file;  // empty: stderr
    std::string pcap_file;   // empty: no capture
    bool verbose = false;
    std::vector<std::string> preload;  // put first in the program's LD_PRELOAD
    bool help = false;
    bool version = false;
    std::vector<std::string> program;  // PROGRAM ARGUMENT...
};

// Parses kq6082-sim's arguments (without argv[0]). Throws UsageError.
RunPlan parse_arguments(const std::vector<std::string> &arguments);

// Where an option (as "--name") applies: to the whole run, to instruments, or nowhere
// (no such option).
enum class OptionScope { kUnknown, kGlobal, kInstrument };
OptionScope option_scope(const std::string &name);

// The options a state file stands for, in command-line form: top-level keys are global
// options, "defaults" holds options for every instrument, "instruments" one object per
// instrument, each with its "serial" (see kq6082-sim --help). Throws UsageError.
std::vector<std::string> state_file_arguments(const std::string &path);

}  // namespace kq6082::sim_tool

#endif
