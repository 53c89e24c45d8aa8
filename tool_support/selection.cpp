/*
 * Finds the instruments on the bus and settles which one to open, or why none can be.
 * SelectInstrument calls SearchInstruments, which merges the library's own listing with a full
 * scan into usable serials, unusable devices and groups of serials that share a match key. It then
 * works down the cases, each setting an outcome and, unless an instrument is chosen, a message for
 * the user. A doubtful choice is refused rather than guessed.
 */
#include "selection.h"

#include <libusb.h>

#include <algorithm>

#include "kq6082.h"
#include "kq6082/device_list.hpp"
#include "messages.h"

namespace kq6082::tools {
namespace {

std::string Join(const std::vector<std::string> &serials) {
    std::string text;
    for (const std::string &serial : serials) text += (text.empty() ? "" : ", ") + serial;
    return text.empty() ? "none" : text;
}

// What the library sees of a serial.
std::string_view MatchKey(std::string_view serial) {
    return serial.substr(0, KQ6082_SERIAL_MATCH_CHARS);
}

}  // namespace

InstrumentSearch SearchInstruments() {
    InstrumentSearch search;
    const core::SerialList list = core::ListSerials();
    // A failed listing returns before the scan with all the lists empty, so SelectInstrument has
    // to look at the status first or it would report that nothing is attached.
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
    // One flag per scanned device keeps two listed entries from claiming the same one. With
    // 10000001A and 10000001B attached, the list holds 10000001 twice: the first entry takes one
    // device, the second finds it taken and gets the other.
    std::vector<bool> taken(scanned.size(), false);
    for (const std::string &listed : list.serials) {
        // The short form stays when no scanned device matches, so an instrument the library listed
        // is not lost.
        std::string serial = listed;
        for (std::size_t i = 0; i < scanned.size(); ++i) {
            if (taken[i] || !scanned[i].accessible() || MatchKey(*scanned[i].serial) != listed)
                continue;
            taken[i] = true;
            serial = *scanned[i].serial;
            break;
        }
        search.usable.push_back(std::move(serial));
    }
    for (AttachedDevice &device : scanned)
        if (!device.accessible()) search.unusable.push_back(std::move(device));

    // Each serial not yet in a group collects the usable serials with its key, itself included, so
    // a size of 1 means it stands alone. Two devices with the very same serial form a group as
    // well, because entries are counted, not distinct names.
    for (const std::string &serial : search.usable) {
        const bool grouped =
            std::any_of(search.indistinguishable.begin(), search.indistinguishable.end(),
                        [&](const std::vector<std::string> &group) {
                            return std::find(group.begin(), group.end(), serial) != group.end();
                        });
        if (grouped) continue;
        std::vector<std::string> group;
        for (const std::string &other : search.usable)
            if (MatchKey(other) == MatchKey(serial)) group.push_back(other);
        if (group.size() > 1) search.indistinguishable.push_back(std::move(group));
    }
    return search;
}

std::vector<std::string> IndistinguishableFrom(const InstrumentSearch &search,
                                               std::string_view serial) {
    for (const std::vector<std::string> &group : search.indistinguishable)
        if (std::find(group.begin(), group.end(), serial) != group.end()) return group;
    return {};
}

std::string DescribeIndistinguishable(const std::vector<std::string> &serials) {
    std::string names;
    for (std::size_t i = 0; i < serials.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == serials.size() ? " and " : ", ") + serials[i];
    }
    return "instruments " + names + " cannot be told apart: their serial numbers agree in the " +
           "first " + std::to_string(KQ6082_SERIAL_MATCH_CHARS) +
           " characters, the only ones the library compares, so it could open either; unplug " +
           "all but the one you want to use";
}

std::string DescribeUnusable(const std::vector<AttachedDevice> &unusable) {
    std::string text;
    for (const AttachedDevice &device : unusable) {
        // Each entry brings its own leading newline, so callers append the result as it is, and an
        // empty list adds nothing.
        text += "\nthe KQ6082 on " + device.Where() + " cannot be opened";
        if (device.open_error != 0) {
            text += std::string(" (libusb: ") + libusb_error_name(device.open_error) +
                    "): " + AdviceForUsbError(device.open_error);
        }
    }
    return text;
}

Selection SelectInstrument(std::string_view requested) {
    Selection selection;
    InstrumentSearch search = SearchInstruments();
    if (search.status < 0) {
        selection.status = search.status;
        selection.message = "cannot search the USB bus: " + DescribeStatus(search.status, 0);
        return selection;
    }
    selection.usable = search.usable;
    selection.unusable = search.unusable;
    // Devices that cannot be opened count too: one usable and one unusable make 2, which is
    // refused as several when no serial was requested.
    const std::size_t attached = selection.usable.size() + selection.unusable.size();
    const std::string notes = DescribeUnusable(selection.unusable);

    if (!requested.empty()) {
        // The request is compared with the whole entry, not by match key: 10000001 does not pick
        // an instrument listed as 10000001A.
        const auto match = std::find(selection.usable.begin(), selection.usable.end(), requested);
        if (match == selection.usable.end()) {
            selection.outcome = attached == 0 ? Selection::Outcome::kNoneAttached
                                              : Selection::Outcome::kNotAttached;
            selection.message = "no instrument with serial number " + std::string(requested) +
                                " is attached (attached: " + Join(selection.usable) + ")" + notes;
            return selection;
        }
        // Even an exact match is refused while another usable serial shares its key, because the
        // open could reach the other device.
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
        selection.message = "several instruments are attached (" + Join(listed) +
                            "): choose one with -s SERIAL" + notes;
        for (const std::vector<std::string> &group : search.indistinguishable)
            selection.message += "\n" + DescribeIndistinguishable(group);
    } else if (selection.unusable.size() == 1) {
        selection.outcome = Selection::Outcome::kUnusable;
        selection.message = "the only KQ6082 attached cannot be used" + notes;
    } else {
        selection.outcome = Selection::Outcome::kChosen;
        // Here attached is 1 and that one is not unusable, so usable holds exactly one serial and
        // front() is valid.
        selection.serial = selection.usable.front();
    }
    return selection;
}

}  // namespace kq6082::tools
