// libFuzzer target for the SCPI side. Each input is used twice:
//
//  * as a client's raw byte stream, cut into messages and run against a
//    recording instrument: crashes, sanitizer reports, an error queue beyond
//    its capacity or an answer line that a client could not read back as one
//    line end the run;
//  * as the recipe for a stream of complete lines built from commands, text,
//    quoted strings and definite-length blocks (#<n><length><bytes>, some
//    longer than a message may be) whose bytes come from the input. Every
//    complete line must give exactly one framed message (one outcome: a
//    message, or one overrun report), and no byte inside a declared block may
//    run as a command: the same stream with every block's bytes replaced by
//    'A's must frame into messages of the same lengths and run the same
//    commands with the same errors and answers of the same lengths.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_executor.h"
#include "message_framer.h"
#include "recording_instrument.h"

namespace {

using namespace kq6082::scpid;

[[noreturn]] void Finding(const std::string &what) {
    std::fprintf(stderr, "\n*** kq6082 SCPI fuzz finding: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// What running one stream did, as far as it may not depend on a block's bytes.
struct Outcome {
    std::vector<std::size_t> message_lengths;  // SIZE_MAX for an overrun report
    std::vector<std::string> calls;            // instrument functions, without arguments
    std::vector<int> errors;                   // error numbers pushed, in order
    std::vector<std::size_t> answer_lengths;   // SIZE_MAX for no answer
};

Outcome Run(std::string_view stream, std::size_t limit, bool present) {
    Outcome outcome;
    MessageFramer framer(limit);
    std::vector<FramedMessage> messages;
    framer.Feed(stream, messages);
    if (framer.pending() > limit) Finding("the framer keeps more than its limit");

    test::RecordingInstrument instrument;
    instrument.present = present;
    InstrumentState state{"10000001", {}};
    ClientStatus status;
    status.observer = [&outcome](int code, std::string_view) { outcome.errors.push_back(code); };
    for (const FramedMessage &message : messages) {
        outcome.message_lengths.push_back(message.overrun ? SIZE_MAX : message.text.size());
        std::optional<std::string> answer;
        if (message.overrun) {
            status.Push(kInputBufferOverrun);  // as the connection does
        } else {
            answer = ExecuteMessage(message.text, instrument, state, status);
        }
        // An answer without a block never holds a newline: it is one line.
        if (answer && answer->find('#') == std::string::npos &&
            answer->find('\n') != std::string::npos) {
            Finding("an answer of more than one line");
        }
        if (status.ErrorCount() > ClientStatus::kQueueCapacity)
            Finding("the error queue holds " + std::to_string(status.ErrorCount()) + " entries");
        outcome.answer_lengths.push_back(answer ? answer->size() : SIZE_MAX);
        for (const std::string &call : instrument.calls)
            outcome.calls.push_back(call.substr(0, call.find('(')));
        instrument.calls.clear();
    }
    return outcome;
}

// A stream of complete lines, and the same with every block's bytes neutral.
struct Lines {
    std::string stream;
    std::string neutral;
    std::size_t count = 0;

    void Add(const std::string &text) {
        stream += text;
        neutral += text;
    }
};

constexpr std::size_t kLimit = 256;  // small, so that overruns come cheap

// Bytes that change the framer's state (line end, quotes, block start) are
// left out of text; they come only from the pieces that mean them.
std::string PlainText(FuzzedDataProvider &in, std::size_t most, char left_out_quote) {
    std::string text = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, most));
    for (char &c : text)
        if (c == '\n' || c == '#' || c == '"' || c == '\'' || c == left_out_quote) c = 'x';
    return text;
}

Lines Build(FuzzedDataProvider &in) {
    static const char *const kWords[] = {
        "MEM:USER:DATA 0,",
        "MEM:USER:DATA? 0,4",
        "DIAG:EXCH? ",
        "DIAG:REG 3,",
        "FREQ 1E9",
        "LIST:FREQ 1E9,2E9",
        "LIST:DWEL 0",
        "FREQ:MODE LIST",
        "INIT",
        "ABOR",
        "*TRG",
        "*OPC?",
        "SYST:ERR?",
        "SYST:ERR:COUN?",
        "*IDN?",
        "*CLS",
        "*ESR?",
        ";",
        ",",
        " ",
        ":",
        "\r",
    };
    Lines lines;
    bool line_open = false;
    while (in.remaining_bytes() > 0 && lines.stream.size() < 8 * kLimit) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
            case 1:
                lines.Add(kWords[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kWords) - 1)]);
                line_open = true;
                break;
            case 2:
                lines.Add(PlainText(in, 8, 0));
                line_open = true;
                break;
            case 3: {
                // A '#' inside a string starts no block.
                const char quote = in.ConsumeBool() ? '"' : '\'';
                std::string text = PlainText(in, 8, quote);
                if (in.ConsumeBool()) text += '#';
                lines.Add(quote + text + quote);
                line_open = true;
                break;
            }
            case 4: {
                // #<digits><length><bytes>: the length in at least as many digits as
                // it needs, some blocks longer than a message may be.
                const auto length = in.ConsumeIntegralInRange<std::size_t>(0, 2 * kLimit);
                const std::string digits = std::to_string(length);
                const auto width =
                    std::max(digits.size(), in.ConsumeIntegralInRange<std::size_t>(1, 9));
                const std::string header =
                    "#" + std::to_string(width) + std::string(width - digits.size(), '0') + digits;
                std::string pattern =
                    in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(1, 12));
                if (pattern.empty()) pattern = "\n";
                std::string bytes;
                while (bytes.size() < length) bytes += pattern;
                bytes.resize(length);
                lines.stream += header + bytes;
                lines.neutral += header + std::string(length, 'A');
                line_open = true;
                break;
            }
            default:
                lines.Add("\n");
                ++lines.count;
                line_open = false;
                break;
        }
    }
    if (line_open) {
        lines.Add("\n");
        ++lines.count;
    }
    return lines;
}

void CheckBlocksAreData(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    const Lines lines = Build(in);
    // KQ6082_FUZZ_LOG=1 prints the built stream, to follow a finding.
    if (std::getenv("KQ6082_FUZZ_LOG") != nullptr) {
        for (const char c : lines.stream) {
            if (c == '\n')
                std::fputs("\\n\n", stderr);
            else if (c >= 0x20 && c < 0x7F)
                std::fputc(c, stderr);
            else
                std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
        }
        std::fputc('\n', stderr);
    }
    const bool present = size % 2 == 0;
    const Outcome fuzzed = Run(lines.stream, kLimit, present);
    const Outcome neutral = Run(lines.neutral, kLimit, present);
    if (fuzzed.message_lengths.size() != lines.count)
        Finding(std::to_string(lines.count) + " complete lines gave " +
                std::to_string(fuzzed.message_lengths.size()) + " messages");
    if (fuzzed.message_lengths != neutral.message_lengths)
        Finding("a block's bytes changed where messages end");
    if (fuzzed.calls != neutral.calls) Finding("a block's bytes changed which commands ran");
    if (fuzzed.errors != neutral.errors) Finding("a block's bytes changed the errors");
    if (fuzzed.answer_lengths != neutral.answer_lengths)
        Finding("a block's bytes changed the answers");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Run(std::string_view(reinterpret_cast<const char *>(data), size), 4096, size % 2 == 0);
    CheckBlocksAreData(data, size);
    return 0;
}
