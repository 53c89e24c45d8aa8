// kq6082: the KQ6082 instrument from the shell. See kq6082.1 or --help.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string_view>

#include "arguments.h"
#include "exit_status.h"
#include "subcommands.h"

namespace {

// What was printed must have arrived: a full disk or a closed pipe is an error.
// errno still tells why the last write failed (nothing else touched it since).
int CheckStandardOutput(int exit_status) {
    if (std::cout.flush()) return exit_status;
    const int error = errno;
    std::cerr << "kq6082: cannot write to standard output"
              << (error != 0 ? std::string(": ") + std::strerror(error) : std::string()) << "\n";
    // A doctor's report that did not arrive is worse than the problems it names.
    return exit_status == kq6082::cli::kExitSuccess || exit_status == kq6082::cli::kExitWarning ||
                   exit_status == kq6082::cli::kExitDoctorProblem
               ? kq6082::cli::kExitInstrumentError
               : exit_status;
}

}  // namespace

int main(int argc, char **argv) {
    // A reader that goes away (kq6082 ... | head) gives a write error, which
    // is reported, instead of killing the program with the instrument open.
    std::signal(SIGPIPE, SIG_IGN);
    const kq6082::cli::ParseOutcome parsed =
        kq6082::cli::ParseArguments(argc, argv, std::cout, std::cerr);
    if (!parsed.request) return CheckStandardOutput(parsed.exit_status);
    return CheckStandardOutput(kq6082::cli::RunRequest(*parsed.request));
}
