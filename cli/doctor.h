// kq6082 doctor: what stands between this user and a working instrument.
//
// Checks the USB library, the udev rule, the lock directory and every
// attached KQ6082 (also those that cannot be opened): where it sits, its
// device node's permissions for this user, a kernel driver on interface 0,
// its lock, and whether it opens and answers. One line per check with its
// verdict and the fix; the first fix to try at the end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kq6082::cli {

enum class Verdict { kOk, kWarning, kProblem };

struct Check {
    std::string name;
    Verdict verdict = Verdict::kOk;
    std::string detail;
    std::string fix;  // empty when there is nothing to do
};

struct InstrumentReport {
    int bus = 0;
    int address = 0;
    std::string port_path;  // "1-9" or "3-1.4", as sysfs names the device
    std::string speed;
    std::string device_node;  // /dev/bus/usb/BBB/DDD
    std::optional<std::string> serial;
    std::vector<Check> checks;
    bool usable() const;  // opened and answered, no problem found
};

struct DoctorReport {
    std::string libusb_version;
    std::vector<Check> checks;  // the system's
    std::vector<InstrumentReport> instruments;
    bool usable() const;  // at least one instrument, and every one usable
    // The fix of the first problem, in the order printed; empty when there is none.
    std::string FirstFix() const;
};

struct Request;

// Runs `kq6082 doctor` as parsed (its serial, timeout and --json); the exit status.
int RunDoctor(const Request &request, std::ostream &out);

// ---- the pure parts ----

// The libusb in use: a warning for 1.0.26's abort in libusb_close.
Check LibusbCheck(int major, int minor, int micro, std::string_view text);

// The instrument's USB vendor and product id (KQ6082_USB_VENDOR_ID, KQ6082_USB_PRODUCT_ID) as
// lsusb and udev rules write them: "277c", "0017", "277c:0017".
std::string UsbVendorHex();
std::string UsbProductHex();
std::string UsbIdText();

// Whether a udev rule line matches the instrument (its vendor and product id); comments and
// rules for other devices do not.
bool RuleMatchesInstrument(std::string_view line);

// Where udev rules are looked for: $KQ6082_UDEV_RULES_DIRS (colon-separated) if set, else the
// directories udev reads.
std::vector<std::string> RuleDirectories();

// A POSIX access ACL as the kernel stores it (the system.posix_acl_access extended
// attribute): the read-write permission it gives `uid` with `groups`, through a named-user
// or named-group entry (limited by the mask). Nothing when the attribute is malformed.
struct AclGrant {
    bool user_entry = false;   // a named entry for the user
    bool group_entry = false;  // a named entry for one of the groups
    bool read_write = false;   // what those entries give, after the mask
};
std::optional<AclGrant> ParseAccessAcl(const std::vector<std::uint8_t> &xattr, uid_t uid,
                                       const std::vector<gid_t> &groups);

// The report as text (one line per check) and as JSON (documented in kq6082.1).
std::string DoctorText(const DoctorReport &report);
nlohmann::json DoctorJson(const DoctorReport &report);

}  // namespace kq6082::cli
