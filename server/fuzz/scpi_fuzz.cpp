// libFuzzer target for the SCPI side: any bytes as a client's stream, cut
// into messages and run against a recording instrument. Crashes, sanitizer
// reports, an error queue beyond its capacity or an answer line that a
// client could not read back as one line end the run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "command_executor.h"
#include "message_framer.h"
#include "recording_instrument.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace kq6082::scpid;
    MessageFramer framer(4096);
    std::vector<FramedMessage> messages;
    framer.Feed(std::string_view(reinterpret_cast<const char *>(data), size), messages);
    if (framer.pending() > 4096) std::abort();

    test::RecordingInstrument instrument;
    instrument.present = size % 2 == 0;  // both with and without the instrument
    InstrumentState state{"10000001", {}};
    ClientStatus status;
    for (const FramedMessage &message : messages) {
        if (message.overrun) {
            status.Push(kInputBufferOverrun);
            continue;
        }
        const auto answer = ExecuteMessage(message.text, instrument, state, status);
        // An answer without a block never holds a newline: it is one line.
        if (answer && answer->find('#') == std::string::npos &&
            answer->find('\n') != std::string::npos) {
            std::abort();
        }
        if (status.ErrorCount() > ClientStatus::kQueueCapacity) std::abort();
        instrument.calls.clear();
    }
    return 0;
}
