/*
 * Collects check results into a DoctorReport and prints it as text or JSON. Examine runs the
 * system checks first, because they fill the SystemFindings that the instrument checks read later.
 * It then starts libusb, pairs each scanned instrument with its entry in libusb's device list and
 * runs the instrument checks on it in table order. If libusb cannot start or list devices, the
 * report ends there with a problem and no instruments. The usable() methods and FirstFix work only
 * from the stored checks, so the text, the JSON and the exit status follow from the same data.
 */
#include "doctor.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <ostream>

#include "arguments.h"
#include "attached_devices.h"
#include "doctor_checks.h"
#include "exit_status.h"
#include "kq6082.h"
#include "subcommand.h"
#include "usb_owners.h"

namespace kq6082::cli {
namespace {

// These words appear in the text report and as "status" in the JSON, so changing one changes both
// outputs. The return after the switch covers a value outside the enumerators, which then counts
// as the worst verdict in print.
const char *VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::kOk:
            return "ok";
        case Verdict::kWarning:
            return "warning";
        case Verdict::kProblem:
            return "problem";
    }
    return "problem";
}

// The instrument's place on the bus, before any check.
InstrumentReport Place(const tools::AttachedDevice &attached, libusb_device *device) {
    InstrumentReport instrument;
    instrument.bus = attached.bus;
    instrument.address = attached.address;
    instrument.port_path = attached.port_path;
    // Without a libusb device the speed is reported as unknown; the other fields come from the
    // scan alone.
    instrument.speed = SpeedText(device ? libusb_get_device_speed(device) : LIBUSB_SPEED_UNKNOWN);
    char node[32];
    // Both numbers are padded to three digits, as the kernel names the nodes: bus 3, address 7
    // gives /dev/bus/usb/003/007.
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", instrument.bus, instrument.address);
    instrument.device_node = node;
    return instrument;
}

// The device in libusb's list at the attached device's place; null when it is not there.
libusb_device *FindDevice(libusb_device *const *list, ssize_t count,
                          const tools::AttachedDevice &attached) {
    // Bus number and address together identify one attached device. The pointer returned belongs
    // to the list, so it is good only while the list is held.
    for (ssize_t i = 0; i < count; ++i) {
        if (libusb_get_bus_number(list[i]) == attached.bus &&
            libusb_get_device_address(list[i]) == attached.address)
            return list[i];
    }
    return nullptr;
}

// The last system check, once no instrument was found.
Check NoInstrumentCheck(const std::string &serial) {
    // With a serial the message names it, since other instruments may be attached; without one, no
    // instrument was found at all.
    if (!serial.empty()) {
        return Check{"instruments", Verdict::kProblem,
                     "no instrument with serial number " + serial + " is attached",
                     "plug it in, or run 'kq6082 doctor' without -s to check every "
                     "instrument attached"};
    }
    return Check{"instruments", Verdict::kProblem, "no USB device " + UsbIdText() + " is attached",
                 "plug the instrument in (check the cable and its power); 'lsusb -d " +
                     UsbIdText() + "' must list it"};
}

void Append(std::vector<Check> &checks, std::vector<Check> more) {
    for (Check &check : more) checks.push_back(std::move(check));
}

// Every attached instrument, or with `serial` only that one.
DoctorReport Examine(const std::string &serial, std::uint32_t timeout_ms) {
    DoctorReport report;
    SystemFindings findings;
    // All system checks share one findings object. They must finish before the loop over the
    // instruments, whose checks choose their fixes by whether a udev rule was found.
    for (const SystemCheck check : SystemChecks()) Append(report.checks, check(findings));
    report.libusb_version = findings.libusb_version;

    libusb_context *raw_context = nullptr;
    // Without libusb nothing below can run. The early return leaves the instrument list empty,
    // which alone makes usable() false.
    if (const int error = libusb_init(&raw_context); error != 0) {
        report.checks.push_back({"USB", Verdict::kProblem,
                                 std::string("libusb cannot start: ") + libusb_error_name(error),
                                 "make /dev/bus/usb and /sys/bus/usb available (in a container: "
                                 "pass them from the host)"});
        return report;
    }
    const tools::UsbContextOwner context(raw_context);
    libusb_device **raw_list = nullptr;
    const ssize_t count = libusb_get_device_list(context.get(), &raw_list);
    if (count < 0) {
        report.checks.push_back(
            {"USB", Verdict::kProblem,
             std::string("cannot list USB devices: ") + libusb_error_name(static_cast<int>(count)),
             "make /dev/bus/usb and /sys/bus/usb available"});
        return report;
    }
    // Declared after the context and so destroyed before it: libusb's device list must be released
    // before its context ends. The device pointers passed to the checks stay valid through the
    // loop.
    const tools::UsbListOwner list(raw_list);
    for (const tools::AttachedDevice &attached : tools::ScanAttachedDevices()) {
        // Only an instrument known to have another serial is skipped. One whose serial could not
        // be read stays in, because it may be the one asked for and its checks show why it cannot
        // be read.
        if (!serial.empty() && attached.serial && *attached.serial != serial) continue;
        libusb_device *device = FindDevice(raw_list, count, attached);
        InstrumentReport instrument = Place(attached, device);
        // The same subject goes to each check of this instrument, so the serial that the access
        // check stores in the report is there for the library check after it.
        InstrumentSubject subject{attached, device, findings, timeout_ms, instrument};
        for (const InstrumentCheck check : InstrumentChecks())
            Append(instrument.checks, check(subject));
        // Moved only after the last check, since the checks still work with this report.
        report.instruments.push_back(std::move(instrument));
    }
    if (report.instruments.empty()) report.checks.push_back(NoInstrumentCheck(serial));
    return report;
}

void AppendChecks(std::string &text, const std::vector<Check> &checks) {
    char line[32];
    for (const Check &check : checks) {
        // The verdict is padded to nine columns ("ok" and seven spaces, "problem" and two), so the
        // names line up and the fix line, indented by nine spaces, starts below them.
        std::snprintf(line, sizeof line, "%-9s", VerdictName(check.verdict));
        text += line + check.name + ": " + check.detail + "\n";
        if (!check.fix.empty()) text += "         fix: " + check.fix + "\n";
    }
}

nlohmann::json ChecksJson(const std::vector<Check> &checks) {
    nlohmann::json out = nlohmann::json::array();
    for (const Check &check : checks) {
        // An empty fix becomes JSON null, so a reader can tell "nothing to do" without comparing
        // strings.
        out.push_back({{"name", check.name},
                       {"status", VerdictName(check.verdict)},
                       {"detail", check.detail},
                       {"fix", check.fix.empty() ? nlohmann::json() : nlohmann::json(check.fix)}});
    }
    return out;
}

// Warnings do not count: a report with warnings alone can still be usable.
bool HasProblem(const std::vector<Check> &checks) {
    return std::any_of(checks.begin(), checks.end(),
                       [](const Check &check) { return check.verdict == Verdict::kProblem; });
}

}  // namespace

bool InstrumentReport::usable() const {
    // The name must stay the same as the one the library check gives its result. A warning there,
    // such as an odd temperature, still counts as an answer; a missing "answers" check does not,
    // so an instrument that was never opened is not usable.
    const bool answered = std::any_of(checks.begin(), checks.end(), [](const Check &check) {
        return check.name == "answers" && check.verdict != Verdict::kProblem;
    });
    return answered && !HasProblem(checks);
}

bool DoctorReport::usable() const {
    // The test for an empty list is needed because all_of is true for an empty range.
    return !instruments.empty() && !HasProblem(checks) &&
           std::all_of(instruments.begin(), instruments.end(),
                       [](const InstrumentReport &instrument) { return instrument.usable(); });
}

std::string DoctorReport::FirstFix() const {
    // Puts the checks in printed order, the system's before the instruments'. The pointers refer
    // into this report, which does not change meanwhile.
    std::vector<const Check *> order;
    for (const Check &check : checks) order.push_back(&check);
    for (const InstrumentReport &instrument : instruments) {
        for (const Check &check : instrument.checks) order.push_back(&check);
    }
    for (const Check *check : order) {
        // Warnings are passed over even if they carry a fix, and so is a problem without one.
        if (check->verdict == Verdict::kProblem && !check->fix.empty()) return check->fix;
    }
    return "";
}

std::string DoctorText(const DoctorReport &report) {
    std::string text = VersionText();
    // Line breaks in the version text become spaces, which keeps the heading on one line.
    std::replace(text.begin(), text.end(), '\n', ' ');
    text = "kq6082 doctor: " + text + ", libusb " + report.libusb_version + "\n";
    AppendChecks(text, report.checks);
    for (const InstrumentReport &instrument : report.instruments) {
        char where[160];
        std::snprintf(where, sizeof where, "instrument at bus %d port %s (device %d), %s:\n",
                      instrument.bus, instrument.port_path.c_str(), instrument.address,
                      instrument.speed.c_str());
        text += where;
        AppendChecks(text, instrument.checks);
    }
    if (report.usable()) {
        text += "every instrument is usable\n";
    } else {
        // When no problem offers a fix, the closing line ends without a suggestion.
        const std::string fix = report.FirstFix();
        text += "not every instrument is usable";
        text += fix.empty() ? "\n" : "; first fix to try: " + fix + "\n";
    }
    return text;
}

nlohmann::json DoctorJson(const DoctorReport &report) {
    nlohmann::json instruments = nlohmann::json::array();
    for (const InstrumentReport &instrument : report.instruments) {
        // The serial is null when it was never read, for example when opening was refused.
        instruments.push_back(
            {{"bus", instrument.bus},
             {"address", instrument.address},
             {"port_path", instrument.port_path},
             {"speed", instrument.speed},
             {"device_node", instrument.device_node},
             {"serial", instrument.serial ? nlohmann::json(*instrument.serial) : nlohmann::json()},
             {"usable", instrument.usable()},
             {"checks", ChecksJson(instrument.checks)}});
    }
    const std::string fix = report.FirstFix();
    return {{"tool_version", KQ6082_TOOL_VERSION},
            {"library_version", kq6082_LibraryVersion()},
            {"libusb_version", report.libusb_version},
            {"checks", ChecksJson(report.checks)},
            {"instruments", instruments},
            {"usable", report.usable()},
            {"first_fix", fix.empty() ? nlohmann::json() : nlohmann::json(fix)}};
}

int RunDoctor(const Request &request, std::ostream &out) {
    const DoctorReport report = Examine(request.serial, request.timeout_ms);
    if (request.json) {
        out << DoctorJson(report).dump(2) << "\n";
    } else {
        out << DoctorText(report);
    }
    out.flush();
    // A script can rely on the status alone: success needs at least one instrument and no problem
    // anywhere.
    return report.usable() ? kExitSuccess : kExitDoctorProblem;
}

namespace {

// Without -s the serial stays empty, which Examine takes as "every instrument".
void AddDoctorOptions(CLI::App &app, RawArguments &raw) {
    CLI::App &doctor =
        *app.add_subcommand("doctor", "check what stands between you and a working instrument");
    doctor.description(
        "Check what a KQ6082 needs on this machine: the USB library, the udev rule, the lock "
        "directory, and for every attached instrument its USB place and speed, its device "
        "node's permissions for you, a kernel driver on interface 0, its lock, and whether it "
        "opens and answers. One line per check, with the fix; the first fix to try at the end. "
        "With -s, only that instrument is checked.");
    doctor
        .add_option("-s,--serial", raw.serial, "check only the instrument with this serial number")
        ->type_name("SERIAL")
        ->check(kSerial);
    doctor.add_flag("--json", raw.json, "print JSON");
}

// Binds RunDoctor to standard output, giving it the one-argument form the table entry below takes.
int RunDoctorOnStandardOutput(const Request &request) {
    return RunDoctor(request, std::cout);
}

}  // namespace

const Subcommand kDoctorCommand{"doctor", Command::kDoctor,          AddDoctorOptions,
                                nullptr,  RunDoctorOnStandardOutput, nullptr};

}  // namespace kq6082::cli
