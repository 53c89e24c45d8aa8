// libFuzzer target: the API-sequence session (api_sequence_session.h) with
// the library's own objects linked against an in-process stand-in for libusb
// (libusb_standin.h) over the simulator's instrument model. No kernel
// interface, no threads and no waiting: thousands of inputs a second, so
// the odd orders of calls and faults get reached. api_sequence_fuzzer.cpp
// runs the same session on the real libusb, slowly.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api_sequence_session.h"
#include "libusb_standin.h"

namespace kq6082::fuzz {
namespace {

class StandInBus {
  public:
    explicit StandInBus(standin::Bus &bus) : bus_(bus) {}

    using Instrument = standin::Instrument;
    using Models = std::vector<InstrumentModel<Instrument>>;

    Instrument &Add(const sim::InstrumentOptions &options) { return bus_.add(options); }

    // Nothing here is rationed or waited for.
    static bool MayRefuseOpen() { return true; }
    static void BeforeProbing(Models &) {}
    static void AfterUnplug() {}
    // An unanswered read costs nothing: one fault value in sixteen asks for it.
    static constexpr bool kNoReplyWaits = false;
    static bool NoReply(uint8_t kind) { return kind >= 0xF0; }

    // Nothing waits: any timeout will do, and each transfer's is seen.
    static constexpr uint32_t kShortestReliableTimeoutMs = 1;
    static constexpr uint32_t kLongestTimeoutMs = 3600000;
    void BeforeCall() { bus_.ForgetTimeout(); }
    std::optional<uint32_t> LastTimeoutMs() const { return bus_.last_timeout_ms(); }

    static void BeforeCalls() {}
    // Every handle is closed: the library must hold nothing any more.
    void AfterCalls() const {
        const std::string leaks = bus_.Leaks();
        if (!leaks.empty()) Finding("end of input", "the library still holds:" + leaks);
    }
    void EndInput(Models &) { bus_.Clear(); }

    // The library's "round" is linked into this program, so a plain call
    // reaches it (through a pointer, so the compiler cannot use its builtin).
    static RoundFunction LibraryRound() {
        static RoundFunction const volatile found = &::round;
        return found;
    }

  private:
    standin::Bus &bus_;
};

}  // namespace
}  // namespace kq6082::fuzz

// Each input allocates and frees often, and with ASan's defaults its
// bookkeeping cost more than the input: allocation stacks of 10 frames
// instead of 30 (still enough to lead from a report to the library's call),
// and 16 MiB of freed memory held back instead of 256 MiB, which is still
// hundreds of inputs' worth, so a use after free within an input is caught
// as before. ASAN_OPTIONS overrides these.
extern "C" const char *__asan_default_options() {
    return "malloc_context_size=10:quarantine_size_mb=16";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // One bus for the process, emptied after every input (see standin::Bus).
    static auto *const instruments = new kq6082::fuzz::standin::Bus;
    kq6082::fuzz::StandInBus bus(*instruments);
    kq6082::fuzz::Session<kq6082::fuzz::StandInBus>(bus, data, size).Run();
    return 0;
}
