// Where kq6082-sim writes the trace: one line per USB request, text or JSON, to the
// user's stderr or a file, from umockdev's thread.
#ifndef KQ6082_SIM_TOOL_TRACE_OUTPUT_H
#define KQ6082_SIM_TOOL_TRACE_OUTPUT_H

#include <cstdio>
#include <mutex>
#include <string>

#include "kq6082/sim.h"
#include "options.h"

namespace kq6082::sim_tool {

class TraceOutput {
  public:
    // Writes to `terminal` (not owned) unless `file` names a file.
    TraceOutput(TraceFormat format, const std::string &file, std::FILE *terminal);
    ~TraceOutput();
    TraceOutput(const TraceOutput &) = delete;
    TraceOutput &operator=(const TraceOutput &) = delete;

    bool ok() const { return out_ != nullptr; }
    void instrument_added(const sim::Instrument &instrument);
    void write(const std::string &serial, const sim::TraceEntry &entry);

  private:
    void line(const std::string &text);

    TraceFormat format_;
    std::FILE *out_;
    bool own_;
    std::mutex mutex_;
};

}  // namespace kq6082::sim_tool

#endif
