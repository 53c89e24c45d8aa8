// Runs kq6082-sim as a user does, from a clean environment (without this test's own
// preload and testbed), and collects its exit status and output.
#ifndef KQ6082_TEST_SIM_RUN_H
#define KQ6082_TEST_SIM_RUN_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kq6082/sim.h"

extern char **environ;

namespace kq6082::test {

struct SimRun {
    int status = -1;  // exit status, or 1000 + signal
    std::string out;
    std::string err;
};

inline std::string Slurp(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A scratch directory, removed with what is in it.
class ScratchDir {
  public:
    ScratchDir() {
        char name[] = "/tmp/kq6082-sim-test.XXXXXX";
        if (mkdtemp(name)) path_ = name;
    }
    ~ScratchDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    std::string write(const std::string &name, const std::string &contents) const {
        std::ofstream(file(name), std::ios::binary) << contents;
        return file(name);
    }

  private:
    std::string path_;
};

// Runs `strings` (the program and its arguments) in the clean environment plus
// `environment` (NAME=VALUE entries; KQ6082_LOCK_DIR comes only from there).
inline SimRun RunClean(std::vector<std::string> strings,
                       const std::vector<std::string> &environment = {}) {
    ScratchDir scratch;
    const std::string out_path = scratch.file("out");
    const std::string err_path = scratch.file("err");

    std::vector<char *> argv;
    for (std::string &s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **entry = environ; *entry; ++entry) {
        const std::string e = *entry;
        if (e.rfind("LD_PRELOAD=", 0) == 0 || e.rfind("UMOCKDEV_DIR=", 0) == 0 ||
            e.rfind("KQ6082_LOCK_DIR=", 0) == 0)
            continue;
        envp.push_back(*entry);
    }
    std::vector<std::string> added = environment;
    for (std::string &entry : added) envp.push_back(entry.data());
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
    return run;
}

// "--preload RUNTIME" for each sanitizer runtime this test runs with (none in
// a normal build): a sanitized program started by a kq6082-sim that runs from
// a clean environment needs them first in its LD_PRELOAD.
inline std::vector<std::string> SanitizerPreloadOptions() {
    const std::string all = sim::preload_value();
    std::vector<std::string> options;
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        const std::string entry = all.substr(start, end - start);
        if (entry.find("libumockdev-preload") != std::string::npos) break;  // runtimes come first
        if (!entry.empty()) options.insert(options.end(), {"--preload", entry});
        start = end + 1;
    }
    return options;
}

inline SimRun RunSim(const std::vector<std::string> &args,
                     const std::vector<std::string> &environment = {}) {
    std::vector<std::string> strings{KQ6082_SIM_PROGRAM};
    strings.insert(strings.end(), args.begin(), args.end());
    return RunClean(strings, environment);
}

}  // namespace kq6082::test

#endif
