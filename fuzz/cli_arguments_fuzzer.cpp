// libFuzzer target: kq6082's command line. Each input is an argument vector
// of the tool's own words and any strings, given to ParseArguments in-process.
// The library's objects are linked against the libusb stand-in with no
// simulated bus, so any USB request the parser made would end the run. And
// the outcome is one the tool documents: a request with status 0, or none
// with 0 (--help, --version) or 2 (a usage error, which was printed).
// Nothing may be thrown out of the parser.
//
// The arguments name files only in a private directory (the current one
// while the run lasts; no argument holds a '/'), where a small, a large and
// an empty file wait for "eeprom write -i", and standard input is /dev/null.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "arguments.h"
#include "exit_status.h"

namespace {

using namespace kq6082::cli;

[[noreturn]] void Finding(const std::string &what, const std::vector<std::string> &arguments) {
    std::fprintf(stderr, "\n*** kq6082 fuzz finding in ParseArguments: %s\n  kq6082", what.c_str());
    for (const std::string &argument : arguments) std::fprintf(stderr, " '%s'", argument.c_str());
    std::fprintf(stderr, "\n");
    std::fflush(stderr);
    std::abort();
}

const char *const kWords[] = {
    "list",
    "info",
    "set",
    "eeprom",
    "read",
    "write",
    "reg",
    "raw",
    "user",
    "cal",
    "calibration",
    "-s",
    "--serial",
    "10000001",
    "--json",
    "--init",
    "--frequency",
    "--gain",
    "--amplifier",
    "--path",
    "--lo-out",
    "--attenuation",
    "--rf-filter",
    "--lo-filter",
    "--dc-offset-dac",
    "--linearity-dac",
    "--store",
    "-o",
    "--output",
    "-i",
    "--input",
    "--verify",
    "--help",
    "--version",
    "-",
    "0",
    "1",
    "0x7FFF",
    "0x8000",
    "0xFFFF",
    "0x10000",
    "6000000000",
    "6000000001",
    "6e9",
    "1.5",
    "-1",
    "on",
    "off",
    "0,1",
    "a5",
    "data.bin",
    "big.bin",
    "empty.bin",
    ".",
    "--",
    "0x26",
    "0x1F",
    "4",
    "0x100",
    "65536",
};

std::vector<std::string> Arguments(FuzzedDataProvider &in) {
    std::vector<std::string> arguments;
    const auto count = in.ConsumeIntegralInRange<std::size_t>(0, 12);
    for (std::size_t i = 0; i < count && in.remaining_bytes() > 0; ++i) {
        const auto choice = in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords));
        if (choice < std::size(kWords)) {
            arguments.emplace_back(kWords[choice]);
            continue;
        }
        std::string text = in.ConsumeRandomLengthString(24);
        for (char &c : text)
            if (c == '/' || c == '\0') c = '_';
        arguments.push_back(text);
    }
    return arguments;
}

// What a request may hold, whatever the words were.
void CheckRequest(const Request &request, const std::vector<std::string> &arguments) {
    switch (request.command) {
        case Command::kEepromRead: {
            const std::uint32_t size =
                request.area == EepromArea::kUser ? kUserEepromSize : kCalEepromSize;
            if (request.count == 0 || request.address >= size ||
                request.count > size - request.address)
                Finding("an EEPROM read beyond the EEPROM", arguments);
            break;
        }
        case Command::kEepromWrite:
            if (request.bytes.empty() || request.address >= kUserEepromSize ||
                request.bytes.size() > kUserEepromSize - request.address)
                Finding("an EEPROM write of no bytes or beyond the user EEPROM", arguments);
            break;
        case Command::kRaw:
            if (request.bytes.empty() || request.bytes.size() > kMaxRawBytes)
                Finding("a raw exchange of " + std::to_string(request.bytes.size()) + " bytes",
                        arguments);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char scratch[] = "/tmp/kq6082-cli-fuzz-XXXXXX";
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) std::abort();
    std::ofstream("data.bin", std::ios::binary) << std::string(16, '\x5A');
    std::ofstream("big.bin", std::ios::binary) << std::string(kUserEepromSize + 1, '\x01');
    std::ofstream("empty.bin", std::ios::binary);
    const int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, STDIN_FILENO) < 0) std::abort();
    close(null);
    // The directory goes when the run ends, however it ends.
    static const std::filesystem::path kScratch = scratch;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(kScratch, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const std::vector<std::string> arguments = Arguments(in);
    std::vector<const char *> argv{"kq6082"};
    for (const std::string &argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);

    std::ostringstream out, err;
    const ParseOutcome outcome =
        ParseArguments(static_cast<int>(argv.size() - 1), argv.data(), out, err);
    if (outcome.request) {
        if (outcome.exit_status != kExitSuccess)
            Finding("a request with exit status " + std::to_string(outcome.exit_status), arguments);
        CheckRequest(*outcome.request, arguments);
    } else if (outcome.exit_status == kExitUsage) {
        if (err.str().empty()) Finding("a usage error without a message", arguments);
    } else if (outcome.exit_status != kExitSuccess) {
        Finding("no request, exit status " + std::to_string(outcome.exit_status), arguments);
    }
    return 0;
}
