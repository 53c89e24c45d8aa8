// kq6082 raw: one packet of 8 to 512 bytes to the instrument, its reply in hex.
#include <iostream>

#include "exit_status.h"
#include "output.h"
#include "subcommand.h"

namespace kq6082::cli {
namespace {

// The packet may be spread over several words, and kHexWord sees them one at a time. The total
// length is known only once they are joined, so CompleteRaw checks that.
void AddRawOptions(CLI::App &app, RawArguments &raw) {
    CLI::App &raw_command = *app.add_subcommand(
        "raw", "send BYTES (8 to 512) as one packet and print the instrument's reply");
    AddSerialOption(raw_command, raw);
    raw_command
        .add_option("BYTES", raw.hex_words, "the packet in hex, e.g. 21 00 00 00 00 00 00 00")
        ->required()
        ->check(kHexWord);
}

void CompleteRaw(const RawArguments &raw, Request &request) {
    // HexBytes expects words that parse, which the check on BYTES has already ensured.
    request.bytes = HexBytes(raw.hex_words);
    // A shorter packet leaves the instrument waiting for the rest of a command.
    if (request.bytes.size() < kMinRawBytes || request.bytes.size() > kMaxRawBytes) {
        throw Invalid("raw", "a packet has " + std::to_string(kMinRawBytes) + " to " +
                                 std::to_string(kMaxRawBytes) + " bytes, not " +
                                 std::to_string(request.bytes.size()) +
                                 " (the instrument reads commands of 8 bytes)");
    }
}

int RunRaw(const CommandInput &in) {
    const std::vector<std::uint8_t> &command = in.request.bytes;
    // The buffer has the size of the largest packet, and that size is passed along as the room for
    // the reply.
    std::vector<std::uint8_t> reply(kMaxRawBytes);
    int32_t received = 0;
    const int32_t status = kq6082_RawExchange(in.session.handle(), command.data(),
                                              static_cast<int32_t>(command.size()), reply.data(),
                                              static_cast<int32_t>(reply.size()), &received);
    // A failure prints nothing on standard output, so a program reading it never takes an error
    // for a reply.
    if (status != KQ6082_OK) {
        Error(DescribeFailure("raw exchange", status));
        return kExitInstrumentError;
    }
    // Cuts the buffer to the bytes that arrived; otherwise the unused zeros would be printed as
    // part of the reply.
    reply.resize(static_cast<std::size_t>(received));
    std::cout << HexBytesText(reply) << "\n";
    return kExitSuccess;
}

}  // namespace

const Subcommand kRawCommand{"raw", Command::kRaw, AddRawOptions, CompleteRaw, nullptr, RunRaw};

}  // namespace kq6082::cli
