/*
 * Starts the kq6082 binary as a child process and hands back its exit status and output by way of
 * files in a private temporary directory. The ToolProcess constructor makes that directory, writes
 * the child's standard input into it, builds the argument and environment arrays and forks. Wait
 * reaps the child and reads its output files, so it has to run before the destructor, which reaps
 * a child nobody waited for and then deletes the directory. RunTool does all of this on one
 * temporary object.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kq6082/sim.h"

extern char **environ;

namespace kq6082::test {
namespace {

// The preload for the child: valgrind's own preloads (when this test runs
// under valgrind) would break a child that runs without it.
std::string ChildPreload() {
    const std::string all = sim::preload_value();
    std::string kept;
    std::size_t start = 0;
    // The bound includes all.size(), so text ending in ':' gets one last pass with an empty entry,
    // which is dropped. "a.so:/x/vgpreload_core.so:b.so" becomes "a.so:b.so".
    while (start <= all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(start, end - start);
        if (!entry.empty() && entry.find("vgpreload") == std::string::npos)
            kept += (kept.empty() ? "" : ":") + entry;
        start = end + 1;
    }
    return kept;
}

// This process's environment with the child's own settings in place.
std::vector<std::string> ChildEnvironment(const std::string &lock_dir) {
    const std::vector<std::pair<std::string, std::string>> replaced = {
        {"LD_PRELOAD", ChildPreload()},
        {"KQ6082_LOCK_DIR", lock_dir},
        // The child has no simulator of its own to carry these, as the tests do.
        {"TSAN_OPTIONS", "suppressions=" KQ6082_TSAN_SUPPRESSIONS},
    };
    std::vector<std::string> environment;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool keep = true;
        // The '=' belongs to the comparison, so a longer name that merely starts with LD_PRELOAD
        // is kept. Inherited values go first, leaving one entry for each replaced name.
        for (const auto &[name, value] : replaced) keep = keep && text.rfind(name + "=", 0) != 0;
        if (keep) environment.push_back(text);
    }
    for (const auto &[name, value] : replaced) environment.push_back(name + "=" + value);
    return environment;
}

// The pointers lead into the strings' own buffers: the vector must stay alive and unchanged until
// execve has run. The null at the end is how execve finds the end of the array.
std::vector<char *> Pointers(std::vector<std::string> &strings) {
    std::vector<char *> pointers;
    for (std::string &s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

std::string ReadFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

ToolProcess::ToolProcess(const std::vector<std::string> &args, const std::string &lock_dir,
                         const std::string &stdin_text, int stderr_fd) {
    char pattern[] = "/tmp/kq6082-tool-run.XXXXXX";
    // Without a directory nothing is started: pid_ stays -1, Wait returns the default status -1
    // and the destructor has nothing to delete.
    if (mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    { std::ofstream(directory_ + "/in", std::ios::binary) << stdin_text; }
    std::vector<std::string> argv_strings{KQ6082_TOOL};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<std::string> env_strings = ChildEnvironment(lock_dir);
    std::vector<char *> argv = Pointers(argv_strings);
    std::vector<char *> envp = Pointers(env_strings);
    const std::string in = directory_ + "/in", out = directory_ + "/out", err = directory_ + "/err";

    pid_ = fork();
    if (pid_ == 0) {
        dup2(open(in.c_str(), O_RDONLY), 0);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(stderr_fd >= 0 ? stderr_fd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        execve(argv[0], argv.data(), envp.data());
        // Reached when execve fails. _exit leaves the test's exit handlers and buffered output,
        // copied by fork, unrun and unflushed.
        _exit(127);
    }
}

ToolRun ToolProcess::Wait() {
    ToolRun run;
    if (pid_ <= 0) return run;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // The offset keeps deaths by signal clear of exit statuses 0-255: SIGKILL gives 1009.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    run.out = ReadFile(directory_ + "/out");
    run.err = ReadFile(directory_ + "/err");
    return run;
}

ToolProcess::~ToolProcess() {
    if (pid_ > 0) Wait();
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
}

ToolRun RunTool(const std::vector<std::string> &args, const std::string &lock_dir,
                const std::string &stdin_text) {
    return ToolProcess(args, lock_dir, stdin_text).Wait();
}

}  // namespace kq6082::test
