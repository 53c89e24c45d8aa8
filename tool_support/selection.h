// Which instrument a front end opens. A serial selects only the instrument
// whose serial matches it exactly. Without one, the only instrument attached
// is taken; an attached instrument that cannot be opened still counts, so a
// user with one usable and one refused instrument is asked to choose rather
// than silently given the usable one.
//
// The library finds an instrument by the first 8 characters of its serial,
// so two attached instruments that agree in those are one name to it: it
// would open either. Neither is selected then, by serial or otherwise, and
// the message names both.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "attached_devices.h"

namespace kq6082::tools {

// What is attached, as a front end shows it.
struct InstrumentSearch {
    int32_t status = 0;               // the library's search; negative: the bus cannot be searched
    std::vector<std::string> usable;  // whole serials of the instruments that can be opened
    std::vector<AttachedDevice> unusable;  // attached, but not openable or without a serial
    // Usable serials that the library cannot tell apart, each group in list order.
    std::vector<std::vector<std::string>> indistinguishable;
};

// Looks at the bus: the library's search (which lists a serial's first 8
// characters only) completed with the whole serials the devices report.
InstrumentSearch SearchInstruments();

// The serials the library would confuse with `serial` (itself included), or
// nothing when it is told apart from every other.
std::vector<std::string> IndistinguishableFrom(const InstrumentSearch &search,
                                               std::string_view serial);

// "instruments 10000001 and 100000012 cannot be told apart: ..." for a group
// of IndistinguishableFrom.
std::string DescribeIndistinguishable(const std::vector<std::string> &serials);

struct Selection {
    enum class Outcome {
        kChosen,             // `serial` is the instrument to open
        kNoneAttached,       // nothing with the instrument's identity is attached
        kNotAttached,        // the serial asked for is not among the usable instruments
        kSeveral,            // no serial given, and more than one instrument is attached
        kUnusable,           // no serial given, and the one attached cannot be opened
        kSearchFailed,       // the USB bus cannot be searched (`status` tells why)
        kIndistinguishable,  // the serial asked for is shared, as far as the library can
                             // tell, with another attached instrument (`alike` names them)
    };
    Outcome outcome = Outcome::kSearchFailed;
    std::string serial;
    int32_t status = 0;                    // of the search, kSearchFailed only
    std::vector<std::string> usable;       // serials that can be opened, in list order
    std::vector<AttachedDevice> unusable;  // attached, but not openable or without a serial
    std::vector<std::string> alike;        // kIndistinguishable: the instruments concerned
    std::string message;                   // for a user, when not kChosen

    bool chosen() const { return outcome == Outcome::kChosen; }
};

// Looks at the bus and decides; `requested` empty means "the only one".
Selection SelectInstrument(std::string_view requested);

// "1 instrument cannot be opened: bus 1 address 2: LIBUSB_ERROR_ACCESS: permission
// denied: ..." lines, one per unusable device, each starting with "\n".
std::string DescribeUnusable(const std::vector<AttachedDevice> &unusable);

}  // namespace kq6082::tools
