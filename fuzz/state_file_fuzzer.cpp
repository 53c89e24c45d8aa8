// libFuzzer target: kq6082-sim's state-file reader. Each input is a state
// file, read as `kq6082-sim --state FILE -- true` reads it: whatever the
// file holds, the reader ends with a plan or a UsageError with a message
// (which kq6082-sim prints); any other exception escaping is a finding, as is
// a crash. The file lies in a private directory that goes when the run ends;
// standard input, which a nested "state": "-" could name, is /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>

#include "options.h"

namespace {

std::filesystem::path &Scratch() {
    static std::filesystem::path scratch;
    return scratch;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char scratch[] = "/tmp/kq6082-state-fuzz-XXXXXX";
    if (mkdtemp(scratch) == nullptr) std::abort();
    Scratch() = scratch;
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0) std::abort();
    close(null);
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(Scratch(), ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string path = (Scratch() / "state.json").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    try {
        kq6082::sim_tool::parse_arguments({"--state", path, "--", "true"});
    } catch (const kq6082::sim_tool::UsageError &error) {
        if (std::string(error.what()).empty()) {
            std::fprintf(stderr, "\n*** kq6082 fuzz finding: a usage error without a message\n");
            std::abort();
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "\n*** kq6082 fuzz finding: the state file reader threw %s\n",
                     error.what());
        std::abort();
    }
    return 0;
}
