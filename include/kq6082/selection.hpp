/**
 * @file selection.hpp
 * @brief Which instrument a front end opens (header-only, C++17, libusb).
 *
 * Which instrument a front end opens. A serial selects only the instrument
 * whose serial matches it exactly. Without one, the only instrument attached
 * is taken; an attached instrument that cannot be opened still counts, so a
 * user with one usable and one refused instrument is asked to choose rather
 * than silently given the usable one.
 *
 * The library finds an instrument by the first 8 characters of its serial,
 * so two attached instruments that agree in those are one name to it: it
 * would open either. Neither is selected then, by serial or otherwise, and
 * the message names both.
 *
 * The command-line tool, the network server and kq6082.hpp decide by this
 * one rule (the tool's names for it are in tool_support/selection.h).
 */
#ifndef KQ6082_SELECTION_HPP
#define KQ6082_SELECTION_HPP

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kq6082.h"
#include "kq6082/attached_devices.hpp"
#include "kq6082/device_list.hpp"

namespace kq6082::core {

// What is attached, as a front end shows it.
struct InstrumentSearch {
    int32_t status = 0;               // the library's search; negative: the bus cannot be searched
    std::vector<std::string> usable;  // whole serials of the instruments that can be opened
    std::vector<AttachedDevice> unusable;  // attached, but not openable or without a serial
    // Usable serials that the library cannot tell apart, each group in list order.
    std::vector<std::vector<std::string>> indistinguishable;
};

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

namespace detail {

inline std::string Join(const std::vector<std::string> &serials) {
    std::string text;
    for (const std::string &serial : serials) text += (text.empty() ? "" : ", ") + serial;
    return text.empty() ? "none" : text;
}

// What the library sees of a serial.
inline std::string_view MatchKey(std::string_view serial) {
    return serial.substr(0, KQ6082_SERIAL_MATCH_CHARS);
}

}  // namespace detail

// Looks at the bus: the library's search (which lists a serial's first 8
// characters only) completed with the whole serials the devices report.
inline InstrumentSearch SearchInstruments() {
    InstrumentSearch search;
    const SerialList list = ListSerials();
    if (list.status < 0) {
        search.status = list.status;
        return search;
    }
    // The search lists only the first characters of each serial; the scan
    // reads them whole. Both go in USB device-list order, so each listed
    // serial takes the next openable device that begins with it. A device
    // that opened here but not in the search (or the other way round, as it
    // was plugged in between) is judged by the search.
    std::vector<AttachedDevice> scanned = ScanAttachedDevices();
    std::vector<bool> taken(scanned.size(), false);
    for (const std::string &listed : list.serials) {
        std::string serial = listed;
        for (std::size_t i = 0; i < scanned.size(); ++i) {
            if (taken[i] || !scanned[i].accessible() ||
                detail::MatchKey(*scanned[i].serial) != listed)
                continue;
            taken[i] = true;
            serial = *scanned[i].serial;
            break;
        }
        search.usable.push_back(std::move(serial));
    }
    for (AttachedDevice &device : scanned)
        if (!device.accessible()) search.unusable.push_back(std::move(device));

    for (const std::string &serial : search.usable) {
        const bool grouped =
            std::any_of(search.indistinguishable.begin(), search.indistinguishable.end(),
                        [&](const std::vector<std::string> &group) {
                            return std::find(group.begin(), group.end(), serial) != group.end();
                        });
        if (grouped) continue;
        std::vector<std::string> group;
        for (const std::string &other : search.usable)
            if (detail::MatchKey(other) == detail::MatchKey(serial)) group.push_back(other);
        if (group.size() > 1) search.indistinguishable.push_back(std::move(group));
    }
    return search;
}

// The serials the library would confuse with `serial` (itself included), or
// nothing when it is told apart from every other.
inline std::vector<std::string> IndistinguishableFrom(const InstrumentSearch &search,
                                                      std::string_view serial) {
    for (const std::vector<std::string> &group : search.indistinguishable)
        if (std::find(group.begin(), group.end(), serial) != group.end()) return group;
    return {};
}

// "instruments 10000001 and 100000012 cannot be told apart: ..." for a group
// of IndistinguishableFrom.
inline std::string DescribeIndistinguishable(const std::vector<std::string> &serials) {
    std::string names;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == serials.size() ? " and " : ", ") + serials[i];
    }
    return "instruments " + names + " cannot be told apart: their serial numbers agree in the " +
           "first " + std::to_string(KQ6082_SERIAL_MATCH_CHARS) +
           " characters, the only ones the library compares, so it could open either; unplug " +
           "all but the one you want to use";
}

// Looks at the bus and decides; `requested` empty means "the only one".
inline Selection SelectInstrument(std::string_view requested) {
    Selection selection;
    InstrumentSearch search = SearchInstruments();
    if (search.status < 0) {
        selection.status = search.status;
        selection.message = "cannot search the USB bus: " + DescribeStatus(search.status, 0);
        return selection;
    }
    selection.usable = search.usable;
    selection.unusable = search.unusable;
    const std::size_t attached = selection.usable.size() + selection.unusable.size();
    const std::string notes = DescribeUnusable(selection.unusable);

    if (!requested.empty()) {
        const auto match = std::find(selection.usable.begin(), selection.usable.end(), requested);
        if (match == selection.usable.end()) {
            selection.outcome = attached == 0 ? Selection::Outcome::kNoneAttached
                                              : Selection::Outcome::kNotAttached;
            selection.message = "no instrument with serial number " + std::string(requested) +
                                " is attached (attached: " + detail::Join(selection.usable) + ")" +
                                notes;
            return selection;
        }
        selection.alike = IndistinguishableFrom(search, requested);
        if (!selection.alike.empty()) {
            selection.outcome = Selection::Outcome::kIndistinguishable;
            selection.message = DescribeIndistinguishable(selection.alike);
            return selection;
        }
        selection.outcome = Selection::Outcome::kChosen;
        selection.serial = *match;
        return selection;
    }
    if (attached == 0) {
        selection.outcome = Selection::Outcome::kNoneAttached;
        selection.message = "no KQ6082 instrument is attached";
    } else if (attached > 1) {
        selection.outcome = Selection::Outcome::kSeveral;
        std::vector<std::string> listed = selection.usable;
        if (!selection.unusable.empty())
            listed.push_back(std::to_string(selection.unusable.size()) + " that cannot be opened");
        selection.message = "several instruments are attached (" + detail::Join(listed) +
                            "): choose one with -s SERIAL" + notes;
        for (const std::vector<std::string> &group : search.indistinguishable)
            selection.message += "\n" + DescribeIndistinguishable(group);
    } else if (selection.unusable.size() == 1) {
        selection.outcome = Selection::Outcome::kUnusable;
        selection.message = "the only KQ6082 attached cannot be used" + notes;
    } else {
        selection.outcome = Selection::Outcome::kChosen;
        selection.serial = selection.usable.front();
    }
    return selection;
}

}  // namespace kq6082::core

#endif
