// kq6082: the KQ6082 instrument from the shell. See kq6082.1 or --help.
#include <csignal>
#include <iostream>
#include <string_view>

#include "arguments.h"
#include "commands.h"
#include "doctor.h"

int main(int argc, char **argv) {
    // A reader that goes away (kq6082 ... | head) gives a write error, which
    // is reported, instead of killing the program with the instrument open.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 1 && std::string_view(argv[1]) == "doctor") {
        return kq6082::cli::RunDoctor(argc - 1, argv + 1, std::cout, std::cerr);
    }
    const kq6082::cli::ParseOutcome parsed =
        kq6082::cli::ParseArguments(argc, argv, std::cout, std::cerr);
    if (!parsed.request) return parsed.exit_status;
    return kq6082::cli::RunRequest(*parsed.request);
}
