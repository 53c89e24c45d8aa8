#include "interrupt.h"

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace kq6082::cli {
namespace {

// Atomic, not just volatile: the signal may land on libusb's event thread
// while the main thread checks the flag between transfers.
std::atomic<int> first_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// Written before the handlers are installed or while the signals are blocked;
// the handler only reads them.
char notice[192];
std::size_t notice_length = 0;
char unfinished_file[4096];

constexpr int kCaughtSignals[] = {SIGINT, SIGTERM, SIGHUP};

void WriteToStderr(const char *text, std::size_t length) {
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, text, length);
}

extern "C" void NoteSignal(int signal_number) {
    int none = 0;
    if (first_signal.compare_exchange_strong(none, signal_number)) {
        WriteToStderr(notice, notice_length);
        return;
    }
    if (signal_number != SIGINT) return;  // a repeated request to stop changes nothing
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
    });
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // libusb's waits resume; the flag is checked between transfers
    for (const int signal_number : kCaughtSignals) sigaction(signal_number, &action, nullptr);
}

bool Interrupted() {
    return first_signal.load(std::memory_order_relaxed) != 0;
}

int InterruptedExitStatus() {
    const int signal_number = first_signal.load(std::memory_order_relaxed);
    return 128 + (signal_number != 0 ? signal_number : SIGINT);
}

void RemoveOnImmediateExit(const std::string &path) {
    WithSignalsBlocked([&path] {
        const std::size_t length = std::min(path.size(), sizeof unfinished_file - 1);
        std::memcpy(unfinished_file, path.data(), length);
        unfinished_file[length] = '\0';
    });
}

}  // namespace kq6082::cli
