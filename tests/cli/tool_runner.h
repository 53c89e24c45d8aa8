// Runs the built kq6082 as a child of a test that owns the simulated bus:
// the child reaches the bus through the umockdev preload and UMOCKDEV_DIR,
// and takes its instrument locks in the test's private lock directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kq6082::test {

struct ToolRun {
    int status = -1;  // the exit status; 1000 + signal number when killed
    std::string out;
    std::string err;
};

// A kq6082 started in the background.
class ToolProcess {
  public:
    // `stderr_fd`, when not -1, becomes the child's standard error instead
    // of a file (e.g. a terminal).
    ToolProcess(const std::vector<std::string> &args, const std::string &lock_dir,
                const std::string &stdin_text = "", int stderr_fd = -1);
    ~ToolProcess();  // waits for the child if Wait was not called
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    pid_t pid() const { return pid_; }
    ToolRun Wait();

  private:
    pid_t pid_ = -1;
    std::string directory_;
};

// Runs kq6082 with `args` to the end.
ToolRun RunTool(const std::vector<std::string> &args, const std::string &lock_dir,
                const std::string &stdin_text = "");

std::string ReadFile(const std::string &path);

}  // namespace kq6082::test
