// One served instrument: its own worker thread runs every command for it, so
// the library handle is only ever used by that thread and each client's line
// runs whole, never interleaved with another client's. While the instrument
// is missing the worker looks for it again, once a second and before each line.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "command_call.h"
#include "library_instrument.h"
#include "scpi_status.h"

namespace kq6082::scpid {

class InstrumentSession {
  public:
    using AnswerHandler = std::function<void(std::optional<std::string> answer)>;

    explicit InstrumentSession(std::string serial);
    ~InstrumentSession();  // stops
    InstrumentSession(const InstrumentSession &) = delete;
    InstrumentSession &operator=(const InstrumentSession &) = delete;

    const std::string &serial() const { return state_.serial; }

    // Before Start(), on the caller's thread: the first open.
    LibraryInstrument::OpenResult OpenNow();
    const std::string &busy_holder() const { return instrument_.busy_holder(); }
    void Start();

    // Runs one message on the worker against `status` (which the caller
    // leaves alone until `done` is called, on the worker).
    void Execute(std::string message, ClientStatus &status, AnswerHandler done);

    // Closes the instrument once the line being run has finished; returns
    // when the worker has ended.
    void Stop();

  private:
    void LookAgain();
    void ScheduleLook();

    InstrumentState state_;
    LibraryInstrument instrument_;
    asio::io_context worker_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    asio::steady_timer look_timer_;
    std::chrono::steady_clock::time_point last_look_{};
    std::thread thread_;
    bool busy_logged_ = false;
};

}  // namespace kq6082::scpid
