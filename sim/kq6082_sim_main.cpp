// kq6082-sim: runs a program against simulated KQ6082 instruments.
//
// This process owns the emulated bus and answers the instruments' USB
// requests on umockdev's worker thread; the program runs as a child under the
// umockdev preload with the same UMOCKDEV_DIR, so any libusb user (C, C++,
// python3 with ctypes, ...) finds the instruments. The exit status is the
// child's (128 + signal number if it was killed).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kq6082/sim.h"

extern char **environ;

namespace {

constexpr const char *kUsage =
    "usage: kq6082-sim [OPTION]... -- PROGRAM [ARGUMENT]...\n"
    "Runs PROGRAM against simulated KQ6082 instruments on an emulated USB bus.\n"
    "\n"
    "  --serial S              add an instrument with serial number S (repeatable;\n"
    "                          default: one instrument 10000001)\n"
    "  --product-id HEX        USB product id of the instruments added after it\n"
    "                          (default 0017)\n"
    "  --trace                 print every USB request and packet to stderr\n"
    "\n"
    "Faults, for every instrument; N counts bulk transactions from 1, the\n"
    "instrument's first command (the open's write of register 0x02) included:\n"
    "  --no-reply-from N       from transaction N on, commands get no reply\n"
    "  --stall-out-from N      from transaction N on, commands stall\n"
    "  --stall-in-from N       from transaction N on, replies stall\n"
    "  --short-reply-from N:L  from transaction N on, replies are L bytes long\n"
    "  --unplug-after N        the instrument is unplugged after N transactions\n"
    "  --unplug-during N       the instrument is unplugged while transaction N\n"
    "                          waits for its reply\n"
    "  --help                  show this help\n"
    "\n"
    "The child's LD_PRELOAD is the caller's followed by libumockdev-preload.so.0;\n"
    "put a sanitizer runtime into LD_PRELOAD to run a sanitized program.\n";

// Ties an option's spelling to the fault it injects; main() finds the entry by exact name, so a
// new fault option needs only a new row, unless its value has a form other than a plain N.
struct FaultOption {
    const char *name;
    kq6082::sim::Fault fault;
    bool from;  // N names the first faulty transaction (else: N normal ones first)
};
constexpr FaultOption kFaultOptions[] = {
    {"--no-reply-from", kq6082::sim::Fault::kNoReply, true},
    {"--stall-out-from", kq6082::sim::Fault::kStallOut, true},
    {"--stall-in-from", kq6082::sim::Fault::kStallIn, true},
    {"--short-reply-from", kq6082::sim::Fault::kShortReply, true},
    {"--unplug-after", kq6082::sim::Fault::kUnplugBefore, false},
    {"--unplug-during", kq6082::sim::Fault::kUnplugDuring, true},
};

// Exits with status 2. Every call comes before main() creates the Bus, which matters because
// std::exit does not run the destructors of main()'s locals.
[[noreturn]] void usage_error(const std::string &message) {
    std::fprintf(stderr, "kq6082-sim: %s\nTry 'kq6082-sim --help'.\n", message.c_str());
    std::exit(2);
}

// Accepts text only if all of it is a number no greater than max. In base 16 strtoul also takes a
// 0x prefix, so "17" and "0x17" both give 23. `value` may be overwritten even when the result is
// false.
bool parse_number(const std::string &text, unsigned long max, int base, unsigned long &value) {
    if (text.empty()) return false;
    char *end = nullptr;
    // strtoul reports overflow only through errno and never clears it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    value = std::strtoul(text.c_str(), &end, base);
    // strtoul accepts a sign and wraps negative input around to a huge unsigned value, hence the
    // explicit test of the first character.
    return errno == 0 && *end == '\0' && text[0] != '-' && text[0] != '+' && value <= max;
}

// Shared between main() and the signal handler; 0 means there is no child to signal.
volatile sig_atomic_t child_pid = 0;

void forward_signal(int signal_number) {
    // The guard matters: kill() with pid 0 would signal this whole process group.
    if (child_pid > 0) kill(child_pid, signal_number);
}

}  // namespace

int main(int argc, char **argv) {
    struct Planned {
        std::string serial;
        uint16_t product_id;
    };
    std::vector<Planned> planned;
    uint16_t product_id = 0x0017;
    bool trace = false;
    bool have_fault = false;
    kq6082::sim::Fault fault = kq6082::sim::Fault::kNone;
    std::size_t fault_after = 0;
    std::size_t short_length = 0;

    // After the loop, i is the index of the program's name, or argc if "--" is absent or comes
    // last.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--trace") {
            trace = true;
            continue;
        }
        // Takes the next argument and moves i onto it, so the loop's own increment then skips the
        // value. The value is not checked for looking like an option.
        auto value_of = [&]() -> std::string {
            if (i + 1 >= argc) usage_error("option " + arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--serial") {
            // Captures the product id in force now: "--serial A --product-id 18 --serial B" leaves
            // A with 0017 and gives B 0018.
            planned.push_back({value_of(), product_id});
            continue;
        }
        if (arg == "--product-id") {
            const std::string text = value_of();
            unsigned long value;
            if (!parse_number(text, 0xFFFF, 16, value)) {
                usage_error("--product-id needs a hexadecimal number up to FFFF, not '" + text +
                            "'");
            }
            product_id = static_cast<uint16_t>(value);
            continue;
        }
        const FaultOption *option = nullptr;
        for (const FaultOption &candidate : kFaultOptions) {
            if (arg == candidate.name) option = &candidate;
        }
        if (!option) {
            if (!arg.empty() && arg[0] == '-') usage_error("unknown option '" + arg + "'");
            usage_error("put '--' before the program to run ('" + arg + "')");
        }
        if (have_fault) usage_error("only one fault option can be given");
        std::string text = value_of();
        if (option->fault == kq6082::sim::Fault::kShortReply) {
            const auto colon = text.find(':');
            unsigned long length;
            // L stops at 7 because a full reply is 8 bytes.
            if (colon == std::string::npos ||
                !parse_number(text.substr(colon + 1), 7, 10, length)) {
                usage_error(arg + " needs N:L with a reply length L from 0 to 7, not '" + text +
                            "'");
            }
            short_length = length;
            // Cuts off ":L" so that the common check below sees only N: "3:4" leaves "3" and a
            // length of 4.
            text.resize(colon);
        }
        unsigned long n;
        const unsigned long min = option->from ? 1 : 0;
        if (!parse_number(text, 1000000000, 10, n) || n < min) {
            usage_error(arg + " needs a transaction number" + (min ? " from 1" : "") + ", not '" +
                        text + "'");
        }
        have_fault = true;
        fault = option->fault;
        // inject() wants the number of normal transactions that come first. "--stall-in-from 3"
        // gives 2, so the third one fails; "--unplug-after 3" gives 3, so three complete.
        fault_after = option->from ? n - 1 : n;
    }
    if (i >= argc) usage_error("no program to run");
    // The default instrument uses the last --product-id given.
    if (planned.empty()) planned.push_back({"10000001", product_id});

    // Must exist, with its instruments added, before the environment is copied and the child
    // forked: creating it selects the testbed through UMOCKDEV_DIR, and the child looks for its
    // devices there.
    kq6082::sim::Bus bus;
    // Static, so the observers can use it without capturing it and it outlives the bus that calls
    // them.
    static std::mutex print_mutex;
    for (const Planned &plan : planned) {
        kq6082::sim::InstrumentOptions options;
        options.serial = plan.serial;
        options.product_id = plan.product_id;
        kq6082::sim::Instrument &instrument = bus.add(options);
        if (trace) {
            std::fprintf(stderr, "kq6082-sim: instrument %s at bus %03u device %03u\n",
                         plan.serial.c_str(), instrument.bus_number(), instrument.device_address());
            const std::string serial = plan.serial;
            instrument.on_trace([serial](const kq6082::sim::TraceEntry &entry) {
                std::lock_guard<std::mutex> lock(print_mutex);
                std::fprintf(stderr, "kq6082-sim: [%s] %s\n", serial.c_str(),
                             kq6082::sim::describe(entry).c_str());
            });
        }
        if (have_fault) instrument.inject(fault, fault_after, short_length);
    }

    // The child's environment: ours (UMOCKDEV_DIR now included) with the preload added.
    std::string preload = "LD_PRELOAD=";
    // An empty LD_PRELOAD counts as unset, which avoids a leading colon.
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old) {
        preload += std::string(old) + ":";
    }
    preload += "libumockdev-preload.so.0";
    std::vector<char *> environment;
    for (char **entry = environ; *entry; ++entry) {
        // Drops the inherited LD_PRELOAD so that the list holds exactly one. The entries are
        // borrowed pointers, so neither environ nor `preload` may change before the exec.
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) environment.push_back(*entry);
    }
    environment.push_back(preload.data());
    environment.push_back(nullptr);

    // Like system(): a terminal's interrupt reaches the child, which decides; a
    // termination request for us is passed on.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    struct sigaction old_int, old_quit;
    // The old dispositions are kept for the child to restore.
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
    // The handler is installed without SA_RESTART, so a forwarded signal interrupts waitpid()
    // below.
    sigaction(SIGTERM, &forward, nullptr);
    sigaction(SIGHUP, &forward, nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("kq6082-sim: fork");
        return 1;
    }
    if (pid == 0) {
        // Ignored signals stay ignored across exec; without this the program could not be
        // interrupted from the terminal.
        sigaction(SIGINT, &old_int, nullptr);
        sigaction(SIGQUIT, &old_quit, nullptr);
        // Exec would reset a handler anyway, but until then the child's copy of child_pid is 0, so
        // the inherited handler would swallow a termination request.
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        // Searches PATH and returns only on failure. argv ends in a null pointer, so argv + i is
        // already a complete argument list.
        execvpe(argv[i], argv + i, environment.data());
        const int error = errno;
        dprintf(2, "kq6082-sim: cannot run %s: %s\n", argv[i], std::strerror(error));
        // _exit rather than return: returning would run the Bus destructor in the child and remove
        // the testbed the parent still owns. 127 for a program not found and 126 for other
        // failures follow the shell's convention.
        _exit(error == ENOENT ? 127 : 126);
    }
    child_pid = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        // EINTR only means that a signal was handled; the child is still running, so the wait is
        // repeated.
        if (errno != EINTR) {
            std::perror("kq6082-sim: waitpid");
            return 1;
        }
    }
    // Once reaped, the pid may be reused, so a late signal must not be forwarded to it.
    child_pid = 0;
    // A child killed by SIGTERM (15) gives 143. Without WUNTRACED, waitpid() reports only
    // termination, so otherwise the child exited by itself and its exit status is valid.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
