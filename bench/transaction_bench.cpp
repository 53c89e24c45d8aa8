// What the library costs on top of libusb. Each benchmark runs against the
// same simulated instrument in one process, so compare ratios (library
// register read vs. the bare pair of libusb bulk transfers), not absolute
// times: the emulation dominates both.
//
//   build/bench/transaction_bench
#include <benchmark/benchmark.h>
#include <libusb.h>

#include <memory>
#include <string>
#include <vector>

#include "kq6082.h"
#include "kq6082/sim.h"

namespace {

std::unique_ptr<kq6082::sim::Bus> bus;

// The instrument every benchmark talks to; null (and the benchmark skipped)
// when it cannot be opened.
DeviceHandle *OpenOrSkip(benchmark::State &state) {
    DeviceHandle *handle = kq6082_OpenDeviceLV("10000001");
    if (handle != nullptr && handle != KQ6082_OPEN_NO_MEMORY) return handle;
    state.SkipWithError("open failed");
    return nullptr;
}

void RegReadThroughLibrary(benchmark::State &state) {
    DeviceHandle *handle = OpenOrSkip(state);
    if (handle == nullptr) return;
    std::uint64_t value = 0;
    for (auto _ : state) {
        if (kq6082_RegRead(handle, REG_TEMPERATURE, 0, &value) != KQ6082_OK) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    kq6082_CloseDevice(handle);
}
BENCHMARK(RegReadThroughLibrary)->UseRealTime();

// The same two transfers straight through libusb: the floor the library
// cannot go below.
void BulkPairThroughLibusb(benchmark::State &state) {
    DeviceHandle *handle = OpenOrSkip(state);
    if (handle == nullptr) return;
    unsigned char command[8] = {REG_TEMPERATURE}, reply[8];
    int moved = 0;
    for (auto _ : state) {
        libusb_bulk_transfer(handle->usb_handle, 0x04, command, 8, &moved, 5000);
        libusb_bulk_transfer(handle->usb_handle, 0x83, reply, 8, &moved, 5000);
        benchmark::DoNotOptimize(reply);
    }
    kq6082_CloseDevice(handle);
}
BENCHMARK(BulkPairThroughLibusb)->UseRealTime();

// A 32 KiB user EEPROM read as one block call against the byte loop it
// replaces: the same 32,768 transactions, so the ratio is the block
// function's own cost. Run with --benchmark_enable_random_interleaving.
constexpr std::uint32_t kEepromBytes = KQ6082_USER_EEPROM_SIZE;

void UserEepromByteLoop32KiB(benchmark::State &state) {
    DeviceHandle *handle = OpenOrSkip(state);
    if (handle == nullptr) return;
    std::vector<std::uint8_t> bytes(kEepromBytes);
    for (auto _ : state) {
        for (std::uint32_t address = 0; address < kEepromBytes; ++address) {
            if (kq6082_ReadUserEeprom(handle, static_cast<std::uint16_t>(address),
                                      &bytes[address]) != KQ6082_OK) {
                state.SkipWithError("read failed");
                break;
            }
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    kq6082_CloseDevice(handle);
}
BENCHMARK(UserEepromByteLoop32KiB)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

void UserEepromBlock32KiB(benchmark::State &state) {
    DeviceHandle *handle = OpenOrSkip(state);
    if (handle == nullptr) return;
    std::vector<std::uint8_t> bytes(kEepromBytes);
    for (auto _ : state) {
        std::uint32_t done = 0;
        if (kq6082_ReadEepromBlock(handle, KQ6082_EEPROM_USER, 0, kEepromBytes, bytes.data(), &done,
                                   nullptr, nullptr) != KQ6082_OK) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    kq6082_CloseDevice(handle);
}
BENCHMARK(UserEepromBlock32KiB)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

void DeviceInfo24Transactions(benchmark::State &state) {
    DeviceHandle *handle = OpenOrSkip(state);
    if (handle == nullptr) return;
    DeviceInfo info;
    for (auto _ : state) {
        kq6082_GetDeviceInfo(handle, &info);
        benchmark::DoNotOptimize(info);
    }
    kq6082_CloseDevice(handle);
}
BENCHMARK(DeviceInfo24Transactions)->UseRealTime();

void OpenAndClose(benchmark::State &state) {
    for (auto _ : state) {
        DeviceHandle *handle = OpenOrSkip(state);
        if (handle == nullptr) break;
        kq6082_CloseDevice(handle);
    }
}
BENCHMARK(OpenAndClose)->UseRealTime();

void SearchConcatenated(benchmark::State &state) {
    char serials[160];
    for (auto _ : state) benchmark::DoNotOptimize(kq6082_SearchDevicesLV(serials));
}
BENCHMARK(SearchConcatenated)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    // libusb finds the emulated bus only with the umockdev preload loaded
    // from the start.
    if (!kq6082::sim::run_under_preload(argv)) return 1;
    bus = std::make_unique<kq6082::sim::Bus>();
    bus->add("10000001");
    for (int i = 2; i <= 4; ++i) bus->add("1000000" + std::to_string(i));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bus.reset();
    return 0;
}
