// libFuzzer target: the API-sequence session (api_sequence_session.h) with
// the library's own objects linked against an in-process stand-in for libusb
// (libusb_standin.h) over the simulator's instrument model. No kernel
// interface, no threads and no waiting: thousands of inputs a second, so
// the odd orders of calls and faults get reached. api_sequence_fuzzer.cpp
// runs the same session on the real libusb, slowly.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api_sequence_session.h"
#include "libusb_standin.h"

namespace kq6082::fuzz {
namespace {

class StandInBus {
  public:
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

    void BeforeCalls() {}
    // Every handle is closed: the library must hold nothing any more.
    void AfterCalls() {
        const std::string leaks = bus_.Leaks();
        if (!leaks.empty()) Finding("end of input", "the library still holds:" + leaks);
    }
    static void EndInput(Models &) {}

    // The library's "round" is linked into this program: its plain calls reach it.
    static RoundFunction LibraryRound() {
        static RoundFunction const volatile found = &::round;
        return found;
    }

  private:
    standin::Bus bus_;
};

}  // namespace
}  // namespace kq6082::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kq6082::fuzz::StandInBus bus;
    kq6082::fuzz::Session<kq6082::fuzz::StandInBus>(bus, data, size).Run();
    return 0;
}
