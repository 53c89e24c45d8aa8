#include "interrupt.h"

#include <atomic>
#include <csignal>

namespace kq6082::cli {
namespace {

// Atomic, not just volatile: the signal may land on libusb's event thread
// while the main thread checks the flag between transfers.
std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "used from a signal handler");

extern "C" void NoteInterrupt(int) {
    interrupted.store(true, std::memory_order_relaxed);
}

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = NoteInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // libusb's waits resume; the flag is checked between transfers
    sigaction(SIGINT, &action, nullptr);
}

bool Interrupted() {
    return interrupted.load(std::memory_order_relaxed);
}

}  // namespace kq6082::cli
