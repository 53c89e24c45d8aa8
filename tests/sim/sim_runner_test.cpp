// kq6082-sim as a user runs it: a program under it finds the simulated
// instruments, faults and tracing come from the command line, and the exit
// status is the program's.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace kq6082::test {
namespace {

struct SimRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string Slurp(const std::string &path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs kq6082-sim with `args` in a clean environment: without this test's own
// preload and testbed, as from a shell.
SimRun RunSim(const std::vector<std::string> &args) {
    char directory[] = "/tmp/kq6082-sim-test.XXXXXX";
    if (!mkdtemp(directory)) return {};
    const std::string out_path = std::string(directory) + "/out";
    const std::string err_path = std::string(directory) + "/err";

    std::vector<std::string> strings{KQ6082_SIM_PROGRAM};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **entry = environ; *entry; ++entry) {
        const std::string e = *entry;
        if (e.rfind("LD_PRELOAD=", 0) == 0 || e.rfind("UMOCKDEV_DIR=", 0) == 0) continue;
        envp.push_back(*entry);
    }
    envp.push_back(nullptr);

    SimRun run;
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(126);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    run.out = Slurp(out_path);
    run.err = Slurp(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    rmdir(directory);
    return run;
}

TEST(SimRunner, ProgramFindsTheNamedInstrumentsInOrder) {
    const SimRun run = RunSim({"--serial", "SN-A", "--serial", "A-MUCH-LONGER-SERIAL", "--serial",
                               "", "--", KQ6082_SIM_PROBE});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "instrument SN-A\ninstrument A-MUCH-LONGER-SERIAL\ninstrument \n");
}

TEST(SimRunner, TraceShowsSetUpAndPacketsBothWays) {
    const SimRun run = RunSim({"--trace", "--", KQ6082_SIM_PROBE, "2100"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(
        run.out,
        "instrument 10000001\nreply 02 a5 a5 a5 a5 a5 a5 a5\nreply 0c 80 a5 a5 a5 a5 a5 a5\n");
    for (const char *line :
         {"[10000001] RESET\n", "[10000001] SET_CONFIGURATION 1\n",
          "[10000001] CLAIM_INTERFACE 0\n", "[10000001] SET_INTERFACE 0 alt 1\n",
          "[10000001] OUT 21 00 00 00 00 00 00 00\n", "[10000001] IN  0c 80 a5 a5 a5 a5 a5 a5\n",
          "[10000001] RELEASE_INTERFACE 0\n"}) {
        EXPECT_NE(run.err.find(line), std::string::npos) << line << "in:\n" << run.err;
    }
}

TEST(SimRunner, FaultOptionsCountTransactionsFromTheOpen) {
    struct Case {
        std::vector<std::string> option;
        std::string third_line;  // the reply to the probe's second command
        std::string fourth_line;
    };
    const Case cases[] = {
        {{"--stall-in-from", "2"}, "error LIBUSB_ERROR_PIPE\n", "error LIBUSB_ERROR_PIPE\n"},
        {{"--stall-out-from", "3"}, "reply 00 a5 a5 a5 a5 a5 a5 a5\n", "error LIBUSB_ERROR_PIPE\n"},
        {{"--short-reply-from", "3:2"}, "reply 00 a5 a5 a5 a5 a5 a5 a5\n", "reply 0c 80\n"},
        {{"--unplug-during", "3"},
         "reply 00 a5 a5 a5 a5 a5 a5 a5\n",
         "error LIBUSB_ERROR_NO_DEVICE\n"},
        {{"--unplug-after", "2"},
         "reply 00 a5 a5 a5 a5 a5 a5 a5\n",
         "error LIBUSB_ERROR_NO_DEVICE\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option[0]);
        std::vector<std::string> args = c.option;
        args.insert(args.end(), {"--", KQ6082_SIM_PROBE, "2000", "2100"});
        const SimRun run = RunSim(args);
        EXPECT_EQ(run.status, 0) << run.err;
        std::istringstream lines(run.out);
        std::string line, third, fourth;
        for (int i = 1; std::getline(lines, line); ++i) {
            if (i == 3) third = line + "\n";
            if (i == 4) fourth = line + "\n";
        }
        EXPECT_EQ(third, c.third_line) << run.out;
        EXPECT_EQ(fourth, c.fourth_line) << run.out;
    }
}

TEST(SimRunner, ExitStatusIsTheProgramsAndItSeesTheBus) {
    EXPECT_EQ(RunSim({"--", "/bin/sh", "-c", "exit 7"}).status, 7);
    EXPECT_EQ(RunSim({"--", "/bin/sh", "-c", "kill -TERM $$"}).status, 128 + SIGTERM);
    EXPECT_EQ(RunSim({"--", "/nonexistent/program"}).status, 127);
    const SimRun env = RunSim(
        {"--", "/bin/sh", "-c", "echo \"$LD_PRELOAD\"; test -d \"$UMOCKDEV_DIR/sys\" && echo dir"});
    EXPECT_EQ(env.out, "libumockdev-preload.so.0\ndir\n");
}

TEST(SimRunner, WorksForAProgramInAnotherLanguage) {
    if (system("python3 -c 'import ctypes' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 with ctypes not available";
    }
    const char *script = R"(
import ctypes
usb = ctypes.CDLL("libusb-1.0.so.0")
ctx = ctypes.c_void_p()
assert usb.libusb_init(ctypes.byref(ctx)) == 0
devices = ctypes.POINTER(ctypes.c_void_p)()
n = usb.libusb_get_device_list(ctx, ctypes.byref(devices))
found = 0
for i in range(n):
    descriptor = (ctypes.c_uint8 * 18)()
    usb.libusb_get_device_descriptor(ctypes.c_void_p(devices[i]), descriptor)
    found += descriptor[8] | descriptor[9] << 8 == 0x277C
print(found)
)";
    const SimRun run = RunSim({"--serial", "1", "--serial", "2", "--", "python3", "-c", script});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "2\n");
}

TEST(SimRunner, WrongArgumentsAreRefusedWithAReason) {
    const std::vector<std::string> cases[] = {
        {},
        {"--serial"},
        {"--bogus", "--", "/bin/true"},
        {"/bin/true"},
        {"--no-reply-from", "0", "--", "/bin/true"},
        {"--no-reply-from", "x", "--", "/bin/true"},
        {"--stall-in-from", "-3", "--", "/bin/true"},
        {"--short-reply-from", "3", "--", "/bin/true"},
        {"--short-reply-from", "3:9", "--", "/bin/true"},
        {"--product-id", "12345", "--", "/bin/true"},
        {"--stall-in-from", "1", "--stall-out-from", "2", "--", "/bin/true"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const SimRun run = RunSim(args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find("kq6082-sim: "), std::string::npos) << run.err;
        EXPECT_TRUE(run.out.empty());
    }
    const SimRun help = RunSim({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: kq6082-sim", 0), 0u);
}

}  // namespace
}  // namespace kq6082::test
