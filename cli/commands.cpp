/*
 * Carries out one parsed request and turns its result into text and an exit status. RunRequest is
 * the way in: list, doctor and info --all find their own instruments, while the other commands are
 * looked up in a table and run on a session opened, and afterwards closed, around them. A handler
 * gets the request, the session and an optional output file as a CommandInput, reports its
 * failures through Error, and returns the status that the process should end with. The interrupt
 * flag is shared by all of this: it is polled between steps, and once it is set a failure counts
 * as the requested stop. Messages must be built right after the failing library call, because the
 * USB error is fetched from the library at that moment.
 */
#include "commands.h"

#include <libusb.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "attached_devices.h"
#include "doctor.h"
#include "eeprom_transfer.h"
#include "exit_status.h"
#include "files.h"
#include "interrupt.h"
#include "locked_session.h"
#include "messages.h"
#include "output.h"
#include "progress_bar.h"
#include "registers.h"
#include "selection.h"
#include "sweep_command.h"
#include "value_checks.h"

namespace kq6082::cli {
namespace {

using tools::InstrumentSession;

void Error(const std::string &message) {
    std::cerr << "kq6082: " << message << "\n";
}

// The failure of the call just made, in the core's words.
std::string DescribeFailure(const std::string &operation, int32_t status) {
    // The USB error is read here, not passed in, so call this before any other library call that
    // could replace it. Transfers that carry their own usb_error use tools::DescribeFailure
    // directly instead.
    return tools::DescribeFailure(operation, status, kq6082_LastUsbError());
}

std::string HexAddress(std::uint32_t address) {
    char text[16];
    // Pads to at least four digits, so 31 gives "0x001F". A full 32-bit value takes ten characters
    // and the terminator, which still fits the buffer.
    std::snprintf(text, sizeof text, "0x%04X", address);
    return text;
}

std::string RegisterName(std::uint8_t reg) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%02X", reg);
    return text;
}

std::string Join(const std::vector<std::string> &words) {
    std::string text;
    for (const std::string &word : words) text += (text.empty() ? "" : ", ") + word;
    // The separator goes in only once text holds something: "gain" and "path" give "gain, path".
    // An empty list gives "none", so the messages of RunSet never end in a blank.
    return text.empty() ? "none" : text;
}

// Prints the message and hands back the status, so a caller can stop with a single return
// statement.
int ReportInterrupted(const std::string &what) {
    Error("interrupted: " + what);
    return InterruptedExitStatus();
}

// ---------------------------------------------------------------- list

// Instruments the library cannot tell apart are listed as found, with a
// warning: no command selects them.
void WarnIndistinguishable(const tools::InstrumentSearch &search) {
    for (const std::vector<std::string> &group : search.indistinguishable)
        Error("warning: " + tools::DescribeIndistinguishable(group));
}

// Finding nothing is still a success here, unlike in info --all, which returns kExitNoInstrument.
// A negative search status is the one failure; instruments that cannot be opened are shown without
// changing the exit status.
int RunList(const Request &request) {
    const tools::InstrumentSearch search = tools::SearchInstruments();
    if (search.status < 0) {
        Error(DescribeFailure("search", search.status));
        return kExitInstrumentError;
    }
    // Warnings go to standard error, so the JSON on standard output stays parseable.
    WarnIndistinguishable(search);
    if (request.json) {
        std::cout << ListJson(search.usable, search.unusable).dump(2) << "\n";
        return kExitSuccess;
    }
    // Usable instruments go to standard output and the inaccessible ones to standard error, so a
    // script reading the list sees only what it can use. The JSON form above holds both groups
    // instead.
    std::cout << ListText(search.usable);
    std::cerr << InaccessibleText(search.unusable);
    if (search.usable.empty() && search.unusable.empty()) Error("no KQ6082 instrument is attached");
    return kExitSuccess;
}

// ---------------------------------------------------------------- info

struct CommandInput {
    // These are references, so the request, the session and the output must outlive the handler
    // call. RunRequest keeps all three alive until the handler has returned.
    const Request &request;
    const InstrumentSession &session;
    // Filled only for an EEPROM read with an output path; otherwise empty, which RunEepromRead
    // takes as the wish for a hex dump.
    std::optional<OutputFile> &output;
};

// The first device-information field, in the order it is read, that holds
// the library's failure marker: with a failed status, the word whose read
// failed (unless an earlier word is erased, which reads the same).
const char *FirstFailedInfoField(const DeviceInfo &info) {
    // All six comparisons are made up front, and the loop then picks the first true one. The names
    // are string literals, so the returned pointer stays valid after the array is gone. Null means
    // that no field holds the marker, and the message then names no part.
    const std::pair<const char *, bool> fields[] = {
        {"cal_word4", info.cal_word4 == KQ6082_INFO_WORD_FAILED},
        {"cal_word8", info.cal_word8 == KQ6082_INFO_WORD_FAILED},
        {"cal_word12", info.cal_word12 == KQ6082_INFO_WORD_FAILED},
        {"cal_word16", info.cal_word16 == KQ6082_INFO_WORD_FAILED},
        {"cal_real36", info.cal_real36 == KQ6082_INFO_REAL_FAILED},
        {"cal_real40", info.cal_real40 == KQ6082_INFO_REAL_FAILED},
    };
    for (const auto &[name, failed] : fields)
        if (failed) return name;
    return nullptr;
}

// Every reading of `info`; empty, or the failed read's message.
std::string ReadInfo(const InstrumentSession &session, Readings &readings) {
    DeviceHandle *handle = session.handle();
    readings.serial = session.serial();
    struct Query {
        const char *operation;
        std::function<int32_t()> read;
        std::function<const char *()> failed_part;  // names the failed part, if it can
    };
    // The order here is the order of the reads. The lambdas capture the handle and readings by
    // reference, which is fine because they run only inside this function. An empty failed_part
    // tests as false in the loop below, so only the device information can add a detail, as in
    // "read the device information (cal_word8)".
    const Query queries[] = {
        {"read the status", [&] { return kq6082_GetDeviceStatus(handle, &readings.status); }, {}},
        {"read the temperature",
         [&] { return kq6082_GetTemperature(handle, &readings.temperature_c); },
         {}},
        {"read the device information",
         [&] { return kq6082_GetDeviceInfo(handle, &readings.device_info); },
         [&] { return FirstFailedInfoField(readings.device_info); }},
        {"read the RF parameters",
         [&] { return kq6082_FetchRfParams(handle, &readings.rf_params); },
         {}},
    };
    for (const Query &query : queries) {
        // A stop returns the same empty string as success, with readings only partly filled.
        // Callers must therefore check Interrupted() before they use the readings.
        if (Interrupted()) return {};
        if (const int32_t status = query.read(); status != KQ6082_OK) {
            std::string operation = query.operation;
            if (const char *part = query.failed_part ? query.failed_part() : nullptr)
                operation += std::string(" (") + part + ")";
            return DescribeFailure(operation, status);
        }
    }
    return {};
}

int RunInfo(const CommandInput &in) {
    Readings readings;
    if (const std::string failure = ReadInfo(in.session, readings); !failure.empty()) {
        Error(failure);
        return kExitInstrumentError;
    }
    // ReadInfo reports no failure when it was stopped midway, so without this check half-filled
    // readings would be printed as if they were complete.
    if (Interrupted()) return ReportInterrupted("nothing was printed");
    if (in.request.json)
        std::cout << ReadingsJson(readings).dump(2) << "\n";
    else
        std::cout << ReadingsText(readings);
    return kExitSuccess;
}

// ---------------------------------------------------------------- set

struct SettingStep {
    // The name serves the lists of applied steps and the failure message, while done is the
    // wording for -v. Both are fixed when the step is built, before anything is sent.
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
    // A setting that was not given adds no step. done() is called only when the setting is wanted,
    // which is what makes it legal for the lambdas below to dereference the optionals.
    const auto add = [&](bool wanted, const char *name, const std::function<std::string()> &done,
                         std::function<int32_t()> apply) {
        if (wanted) steps.push_back({name, done(), std::move(apply)});
    };
    const auto number = [](auto value) { return std::to_string(static_cast<unsigned>(value)); };
    // The apply functions run after this function has returned, so they capture by copy and keep
    // their own settings and handle value. The done functions capture by reference because add
    // calls them at once. A new setting must keep to this split, and its place in the sequence
    // decides when it is applied.
    add(
        s.init.has_value(), "init", [&] { return "init mode " + number(*s.init); },
        [=] { return kq6082_InitDevice(h, *s.init); });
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
    // Comes last so that the settings given in the same command are already in effect when the
    // state is stored.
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
    // The two endings tell a replaced frequency from an accepted one: if FrequencySent returns the
    // request unchanged, the text ends in "it was set"; otherwise it names the value used.
    if (set != requested) return text + "set to the highest, " + std::to_string(set) + " Hz";
    return text + "it was set";
}

// Applies the steps one by one and stops at the first real failure; steps already applied are not
// undone, so the message lists both sides. With init, frequency and gain, a failure at frequency
// reports "applied: init; not applied: frequency, gain". With no steps the result is success.
int RunSet(const CommandInput &in) {
    const std::vector<SettingStep> steps = SettingSteps(in.request.settings, in.session.handle());
    std::vector<std::string> applied;
    int exit_status = kExitSuccess;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::vector<std::string> rest;
        // Starts at i, not i + 1, because the current step has not taken effect yet, whether the
        // loop stops before it or it fails.
        for (std::size_t j = i; j < steps.size(); ++j) rest.push_back(steps[j].name);
        if (Interrupted()) {
            return ReportInterrupted("applied: " + Join(applied) + "; not applied: " + Join(rest));
        }
        const int32_t status = steps[i].apply();
        // An out-of-range frequency is a warning: the step counts as applied and the remaining
        // ones still run. The dereference relies on this status coming only from the frequency
        // step, which exists only if a frequency was given. The warning status survives later
        // successes, but a later failure returns the instrument error.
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
            // The text of the store step already begins with "stored", so it gets no "set " in
            // front.
            std::cerr << (steps[i].name == "store" ? "" : "set ") << steps[i].done << "\n";
        }
    }
    return exit_status;
}

// ---------------------------------------------------------------- eeprom

const char *AreaName(EepromArea area) {
    return area == EepromArea::kUser ? "user EEPROM" : "calibration EEPROM";
}

int32_t EepromOf(EepromArea area) {
    return area == EepromArea::kUser ? KQ6082_EEPROM_USER : KQ6082_EEPROM_CAL;
}

// The message for a transfer that ended early; the exit status.
int ReportTransferEnd(const tools::EepromTransfer &result, const std::string &what,
                      std::uint32_t address, std::size_t total, const char *verb) {
    const std::string count =
        std::to_string(result.done) + " of " + std::to_string(total) + " bytes " + verb;
    // After a signal, a transfer that failed was most likely waiting on an
    // instrument that does not answer: the stop the user asked for.
    if (result.cancelled() || Interrupted()) return ReportInterrupted(count);
    // done counts the bytes finished, so address + done is the first byte not transferred: a read
    // from 0x0010 that stops after 5 of 16 bytes is reported at 0x0015 with "5 of 16 bytes read".
    // The USB error comes from the result, where the transfer kept it.
    Error(tools::DescribeFailure(what + " at " + HexAddress(address + result.done), result.status,
                                 result.usb_error) +
          "; " + count);
    return kExitInstrumentError;
}

// Progress on the bar, and a stop at the next byte after Ctrl-C.
tools::EepromTransfer Read(const CommandInput &in, EepromArea area, std::uint32_t address,
                           std::vector<std::uint8_t> &bytes, ProgressBar &progress) {
    // The size of bytes sets the length, so the caller must size the vector beforehand. The second
    // callback argument is ignored because the bar was given its total when it was created.
    return tools::ReadEeprom(
        in.session.handle(), EepromOf(area), address, static_cast<std::uint32_t>(bytes.size()),
        bytes.data(), [&](std::uint32_t done, std::uint32_t) { progress.Update(done); },
        [] { return Interrupted(); });
}

int RunEepromRead(const CommandInput &in) {
    const Request &r = in.request;
    std::vector<std::uint8_t> bytes(r.count);
    const std::string what = std::string("read ") + AreaName(r.area);
    tools::EepromTransfer result;
    {
        // The inner block ends the bar's life before any message or data is printed, so the two do
        // not mix on a terminal. The verify and write functions below do the same.
        ProgressBar progress(what, bytes.size(), ProgressWanted());
        result = Read(in, r.area, r.address, bytes, progress);
    }
    // A short count marks every early end, by failure or by stop. Partial data is neither dumped
    // nor committed, so an output file gets the whole range or nothing.
    if (result.done != bytes.size()) {
        const int status = ReportTransferEnd(result, what, r.address, bytes.size(), "read");
        if (in.output)
            Error("nothing was written to " +
                  (r.output_path == "-" ? std::string("standard output") : r.output_path));
        return status;
    }
    if (!in.output) {
        // The flush makes a write error, such as a full disk or a closed pipe, show in the stream
        // state before that state is tested for the exit status.
        std::cout << HexDump(r.address, bytes) << std::flush;
        return std::cout ? kExitSuccess : kExitInstrumentError;
    }
    std::string error;
    if (!in.output->Commit(bytes, error)) {
        Error(error);
        return kExitInstrumentError;
    }
    return kExitSuccess;
}

// Reads back the range just written and compares it with the request, stopping at the first
// difference. For a write from 0x0020, a mismatch at index 3 is reported at 0x0023.
int VerifyUserEeprom(const CommandInput &in) {
    const Request &r = in.request;
    std::vector<std::uint8_t> back(r.bytes.size());
    tools::EepromTransfer result;
    {
        ProgressBar progress("verify user EEPROM", back.size(), ProgressWanted());
        result = Read(in, EepromArea::kUser, r.address, back, progress);
    }
    if (result.done != back.size()) {
        return ReportTransferEnd(result, "verify user EEPROM", r.address, back.size(), "read back");
    }
    for (std::size_t i = 0; i < back.size(); ++i) {
        if (back[i] == r.bytes[i]) continue;
        char text[96];
        std::snprintf(text, sizeof text, "verify: the byte at %s reads 0x%02x, 0x%02x was written",
                      HexAddress(r.address + static_cast<std::uint32_t>(i)).c_str(), back[i],
                      r.bytes[i]);
        Error(text);
        return kExitInstrumentError;
    }
    return kExitSuccess;
}

int RunEepromWrite(const CommandInput &in) {
    const Request &r = in.request;
    tools::EepromTransfer result;
    {
        ProgressBar progress("write user EEPROM", r.bytes.size(), ProgressWanted());
        result = tools::WriteUserEeprom(
            in.session.handle(), r.address, static_cast<std::uint32_t>(r.bytes.size()),
            r.bytes.data(), [&](std::uint32_t done, std::uint32_t) { progress.Update(done); },
            [] { return Interrupted(); });
    }
    if (result.done != r.bytes.size()) {
        return ReportTransferEnd(result, "write user EEPROM", r.address, r.bytes.size(), "written");
    }
    if (r.verbose) {
        std::cerr << "wrote " << r.bytes.size() << " bytes to the user EEPROM from "
                  << HexAddress(r.address) << "\n";
    }
    // Reached only after every byte was written, so the verification never compares against a part
    // that was not sent. Its status becomes the status of the command.
    return r.verify ? VerifyUserEeprom(in) : kExitSuccess;
}

// ---------------------------------------------------------------- registers, raw

int RunRegRead(const CommandInput &in) {
    const Request &r = in.request;
    std::uint64_t value = 0;
    if (const int32_t status = kq6082_RegRead(in.session.handle(), r.reg, r.value, &value);
        status != KQ6082_OK) {
        Error(DescribeFailure("read register " + RegisterName(r.reg), status));
        return kExitInstrumentError;
    }
    // The reply width comes from the register table and sets how the value is printed, so r.reg
    // must be a register that FindReadRegister knows.
    std::cout << RegisterValueText(value, FindReadRegister(r.reg)->reply_bytes) << "\n";
    return kExitSuccess;
}

int RunRegWrite(const CommandInput &in) {
    const Request &r = in.request;
    if (const int32_t status = kq6082_RegWrite(in.session.handle(), r.reg, r.value);
        status != KQ6082_OK) {
        Error(DescribeFailure("write register " + RegisterName(r.reg), status));
        return kExitInstrumentError;
    }
    return kExitSuccess;
}

int RunRaw(const CommandInput &in) {
    const std::vector<std::uint8_t> &command = in.request.bytes;
    // The buffer is sized for the largest reply of one packet and cut down to the received count
    // afterwards; without the resize the unused zero bytes would be printed as data.
    std::vector<std::uint8_t> reply(kMaxRawBytes);
    int32_t received = 0;
    const int32_t status = kq6082_RawExchange(in.session.handle(), command.data(),
                                              static_cast<int32_t>(command.size()), reply.data(),
                                              static_cast<int32_t>(reply.size()), &received);
    if (status != KQ6082_OK) {
        Error(DescribeFailure("raw exchange", status));
        return kExitInstrumentError;
    }
    reply.resize(static_cast<std::size_t>(received));
    std::cout << HexBytesText(reply) << "\n";
    return kExitSuccess;
}

// ---------------------------------------------------------------- the table

struct InstrumentCommand {
    Command command;
    int (*run)(const CommandInput &);
};

// Commands that need an open session. List and doctor are missing because RunRequest handles them
// earlier, and a command without a row ends as kExitUsage. The sweep entry is a lambda without
// captures, which converts to the plain function pointer and adapts the arguments.
constexpr InstrumentCommand kInstrumentCommands[] = {
    {Command::kInfo, RunInfo},
    {Command::kSet, RunSet},
    {Command::kEepromRead, RunEepromRead},
    {Command::kEepromWrite, RunEepromWrite},
    {Command::kRegRead, RunRegRead},
    {Command::kRegWrite, RunRegWrite},
    {Command::kRaw, RunRaw},
    {Command::kSweep,
     [](const CommandInput &in) {
         return RunSweepPlan(in.request.sweep, in.request.json, in.session.handle());
     }},
};

// Closes the instrument; after a signal, within what its notice promised.
int32_t CloseSession(InstrumentSession &session) {
    // Only a close after a signal gets the changed timeout; a normal one keeps the timeout of the
    // request. A null handle has nothing to set it on.
    if (Interrupted() && session.handle() != nullptr)
        kq6082_SetTimeout(session.handle(), CloseTimeoutMs());
    return session.Close();
}

// Not found: 3, another program holds it: 5, no lock: 6, anything else an instrument error.
int ExitStatusFor(tools::SessionFailure::Kind kind) {
    switch (kind) {
        case tools::SessionFailure::Kind::kNotFound:
            return kExitNoInstrument;
        case tools::SessionFailure::Kind::kBusy:
            return kExitBusy;
        case tools::SessionFailure::Kind::kLock:
            return kExitLock;
        default:
            return kExitInstrumentError;
    }
}

// info --all: every attached instrument in turn, each opened, read and closed; one
// that cannot be opened or read is reported in its place.
int RunInfoAll(const Request &request) {
    const tools::InstrumentSearch search = tools::SearchInstruments();
    if (search.status < 0) {
        Error(DescribeFailure("search", search.status));
        return kExitInstrumentError;
    }
    const std::vector<tools::AttachedDevice> &inaccessible = search.unusable;
    if (search.usable.empty() && inaccessible.empty()) {
        Error("no KQ6082 instrument is attached");
        return kExitNoInstrument;
    }
    CatchInterrupts(request.timeout_ms);
    nlohmann::json all = nlohmann::json::array();
    std::string text;
    int exit_status = kExitSuccess;
    // Records a failure and lets the loop go on: the message goes out at once, the JSON entry
    // takes the instrument's place in the array, and the exit status stays an instrument error
    // even if later instruments succeed.
    const auto failed = [&](nlohmann::json entry, const std::string &message) {
        Error(message);
        all.push_back(std::move(entry));
        exit_status = kExitInstrumentError;
    };
    for (const std::string &serial : search.usable) {
        if (Interrupted()) return ReportInterrupted("nothing was printed");
        tools::SessionFailure failure;
        std::vector<std::string> warnings;
        const std::unique_ptr<InstrumentSession> session =
            InstrumentSession::Open(serial, {"kq6082", request.timeout_ms}, failure, warnings);
        for (const std::string &warning : warnings) Error("warning: " + warning);
        if (!session) {
            failed({{"serial", serial}, {"error", failure.message}}, failure.message);
            continue;
        }
        Readings readings;
        std::string problem = ReadInfo(*session, readings);
        // ReadInfo has already built its message, so closing cannot disturb the USB error in it. A
        // close failure is reported only if the reading went well, and it then replaces that
        // instrument's readings in the output.
        if (const int32_t closed = CloseSession(*session); closed != KQ6082_OK && problem.empty())
            problem = DescribeFailure("close", closed);
        // Checked before problem, so a read that failed because of the signal ends as an
        // interruption. The results of earlier instruments are dropped too, since output is
        // printed only after the loops.
        if (Interrupted()) return ReportInterrupted("nothing was printed");
        if (!problem.empty()) {
            failed({{"serial", serial}, {"error", problem}}, serial + ": " + problem);
            continue;
        }
        all.push_back(ReadingsJson(readings));
        text += (text.empty() ? "" : "\n") + ReadingsText(readings);
    }
    for (const tools::AttachedDevice &device : inaccessible) {
        const std::string error = libusb_error_name(device.open_error);
        // An instrument whose serial could not be read gets a JSON null there, and bus and address
        // identify it instead.
        failed({{"serial", device.serial ? nlohmann::json(*device.serial) : nlohmann::json()},
                {"bus", device.bus},
                {"address", device.address},
                {"error", error}},
               "a KQ6082 on " + device.Where() + " cannot be opened: " + error + ": " +
                   tools::AdviceForUsbError(device.open_error));
    }
    if (request.json)
        std::cout << all.dump(2) << "\n";
    else
        std::cout << text;
    return exit_status;
}

}  // namespace

// The order matters: the output file is opened first, then interrupts are caught, then the session
// is opened, and the handler runs last. A bad output path therefore ends the command before the
// instrument is opened.
int RunRequest(const Request &request) {
    if (request.command == Command::kList) return RunList(request);
    if (request.command == Command::kDoctor) return RunDoctor(request, std::cout);
    if (request.command == Command::kInfo && request.all) return RunInfoAll(request);
    const InstrumentCommand *entry = nullptr;
    for (const InstrumentCommand &candidate : kInstrumentCommands)
        if (candidate.command == request.command) entry = &candidate;
    if (entry == nullptr) return kExitUsage;

    // A file that cannot be written is found before a long read, not after.
    std::optional<OutputFile> output;
    if (request.command == Command::kEepromRead && !request.output_path.empty()) {
        std::string error;
        output = OutputFile::Open(request.output_path, error);
        if (!output) {
            Error(error);
            return kExitUsage;
        }
        // Only a file that this run created is registered for removal, so an immediate exit does
        // not leave the unfinished file behind.
        if (output->created()) RemoveOnImmediateExit(output->unfinished_path());
    }

    CatchInterrupts(request.timeout_ms);
    tools::SessionFailure failure;
    std::vector<std::string> warnings;
    const std::unique_ptr<InstrumentSession> session =
        InstrumentSession::Open(request.serial, {"kq6082", request.timeout_ms}, failure, warnings);
    for (const std::string &warning : warnings) Error("warning: " + warning);
    if (!session) {
        Error(failure.message);
        return ExitStatusFor(failure.kind);
    }
    // A signal may have arrived while the session was being opened; the handler is then skipped,
    // but the session is still closed below.
    int exit_status = Interrupted() ? ReportInterrupted("before anything was done")
                                    : entry->run({request, *session, output});
    if (const int32_t closed = CloseSession(*session); closed != KQ6082_OK) {
        Error(DescribeFailure("close", closed));
        // A close failure replaces only a success or a warning, so an earlier and more telling
        // status is kept. After Ctrl-C, a successful handler with a failed close first becomes
        // kExitInstrumentError here and then the interrupted status below, while a success with a
        // clean close stays a success.
        if (exit_status == kExitSuccess || exit_status == kExitWarning)
            exit_status = kExitInstrumentError;
    }
    // A failure after a signal is the stop that was asked for (its message is out).
    if (Interrupted() && exit_status != kExitSuccess && exit_status != kExitWarning)
        exit_status = InterruptedExitStatus();
    return exit_status;
}

}  // namespace kq6082::cli
