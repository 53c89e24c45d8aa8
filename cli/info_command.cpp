// kq6082 info: status flags, temperature, device information and RF
// parameters of one instrument, or with --all of every attached one.
#include <libusb.h>

#include <functional>
#include <iostream>
#include <memory>

#include "exit_status.h"
#include "interrupt.h"
#include "messages.h"
#include "output.h"
#include "selection.h"
#include "subcommand.h"

namespace kq6082::cli {
namespace {

void AddInfoOptions(CLI::App &app, RawArguments &raw) {
    CLI::App &info = *app.add_subcommand(
        "info", "status flags, temperature, device information and RF parameters");
    CLI::Option *info_serial = AddSerialOption(info, raw);
    info.add_flag("--json", raw.json, "print JSON (with --all an array, one object each)");
    info.add_flag("--all", raw.all, "every attached instrument, one after the other")
        ->excludes(info_serial);
}

// -s after "info" is refused by the option itself; -s before it comes here.
void CompleteInfo(const RawArguments &raw, Request &) {
    if (raw.all && !raw.global_serial.empty())
        throw Invalid("--all", "--all reads every instrument: leave out -s");
}

// The first device-information field, in the order it is read, that holds
// the library's failure marker: with a failed status, the word whose read
// failed (unless an earlier word is erased, which reads the same).
const char *FirstFailedInfoField(const DeviceInfo &info) {
    // The entries must stay in the order of the library's reads, as the loop below stops at the
    // first match: with the marker in both cal_word12 and cal_real36, the answer is "cal_word12".
    // The names are string literals, so the returned pointer stays valid.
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
std::string ReadInfo(const tools::InstrumentSession &session, Readings &readings) {
    DeviceHandle *handle = session.handle();
    readings.serial = session.serial();
    struct Query {
        const char *operation;
        std::function<int32_t()> read;
        std::function<const char *()> failed_part;  // names the failed part, if it can
    };
    // The lambdas hold references to handle and readings and run only in the loop below, so the
    // order of this table is the order of the reads. An empty failed_part marks a query whose
    // failure cannot be narrowed down.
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
        // An interrupted run returns the same empty string as a complete one, with the readings
        // only partly filled. Callers therefore have to ask Interrupted() before they use them.
        if (Interrupted()) return {};
        if (const int32_t status = query.read(); status != KQ6082_OK) {
            std::string operation = query.operation;
            // An empty std::function tests false and is not called. A failed read of cal_word8
            // gives "read the device information (cal_word8): ..."; the lookup only compares
            // values in memory, so no device call comes between the failed read and its
            // description.
            if (const char *part = query.failed_part ? query.failed_part() : nullptr)
                operation += std::string(" (") + part + ")";
            return DescribeFailure(operation, status);
        }
    }
    return {};
}

// Prints only after all four reads have succeeded, so standard output gets a whole report or
// nothing. A failed read is reported as such even when a signal has arrived too; RunInfoAll ranks
// the two the other way round.
int RunInfoOn(const CommandInput &in) {
    Readings readings;
    if (const std::string failure = ReadInfo(in.session, readings); !failure.empty()) {
        Error(failure);
        return kExitInstrumentError;
    }
    if (Interrupted()) return ReportInterrupted("nothing was printed");
    if (in.request.json)
        std::cout << ReadingsJson(readings).dump(2) << "\n";
    else
        std::cout << ReadingsText(readings);
    return kExitSuccess;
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
    // Devices that are attached but unusable are enough to go on: each gets an error entry below,
    // and the run ends with kExitInstrumentError, not kExitNoInstrument.
    if (search.usable.empty() && inaccessible.empty()) {
        Error("no KQ6082 instrument is attached");
        return kExitNoInstrument;
    }
    // Needed before the first session opens: from here on the first signal only sets a flag, which
    // lets the loop close the instrument before it returns.
    CatchInterrupts(request.timeout_ms);
    nlohmann::json all = nlohmann::json::array();
    std::string text;
    int exit_status = kExitSuccess;
    // Records one instrument's failure and lets the loops go on. The message goes out at once and
    // the entry joins the JSON array, but `text` gets nothing, so the text form shows failures
    // only through Error. One failure is enough to change the exit status.
    const auto failed = [&](nlohmann::json entry, const std::string &message) {
        Error(message);
        all.push_back(std::move(entry));
        exit_status = kExitInstrumentError;
    };
    for (const std::string &serial : search.usable) {
        if (Interrupted()) return ReportInterrupted("nothing was printed");
        tools::SessionFailure failure;
        std::vector<std::string> warnings;
        const std::unique_ptr<tools::InstrumentSession> session = tools::InstrumentSession::Open(
            serial, {"kq6082", request.timeout_ms}, failure, warnings);
        for (const std::string &warning : warnings) Error("warning: " + warning);
        if (!session) {
            failed({{"serial", serial}, {"error", failure.message}}, failure.message);
            continue;
        }
        Readings readings;
        std::string problem = ReadInfo(*session, readings);
        // Comes before the interrupt check below, so that a stopped run closes the instrument too.
        // A failed close counts as this instrument's failure and drops its readings, but does not
        // replace an earlier read error.
        if (const int32_t closed = CloseSession(*session); closed != KQ6082_OK && problem.empty())
            problem = DescribeFailure("close", closed);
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
        // A serial number that is not known becomes JSON null, so the key is present in every
        // entry; bus and address then identify the device.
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

int RunInfo(const Request &request) {
    if (request.all) return RunInfoAll(request);
    return RunOnInstrument(request, RunInfoOn);
}

}  // namespace

const Subcommand kInfoCommand{"info",       Command::kInfo, AddInfoOptions,
                              CompleteInfo, RunInfo,        nullptr};

}  // namespace kq6082::cli
