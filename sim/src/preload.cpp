// Running under the umockdev preload: finding out whether it is loaded, the
// LD_PRELOAD value that brings it (sanitizer runtimes first), and the restart
// of a program under it.
#include <errno.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kq6082/sim.h"

namespace kq6082::sim {
namespace {

// Lists the shared objects mapped into this process. The callback is C style and can't capture, so
// the vector travels through the data pointer. Objects with an empty name, as glibc reports the
// main program, are skipped, and returning 0 keeps the iteration going.
std::vector<std::string> loaded_objects() {
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name && *info->dlpi_name) {
                static_cast<std::vector<std::string> *>(data)->push_back(info->dlpi_name);
            }
            return 0;
        },
        &names);
    return names;
}

std::string basename_of(const std::string &path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool sanitizer_runtime(const std::string &path) {
    static const char *const kRuntimes[] = {
        "libasan.so",       "libtsan.so",       "liblsan.so",       "libubsan.so",
        "libclang_rt.asan", "libclang_rt.tsan", "libclang_rt.ubsan"};
    const std::string base = basename_of(path);
    for (const char *runtime : kRuntimes) {
        // Matches a prefix of the file name, so versioned names such as libasan.so.8 count too.
        if (base.rfind(runtime, 0) == 0) return true;
    }
    return false;
}

}  // namespace

bool under_preload() {
    for (const std::string &name : loaded_objects()) {
        if (basename_of(name).rfind("libumockdev-preload.so", 0) == 0) return true;
    }
    return false;
}

std::string preload_value() {
    std::vector<std::string> runtimes;
    for (const std::string &name : loaded_objects()) {
        if (sanitizer_runtime(name)) runtimes.push_back(name);
    }
    return preload_value(runtimes);
}

// Builds the list in order of precedence. With /usr/lib/libasan.so.8 as first and
// LD_PRELOAD=libfoo.so:libubsan.so.1, the result is
// /usr/lib/libasan.so.8:libubsan.so.1:libumockdev-preload.so.0:libfoo.so.
std::string preload_value(const std::vector<std::string> &first) {
    std::vector<std::string> named;  // in LD_PRELOAD now
    if (const char *old = std::getenv("LD_PRELOAD")) {
        const std::string text = old;
        std::size_t start = 0;
        while (start <= text.size()) {
            // The dynamic linker accepts both colons and spaces as separators. Empty pieces
            // between them are dropped.
            std::size_t end = text.find_first_of(": ", start);
            if (end == std::string::npos) end = text.size();
            if (end > start) named.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    // Sanitizer runtimes must come first, the umockdev preload before the rest.
    std::vector<std::string> entries = first;
    // Skips entries already listed, by exact text: a full path and a bare name of the same library
    // both stay.
    auto add = [&entries](const std::string &entry) {
        if (std::find(entries.begin(), entries.end(), entry) == entries.end()) {
            entries.push_back(entry);
        }
    };
    for (const std::string &entry : named) {
        if (sanitizer_runtime(entry)) add(entry);
    }
    add("libumockdev-preload.so.0");
    // Sanitizer runtimes were added above, so this pass appends only what is left, in its old
    // order.
    for (const std::string &entry : named) add(entry);
    std::string value;
    for (const std::string &entry : entries) value += (value.empty() ? "" : ":") + entry;
    return value;
}

// Returns true once the preload is active, and false after printing why it can't be. A successful
// restart doesn't return at all: the program begins again from main(), so call this before doing
// work that must not happen twice.
bool run_under_preload(char **argv) {
    // Set before the restart, so a second start without the preload shows it did not load
    // instead of restarting forever.
    constexpr const char *kMarker = "KQ6082_SIM_PRELOADED";
    if (!under_preload()) {
        if (std::getenv(kMarker)) {
            std::fprintf(stderr,
                         "%s: libumockdev-preload.so.0 did not load although LD_PRELOAD names "
                         "it (LD_PRELOAD=%s); is umockdev installed?\n",
                         argv[0], std::getenv("LD_PRELOAD"));
            return false;
        }
        const std::string preload = preload_value();
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv(kMarker, "1", 1);
        // Starts the same binary whatever argv[0] or the working directory says. execv() passes on
        // the current environment, so both variables must be set before it.
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "%s: cannot restart under the umockdev preload: %s\n", argv[0],
                     std::strerror(errno));
        return false;
    }
    // Child processes inherit the environment. A leftover marker would make one that starts
    // without the preload report a failed restart instead of trying its own.
    unsetenv(kMarker);
    return true;
}

}  // namespace kq6082::sim
