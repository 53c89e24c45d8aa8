// The sweep engine against what it replaces, each as a ratio measured side
// by side in one run on one simulated instrument (the emulation dominates
// absolute times):
//
//   EngineAgainstLibusb   a zero-dwell frequency sweep through
//                         kq6082_RunSweep against the same transactions sent
//                         as bare libusb bulk transfers, in alternating
//                         rounds; counter `ratio` (engine / libusb, median of
//                         the rounds' ratios), target <= 1.02, and
//                         `over_register_writes` (engine / the same writes
//                         through kq6082_RegWrite: the engine's own cost)
//   Schedule1000x2ms      1,000 steps at 2 ms dwell: `total_over_schedule`
//                         (target <= 1.01), `last_late_ms` and `max_late_ms`
//                         (target: under one dwell, 2 ms)
//   TransactionsPerStep   a frequency-only sweep at a constant gain:
//                         `after_first` setting transactions per step after
//                         the first (target 1), `first` (2: frequency, gain)
//
//   build/bench/sweep_bench
// The Python loop with time.sleep beside the engine: bench/python_sweep_loop.py.
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kq6082.h"
#include "kq6082/sim.h"

namespace {

std::unique_ptr<kq6082::sim::Bus> bus;
kq6082::sim::Instrument *instrument = nullptr;

using Clock = std::chrono::steady_clock;

DeviceHandle *OpenOrSkip(benchmark::State &state) {
    DeviceHandle *handle = kq6082_OpenDeviceLV("10000001");
    if (handle != nullptr && handle != KQ6082_OPEN_NO_MEMORY) return handle;
    state.SkipWithError("open failed");
    return nullptr;
}

// `count` frequencies, each different from the one before, so every step
// sends exactly one transaction; gain at every point when `gain` is set.
std::vector<KQ6082SweepPoint> FrequencyPlan(std::uint32_t count, std::uint32_t dwell_us,
                                            bool gain = false) {
    std::vector<KQ6082SweepPoint> points(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        points[i] = KQ6082SweepPoint{};
        points[i].fields = KQ6082_SWEEP_FREQUENCY | (gain ? KQ6082_SWEEP_RF_GAIN : 0u);
        points[i].frequency = 1'000'000'000u + 1'000'000u * i;
        points[i].rf_gain = 10.0f;
        points[i].dwell_us = dwell_us;
    }
    return points;
}

// The register write the engine sends for a frequency, as bare bulk transfers.
bool SendFrequency(libusb_device_handle *usb, std::uint64_t hz) {
    unsigned char command[8] = {REG_FREQUENCY,
                                static_cast<unsigned char>(hz >> 32),
                                static_cast<unsigned char>(hz >> 24),
                                static_cast<unsigned char>(hz >> 16),
                                static_cast<unsigned char>(hz >> 8),
                                static_cast<unsigned char>(hz),
                                0,
                                0};
    unsigned char reply[8];
    int moved = 0;
    return libusb_bulk_transfer(usb, 0x04, command, 8, &moved, 5000) == 0 && moved == 8 &&
           libusb_bulk_transfer(usb, 0x83, reply, 8, &moved, 5000) == 0 && moved == 8;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void EngineAgainstLibusb(benchmark::State &state) {
    DeviceHandle *handle = OpenOrSkip(state);
    if (handle == nullptr) return;
    constexpr std::uint32_t kSteps = 200;
    const std::vector<KQ6082SweepPoint> points = FrequencyPlan(kSteps, 0);
    // The same 200 transactions three ways: through the engine, as bare
    // libusb transfers, and as the library's own register writes (which
    // shows what the engine adds to the library's transaction).
    enum Way { kEngine, kLibusb, kRegisterWrites, kWays };
    std::vector<double> ratios, library_ratios, engine_us, libusb_us;
    int round = 0;
    for (auto _ : state) {
        double seconds[kWays] = {};
        for (int k = 0; k < kWays; ++k) {
            const Way way = static_cast<Way>((k + round) % kWays);  // each goes first in turn
            const Clock::time_point start = Clock::now();
            bool ok = true;
            if (way == kEngine) {
                ok = kq6082_RunSweep(handle, points.data(), kSteps, 1, nullptr, nullptr, nullptr) ==
                     KQ6082_OK;
            } else if (way == kLibusb) {
                for (const KQ6082SweepPoint &point : points)
                    ok = ok && SendFrequency(handle->usb_handle, point.frequency);
            } else {
                for (const KQ6082SweepPoint &point : points)
                    ok = ok && kq6082_RegWrite(handle, REG_FREQUENCY, point.frequency) == KQ6082_OK;
            }
            if (!ok) state.SkipWithError("a transaction failed");
            seconds[way] = std::chrono::duration<double>(Clock::now() - start).count();
        }
        ratios.push_back(seconds[kEngine] / seconds[kLibusb]);
        library_ratios.push_back(seconds[kEngine] / seconds[kRegisterWrites]);
        engine_us.push_back(seconds[kEngine] / kSteps * 1e6);
        libusb_us.push_back(seconds[kLibusb] / kSteps * 1e6);
        ++round;
    }
    state.counters["ratio"] = Median(ratios);
    state.counters["over_register_writes"] = Median(library_ratios);
    state.counters["engine_us_per_step"] = Median(engine_us);
    state.counters["libusb_us_per_step"] = Median(libusb_us);
    kq6082_CloseDevice(handle);
}
BENCHMARK(EngineAgainstLibusb)->UseRealTime()->Iterations(42)->Unit(benchmark::kMillisecond);

struct Lateness {
    std::int64_t last_ns = 0;
    std::int64_t max_ns = 0;
    std::uint64_t first_scheduled_ns = 0;
    std::uint64_t transactions = 0;
    std::uint32_t first_transactions = 0;
    static int32_t Record(void *context, const KQ6082SweepStep *step) {
        auto *self = static_cast<Lateness *>(context);
        if (step->step == 0) {
            self->first_scheduled_ns = step->scheduled_ns;
            self->first_transactions = step->transactions;
        }
        self->last_ns = step->late_ns;
        self->max_ns = std::max(self->max_ns, step->late_ns);
        self->transactions += step->transactions;
        return 0;
    }
};

void Schedule1000x2ms(benchmark::State &state) {
    DeviceHandle *handle = OpenOrSkip(state);
    if (handle == nullptr) return;
    constexpr std::uint32_t kSteps = 1000, kDwellUs = 2000;
    const std::vector<KQ6082SweepPoint> points = FrequencyPlan(kSteps, kDwellUs);
    Lateness lateness;
    double total = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        if (kq6082_RunSweep(handle, points.data(), kSteps, 1, Lateness::Record, &lateness,
                            nullptr) != KQ6082_OK)
            state.SkipWithError("the sweep failed");
        total = std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double schedule = kSteps * kDwellUs * 1e-6;
    state.counters["total_over_schedule"] = total / schedule;
    state.counters["last_late_ms"] = lateness.last_ns * 1e-6;
    state.counters["max_late_ms"] = lateness.max_ns * 1e-6;
    kq6082_CloseDevice(handle);
}
BENCHMARK(Schedule1000x2ms)->UseRealTime()->Iterations(1)->Unit(benchmark::kSecond);

void TransactionsPerStep(benchmark::State &state) {
    DeviceHandle *handle = OpenOrSkip(state);
    if (handle == nullptr) return;
    constexpr std::uint32_t kSteps = 500;
    const std::vector<KQ6082SweepPoint> points = FrequencyPlan(kSteps, 0, true);
    Lateness record;
    std::size_t on_wire = 0;
    for (auto _ : state) {
        record = Lateness{};
        instrument->clear_trace();
        if (kq6082_RunSweep(handle, points.data(), kSteps, 1, Lateness::Record, &record, nullptr) !=
            KQ6082_OK)
            state.SkipWithError("the sweep failed");
        on_wire = instrument->commands().size();
    }
    state.counters["first"] = record.first_transactions;
    state.counters["after_first"] =
        static_cast<double>(record.transactions - record.first_transactions) / (kSteps - 1);
    // The simulator's own count agrees with the engine's records.
    state.counters["on_wire_per_step"] = static_cast<double>(on_wire) / kSteps;
    kq6082_CloseDevice(handle);
}
BENCHMARK(TransactionsPerStep)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
    // libusb finds the emulated bus only with the umockdev preload loaded
    // from the start.
    if (!kq6082::sim::run_under_preload(argv)) return 1;
    bus = std::make_unique<kq6082::sim::Bus>();
    instrument = &bus->add("10000001");

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bus.reset();
    return 0;
}
