// Which instrument a front end opens. A serial selects only the instrument
// whose serial matches it exactly. Without one, the only instrument attached
// is taken; an attached instrument that cannot be opened still counts, so a
// user with one usable and one refused instrument is asked to choose rather
// than silently given the usable one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attached_devices.h"

namespace kq6082::tools {

struct Selection {
    enum class Outcome {
        kChosen,        // `serial` is the instrument to open
        kNoneAttached,  // nothing with the instrument's identity is attached
        kNotAttached,   // the serial asked for is not among the usable instruments
        kSeveral,       // no serial given, and more than one instrument is attached
        kUnusable,      // no serial given, and the one attached cannot be opened
        kSearchFailed,  // the USB bus cannot be searched (`status` tells why)
    };
    Outcome outcome = Outcome::kSearchFailed;
    std::string serial;
    int32_t status = 0;                    // of the search, kSearchFailed only
    std::vector<std::string> usable;       // serials that can be opened, in list order
    std::vector<AttachedDevice> unusable;  // attached, but not openable or without a serial
    std::string message;                   // for a user, when not kChosen

    bool chosen() const { return outcome == Outcome::kChosen; }
};

// Looks at the bus and decides; `requested` empty means "the only one".
Selection SelectInstrument(std::string_view requested);

// "1 instrument cannot be opened: bus 1 address 2: LIBUSB_ERROR_ACCESS: permission
// denied: ..." lines, one per unusable device, each starting with "\n".
std::string DescribeUnusable(const std::vector<AttachedDevice> &unusable);

}  // namespace kq6082::tools
