// What the command-line tool costs on top of the library: a 32 KiB user
// EEPROM read through `kq6082 eeprom read user 0 32768 -o FILE` against the
// same 32,768 kq6082_ReadUserEeprom calls made directly by a minimal program
// (eeprom_read_direct: open, the calls, close, write the file). Both run as
// child processes against the same simulated instrument in this process, so
// both pay the same process start and the same emulation across processes;
// the tool should cost at most 1.02 times as much. The same calls made in
// this process are measured too, to show what the emulation across
// processes costs by itself.
//
//   build/bench/cli_eeprom_bench [--benchmark_repetitions=N]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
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
double best_direct_seconds = 0;
// CPU time of the child itself (user + system): much less affected by other
// load on the machine than the elapsed time.
double best_tool_cpu_seconds = 0;
double best_direct_cpu_seconds = 0;

void NoteBest(double &best, double seconds) {
    best = best == 0 ? seconds : std::min(best, seconds);
}

double Seconds(const timeval &time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

// Runs a program as a user would, under the emulation preload; its exit
// status, and its CPU time in `cpu_seconds`.
int RunChild(std::vector<std::string> args, double &cpu_seconds) {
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
    rusage usage{};
    wait4(child, &status, 0, &usage);
    cpu_seconds = Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One timed run of a child per iteration.
void TimeChild(benchmark::State &state, const std::vector<std::string> &args, double &best,
               double &best_cpu) {
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        double cpu_seconds = 0;
        if (RunChild(args, cpu_seconds) != 0) {
            state.SkipWithError((args[0] + " failed").c_str());
            return;
        }
        NoteBest(best,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        NoteBest(best_cpu, cpu_seconds);
        state.counters["child_cpu_s"] = cpu_seconds;
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

void ToolReadsUserEeprom(benchmark::State &state) {
    TimeChild(state,
              {KQ6082_TOOL, "eeprom", "read", "user", "0", std::to_string(kBytes), "-o",
               work_directory + "/tool.bin", "-s", kSerial},
              best_tool_seconds, best_tool_cpu_seconds);
}
BENCHMARK(ToolReadsUserEeprom)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void LibraryCallsInAChild(benchmark::State &state) {
    TimeChild(state, {KQ6082_DIRECT, kSerial, work_directory + "/direct.bin"}, best_direct_seconds,
              best_direct_cpu_seconds);
}
BENCHMARK(LibraryCallsInAChild)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// For comparison only: the same calls in this process, where the emulation
// does not cross a process boundary.
void LibraryCallsInProcess(benchmark::State &state) {
    std::vector<std::uint8_t> bytes(kBytes);
    for (auto _ : state) {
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
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}
BENCHMARK(LibraryCallsInProcess)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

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
    if (best_tool_seconds > 0 && best_direct_seconds > 0) {
        std::printf("best of each: tool %.3f s, direct calls %.3f s, ratio %.4f (at most 1.02)\n",
                    best_tool_seconds, best_direct_seconds,
                    best_tool_seconds / best_direct_seconds);
        std::printf("child CPU time, best of each: tool %.3f s, direct calls %.3f s, ratio %.4f\n",
                    best_tool_cpu_seconds, best_direct_cpu_seconds,
                    best_tool_cpu_seconds / best_direct_cpu_seconds);
    }
    bus.reset();
    std::filesystem::remove_all(work_directory);
    return 0;
}
