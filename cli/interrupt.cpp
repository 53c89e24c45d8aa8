#include "interrupt.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace kq6082::cli {
namespace {

// Atomic, not just volatile: the signal may land on libusb's event thread
// while the main thread checks the flag between transfers.
std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");
// When the first signal arrived (CLOCK_MONOTONIC, ns); 0 until it is noted.
std::atomic<long long> first_signal_ns{0};
static_assert(std::atomic<long long>::is_always_lock_free, "used from a signal handler");

// A second Ctrl-C this long after the first comes from a person, not from a
// signal sent to the whole process group.
constexpr long long kHumanGapNs = 500'000'000;
std::uint32_t promised_ms = 0;  // the transfer timeout the notice names

// Written before the handlers are installed or while the signals are blocked;
// the handler only reads them.
char notice[192];
std::size_t notice_length = 0;
char unfinished_file[4096];

constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP};

void WriteToStderr(const char *text, std::size_t length) {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text, length);
}

long long MonotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

extern "C" void NoteSignal(int signal_number, siginfo_t *info, void *) {
    const long long now = MonotonicNs();
    int none = 0;
    if (first_signal.compare_exchange_strong(none, signal_number)) {
        first_signal_ns.store(now);
        WriteToStderr(notice, notice_length);
        return;
    }
    if (signal_number != SIGINT) return;  // a repeated request to stop changes nothing
    // The terminal's Ctrl-C comes from the kernel; kill(2) from a process.
    const bool from_terminal = info != nullptr && info->si_code == SI_KERNEL;
    const long long first = first_signal_ns.load();
    if (!from_terminal && (first == 0 || now - first < kHumanGapNs)) return;
    // Async-signal-safe only from here on.
    if (unfinished_file[0] != '\0') unlink(unfinished_file);
    static const char kGone[] =
        "kq6082: stopped at once: the instrument was not closed (unplug and re-plug it if "
        "it does not answer)\n";
    WriteToStderr(kGone, sizeof kGone - 1);
    _exit(128 + SIGINT);
}

// Runs `change` with the caught signals blocked, so that the handler never sees
// a half-written string.
template <typename Change>
void WithSignalsBlocked(Change change) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (const int signal_number : kCaughtSignals) sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    change();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace

void CatchInterrupts(std::uint32_t timeout_ms) {
    WithSignalsBlocked([timeout_ms] {
        const int length = std::snprintf(
            notice, sizeof notice,
            "kq6082: stopping after the current transfer (up to %.1f s if the instrument does "
            "not answer); press Ctrl-C again to stop at once\n",
            timeout_ms / 1000.0);
        notice_length =
            length > 0 ? std::min(static_cast<std::size_t>(length), sizeof notice - 1) : 0;
        promised_ms = timeout_ms;
    });
    struct sigaction action {};
    action.sa_sigaction = NoteSignal;
    sigemptyset(&action.sa_mask);
    // libusb's waits resume; the flag is checked between transfers.
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    for (const int signal_number : kCaughtSignals) sigaction(signal_number, &action, nullptr);
}

bool Interrupted() {
    return first_signal.load(std::memory_order_relaxed) != 0;
}

int InterruptedExitStatus() {
    const int signal_number = first_signal.load(std::memory_order_relaxed);
    return 128 + (signal_number != 0 ? signal_number : SIGINT);
}

std::uint32_t CloseTimeoutMs() {
    const long long first = first_signal_ns.load();
    if (first == 0) return promised_ms;
    // Releasing the interface and ending the program take a little time too.
    constexpr long long kReleaseMs = 500;
    const long long elapsed_ms = (MonotonicNs() - first) / 1'000'000;
    return static_cast<std::uint32_t>(
        std::max<long long>(1, promised_ms - elapsed_ms - kReleaseMs));
}

void RemoveOnImmediateExit(const std::string &path) {
    WithSignalsBlocked([&path] {
        const std::size_t length = std::min(path.size(), sizeof unfinished_file - 1);
        std::memcpy(unfinished_file, path.data(), length);
        unfinished_file[length] = '\0';
    });
}

}  // namespace kq6082::cli
