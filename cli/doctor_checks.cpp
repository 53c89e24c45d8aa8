/*
 * Holds the doctor's checks, each of which returns its findings as Check values with a verdict, a
 * detail and a fix. Two tables at the end set the order: system checks first, then the checks run
 * for each instrument. The order matters, because the udev rule check records whether a rule is
 * installed, which later checks use to choose a fix, and the access check stores the serial number
 * without which the library check does nothing. The instrument checks go from outside to inside:
 * speed, device node, udev's record, a plain libusb open, and finally a full session with the lock
 * held. The functions after the tables are the shared entry points and the parsers for rule lines
 * and ACLs.
 */
#include "doctor_checks.h"

#include <dirent.h>
#include <grp.h>
#include <libusb.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>

#include "attached_devices.h"
#include "device_holders.h"
#include "kq6082.h"
#include "kq6082/instrument_lock.hpp"
#include "locked_session.h"
#include "messages.h"
#include "usb_owners.h"
#include "value_checks.h"

namespace kq6082::cli {

namespace {

// A USB id as lsusb and udev rules write it: four lowercase hex digits.
std::string UsbIdHex(unsigned id) {
    // The padding matters: 0x17 must become "0017", since the rule patterns and lsusb's filter use
    // the four-digit form.
    char text[8];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

}  // namespace

std::string UsbVendorHex() {
    return UsbIdHex(KQ6082_USB_VENDOR_ID);
}

std::string UsbProductHex() {
    return UsbIdHex(KQ6082_USB_PRODUCT_ID);
}

std::string UsbIdText() {
    return UsbVendorHex() + ":" + UsbProductHex();
}

namespace {

constexpr const char *kRuleFileName = "60-kq6082.rules";
// The directories udev reads rules from, in its order of precedence.
constexpr const char *kUdevRuleDirectories[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                                "/lib/udev/rules.d", "/usr/lib/udev/rules.d"};
// Where 'cmake --install' with the default prefix puts the rule, which udev does not read.
constexpr const char *kUnreadRuleDirectory = "/usr/local/lib/udev/rules.d";
// When set, this variable replaces the standard directories entirely and also turns off the hint
// about the directory udev does not read.
constexpr const char *kRuleDirectoriesVariable = "KQ6082_UDEV_RULES_DIRS";
constexpr const char *kProgramName = "kq6082 doctor";
// The character device major of USB device nodes; with the minor it names udev's record of a
// device.
constexpr int kUsbDeviceMajor = 189;  // /dev/bus/usb/BBB/DDD

// The udev commands that apply the rule to an instrument already plugged in.
std::string TriggerRule() {
    // Reloading alone affects only devices plugged in later; the trigger makes udev process the
    // attached ones again, here limited to this vendor's id.
    return "'sudo udevadm control --reload-rules' and 'sudo udevadm trigger "
           "--subsystem-match=usb --attr-match=idVendor=" +
           UsbVendorHex() + "' (or unplug and re-plug the instrument)";
}

// The fix for when no matching rule was found; ApplyRule is its counterpart for a rule that exists
// but has not taken effect on this device.
std::string InstallRule() {
    return "install the udev rule: sudo cp udev/60-kq6082.rules /etc/udev/rules.d/ (the packages "
           "and 'cmake --install' put it into lib/udev/rules.d), then " +
           TriggerRule();
}

std::string ApplyRule() {
    return "the udev rule is installed but was not applied to this device: " + TriggerRule();
}

// POSIX ACL extended attribute layout (linux/posix_acl_xattr.h).
constexpr uint32_t kAclVersion = 2;
// Tags of the named-user, named-group and mask entries. Entries for the owner, the owning group
// and others have different tags, so the parser passes over them.
constexpr uint16_t kAclUser = 0x02, kAclGroup = 0x08, kAclMask = 0x10;
// The same bit values as in one octal digit of a file mode: 4 for read, 2 for write.
constexpr uint16_t kAclRead = 0x04, kAclWrite = 0x02;

struct SpeedName {
    int speed;
    const char *name;
};
// SpeedText searches this table; a speed not listed is reported as unknown.
constexpr SpeedName kSpeeds[] = {
    {LIBUSB_SPEED_LOW, "low speed (1.5 Mbit/s)"},
    {LIBUSB_SPEED_FULL, "full speed (12 Mbit/s)"},
    {LIBUSB_SPEED_HIGH, "high speed (480 Mbit/s)"},
    {LIBUSB_SPEED_SUPER, "SuperSpeed (5 Gbit/s)"},
    {LIBUSB_SPEED_SUPER_PLUS, "SuperSpeed+ (10 Gbit/s)"},
};

std::string Lowercase(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Empty parts are dropped, so "/a::/b:" gives "/a" and "/b", and an empty text gives no
// directories.
std::vector<std::string> SplitPath(const std::string &text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        // At the last part colon is npos; the count is then larger than what is left, and substr
        // stops at the end of the text.
        const std::string part = text.substr(start, colon - start);
        if (!part.empty()) parts.push_back(part);
        if (colon == std::string::npos) return parts;
        start = colon + 1;
    }
}

// Rule files (*.rules) in `directory` with a line for the instrument.
std::vector<std::string> MatchingRuleFiles(const std::string &directory) {
    std::vector<std::string> found;
    // A null pointer does not run the deleter, so closedir is not called for a directory that
    // failed to open. Such a directory simply yields no files, as not every system has all of
    // them.
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(directory.c_str()), closedir);
    if (!dir) return found;
    while (const dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        // The length is tested first, because size() - 6 would wrap around for a shorter name.
        if (name.size() < 6 || name.compare(name.size() - 6, 6, ".rules") != 0) continue;
        const std::string path = directory + "/" + name;
        std::ifstream file(path);
        for (std::string line; std::getline(file, line);) {
            if (RuleMatchesInstrument(line)) {
                found.push_back(path);
                // One matching line is enough; going on could list the same file twice.
                break;
            }
        }
    }
    // readdir returns names in no particular order; sorting keeps the report stable between runs.
    std::sort(found.begin(), found.end());
    return found;
}

struct RuleSearch {
    std::vector<std::string> files;  // in the directories udev reads
    Check check;
};

// Looks through the rule directories and describes the result. The file list decides
// rule_installed later, the check is what gets printed.
RuleSearch FindRules() {
    RuleSearch search;
    const std::vector<std::string> directories = RuleDirectories();
    for (const std::string &directory : directories) {
        for (std::string &file : MatchingRuleFiles(directory)) search.files.push_back(file);
    }
    // A reference into the result, so what is written to check below is returned with search.
    Check &check = search.check;
    check.name = "udev rule";
    if (!search.files.empty()) {
        for (const std::string &file : search.files) {
            // An empty detail marks the first file, so the comma goes only between names.
            check.detail += (check.detail.empty() ? "" : ", ") + file;
        }
        check.detail += " matches " + UsbIdText();
        return search;
    }
    std::string searched;
    for (const std::string &directory : directories) {
        searched += (searched.empty() ? "" : ", ") + directory;
    }
    // Only a warning, because access may come some other way; NodeCheck decides whether this user
    // can really open the device.
    check.verdict = Verdict::kWarning;
    check.detail = "no rule for " + UsbIdText() + " in " + searched +
                   ": only root can open the instrument (unless you sit at the machine and "
                   "another rule gives access)";
    check.fix = InstallRule();
    const std::string unread = std::string(kUnreadRuleDirectory) + "/" + kRuleFileName;
    // The hint is given only for the standard directories. With the variable set, the search
    // covered the directories it names, and this file's place says nothing about them.
    if (std::getenv(kRuleDirectoriesVariable) == nullptr && access(unread.c_str(), F_OK) == 0) {
        check.detail += "; " + unread + " is installed, but udev does not read that directory";
        check.fix = std::string("sudo cp ") + unread +
                    " /etc/udev/rules.d/, then 'sudo udevadm control --reload-rules' and 'sudo "
                    "udevadm trigger --subsystem-match=usb --attr-match=idVendor=" +
                    UsbVendorHex() + "'";
    }
    return search;
}

// The verdict depends on who chose the directory: an unusable one from KQ6082_LOCK_DIR is a
// problem, because the commands stop, while failing to find any other is a warning, because they
// go on without the lock.
Check LockDirectoryCheck() {
    Check check{"lock directory", Verdict::kOk, "", ""};
    const core::LockDirectory found = core::LockDirectory::Find();
    const std::string &directory = found.path;
    if (directory.empty() && found.source == "KQ6082_LOCK_DIR") {
        // The commands refuse to work unlocked in a directory the user chose (exit 7).
        check.verdict = Verdict::kProblem;
        check.detail = "cannot be used: " + found.problem + "; every command stops (exit status 7)";
        check.fix = std::string("make KQ6082_LOCK_DIR (") + std::getenv("KQ6082_LOCK_DIR") +
                    ") a directory you can write, or unset it";
    } else if (directory.empty()) {
        check.verdict = Verdict::kWarning;
        check.detail = "no usable directory (" + found.problem +
                       "): our programs go on without the instrument lock, so two of them can "
                       "break each other's session";
        check.fix =
            "set KQ6082_LOCK_DIR to a directory you can write, or make /run/lock "
            "writable for you";
    } else {
        check.detail = directory + " (writable; from " + found.source + ")";
    }
    return check;
}

std::string UserName(uid_t uid) {
    // The name is copied into a string at once, since getpwuid may overwrite its static result on
    // the next call. An id without an account, common in containers, is shown as a number.
    if (const passwd *entry = getpwuid(uid)) return entry->pw_name;
    return "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
    if (const group *entry = getgrgid(gid)) return entry->gr_name;
    return "gid " + std::to_string(gid);
}

std::vector<gid_t> OwnGroups() {
    // The first call, with size 0, only asks for the number of groups; the second fills the
    // vector. An error gives -1, which max turns into an empty list.
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)));
    const int count = getgroups(static_cast<int>(groups.size()), groups.data());
    groups.resize(static_cast<std::size_t>(std::max(count, 0)));
    // getgroups need not include the effective group, so it is added. A duplicate does no harm, as
    // the list is only searched.
    groups.push_back(getegid());
    return groups;
}

std::optional<AclGrant> NodeAcl(const std::string &node, const std::vector<gid_t> &groups) {
    // Room for the 4-byte header and 127 entries of 8 bytes. A longer ACL makes getxattr fail and
    // is treated as absent.
    std::vector<std::uint8_t> value(1024);
    const ssize_t length =
        getxattr(node.c_str(), "system.posix_acl_access", value.data(), value.size());
    // Also the usual result for a node without an ACL; the caller then explains access by owner
    // and group alone.
    if (length < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(length));
    return ParseAccessAcl(value, geteuid(), groups);
}

// The node's permissions for this user, and what to do when they do not suffice.
Check NodeCheck(const std::string &node, bool rule_installed) {
    Check check{"device node", Verdict::kOk, "", ""};
    struct stat info {};
    // Without the node there are no permissions to judge, so the check ends here.
    if (stat(node.c_str(), &info) != 0) {
        check.verdict = Verdict::kProblem;
        check.detail = node + ": " + std::strerror(errno);
        check.fix = "make /dev/bus/usb available (in a container: pass the host's /dev/bus/usb)";
        return check;
    }
    const std::vector<gid_t> groups = OwnGroups();
    const bool in_group = std::find(groups.begin(), groups.end(), info.st_gid) != groups.end();
    const std::optional<AclGrant> acl = NodeAcl(node, groups);
    char mode[8];
    // The mask removes the file type and keeps the permission bits, so a node with mode crw-rw----
    // is shown as 0660.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    check.detail = node + " " + UserName(info.st_uid) + ":" + GroupName(info.st_gid) + " " + mode;
    std::string why;
    // The reasons are tried in the order in which the kernel picks an entry: root, owner, a named
    // ACL user, then the group. The first that applies explains the result, even if it grants too
    // little.
    if (geteuid() == 0) {
        why = "you are root";
    } else if (info.st_uid == geteuid()) {
        why = "you own it";
    } else if (acl && acl->user_entry) {
        why = std::string("an ACL entry for you (uaccess) gives ") +
              (acl->read_write ? "read-write" : "less than read-write");
    } else if (in_group) {
        why = "you are in group " + GroupName(info.st_gid);
    } else {
        why = "you (" + UserName(geteuid()) + ") are not its owner, not in group " +
              GroupName(info.st_gid) + ", and no ACL entry names you";
    }
    // The kernel's answer decides; the explanation says why.
    if (access(node.c_str(), R_OK | W_OK) == 0) {
        check.detail += ", read-write for you: " + why;
        return check;
    }
    check.verdict = Verdict::kProblem;
    check.detail += ", not writable for you: " + why;
    // Three cases: no rule, so install one; a rule and a group other than root, so joining that
    // group helps; a rule but the group is still root, which suggests the rule never reached this
    // device, so apply it.
    if (!rule_installed) {
        check.fix = InstallRule();
    } else if (info.st_gid != 0) {
        check.fix = "add yourself to group " + GroupName(info.st_gid) + ": 'sudo usermod -aG " +
                    GroupName(info.st_gid) + " " + UserName(geteuid()) +
                    "', then log in again (or work at the machine's seat, where the udev rule's "
                    "uaccess tag gives access)";
    } else {
        check.fix = ApplyRule();
    }
    return check;
}

// udev's record of the device tells whether a rule tagged it for uaccess.
std::optional<Check> UdevAppliedCheck(int bus, int address, bool rule_installed) {
    // The kernel gives each bus 128 minors, counted from zero. Bus 3, address 7 gives 2 * 128 + 6
    // = 262, so the record is /run/udev/data/c189:262.
    const int minor = (bus - 1) * 128 + (address - 1);
    std::ifstream record("/run/udev/data/c" + std::to_string(kUsbDeviceMajor) + ":" +
                         std::to_string(minor));
    if (!record) return std::nullopt;  // no udev here (a container, the simulator)
    bool uaccess = false;
    for (std::string line; std::getline(record, line);) {
        // Either form of the tag line counts, and the whole line must match, so a longer tag that
        // starts the same does not.
        if (line == "G:uaccess" || line == "Q:uaccess") uaccess = true;
    }
    Check check{"udev rule applied", Verdict::kOk, "udev tagged the device uaccess", ""};
    if (!uaccess) {
        // A warning only, since the node may still be open to this user through its owner or
        // group.
        check.verdict = Verdict::kWarning;
        check.detail = "udev's record of the device has no uaccess tag";
        check.fix = rule_installed ? ApplyRule() : InstallRule();
    }
    return check;
}

// Whether the core's scan could open the device and read its serial (kept in `report`); then,
// with libusb, a kernel driver on interface 0.
std::vector<Check> ProbeAccess(const tools::AttachedDevice &attached, libusb_device *device,
                               bool rule_installed, InstrumentReport &report) {
    // This branch returns without setting report.serial, which makes LibraryChecks skip the
    // instrument. The dereference further down needs accessible() to mean that a serial was read.
    if (!attached.accessible()) {
        // If the scan left no error code, a general one stands in, so the message still has an
        // error name and some advice.
        const int error = attached.open_error != 0 ? attached.open_error : LIBUSB_ERROR_OTHER;
        // Refused access stops the open itself; other errors may come from the serial read.
        const bool refused = error == LIBUSB_ERROR_ACCESS;
        // A refusal is a matter of permissions, so its fix is the udev rule; other errors get the
        // advice for their code.
        Check check{"open", Verdict::kProblem,
                    std::string(refused ? "the device cannot be opened: "
                                        : "the device cannot be opened or does not tell its "
                                          "serial number: ") +
                        libusb_error_name(error) + (refused ? " (permission denied)" : ""),
                    refused ? (rule_installed ? ApplyRule() : InstallRule())
                            : tools::AdviceForUsbError(error)};
        return {check};
    }
    report.serial = attached.serial;
    std::vector<Check> checks{{"serial number", Verdict::kOk, *report.serial, ""}};
    libusb_device_handle *raw_handle = nullptr;
    // The null test comes first, so libusb_open is not called for a device missing from libusb's
    // list. Failing here is only a warning: the scan did open the device, and only the driver
    // question stays unanswered.
    if (device == nullptr || libusb_open(device, &raw_handle) != 0) {
        checks.push_back({"kernel driver", Verdict::kWarning,
                          "cannot tell: the device did not open a second time", ""});
        return checks;
    }
    // This handle's owner goes out of scope when the function returns, before LibraryChecks opens
    // the instrument for its own test.
    const tools::UsbHandleOwner handle(raw_handle);
    // The result is 1 for an attached driver, 0 for none, and negative for an error, which below
    // becomes a warning rather than a problem.
    const int driver = libusb_kernel_driver_active(handle.get(), 0);
    Check check{"kernel driver", Verdict::kOk, "none on interface 0", ""};
    if (driver == 1) {
        const std::string name = tools::DriverOfInterface0(report.port_path);
        check.verdict = Verdict::kProblem;
        if (name == "usbfs") {
            // Another program claimed it, as our library does.
            check.detail = tools::DescribeClaim(attached);
            check.fix = "end that program, or wait until it closes the instrument";
        } else {
            check.detail = "kernel driver " + (name.empty() ? std::string("(unknown)") : name) +
                           " holds interface 0: the instrument's interface cannot be claimed";
            // The kernel names an interface by port path, configuration and interface number, so
            // port path 1-9 gives 1-9:1.0. With an unknown driver, DRIVER is left in the command
            // for the user to fill in.
            check.fix = "unbind it: echo " + report.port_path +
                        ":1.0 | sudo tee /sys/bus/usb/drivers/" + (name.empty() ? "DRIVER" : name) +
                        "/unbind";
        }
    } else if (driver < 0) {
        check.verdict = Verdict::kWarning;
        check.detail = std::string("cannot tell: ") + libusb_error_name(driver);
    }
    checks.push_back(check);
    return checks;
}

// Opens the instrument as our programs do (the core's session: its lock, then the library's
// open) and reads status and temperature. Another program's lock stops it before the open,
// which would reset the instrument under that program.
std::vector<Check> ProbeWithLibrary(const std::string &serial, std::uint32_t timeout_ms) {
    tools::SessionFailure failure;
    std::vector<std::string> warnings;
    // On failure the session is null and failure tells why; on success warnings may hold remarks
    // about the lock.
    const std::unique_ptr<tools::InstrumentSession> session =
        tools::InstrumentSession::Open(serial, {kProgramName, timeout_ms}, failure, warnings);
    if (!session) {
        using Kind = tools::SessionFailure::Kind;
        const bool lock_failure = failure.kind == Kind::kBusy || failure.kind == Kind::kLock;
        const bool alike =
            failure.selection.outcome == tools::Selection::Outcome::kIndistinguishable;
        // The check is named after the stage that failed: "lock" when the lock was held or could
        // not be taken, "serial" when several instruments cannot be told apart, and "answers" for
        // the rest. Each is a problem, so the instrument is not usable.
        Check check{lock_failure ? "lock"
                    : alike      ? "serial"
                                 : "answers",
                    Verdict::kProblem, failure.message, ""};
        // Tested before the failure kind, because only unplugging instruments helps when their
        // serial numbers do not tell them apart.
        if (alike) {
            check.detail += "; not opened";
            std::string names;
            for (const std::string &serial : failure.selection.alike)
                names += (names.empty() ? "" : ", ") + serial;
            check.fix = "unplug every instrument but one of " + names;
        } else if (failure.kind == Kind::kBusy) {
            check.detail += "; not opened";
            check.fix = "wait until that program has finished, or stop it";
        } else if (failure.kind == Kind::kLock) {
            // The directory is looked up again to choose the advice: without a usable one the
            // variable is to blame, otherwise the permissions there or on the lock file.
            const core::LockDirectory lock_directory = core::LockDirectory::Find();
            check.fix = lock_directory.path.empty()
                            ? "make KQ6082_LOCK_DIR a directory you can write, or unset it"
                            : "check the permissions of the lock directory (" +
                                  lock_directory.path + ") and of the lock file in it";
        } else {
            check.fix = tools::AdviceForUsbError(kq6082_LastUsbError());
        }
        return {check};
    }
    // A session that opened with warnings still goes on to the reads, but its lock line shows the
    // first warning instead of "free".
    std::vector<Check> checks{
        warnings.empty()
            ? Check{"lock", Verdict::kOk, "free (held by the doctor while it checks)", ""}
            : Check{"lock", Verdict::kWarning, warnings.front(), ""}};
    DeviceHandle *handle = session->handle();
    DeviceStatus status{};
    float celsius = 0;
    int32_t result = kq6082_GetDeviceStatus(handle, &status);
    std::string problem;
    if (result != KQ6082_OK) {
        // Turned into text right away, before Close or another read makes further library calls.
        problem = tools::DescribeFailure("status read", result, kq6082_LastUsbError());
    }
    // The temperature is read only after a good status read, so problem holds the first failure,
    // not a later one caused by it.
    if (result == KQ6082_OK) {
        result = kq6082_GetTemperature(handle, &celsius);
        if (result != KQ6082_OK) {
            problem = tools::DescribeFailure("temperature read", result, kq6082_LastUsbError());
        }
    }
    // Closed before either return path, so the instrument is not held while the results are put
    // together. The handle must not be used below.
    session->Close();
    if (!problem.empty()) {
        // Added after the lock line, so the report shows that the lock was fine and the instrument
        // itself failed.
        checks.push_back({"answers", Verdict::kProblem, problem,
                          "unplug and re-plug the instrument; if it stays silent, capture the "
                          "traffic with usbmon (README) for a bug report"});
        return checks;
    }
    char text[128];
    std::snprintf(text, sizeof text, "status bits 3-0: %u %u %u %u, temperature %.2f degrees C",
                  status.status_bit3, status.status_bit2, status.status_bit1, status.status_bit0,
                  static_cast<double>(celsius));
    Check answers{"answers", Verdict::kOk, text, ""};
    // The instrument did answer, so an odd reading is a warning and does not make it unusable.
    if (!tools::TemperatureInOperatingRange(celsius)) {
        answers.verdict = Verdict::kWarning;
        char range[64];
        std::snprintf(range, sizeof range, ": outside the plausible %g..%g degrees C",
                      tools::kOperatingCelsiusMin, tools::kOperatingCelsiusMax);
        answers.detail += range;
        answers.fix =
            "let the instrument reach room temperature; if the reading stays off, "
            "report it with 'kq6082 doctor --json'";
    }
    checks.push_back(answers);
    return checks;
}

std::vector<Check> LibusbVersionChecks(SystemFindings &findings) {
    // Asks the library loaded at run time, which can differ from the headers the program was built
    // with. The text goes to the findings as well, for the report's heading and its JSON.
    const libusb_version *version = libusb_get_version();
    char text[64];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u%s", version->major, version->minor,
                  version->micro, version->nano, version->rc);
    findings.libusb_version = text;
    return {LibusbCheck(version->major, version->minor, version->micro, text)};
}

std::vector<Check> UdevRuleChecks(SystemFindings &findings) {
    const RuleSearch rules = FindRules();
    // Any matching file in the searched directories counts. NodeCheck, UdevAppliedCheck and
    // ProbeAccess all choose between installing and applying a rule by this flag.
    findings.rule_installed = !rules.files.empty();
    return {rules.check};
}

std::vector<Check> LockDirectoryChecks(SystemFindings &) {
    return {LockDirectoryCheck()};
}

// This is also the order in which results are printed and in which FirstFix looks for a problem.
constexpr SystemCheck kSystemChecks[] = {LibusbVersionChecks, UdevRuleChecks, LockDirectoryChecks};

std::vector<Check> SpeedChecks(InstrumentSubject &subject) {
    const int speed =
        subject.device ? libusb_get_device_speed(subject.device) : LIBUSB_SPEED_UNKNOWN;
    // High speed is the expected case and prints no line. Any other value warns, including the
    // unknown speed of a device missing from libusb's list.
    if (speed == LIBUSB_SPEED_HIGH) return {};
    return {{"speed", Verdict::kWarning, subject.report.speed + " instead of high speed",
             "connect it to a USB 2.0 (or later) port without a USB 1.1 hub in between"}};
}

std::vector<Check> NodeChecks(InstrumentSubject &subject) {
    return {NodeCheck(subject.report.device_node, subject.system.rule_installed)};
}

std::vector<Check> UdevAppliedChecks(InstrumentSubject &subject) {
    const std::optional<Check> applied =
        UdevAppliedCheck(subject.report.bus, subject.report.address, subject.system.rule_installed);
    // Without a udev record there is nothing to judge, so the report has no line for it.
    if (!applied) return {};
    return {*applied};
}

std::vector<Check> AccessChecks(InstrumentSubject &subject) {
    return ProbeAccess(subject.attached, subject.device, subject.system.rule_installed,
                       subject.report);
}

std::vector<Check> LibraryChecks(InstrumentSubject &subject) {
    if (!subject.report.serial) return {};  // the device did not open or tell its serial
    return ProbeWithLibrary(*subject.report.serial, subject.timeout_ms);
}

// AccessChecks must come before LibraryChecks, which needs the serial it stores. A new check that
// wants the serial belongs after AccessChecks too.
constexpr InstrumentCheck kInstrumentChecks[] = {SpeedChecks, NodeChecks, UdevAppliedChecks,
                                                 AccessChecks, LibraryChecks};

}  // namespace

const std::vector<SystemCheck> &SystemChecks() {
    // Built once, on the first call; the reference returned stays valid until the program ends.
    static const std::vector<SystemCheck> checks(std::begin(kSystemChecks),
                                                 std::end(kSystemChecks));
    return checks;
}

const std::vector<InstrumentCheck> &InstrumentChecks() {
    static const std::vector<InstrumentCheck> checks(std::begin(kInstrumentChecks),
                                                     std::end(kInstrumentChecks));
    return checks;
}

std::string SpeedText(int speed) {
    for (const SpeedName &entry : kSpeeds) {
        if (entry.speed == speed) return entry.name;
    }
    return "unknown speed";
}

Check LibusbCheck(int major, int minor, int micro, std::string_view text) {
    Check check{"libusb", Verdict::kOk, "libusb " + std::string(text), ""};
    // Only this exact version is affected: 1.0.25 and 1.0.27 both stay ok. The verdict is a
    // warning, so the version alone does not make the report unusable.
    if (major == 1 && minor == 0 && micro == 26) {
        check.verdict = Verdict::kWarning;
        check.detail +=
            ": this version can abort the program in libusb_close when an "
            "instrument is unplugged between claiming its interface and setting the "
            "alternate setting (fixed in libusb 1.0.27)";
        check.fix =
            "update libusb-1.0 to 1.0.27 or later when your distribution offers it; "
            "until then, do not unplug an instrument while a program is opening it";
    }
    return check;
}

bool RuleMatchesInstrument(std::string_view line) {
    // Lowercasing lets one pattern match both ATTR{idVendor} and ENV{ID_VENDOR_ID}, and hex digits
    // written in capitals: "277C" matches as "277c".
    const std::string text = Lowercase(line);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos || text[first] == '#') return false;
    // Accepts idVendor with or without a closing brace, or ID_VENDOR_ID}, then == and the quoted
    // id. An assignment with a single = or a != comparison does not match. Being static, the
    // pattern is compiled only once.
    static const std::regex vendor(R"((idvendor\}?|id_vendor_id\})\s*==\s*")" + UsbVendorHex() +
                                   "\"");
    static const std::regex product(R"((idproduct\}?|id_model_id\})\s*==\s*")" + UsbProductHex() +
                                    "\"");
    // Both ids must stand on the same line, so a rule for the whole vendor is not taken as one for
    // this instrument.
    return std::regex_search(text, vendor) && std::regex_search(text, product);
}

std::vector<std::string> RuleDirectories() {
    // A variable that is set but empty still counts as set and gives no directories, so no rule is
    // found.
    if (const char *override = std::getenv(kRuleDirectoriesVariable)) return SplitPath(override);
    return {std::begin(kUdevRuleDirectories), std::end(kUdevRuleDirectories)};
}

std::optional<AclGrant> ParseAccessAcl(const std::vector<std::uint8_t> &xattr, uid_t uid,
                                       const std::vector<gid_t> &groups) {
    constexpr std::size_t kHeader = 4, kEntry = 8;
    // The length must be 4 + 8 * n: 44 bytes hold five entries, 45 are malformed. This also keeps
    // each read in the loop inside the vector.
    if (xattr.size() < kHeader || (xattr.size() - kHeader) % kEntry != 0) return std::nullopt;
    // Numbers are stored with the low byte first. Putting them together byte by byte gives the
    // same result on any host and needs no alignment.
    auto u16 = [&](std::size_t at) {
        return static_cast<uint16_t>(xattr[at] | xattr[at + 1] << 8);
    };
    auto u32 = [&](std::size_t at) {
        return static_cast<uint32_t>(u16(at) | static_cast<uint32_t>(u16(at + 2)) << 16);
    };
    if (u32(0) != kAclVersion) return std::nullopt;
    AclGrant grant;
    uint16_t granted = 0;
    // Starts with both bits set, so an ACL without a mask entry is not limited.
    uint16_t mask = kAclRead | kAclWrite;
    for (std::size_t at = kHeader; at < xattr.size(); at += kEntry) {
        const uint16_t tag = u16(at), permissions = u16(at + 2);
        const uint32_t id = u32(at + 4);
        // Only remembered here and applied after the loop, because the mask entry can come after
        // the entries it limits.
        if (tag == kAclMask) mask = permissions;
        if (tag == kAclUser && id == uid) {
            grant.user_entry = true;
            granted |= permissions;
        }
        if (tag == kAclGroup && std::find(groups.begin(), groups.end(), id) != groups.end()) {
            grant.group_entry = true;
            granted |= permissions;
        }
    }
    // An entry granting 6 (read and write) under a mask of 4 leaves 4, so read_write is false
    // while user_entry stays true. NodeCheck can then report an entry that gives less than
    // read-write.
    const uint16_t effective = granted & mask;
    grant.read_write = (effective & (kAclRead | kAclWrite)) == (kAclRead | kAclWrite);
    return grant;
}

}  // namespace kq6082::cli
