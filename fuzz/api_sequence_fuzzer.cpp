// libFuzzer target: the API-sequence session (api_sequence_session.h) on
// simulated instruments on the emulated USB bus, reached through the real,
// unmodified libusb under the umockdev preload. Slow (a few inputs a
// second), but it runs the whole stack down to the kernel interface;
// fast_api_fuzzer.cpp runs the same session in-process.
#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_sequence_session.h"
#include "kq6082/sim.h"
#include "process_resources.h"

namespace kq6082::fuzz {
namespace {

// Let an unplug's uevent be handled before the next call: libusb 1.0.26 and
// umockdev can abort when a context ends (every call ends one) while libusb's
// event thread is still handling a removal, and umockdev aborts when a udev
// monitor's queue overflows. Waiting here keeps their races out of the findings.
constexpr std::chrono::milliseconds kAfterUnplug{60};

class EmulatedBus {
  public:
    using Instrument = sim::Instrument;
    using Models = std::vector<InstrumentModel<Instrument>>;

    Instrument &Add(const sim::InstrumentOptions &options) { return bus_.add(options); }

    // umockdev's preload keeps a descriptor-table entry for every failed open of
    // an emulated node that cannot be opened, out of about 50 for the whole
    // process (closing the leaked socket does not give the entry back). Every open
    // and search probes every instrument, so refused opens are rationed per
    // process: once the ration is spent, new instruments open normally and the
    // unopenable ones still on the bus are unplugged before the next probe. A
    // finding replayed alone starts with the full ration.
    bool MayRefuseOpen() const { return unopenable_probes_left_ > 0; }

    // Before a call that opens every instrument to read its serial: spends the
    // ration of refused opens, or unplugs the unopenable instruments when it
    // would run out.
    void BeforeProbing(Models &models) {
        int unopenable = 0;
        for (const auto &model : models)
            unopenable += model.options.fail_open && model.sim->plugged() ? 1 : 0;
        if (unopenable == 0) return;
        if (unopenable <= unopenable_probes_left_) {
            unopenable_probes_left_ -= unopenable;
            return;
        }
        Log("ration of refused opens spent:", "unplugging the unopenable instruments");
        for (auto &model : models)
            if (model.options.fail_open) model.sim->unplug();
        AfterUnplug();
    }

    void AfterUnplug() { std::this_thread::sleep_for(kAfterUnplug); }

    // An unanswered command waits out the 5 s transfer timeout: only the one
    // value 255 asks for it, once per input.
    static constexpr bool kNoReplyWaits = true;
    static bool NoReply(uint8_t kind) { return kind == 255; }

    // Replies take a moment on the emulated bus, and an unanswered read waits
    // out the whole timeout: the session keeps the timeouts it sets in between.
    static constexpr uint32_t kShortestReliableTimeoutMs = 1000;
    static constexpr uint32_t kLongestTimeoutMs = 5000;
    // The transfers are not seen here.
    static void BeforeCall() {}
    static std::optional<uint32_t> LastTimeoutMs() { return std::nullopt; }

    void BeforeCalls() { descriptors_before_ = abuse::ListDescriptors(); }

    // Counted before the input's instruments go: the simulator's own
    // descriptors are the same as at the start, only the library's can differ.
    void AfterCalls() {
        Require(!abuse::LibusbEventThreadRunning(), "end of input",
                "a USB context is still alive (libusb's event thread runs)", 0);
        const std::vector<std::string> descriptors_after = abuse::ListDescriptors();
        if (descriptors_after.size() > descriptors_before_.size()) {
            std::string listing;
            for (const std::string &line : descriptors_after) listing += "\n  " + line;
            Finding("end of input",
                    std::to_string(descriptors_after.size() - descriptors_before_.size()) +
                        " descriptors more than at the start; open now:" + listing);
        }
    }

    // The bus lives as long as the process (making one costs about 90 ms):
    // what an input added goes again, so the next one starts on an empty bus.
    // No USB context exists any more, so nobody handles these unplugs.
    static void EndInput(Models &models) {
        for (auto &model : models)
            if (model.sim->plugged()) model.sim->unplug();
    }

    // The library's own "round": the program's plain calls are bound to the C
    // library's (see the README), dlsym finds the library's.
    static RoundFunction LibraryRound() {
        static const RoundFunction found = [] {
            void *library = dlopen("libkq6082.so.1", RTLD_LAZY | RTLD_NOLOAD);
            if (library == nullptr) Finding("round", "libkq6082.so.1 is not loaded");
            return reinterpret_cast<RoundFunction>(dlsym(library, "round"));
        }();
        return found;
    }

  private:
    sim::Bus bus_;
    int unopenable_probes_left_ = 40;
    std::vector<std::string> descriptors_before_;
};

}  // namespace
}  // namespace kq6082::fuzz

extern "C" int LLVMFuzzerInitialize(int *, char ***argv) {
    if (!kq6082::sim::run_under_preload(*argv)) std::abort();
    // umockdev keeps an eventfd for every testbed and instrument, so a long
    // run holds thousands of them: allow as many as the hard limit does.
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Never destroyed: it outlives every input, and umockdev's teardown at exit
    // would add nothing to what the inputs check.
    static auto *const bus = new kq6082::fuzz::EmulatedBus;
    kq6082::fuzz::Session<kq6082::fuzz::EmulatedBus>(*bus, data, size).Run();
    return 0;
}
