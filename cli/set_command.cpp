// kq6082 set: every setting, applied in the order of its options (init
// first, store last). A new setting adds its option, its check and its step here.
#include <cstdio>
#include <functional>
#include <iostream>

#include "exit_status.h"
#include "interrupt.h"
#include "subcommand.h"
#include "values.h"

namespace kq6082::cli {
namespace {

// The check runs the same parser that ToSettings uses later, so text accepted on the command line
// also converts there.
const CLI::Validator kFrequency =
    Accepts([](const std::string &t) { return ParseFrequency(t); },
            "a frequency in Hz (e.g. 2400000000, 2.4e9, 2400M, 2.4G, 2.4GHz)");
// The lambda is called on the spot to build the message from the library's limits, so the help
// text follows them if they change.
const CLI::Validator kGain = Accepts(
    [](const std::string &t) { return ParseGain(t); },
    [] {
        char text[80];
        std::snprintf(text, sizeof text, "a gain in dB between %.2f and %.2f in steps of 0.01",
                      KQ6082_RF_GAIN_MIN_DB, KQ6082_RF_GAIN_MAX_DB);
        return std::string(text);
    }());
const CLI::Validator kOnOff =
    Accepts([](const std::string &t) { return ParseOnOff(t); }, "on or off");
const CLI::Validator kBytePair = Accepts([](const std::string &t) { return ParseBytePair(t); },
                                         "FIRST,SECOND with two numbers 0-255");
const CLI::Validator kDac = Accepts([](const std::string &t) { return ParseDacSetting(t); },
                                    "SELECTOR:CODE with a selector 0-255 and a code 0-65535");
// Options with a value are stored as text, where empty means not given. The help promises that
// settings are applied in the order listed, so the order here and the order in SettingSteps must
// be changed together.
void AddSetOptions(CLI::App &app, RawArguments &raw) {
    CLI::App &set =
        *app.add_subcommand("set", "change settings; several are applied in the order listed here");
    AddSerialOption(set, raw);
    // The limit of 1 is enforced only by this check; the conversion in ToSettings would take any
    // number up to 255.
    set.add_option("--init", raw.init, "initialise the instrument (register 0x01), mode 0 or 1")
        ->type_name("MODE")
        ->check(NumberUpTo(1, "0 or 1"));
    set.add_option("--frequency", raw.frequency,
                   "RF frequency in Hz: 2400000000, 2.4e9, 2400M, 2.4G or 2.4GHz (k, M, G with "
                   "or without Hz); above 6 GHz it is set, with a warning and exit status 4")
        ->type_name("FREQUENCY")
        ->check(kFrequency);
    set.add_option("--gain", raw.gain,
                   "RF gain in dB, steps of 0.01 dB (write a negative gain as --gain=-3)")
        ->type_name("DB")
        ->check(kGain);
    set.add_option("--amplifier", raw.amplifier, "RF amplifier on or off")
        ->type_name("on|off")
        ->check(kOnOff);
    set.add_option("--path", raw.path, "RF path, 0 or 1")
        ->type_name("N")
        ->check(NumberUpTo(1, "0 or 1"));
    set.add_option("--lo-out", raw.lo_out, "LO output on or off")
        ->type_name("on|off")
        ->check(kOnOff);
    set.add_option("--attenuation", raw.attenuation,
                   "RF attenuation: the first and the second byte (0-255 each)")
        ->type_name("FIRST,SECOND")
        ->check(kBytePair);
    set.add_option("--rf-filter", raw.rf_filter, "RF filter number, 0-255")
        ->type_name("N")
        ->check(NumberUpTo(0xFF, "a number 0-255"));
    set.add_option("--lo-filter", raw.lo_filter, "LO filter number, 0-255")
        ->type_name("N")
        ->check(NumberUpTo(0xFF, "a number 0-255"));
    set.add_option("--dc-offset-dac", raw.dc_offset_dac,
                   "DC offset DAC: selector 0-255 and code 0-65535")
        ->type_name("SELECTOR:CODE")
        ->check(kDac);
    set.add_option("--linearity-dac", raw.linearity_dac,
                   "linearity DAC: selector 0-255 and code 0-65535")
        ->type_name("SELECTOR:CODE")
        ->check(kDac);
    // A flag has no text to parse, so it goes straight into a bool and is copied as it is.
    set.add_flag("--store", raw.store,
                 "make the instrument store its current state (applied last)");
}

// Turns option text into a value, or into nothing when the option was not given. T occurs only in
// the return type and so has to be named at each call. The parser must succeed on any text that is
// not empty, since its result is used unchecked.
template <typename T, typename Parser>
std::optional<T> Optional(const std::string &text, Parser parse) {
    if (text.empty()) return std::nullopt;
    return *parse(text);  // already checked by CLI11
}

Settings ToSettings(const RawArguments &raw) {
    Settings s;
    // ParseUnsigned returns a wider type; the bound of 0xFF is what makes the cast to one byte
    // lossless.
    const auto byte = [](const std::string &t) -> std::optional<std::uint8_t> {
        if (auto v = ParseUnsigned(t, 0xFF)) return static_cast<std::uint8_t>(*v);
        return std::nullopt;
    };
    s.init = Optional<std::uint8_t>(raw.init, byte);
    s.frequency = Optional<std::uint64_t>(raw.frequency, ParseFrequency);
    s.gain = Optional<float>(raw.gain, ParseGain);
    s.amplifier = Optional<bool>(raw.amplifier, ParseOnOff);
    s.path = Optional<std::uint8_t>(raw.path, byte);
    s.lo_out = Optional<bool>(raw.lo_out, ParseOnOff);
    s.attenuation = Optional<std::pair<std::uint8_t, std::uint8_t>>(raw.attenuation, ParseBytePair);
    s.rf_filter = Optional<std::uint8_t>(raw.rf_filter, byte);
    s.lo_filter = Optional<std::uint8_t>(raw.lo_filter, byte);
    s.dc_offset_dac = Optional<DacSetting>(raw.dc_offset_dac, ParseDacSetting);
    s.linearity_dac = Optional<DacSetting>(raw.linearity_dac, ParseDacSetting);
    s.store = raw.store;
    // The optionals are tested for presence, not for their value, so "--init 0" or "--amplifier
    // off" counts as a setting. Only store is tested by its value.
    const bool any = s.init || s.frequency || s.gain || s.amplifier || s.path || s.lo_out ||
                     s.attenuation || s.rf_filter || s.lo_filter || s.dc_offset_dac ||
                     s.linearity_dac || s.store;
    if (!any) throw Invalid("set", "nothing to set: give at least one setting (see --help)");
    return s;
}

void CompleteSet(const RawArguments &raw, Request &request) {
    request.settings = ToSettings(raw);
}

// An empty list gives "none", so that a report reads "applied: none" instead of breaking off.
std::string Join(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words) text += (text.empty() ? "" : ", ") + word;
    return text.empty() ? "none" : text;
}

// One setting ready to be applied: the library call waits in apply until RunSet reaches it, while
// the text for -v is already made. The name is what the failure and interruption reports list.
struct SettingStep {
    std::string name;
    std::string done;  // for -v: "frequency 2400000000 Hz"
    std::function<int32_t()> apply;
};

std::string OnOff(bool on) {
    return on ? "on" : "off";
}

// The requested settings in the order they are applied.
std::vector<SettingStep> SettingSteps(const Settings &s, DeviceHandle *h) {
    std::vector<SettingStep> steps;
    // Calls done at once, but only for a wanted setting; the lambdas passed below read their
    // optional without a check and rely on that. apply is just stored for later.
    const auto add = [&](bool wanted, const char *name, const std::function<std::string()> &done,
                         std::function<int32_t()> apply) {
        if (wanted) steps.push_back({name, done(), std::move(apply)});
    };
    const auto number = [](auto value) { return std::to_string(static_cast<unsigned>(value)); };
    // The two lambdas capture differently on purpose. The text is built before add returns, so
    // references will do. The call runs after this function has ended, so it holds its own copy of
    // the settings and of the handle. New steps must keep this difference.
    add(
        s.init.has_value(), "init", [&] { return "init mode " + number(*s.init); },
        [=] { return kq6082_InitDevice(h, *s.init); });
    // The text names the frequency that is sent, which can differ from the one requested; the
    // library call still gets the requested one.
    add(
        s.frequency.has_value(), "frequency",
        [&] { return "frequency " + std::to_string(tools::FrequencySent(*s.frequency)) + " Hz"; },
        [=] { return kq6082_SetFrequency(h, *s.frequency); });
    add(
        s.gain.has_value(), "gain",
        [&] {
            char text[32];
            std::snprintf(text, sizeof text, "gain %.2f dB", static_cast<double>(*s.gain));
            return std::string(text);
        },
        [=] { return kq6082_SetRfGain(h, *s.gain); });
    add(
        s.amplifier.has_value(), "amplifier", [&] { return "amplifier " + OnOff(*s.amplifier); },
        [=] { return kq6082_SetRfAmplifier(h, *s.amplifier); });
    add(
        s.path.has_value(), "path", [&] { return "path " + number(*s.path); },
        [=] { return kq6082_SetRfPath(h, *s.path); });
    add(
        s.lo_out.has_value(), "lo-out", [&] { return "LO output " + OnOff(*s.lo_out); },
        [=] { return kq6082_SetLoOut(h, *s.lo_out); });
    // Both bytes travel in one call, so the pair is a single step: it is applied or reported as a
    // whole, as in "attenuation 10,20".
    add(
        s.attenuation.has_value(), "attenuation",
        [&] {
            return "attenuation " + number(s.attenuation->first) + "," +
                   number(s.attenuation->second);
        },
        [=] { return kq6082_SetRfAttenuation(h, s.attenuation->first, s.attenuation->second); });
    add(
        s.rf_filter.has_value(), "rf-filter", [&] { return "RF filter " + number(*s.rf_filter); },
        [=] { return kq6082_SetRfFilter(h, *s.rf_filter); });
    add(
        s.lo_filter.has_value(), "lo-filter", [&] { return "LO filter " + number(*s.lo_filter); },
        [=] { return kq6082_SetLoFilter(h, *s.lo_filter); });
    // Selector and code are shown in the form the option takes them, for example "DC offset DAC
    // 3:1200".
    add(
        s.dc_offset_dac.has_value(), "dc-offset-dac",
        [&] {
            return "DC offset DAC " + number(s.dc_offset_dac->selector) + ":" +
                   number(s.dc_offset_dac->code);
        },
        [=] { return kq6082_SetDcOffsetDac(h, s.dc_offset_dac->selector, s.dc_offset_dac->code); });
    add(
        s.linearity_dac.has_value(), "linearity-dac",
        [&] {
            return "linearity DAC " + number(s.linearity_dac->selector) + ":" +
                   number(s.linearity_dac->code);
        },
        [=] {
            return kq6082_SetLinearityDac(h, s.linearity_dac->selector, s.linearity_dac->code);
        });
    // Has to stay last: it stores the state as it is at that moment, and a setting applied after
    // it would not be included.
    add(
        s.store, "store", [] { return std::string("stored the current state"); },
        [=] { return kq6082_StoreCurrentState(h); });
    return steps;
}

// The warning names the frequency the library actually sent.
std::string FrequencyWarning(std::uint64_t requested) {
    const std::uint64_t set = tools::FrequencySent(requested);
    std::string text =
        "warning: frequency " + std::to_string(requested) + " Hz lies above the rated 6 GHz; ";
    // If the value sent differs from the request, both appear in the message; if they are equal,
    // it just says that the frequency was set.
    if (set != requested) return text + "set to the highest, " + std::to_string(set) + " Hz";
    return text + "it was set";
}

// Applies the steps one by one and stops at the first real failure or at an interruption. Settings
// applied before that stay in force; nothing is rolled back, which is why both reports list what
// was applied and what was not.
int RunSet(const CommandInput &in) {
    const std::vector<SettingStep> steps = SettingSteps(in.request.settings, in.session.handle());
    std::vector<std::string> applied;
    int exit_status = kExitSuccess;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Collected before the step runs, so a step that fails counts as not applied. If frequency
        // fails among init, frequency and gain, the report is "applied: init; not applied:
        // frequency, gain".
        std::vector<std::string> rest;
        for (std::size_t j = i; j < steps.size(); ++j) rest.push_back(steps[j].name);
        // A signal is noticed between steps, not within one. One that arrives during the last step
        // no longer changes the result: everything requested has been applied by then.
        if (Interrupted()) {
            return ReportInterrupted("applied: " + Join(applied) + "; not applied: " + Join(rest));
        }
        const int32_t status = steps[i].apply();
        // This status means set with a warning, so the step joins the applied ones and the loop
        // goes on. The warning status survives later successes, while a later failure replaces it.
        // The requested frequency is read unchecked, which relies on this status coming from the
        // frequency step alone.
        if (status == KQ6082_ERR_FREQUENCY_RANGE) {
            Error(FrequencyWarning(*in.request.settings.frequency));
            exit_status = kExitWarning;
        } else if (status != KQ6082_OK) {
            Error(DescribeFailure("set " + steps[i].name, status));
            Error("applied: " + Join(applied) + "; not applied: " + Join(rest));
            return kExitInstrumentError;
        }
        applied.push_back(steps[i].name);
        if (in.request.verbose) {
            // The text for store is already a full phrase; the others need the verb, as in "set
            // gain -3.00 dB".
            std::cerr << (steps[i].name == "store" ? "" : "set ") << steps[i].done << "\n";
        }
    }
    return exit_status;
}

}  // namespace

const Subcommand kSetCommand{"set", Command::kSet, AddSetOptions, CompleteSet, nullptr, RunSet};

}  // namespace kq6082::cli
