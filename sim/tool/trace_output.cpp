/*
 * Formats trace entries as text or JSON and writes them line by line to the terminal or a file.
 * Both public writers end in line(), which needs an open stream, so ok() must be checked before
 * the first write.
 */
#include "trace_output.h"

namespace kq6082::sim_tool {

TraceOutput::TraceOutput(TraceFormat format, const std::string &file, std::FILE *terminal)
    : format_(format),
      out_(file.empty() ? terminal : std::fopen(file.c_str(), "we")),
      own_(!file.empty()) {}

TraceOutput::~TraceOutput() {
    // The terminal belongs to the caller and stays open; out_ is null if fopen failed.
    if (own_ && out_) std::fclose(out_);
}

// Text lines start with "kq6082-sim: " on the terminal and in a file alike, so one grep
// finds them in both.
void TraceOutput::instrument_added(const sim::Instrument &instrument) {
    if (format_ != TraceFormat::kText) return;
    char text[64];
    std::snprintf(text, sizeof text, " at bus %03u device %03u", instrument.bus_number(),
                  instrument.device_address());
    line("kq6082-sim: instrument " + instrument.serial() + text);
}

void TraceOutput::write(const std::string &serial, const sim::TraceEntry &entry) {
    line(format_ == TraceFormat::kJson ? sim::trace_json(serial, entry)
                                       : "kq6082-sim: " + sim::trace_line(serial, entry));
}

void TraceOutput::line(const std::string &text) {
    // Keeps a line and its newline together when threads write at once.
    std::lock_guard<std::mutex> lock(mutex_);
    std::fputs(text.c_str(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
}

}  // namespace kq6082::sim_tool
