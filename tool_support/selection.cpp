#include "selection.h"

#include <libusb.h>

#include <algorithm>

#include "kq6082/device_list.hpp"
#include "messages.h"

namespace kq6082::tools {
namespace {

std::string Join(const std::vector<std::string> &serials) {
    std::string text;
    for (const std::string &serial : serials) text += (text.empty() ? "" : ", ") + serial;
    return text.empty() ? "none" : text;
}

// Devices the library's search could not list: not openable, or no serial.
std::vector<AttachedDevice> Unusable(const std::vector<std::string> &usable) {
    std::vector<AttachedDevice> unusable;
    for (AttachedDevice &device : ScanAttachedDevices()) {
        // A device that opened here but not in the search (or the other way
        // round, as it was plugged in between) is judged by the search.
        if (device.accessible() &&
            std::find(usable.begin(), usable.end(), *device.serial) != usable.end())
            continue;
        if (device.accessible()) continue;
        unusable.push_back(std::move(device));
    }
    return unusable;
}

}  // namespace

std::string DescribeUnusable(const std::vector<AttachedDevice> &unusable) {
    std::string text;
    for (const AttachedDevice &device : unusable) {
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
    const core::SerialList list = core::ListSerials();
    if (list.status < 0) {
        selection.status = list.status;
        selection.message = "cannot search the USB bus: " + DescribeStatus(list.status, 0);
        return selection;
    }
    selection.usable = list.serials;
    if (!requested.empty()) {
        const auto match = std::find(selection.usable.begin(), selection.usable.end(), requested);
        if (match != selection.usable.end()) {
            selection.outcome = Selection::Outcome::kChosen;
            selection.serial = *match;
            return selection;
        }
    }
    // Only now is it worth opening every device once more to find those the
    // search skipped.
    selection.unusable = Unusable(selection.usable);
    const std::size_t attached = selection.usable.size() + selection.unusable.size();
    const std::string notes = DescribeUnusable(selection.unusable);

    if (!requested.empty()) {
        selection.outcome =
            attached == 0 ? Selection::Outcome::kNoneAttached : Selection::Outcome::kNotAttached;
        selection.message = "no instrument with serial number " + std::string(requested) +
                            " is attached (attached: " + Join(selection.usable) + ")" + notes;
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
    } else if (selection.unusable.size() == 1) {
        selection.outcome = Selection::Outcome::kUnusable;
        selection.message = "the only KQ6082 attached cannot be used" + notes;
    } else {
        selection.outcome = Selection::Outcome::kChosen;
        selection.serial = selection.usable.front();
    }
    return selection;
}

}  // namespace kq6082::tools
