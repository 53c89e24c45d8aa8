/*
 * Turns a command line into a RunPlan: global settings, a list of instruments with their faults,
 * and the program to run. parse_arguments calls parse, which looks each argument up in two tables,
 * one for faults and one for the other options, and applies the entry to a shared Parser.
 * Instrument options go to the defaults until a --serial copies those into a new instrument, and
 * --state sends a file's arguments through the same parse. Rules that span several options are
 * checked once everything has been read. Input refused here leaves as a UsageError.
 */
#include "options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fstream>

namespace kq6082::sim_tool {
namespace {

using sim::Fault;

// At most this many characters of a serial fit in a USB string descriptor.
constexpr std::size_t kMaxSerialLength = 126;
constexpr unsigned long kMaxTransaction = 1000000000;
constexpr unsigned long kMaxReplugMs = 3600000;  // an hour

// Where the options being parsed go: the defaults for every instrument until the first
// --serial, then the instrument that --serial added.
//
// An instrument's option right after --state (before the next --serial)
// overrides the file: it applies to the defaults and to every instrument the
// file added, whatever the file set for them.
struct Parser {
    RunPlan plan;
    // Copied into an instrument at its --serial, so a later change here does not reach instruments
    // that already exist.
    InstrumentPlan defaults;
    // False while options go to the defaults. read_state_file clears it for the start of a file,
    // so it can be false although plan.instruments is not empty.
    bool have_instrument = false;
    // Shared by the command line and the state files, so --trace in both is refused as a
    // duplicate.
    std::set<std::string> global_given;
    std::set<std::string> state_files;  // being read, against a file that includes itself

    std::string after_state;                     // the --state file just read; empty: none
    std::vector<std::size_t> state_instruments;  // the instruments it added
    std::set<std::string> after_state_given;     // options given after it
    InstrumentPlan *overriding = nullptr;        // the plan an override is applied to now

    // The plan an instrument option writes to. Do not keep the reference across a --serial, which
    // appends to plan.instruments and may move its elements.
    InstrumentPlan &current() {
        if (overriding != nullptr) return *overriding;
        return have_instrument ? plan.instruments.back() : defaults;
    }
    // Names the target that current() picks, for error messages; both must test in the same order.
    std::string scope() const {
        if (overriding != nullptr) return "the instruments of --state " + after_state;
        return have_instrument ? "instrument " + plan.instruments.back().usb.serial
                               : "all instruments";
    }
};

[[noreturn]] void refuse(const std::string &message) {
    throw UsageError(message);
}

// Takes the whole text or nothing: empty text, trailing characters and overflow give nullopt. The
// sign is tested first because strtoull accepts '-1' and wraps it to a huge value.
std::optional<unsigned long long> parse_unsigned(const std::string &text, int base) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
    // strtoull sets errno on overflow but does not reset it on success, so a stale value would
    // make a good number fail.
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

// Decimal, or hexadecimal with 0x.
std::optional<unsigned long long> parse_integer(const std::string &text) {
    // The base is chosen here and not by strtoull, so a leading zero does not mean octal: '010' is
    // 10 and '0x10' is 16. A bare '0x' is too short for this branch and fails as a decimal at the
    // 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        return parse_unsigned(text.substr(2), 16);
    }
    return parse_unsigned(text, 10);
}

// Both bounds are inclusive. The text in what completes the sentence "option needs ...", so it
// should state the same range as min and max.
unsigned long long integer_in(const std::string &option, const std::string &text,
                              unsigned long long min, unsigned long long max, const char *what) {
    const auto value = parse_integer(text);
    if (!value || *value < min || *value > max) {
        refuse(option + " needs " + what + ", not '" + text + "'");
    }
    return *value;
}

// Reads hexadecimal with or without 0x, unlike parse_integer: '1234' gives 0x1234.
uint16_t usb_id(const std::string &option, const std::string &text) {
    std::string digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    const auto value = parse_unsigned(digits, 16);
    // The length test also refuses padded numbers such as '00012', whose value would fit.
    if (!value || *value > 0xFFFF || digits.size() > 4) {
        refuse(option + " needs a hexadecimal number up to FFFF, not '" + text + "'");
    }
    return static_cast<uint16_t>(*value);
}

// "A=B" (or "A:B") split in two.
std::pair<std::string, std::string> pair_of(const std::string &option, const std::string &text,
                                            char separator, const char *form) {
    // Splits at the first separator: '1=2=3' gives '1' and '2=3', and the second then fails as a
    // number. Either half may be empty; the callers pass both to integer_in, which refuses that.
    const auto at = text.find(separator);
    if (at == std::string::npos) refuse(option + " needs " + form + ", not '" + text + "'");
    return {text.substr(0, at), text.substr(at + 1)};
}

void check_serial(const std::string &serial) {
    if (serial.empty()) refuse("--serial needs a serial number, not an empty string");
    if (serial.size() > kMaxSerialLength) {
        refuse("--serial: '" + serial.substr(0, 20) + "...' is " + std::to_string(serial.size()) +
               " characters long; a USB string descriptor holds at most " +
               std::to_string(kMaxSerialLength));
    }
    for (unsigned char c : serial) {
        // The range leaves out control characters, the space (0x20), DEL (0x7F) and the bytes of
        // non-ASCII characters.
        if (c < 0x21 || c > 0x7E) {
            refuse("--serial '" + serial + "': only printable ASCII characters, no spaces");
        }
    }
}

std::size_t file_size(const std::string &option, const std::string &path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) refuse(option + ": cannot read '" + path + "'");
    // Tested before the file is opened, because opening a FIFO for reading would block until a
    // writer appears.
    if (!S_ISREG(info.st_mode)) refuse(option + ": '" + path + "' is no regular file");
    std::ifstream file(path, std::ios::binary);
    if (!file) refuse(option + ": cannot read '" + path + "'");
    return static_cast<std::size_t>(info.st_size);
}

void check_eeprom_image(const std::string &option, const std::string &path, std::size_t size,
                        const char *what) {
    // The size is an upper limit; a shorter image passes.
    if (file_size(option, path) > size) {
        refuse(option + ": '" + path + "' is larger than the " + what + " (" +
               std::to_string(size) + " bytes)");
    }
}

// Looks at the directory and leaves the file alone, so the file need not exist yet and parsing
// does not create or truncate it.
void check_writable_place(const std::string &option, const std::string &path) {
    if (path.empty()) refuse(option + " needs a file name");
    const auto slash = path.rfind('/');
    // The slash is kept so that '/out' gives '/' and not an empty name. A plain 'out' gives '.'.
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        refuse(option + ": there is no directory '" + directory + "' for '" + path + "'");
    }
}

// ---- fault options ----

struct FaultOption {
    const char *name;
    Fault fault;
    // True: the fault is stored in InstrumentPlan::once under its transaction number. False: it
    // takes the single lasting slot.
    bool once;
    bool counts_normal;  // N normal transactions first (--unplug-after); else N is the faulty one
};
constexpr FaultOption kFaultOptions[] = {
    {"--no-reply-from", Fault::kNoReply, false, false},
    {"--stall-out-from", Fault::kStallOut, false, false},
    {"--stall-in-from", Fault::kStallIn, false, false},
    {"--short-reply-from", Fault::kShortReply, false, false},
    {"--unplug-after", Fault::kUnplugBefore, false, true},
    {"--unplug-during", Fault::kUnplugDuring, false, false},
    {"--no-reply-once", Fault::kNoReply, true, false},
    {"--stall-out-once", Fault::kStallOut, true, false},
    {"--stall-in-once", Fault::kStallIn, true, false},
    {"--fail-once", Fault::kStallIn, true, false},
    {"--short-reply-once", Fault::kShortReply, true, false},
};

// Builds a FaultPlan and stores it in the current target. For '--short-reply-once 5:3' the reply
// length is 3, the key in once is 5 and after is 4.
void apply_fault(Parser &p, const FaultOption &option, const std::string &value) {
    std::string text = value;
    FaultPlan plan;
    plan.fault = option.fault;
    plan.option = option.name;
    if (option.fault == Fault::kShortReply) {
        const auto parts =
            pair_of(option.name, value, ':', "N:L with a reply length L from 0 to 7");
        plan.short_length = static_cast<std::size_t>(
            integer_in(option.name, parts.second, 0, 7, "N:L with a reply length L from 0 to 7"));
        text = parts.first;
    }
    const unsigned long long min = option.counts_normal ? 0 : 1;
    const unsigned long long n =
        integer_in(option.name, text, min, kMaxTransaction,
                   min ? "a transaction number from 1" : "a number of transactions from 0");
    // Holds how many transactions come before the fault. '--unplug-after 3' counts those and
    // stores 3; '--unplug-during 3' names the faulty one and stores 2.
    plan.after = static_cast<std::size_t>(option.counts_normal ? n : n - 1);
    InstrumentPlan &target = p.current();
    if (option.once) {
        const std::size_t number = static_cast<std::size_t>(n);
        if (p.overriding != nullptr) target.once.erase(number);  // the file's fault gives way
        // emplace leaves an existing entry alone, so on a clash the iterator points at the earlier
        // fault and the message can name its option.
        auto [it, added] = target.once.emplace(number, plan);
        if (!added) {
            refuse(std::string(option.name) + " " + value + ": transaction " + text + " of " +
                   p.scope() + " already fails by " + it->second.option);
        }
        return;
    }
    // A fault copied from the defaults may be replaced by the instrument's own. Clearing
    // lasting_inherited below then makes a second one an error. An override after --state replaces
    // what is there.
    if (target.lasting && !target.lasting_inherited && p.overriding == nullptr) {
        refuse("only one of the '-from'/'--unplug-' faults per instrument: " +
               target.lasting->option + " and " + option.name + " for " + p.scope());
    }
    target.lasting = plan;
    target.lasting_inherited = false;
}

// ---- the option table ----

enum class Value { kNone, kRequired, kOptional };  // kOptional: only as --name=value
enum class Scope { kGlobal, kInstrument };

struct Option {
    const char *name;
    Value value;
    Scope scope;
    // The value is empty for a kNone option and can be empty for the others through '--name=', so
    // a handler that needs text must check for it.
    void (*apply)(Parser &, const std::string &option, const std::string &value);
};

// Starts an instrument as a copy of the defaults as they stand now. The instrument options that
// follow reach it through current().
void add_instrument(Parser &p, const std::string &, const std::string &serial) {
    check_serial(serial);
    for (const InstrumentPlan &other : p.plan.instruments) {
        if (other.usb.serial == serial) refuse("--serial " + serial + " is given twice");
    }
    InstrumentPlan instrument = p.defaults;
    instrument.usb.serial = serial;
    // The copied names belong to the defaults. If they stayed, the instrument could not set its
    // own value for the same option, and check_instrument would take an inherited --replug-after
    // for its own.
    instrument.given.clear();
    instrument.lasting_inherited = instrument.lasting.has_value();
    p.plan.instruments.push_back(std::move(instrument));
    p.have_instrument = true;
    p.after_state.clear();  // what follows is this instrument's
}

void set_trace(Parser &p, const std::string &, const std::string &value) {
    // A plain --trace and '--trace=' both arrive here as an empty value.
    if (value.empty() || value == "text") {
        p.plan.trace = TraceFormat::kText;
    } else if (value == "json") {
        p.plan.trace = TraceFormat::kJson;
    } else {
        refuse("--trace takes =text or =json, not '" + value + "'");
    }
}

void set_temperature(Parser &p, const std::string &option, const std::string &value) {
    char *end = nullptr;
    errno = 0;
    const double celsius = std::strtod(value.c_str(), &end);
    // Empty text needs its own test, since strtod would stop at the terminator and yield 0. The
    // finite test catches 'nan', which strtod accepts and for which the comparison with 256 is
    // false.
    if (value.empty() || *end != '\0' || errno != 0 || !std::isfinite(celsius) ||
        std::fabs(celsius) > 256.0) {
        refuse(option + " needs degrees C from -256 to 256, not '" + value + "'");
    }
    p.current().temperature = celsius;
}

// Searched by name in parse and option_scope. Handlers of instrument options write through
// p.current(), which lets one entry serve the defaults, an instrument and an override.
const Option kOptions[] = {
    {"--serial", Value::kRequired, Scope::kGlobal, add_instrument},
    {"--trace", Value::kOptional, Scope::kGlobal, set_trace},
    {"--trace-file", Value::kRequired, Scope::kGlobal,
     [](Parser &p, const std::string &option, const std::string &value) {
         check_writable_place(option, value);
         p.plan.trace_file = value;
     }},
    {"--pcap", Value::kRequired, Scope::kGlobal,
     [](Parser &p, const std::string &option, const std::string &value) {
         check_writable_place(option, value);
         p.plan.pcap_file = value;
     }},
    {"--verbose", Value::kNone, Scope::kGlobal,
     [](Parser &p, const std::string &, const std::string &) { p.plan.verbose = true; }},
    {"--help", Value::kNone, Scope::kGlobal,
     [](Parser &p, const std::string &, const std::string &) { p.plan.help = true; }},
    {"--version", Value::kNone, Scope::kGlobal,
     [](Parser &p, const std::string &, const std::string &) { p.plan.version = true; }},
    {"--state", Value::kRequired, Scope::kGlobal, nullptr},  // read in parse()
    {"--preload", Value::kRequired, Scope::kGlobal,
     [](Parser &p, const std::string &option, const std::string &value) {
         if (value.empty() || value.find_first_of(": \t") != std::string::npos) {
             refuse(option + " needs one library (no ':' or spaces), not '" + value + "'");
         }
         p.plan.preload.push_back(value);
     }},
    {"--product-id", Value::kRequired, Scope::kInstrument,
     [](Parser &p, const std::string &option, const std::string &value) {
         p.current().usb.product_id = usb_id(option, value);
     }},
    {"--vendor-id", Value::kRequired, Scope::kInstrument,
     [](Parser &p, const std::string &option, const std::string &value) {
         p.current().usb.vendor_id = usb_id(option, value);
     }},
    {"--deny-open", Value::kNone, Scope::kInstrument,
     [](Parser &p, const std::string &, const std::string &) { p.current().usb.fail_open = true; }},
    {"--unreadable-serial", Value::kNone, Scope::kInstrument,
     [](Parser &p, const std::string &, const std::string &) {
         p.current().usb.fail_serial_read = true;
     }},
    {"--temperature", Value::kRequired, Scope::kInstrument, set_temperature},
    {"--status", Value::kRequired, Scope::kInstrument,
     [](Parser &p, const std::string &option, const std::string &value) {
         p.current().status = static_cast<uint8_t>(
             integer_in(option, value, 0, 0xFF, "a byte (0..255 or 0x00..0xff)"));
     }},
    {"--user-eeprom", Value::kRequired, Scope::kInstrument,
     [](Parser &p, const std::string &option, const std::string &value) {
         check_eeprom_image(option, value, sim::kUserEepromSize, "user EEPROM");
         p.current().user_eeprom_file = value;
     }},
    {"--cal-eeprom", Value::kRequired, Scope::kInstrument,
     [](Parser &p, const std::string &option, const std::string &value) {
         check_eeprom_image(option, value, sim::kCalEepromSize, "calibration EEPROM");
         p.current().cal_eeprom_file = value;
     }},
    {"--save-user-eeprom", Value::kRequired, Scope::kInstrument,
     [](Parser &p, const std::string &option, const std::string &value) {
         check_writable_place(option, value);
         p.current().save_user_eeprom_file = value;
     }},
    {"--cal-word", Value::kRequired, Scope::kInstrument,
     [](Parser &p, const std::string &option, const std::string &value) {
         const char *form = "ADDRESS=VALUE with an address up to 0xfffc and a 32-bit value";
         const auto parts = pair_of(option, value, '=', form);
         // The highest address leaves room for the four bytes of a word. The form text spells that
         // limit out as 0xfffc, so it must follow a change of kCalEepromSize.
         const auto address = integer_in(option, parts.first, 0, sim::kCalEepromSize - 4, form);
         const auto word = integer_in(option, parts.second, 0, 0xFFFFFFFFull, form);
         // A repeated address replaces the earlier word, so an instrument can change one word of
         // the defaults and keep the rest.
         p.current().cal_words[static_cast<uint16_t>(address)] = static_cast<uint32_t>(word);
     }},
    {"--profile", Value::kRequired, Scope::kInstrument,
     [](Parser &p, const std::string &option, const std::string &value) {
         p.current().profile = read_profile(option, value);
     }},
    {"--replug-after", Value::kRequired, Scope::kInstrument,
     [](Parser &p, const std::string &option, const std::string &value) {
         // The message spells the range out, so it must change together with kMaxReplugMs.
         p.current().replug_after_ms = static_cast<unsigned long>(
             integer_in(option, value, 0, kMaxReplugMs, "milliseconds (0..3600000)"));
     }},
    {"--rf-param", Value::kRequired, Scope::kInstrument,
     [](Parser &p, const std::string &option, const std::string &value) {
         const char *form = "K=VALUE with K from 0 to 4 and a 40-bit value";
         const auto parts = pair_of(option, value, '=', form);
         const auto k = integer_in(option, parts.first, 0, 4, form);
         const auto v = integer_in(option, parts.second, 0, 0xFFFFFFFFFFull, form);
         p.current().rf_params[static_cast<uint8_t>(k)] = v;
     }},
};

// Options that may be given more than once in one scope.
bool repeatable(const std::string &name) {
    // These skip the duplicate test by name. Clashes are found by value instead: add_instrument
    // compares serials, apply_fault transaction numbers. Any option whose name contains '-once'
    // becomes repeatable.
    return name == "--serial" || name == "--cal-word" || name == "--rf-param" ||
           name == "--preload" || name.find("-once") != std::string::npos || name == "--state";
}

// Options that make no sense with --deny-open: nothing reaches an instrument that cannot
// be opened.
bool needs_open(const InstrumentPlan &plan) {
    return plan.lasting || !plan.once.empty();
}

bool unplugs(const InstrumentPlan &plan) {
    // Looks at the lasting fault alone, as no one-time entry in kFaultOptions unplugs.
    return plan.lasting && (plan.lasting->fault == Fault::kUnplugBefore ||
                            plan.lasting->fault == Fault::kUnplugDuring);
}

void check_instrument(const InstrumentPlan &plan) {
    // For an instrument made by --serial, given leaves out what it inherited. A --replug-after
    // from the defaults is therefore not tested here but across all instruments in
    // parse_arguments.
    if (plan.given.count("--replug-after") && !unplugs(plan)) {
        refuse("instrument " + plan.usb.serial +
               ": --replug-after needs --unplug-after or --unplug-during (nothing to re-plug)");
    }
    if (plan.usb.fail_open && needs_open(plan)) {
        refuse("instrument " + plan.usb.serial +
               ": --deny-open and a fault option conflict (no transaction reaches an "
               "instrument that cannot be opened)");
    }
}

// Declared ahead because parse and read_state_file call each other: a state file may itself
// contain --state.
void parse(Parser &p, const std::vector<std::string> &arguments, std::size_t &i,
           bool from_state_file);

void read_state_file(Parser &p, const std::string &path) {
    if (!p.state_files.insert(path).second) refuse("--state " + path + " includes itself");
    const std::vector<std::string> arguments = state_file_arguments(path);
    const std::size_t before = p.plan.instruments.size();
    // The file's "defaults" are the defaults, even after a --serial.
    const bool had_instrument = p.have_instrument;
    p.have_instrument = false;
    p.after_state.clear();
    std::size_t i = 0;
    parse(p, arguments, i, true);
    // If the file added an instrument, the flag is already true and stays so. Otherwise the old
    // value comes back; left false after an earlier --serial, it would make parse_arguments add
    // its fallback instrument.
    if (p.plan.instruments.size() == before) p.have_instrument = had_instrument;
    // Removed after reading, so the set holds just the chain of files being read and a later
    // --state may name this one again.
    p.state_files.erase(path);
    // Set after the nested parse, since a --state inside the file leaves its own path here.
    p.after_state = path;
    p.state_instruments.clear();
    // With two instruments before the file and five after it, this records 2, 3 and 4. Instruments
    // from files it includes fall into the same range.
    for (std::size_t at = before; at < p.plan.instruments.size(); ++at)
        p.state_instruments.push_back(at);
    p.after_state_given.clear();
}

// An instrument's option after --state: the file's defaults and each of its
// instruments take it in place of what the file said.
template <typename Apply>
void override_state_file(Parser &p, const std::string &name, Apply apply) {
    // Repeats are tracked apart from the plans' own given sets, because the file may have set the
    // same option and that must not block the override.
    if (!repeatable(name) && !p.after_state_given.insert(name).second)
        refuse(name + " is given twice after --state " + p.after_state);
    // The defaults take part so that an instrument added by a later --serial gets the override
    // too.
    std::vector<InstrumentPlan *> targets{&p.defaults};
    for (const std::size_t at : p.state_instruments) targets.push_back(&p.plan.instruments[at]);
    for (InstrumentPlan *target : targets) {
        // Makes current() return this plan, so the ordinary handler works unchanged. For a file
        // with two instruments it runs three times.
        p.overriding = target;
        target->given.insert(name);
        apply();
    }
    p.overriding = nullptr;
}

void parse(Parser &p, const std::vector<std::string> &arguments, std::size_t &i,
           bool from_state_file) {
    for (; i < arguments.size(); ++i) {
        const std::string &argument = arguments[i];
        if (argument == "--") {
            if (from_state_file) refuse("a state file cannot name the program to run");
            ++i;
            // All that follows '--' belongs to the program, even if it looks like an option. A
            // '--' at the very end leaves the program empty, which parse_arguments refuses.
            p.plan.program.assign(arguments.begin() + static_cast<long>(i), arguments.end());
            i = arguments.size();
            return;
        }
        if (argument == "-h") {
            p.plan.help = true;
            continue;
        }
        if (argument.rfind("--", 0) != 0) {
            refuse("put '--' before the program to run ('" + argument + "')");
        }
        // Cuts at the first '=': '--cal-word=0x10=5' gives the name '--cal-word' and the value
        // '0x10=5'.
        const auto equals = argument.find('=');
        const std::string name = argument.substr(0, equals);
        const Option *option = nullptr;
        for (const Option &candidate : kOptions) {
            if (name == candidate.name) option = &candidate;
        }
        const FaultOption *fault = nullptr;
        for (const FaultOption &candidate : kFaultOptions) {
            if (name == candidate.name) fault = &candidate;
        }
        if (!option && !fault) refuse("unknown option '" + name + "'");
        // For a fault, option is null and must not be read; the scope test below keeps the same
        // order.
        const Value kind = fault ? Value::kRequired : option->value;

        // Stays empty for a kOptional option without '='. In '--trace json' the 'json' is thus
        // taken as the next argument and refused.
        std::string value;
        if (equals != std::string::npos) {
            if (kind == Value::kNone) refuse(name + " takes no value");
            value = argument.substr(equals + 1);
        } else if (kind == Value::kRequired) {
            // "--serial -- prog" or "--serial --trace": the value is missing.
            if (i + 1 >= arguments.size() || arguments[i + 1].rfind("--", 0) == 0) {
                refuse("option " + name + " needs a value");
            }
            value = arguments[++i];
        }

        const bool instrument_scope = fault || option->scope == Scope::kInstrument;
        // Global options in between do not end the override: in '--state f --verbose --status 1'
        // the status still replaces the file's. A --serial ends it by clearing after_state.
        if (instrument_scope && !from_state_file && !p.after_state.empty()) {
            override_state_file(p, name, [&] {
                if (fault)
                    apply_fault(p, *fault, value);
                else
                    option->apply(p, name, value);
            });
            continue;
        }
        // State files use the same sets, so an option given for the defaults on the command line
        // and again in a file's defaults is a duplicate.
        std::set<std::string> &given = instrument_scope ? p.current().given : p.global_given;
        if (!repeatable(name) && !given.insert(name).second) {
            refuse(name + " is given twice for " +
                   (instrument_scope ? p.scope() : std::string("kq6082-sim")));
        }
        // Handled here because the handler of --state in kOptions is null.
        if (name == "--state") {
            read_state_file(p, value);
        } else if (fault) {
            apply_fault(p, *fault, value);
        } else {
            option->apply(p, name, value);
        }
    }
}

}  // namespace

// Expects the bare name without '=value'. Faults have no scope field and count as instrument
// options; '-h' and '--' are in neither table and give kUnknown.
OptionScope option_scope(const std::string &name) {
    for (const FaultOption &fault : kFaultOptions) {
        if (name == fault.name) return OptionScope::kInstrument;
    }
    for (const Option &option : kOptions) {
        if (name == option.name) {
            return option.scope == Scope::kGlobal ? OptionScope::kGlobal : OptionScope::kInstrument;
        }
    }
    return OptionScope::kUnknown;
}

RunPlan parse_arguments(const std::vector<std::string> &arguments) {
    Parser p;
    std::size_t i = 0;
    parse(p, arguments, i, false);
    // Comes before the checks so that --help works without a program. Errors found by parse have
    // already been thrown.
    if (p.plan.help || p.plan.version) return p.plan;
    if (p.plan.program.empty()) refuse("no program to run (put it after '--')");
    // Without a --serial anywhere, one instrument is made from the defaults. It keeps their given
    // set, so check_instrument treats those options as its own.
    if (!p.have_instrument) {
        InstrumentPlan instrument = p.defaults;
        instrument.usb.serial = "10000001";
        p.plan.instruments.push_back(std::move(instrument));
    }
    // A --trace-file alone implies a text trace. This waits until parsing is done, so a
    // --trace=json before or after it is kept.
    if (!p.plan.trace_file.empty() && p.plan.trace == TraceFormat::kNone) {
        p.plan.trace = TraceFormat::kText;
    }
    // One instrument that unplugs is enough for a --replug-after in the defaults, as the others
    // merely inherit it.
    if (p.defaults.replug_after_ms &&
        std::none_of(p.plan.instruments.begin(), p.plan.instruments.end(), unplugs)) {
        refuse("--replug-after needs --unplug-after or --unplug-during (nothing to re-plug)");
    }
    std::set<std::string> saved;
    for (const InstrumentPlan &instrument : p.plan.instruments) {
        check_instrument(instrument);
        const std::string &file = instrument.save_user_eeprom_file;
        // A file name set in the defaults is copied to every --serial instrument, so with two of
        // them it is refused here.
        if (!file.empty() && !saved.insert(file).second) {
            refuse("--save-user-eeprom " + file +
                   " would be written by two instruments; give it after one --serial");
        }
    }
    return p.plan;
}

}  // namespace kq6082::sim_tool
