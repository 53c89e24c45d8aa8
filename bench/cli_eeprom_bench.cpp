// What the command-line tool costs on top of the library: a 32 KiB user
// EEPROM read through `kq6082 eeprom read user 0 32768 -o FILE` (a child
// process: start, lock, open, 32,768 transactions, close, write the file)
// against the same 32,768 kq6082_ReadUserEeprom calls made directly (with
// their open and close), on the same simulated instrument in one run. The
// tool should cost at most 1.02 times as much.
//
//   build/bench/cli_eeprom_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kq6082.h"
#include "kq6082/sim.h"

extern char **environ;

namespace {

constexpr int kBytes = 32768;
constexpr const char *kSerial = "10000001";

std::unique_ptr<kq6082::sim::Bus> bus;
std::string work_directory;
double best_tool_seconds = 0;
double best_library_seconds = 0;

void NoteBest(double &best, double seconds) {
    best = best == 0 ? seconds : std::min(best, seconds);
}

// Runs the tool as a user would, under the emulation preload; its exit status.
int RunTool() {
    const std::string output = work_directory + "/user.bin";
    std::vector<std::string> args = {
        KQ6082_TOOL, "eeprom", "read", "user", "0", std::to_string(kBytes),
        "-o",        output,   "-s",   kSerial};
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("LD_PRELOAD=", 0) != 0 && text.rfind("KQ6082_LOCK_DIR=", 0) != 0)
            environment.push_back(text);
    }
    environment.push_back("LD_PRELOAD=" + kq6082::sim::preload_value());
    environment.push_back("KQ6082_LOCK_DIR=" + work_directory);
    std::vector<char *> argv, envp;
    for (std::string &s : args) argv.push_back(s.data());
    for (std::string &s : environment) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    const pid_t child = fork();
    if (child == 0) {
        dup2(open("/dev/null", O_WRONLY), 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void ToolReadsUserEeprom(benchmark::State &state) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (RunTool() != 0) {
            state.SkipWithError("kq6082 failed");
            return;
        }
        NoteBest(best_tool_seconds,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(ToolReadsUserEeprom)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void LibraryReadsUserEeprom(benchmark::State &state) {
    std::vector<std::uint8_t> bytes(kBytes);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        DeviceHandle *handle = kq6082_OpenDeviceLV(kSerial);
        if (handle == nullptr || handle == KQ6082_OPEN_NO_MEMORY) {
            state.SkipWithError("open failed");
            return;
        }
        for (int address = 0; address < kBytes; ++address) {
            if (kq6082_ReadUserEeprom(handle, static_cast<uint16_t>(address), &bytes[address]) !=
                KQ6082_OK) {
                state.SkipWithError("read failed");
                break;
            }
        }
        kq6082_CloseDevice(handle);
        NoteBest(best_library_seconds,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(LibraryReadsUserEeprom)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
    if (!kq6082::sim::run_under_preload(argv)) return 1;
    char pattern[] = "/tmp/kq6082-cli-bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    work_directory = pattern;
    bus = std::make_unique<kq6082::sim::Bus>();
    bus->add(kSerial);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (best_tool_seconds > 0 && best_library_seconds > 0) {
        std::printf("tool %.3f s, library %.3f s, ratio %.4f (at most 1.02 expected)\n",
                    best_tool_seconds, best_library_seconds,
                    best_tool_seconds / best_library_seconds);
    }
    bus.reset();
    std::filesystem::remove_all(work_directory);
    return 0;
}
