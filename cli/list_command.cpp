// kq6082 list: the attached instruments, and KQ6082 USB devices that cannot be opened.
#include <iostream>

#include "exit_status.h"
#include "messages.h"
#include "output.h"
#include "selection.h"
#include "subcommand.h"

namespace kq6082::cli {
namespace {

void AddListOptions(CLI::App &app, RawArguments &raw) {
    CLI::App &list = *app.add_subcommand(
        "list", "list the attached instruments, and KQ6082 USB devices that cannot be opened");
    list.add_flag("--json", raw.json, "print JSON");
}

// Instruments the library cannot tell apart are listed as found, with a
// warning: no command selects them.
void WarnIndistinguishable(const tools::InstrumentSearch &search) {
    for (const std::vector<std::string> &group : search.indistinguishable)
        Error("warning: " + tools::DescribeIndistinguishable(group));
}

int RunList(const Request &request) {
    const tools::InstrumentSearch search = tools::SearchInstruments();
    if (search.status < 0) {
        Error(DescribeFailure("search", search.status));
        return kExitInstrumentError;
    }
    WarnIndistinguishable(search);
    if (request.json) {
        std::cout << ListJson(search.usable, search.unusable).dump(2) << "\n";
        return kExitSuccess;
    }
    std::cout << ListText(search.usable);
    std::cerr << InaccessibleText(search.unusable);
    if (search.usable.empty() && search.unusable.empty()) Error("no KQ6082 instrument is attached");
    return kExitSuccess;
}

}  // namespace

const Subcommand kListCommand{"list", Command::kList, AddListOptions, nullptr, RunList, nullptr};

}  // namespace kq6082::cli
