// kq6082-sim: runs a program against simulated KQ6082 instruments.
//
// This process owns the emulated bus and answers the instruments' USB
// requests on umockdev's worker thread; the program runs as a child under the
// umockdev preload with the same UMOCKDEV_DIR, so any libusb user (C, C++,
// python3 with ctypes or pyusb, lsusb, ...) finds the instruments. The exit
// status is the child's (128 + signal number if it was killed).
//
// Unless KQ6082_LOCK_DIR is set, the program gets a lock directory of its own:
// a simulated bus is private, so its instruments must never be locked against
// a program on another simulated bus that happens to use the same serial.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kq6082/sim.h"
#include "options.h"
#include "pcap_output.h"
#include "trace_output.h"
#include "usage.h"

extern char **environ;

namespace {

using kq6082::sim_tool::InstrumentPlan;
using kq6082::sim_tool::RunPlan;

volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t pending_signal = 0;  // arrived before the program started

// A request sent to us by another process (kill, timeout, a service manager) is
// passed on. One the terminal generated reached the program too, as it is in our
// process group: passing it on would deliver it twice.
void forward_signal(int signal_number, siginfo_t *info, void *) {
    if (info != nullptr && info->si_code > 0) return;
    if (child_pid > 0) {
        kill(child_pid, signal_number);
    } else {
        pending_signal = signal_number;
    }
}

constexpr int kForwardedSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The program's private lock directory, removed with the lock files in it.
class PrivateLockDirectory {
  public:
    PrivateLockDirectory() {
        if (const char *chosen = std::getenv("KQ6082_LOCK_DIR"); chosen != nullptr && *chosen) {
            return;
        }
        const char *temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary != nullptr && *temporary ? temporary : "/tmp") +
                              "/kq6082-sim-locks.XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a lock directory (" + pattern +
                                     "): " + std::strerror(errno));
        }
        path_ = pattern;
        setenv("KQ6082_LOCK_DIR", path_.c_str(), 1);
    }
    ~PrivateLockDirectory() {
        if (path_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateLockDirectory(const PrivateLockDirectory &) = delete;
    PrivateLockDirectory &operator=(const PrivateLockDirectory &) = delete;

  private:
    std::string path_;
};

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

void set_up(kq6082::sim::Instrument &instrument, const InstrumentPlan &plan) {
    if (plan.temperature) instrument.set_temperature(*plan.temperature);
    if (plan.status) instrument.set_status(*plan.status);
    if (!plan.user_eeprom_file.empty())
        instrument.load_user_eeprom(read_file(plan.user_eeprom_file));
    if (!plan.cal_eeprom_file.empty()) instrument.load_cal_eeprom(read_file(plan.cal_eeprom_file));
    for (const auto &[address, word] : plan.cal_words) {
        instrument.set_cal_eeprom(
            address, {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8),
                      static_cast<uint8_t>(word >> 16), static_cast<uint8_t>(word >> 24)});
    }
    for (const auto &[k, value] : plan.rf_params) instrument.set_rf_param(k, value);
    if (plan.lasting) {
        instrument.inject(plan.lasting->fault, plan.lasting->after, plan.lasting->short_length);
    }
    for (const auto &entry : plan.once) {
        instrument.inject_once(entry.second.fault, entry.second.after, entry.second.short_length);
    }
}

bool save_user_eeprom(const kq6082::sim::Instrument &instrument, const std::string &path,
                      std::FILE *terminal) {
    const std::vector<uint8_t> image = instrument.user_eeprom_image();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char *>(image.data()),
               static_cast<std::streamsize>(image.size()));
    file.close();
    if (file) return true;
    std::fprintf(terminal, "kq6082-sim: cannot write the user EEPROM of %s to %s\n",
                 instrument.serial().c_str(), path.c_str());
    return false;
}

// Plugs instruments back in --replug-after milliseconds after their unplug fault, until
// told to stop. The program's USB requests never reach this thread's Instrument calls: it
// only reads plugged() and re-plugs.
class Replugger {
  public:
    Replugger(kq6082::sim::Bus &bus, const std::vector<kq6082::sim::Instrument *> &instruments,
              const RunPlan &plan) {
        std::vector<Pending> pending;
        for (std::size_t i = 0; i < instruments.size(); ++i) {
            if (plan.instruments[i].replug_after_ms) {
                pending.push_back({instruments[i],
                                   std::chrono::milliseconds(*plan.instruments[i].replug_after_ms),
                                   {}});
            }
        }
        if (!pending.empty()) {
            thread_ = std::thread([this, &bus, pending] { watch(bus, pending); });
        }
    }
    ~Replugger() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Replugger(const Replugger &) = delete;
    Replugger &operator=(const Replugger &) = delete;

  private:
    struct Pending {
        kq6082::sim::Instrument *instrument;
        std::chrono::milliseconds delay;
        std::optional<std::chrono::steady_clock::time_point> due;
    };
    static constexpr std::chrono::milliseconds kPoll{5};

    void watch(kq6082::sim::Bus &bus, std::vector<Pending> pending) {
        while (!stop_ && !pending.empty()) {
            const auto now = std::chrono::steady_clock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                if (!it->due && !it->instrument->plugged()) it->due = now + it->delay;
                if (it->due && now >= *it->due) {
                    try {
                        bus.replug(*it->instrument);
                    } catch (const std::exception &) {
                        // it stays unplugged, which the program sees for itself
                    }
                    it = pending.erase(it);
                } else {
                    ++it;
                }
            }
            std::this_thread::sleep_for(kPoll);
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Plays each instrument's --profile while the program runs: every 100 ms its temperature
// and status byte are set to the profile's values for that moment (the register model is
// thread-safe), from the program's start until it has ended.
class ProfilePlayer {
  public:
    ProfilePlayer(const std::vector<kq6082::sim::Instrument *> &instruments, const RunPlan &plan) {
        std::vector<std::pair<kq6082::sim::Instrument *, kq6082::sim_tool::Profile>> playing;
        for (std::size_t i = 0; i < instruments.size(); ++i) {
            if (plan.instruments[i].profile) {
                playing.emplace_back(instruments[i], *plan.instruments[i].profile);
            }
        }
        if (playing.empty()) return;
        play(playing, std::chrono::steady_clock::now());  // the first values at once
        thread_ = std::thread([this, playing] {
            const auto start = std::chrono::steady_clock::now();
            while (!stop_) {
                std::this_thread::sleep_for(kStep);
                play(playing, start);
            }
        });
    }
    ~ProfilePlayer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    ProfilePlayer(const ProfilePlayer &) = delete;
    ProfilePlayer &operator=(const ProfilePlayer &) = delete;

  private:
    static constexpr std::chrono::milliseconds kStep{100};

    static void play(
        const std::vector<std::pair<kq6082::sim::Instrument *, kq6082::sim_tool::Profile>> &playing,
        std::chrono::steady_clock::time_point start) {
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto &[instrument, profile] : playing) {
            const auto value = profile.at(seconds);
            instrument->set_temperature(value.celsius);
            if (value.status) instrument->set_status(*value.status);
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The child's environment: ours (UMOCKDEV_DIR now included) with LD_PRELOAD from the
// simulator's preload helper, the libraries the user named with --preload first. Not our
// own sanitizer runtime: in an unsanitized program (lsusb, python3) it would report that
// program's leaks.
std::vector<std::string> child_environment(const std::vector<std::string> &first) {
    const std::string preload = kq6082::sim::preload_value(first);
    std::vector<std::string> environment;
    for (char **entry = environ; *entry; ++entry) {
        if (std::strncmp(*entry, "LD_PRELOAD=", 11) != 0) environment.emplace_back(*entry);
    }
    environment.push_back("LD_PRELOAD=" + preload);
    return environment;
}

int run(const RunPlan &plan, int terminal_fd, std::FILE *terminal) {
    const PrivateLockDirectory lock_directory;  // before the emulation's threads start
    kq6082::sim_tool::TraceOutput trace(plan.trace, plan.trace_file, terminal);
    if (plan.trace != kq6082::sim_tool::TraceFormat::kNone && !trace.ok()) {
        std::fprintf(terminal, "kq6082-sim: cannot write the trace to %s: %s\n",
                     plan.trace_file.c_str(), std::strerror(errno));
        return 2;
    }
    std::optional<kq6082::sim_tool::PcapOutput> pcap;
    if (!plan.pcap_file.empty()) {
        pcap.emplace(plan.pcap_file);
        if (!pcap->ok()) {
            std::fprintf(terminal, "kq6082-sim: cannot write the capture to %s: %s\n",
                         plan.pcap_file.c_str(), std::strerror(errno));
            return 2;
        }
    }
    // The trace counts from the bus's creation; the capture needs wall-clock times.
    const double epoch =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    kq6082::sim::Bus bus;
    std::vector<kq6082::sim::Instrument *> instruments;
    const bool tracing = plan.trace != kq6082::sim_tool::TraceFormat::kNone;
    for (const InstrumentPlan &instrument_plan : plan.instruments) {
        kq6082::sim::Instrument &instrument = bus.add(instrument_plan.usb);
        set_up(instrument, instrument_plan);
        if (tracing) trace.instrument_added(instrument);
        if (tracing || pcap) {
            const std::string serial = instrument.serial();
            const kq6082::sim_tool::CaptureSource source{instrument.bus_number(),
                                                         instrument.device_address(), epoch};
            kq6082::sim_tool::PcapOutput *capture = pcap ? &*pcap : nullptr;
            instrument.on_usb_trace(
                [&trace, tracing, capture, serial, source](const kq6082::sim::TraceEntry &entry) {
                    if (tracing) trace.write(serial, entry);
                    if (capture) capture->write(entry, source);
                });
        }
        instruments.push_back(&instrument);
    }

    std::vector<std::string> environment_strings = child_environment(plan.preload);
    std::vector<char *> environment;
    for (std::string &entry : environment_strings) environment.push_back(entry.data());
    environment.push_back(nullptr);
    std::vector<std::string> program = plan.program;
    std::vector<char *> argv;
    for (std::string &argument : program) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Like a shell waiting for its job: the program decides what an interrupt or a
    // termination request means, and we wait for it, so that the trace and
    // --save-user-eeprom still see its end.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction forward {};
    forward.sa_sigaction = forward_signal;
    forward.sa_flags = SA_SIGINFO;
    sigemptyset(&forward.sa_mask);
    struct sigaction old_quit;
    sigaction(SIGQUIT, &ignore, &old_quit);
    for (const int signal_number : kForwardedSignals) sigaction(signal_number, &forward, nullptr);

    const pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(terminal, "kq6082-sim: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (pid == 0) {
        sigaction(SIGQUIT, &old_quit, nullptr);
        for (const int signal_number : kForwardedSignals) signal(signal_number, SIG_DFL);
        dup2(terminal_fd, 2);  // the program's stderr is the user's
        execvpe(argv[0], argv.data(), environment.data());
        const int error = errno;
        dprintf(2, "kq6082-sim: cannot run %s: %s\n", argv[0], std::strerror(error));
        _exit(error == ENOENT ? 127 : 126);
    }
    child_pid = pid;
    if (pending_signal != 0) kill(pid, pending_signal);
    int status = 0;
    {
        Replugger replugger(bus, instruments, plan);
        ProfilePlayer profiles(instruments, plan);
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                std::fprintf(terminal, "kq6082-sim: waitpid: %s\n", std::strerror(errno));
                return 1;
            }
        }
    }
    child_pid = 0;
    int result = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    for (std::size_t i = 0; i < instruments.size(); ++i) {
        const std::string &file = plan.instruments[i].save_user_eeprom_file;
        if (!file.empty() && !save_user_eeprom(*instruments[i], file, terminal) && result == 0) {
            result = 1;
        }
    }
    return result;
}

}  // namespace

int main(int argc, char **argv) {
    RunPlan plan;
    try {
        plan = kq6082::sim_tool::parse_arguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const kq6082::sim_tool::UsageError &error) {
        std::fprintf(stderr, "kq6082-sim: %s\nTry 'kq6082-sim --help'.\n", error.what());
        return 2;
    }
    if (plan.help) {
        std::fputs(kq6082::sim_tool::kUsage, stdout);
        return 0;
    }
    if (plan.version) {
        std::printf("kq6082-sim %s\n", KQ6082_VERSION);
        return 0;
    }

    // The emulation library writes its own complaints (GLib warnings, "uevent_sender_send"
    // errors once a program has gone) to stderr. Unless --verbose they go nowhere; our
    // messages, the trace and the program's stderr use the user's stderr, kept aside.
    const int terminal_fd = fcntl(2, F_DUPFD_CLOEXEC, 3);
    std::FILE *terminal = terminal_fd >= 0 ? fdopen(terminal_fd, "w") : nullptr;
    if (!terminal) {
        std::perror("kq6082-sim");
        return 1;
    }
    std::setvbuf(terminal, nullptr, _IOLBF, 0);
    if (!plan.verbose) {
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 2);
            close(null);
        }
    }
    int result;
    try {
        result = run(plan, terminal_fd, terminal);
    } catch (const std::exception &error) {
        std::fprintf(terminal, "kq6082-sim: %s\n", error.what());
        result = 1;
    }
    std::fclose(terminal);
    return result;
}
