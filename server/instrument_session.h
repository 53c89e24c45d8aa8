// One served instrument. Every command for it runs on the instrument's
// strand, so the library handle is used by one thread at a time and each
// client's line runs whole, never interleaved with another client's. The
// strand runs on the server's thread pool, which has a thread more than
// there are instruments: an instrument busy with a slow transfer never keeps
// the network waiting. While the instrument is missing the session looks for
// it again, once a second and before each line.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "command_call.h"
#include "command_executor.h"
#include "library_instrument.h"
#include "scpi_status.h"

namespace kq6082::scpid {

class InstrumentSession {
  public:
    // What the web pages show of an instrument.
    enum class Presence { kOpen, kMissing, kBusy };
    using AnswerHandler = std::function<void(std::optional<std::string> answer)>;

    InstrumentSession(asio::io_context &io, std::string serial, bool allow_diagnostics);
    InstrumentSession(const InstrumentSession &) = delete;
    InstrumentSession &operator=(const InstrumentSession &) = delete;

    const std::string &serial() const { return state_.serial; }

    // Before Start(), on the caller's thread: the first open.
    LibraryInstrument::OpenResult OpenNow();
    const std::string &busy_holder() const { return instrument_.busy_holder(); }
    void Start();

    // Runs one message against `status` (which the caller leaves alone until
    // `done` is called, on the strand). Runs at once, on the calling thread,
    // when the instrument is idle. A long transfer stops at the next byte once
    // `client_gone` says so or the session is stopping.
    void Execute(std::string message, ClientStatus &status, CancelCheck client_gone,
                 AnswerHandler done);

    // From any thread: whether the instrument is open, missing or held by another program,
    // as the last look found it.
    Presence presence() const { return presence_.load(); }
    // On the strand, after the lines before it: what the server remembers of the
    // instrument's settings (header -> answer).
    void Remembered(std::function<void(std::map<std::string, std::string>)> handler);

    // From any thread: the transfer in progress stops at its next byte, lines not
    // started yet are dropped, and the instrument is closed.
    // `closed` is called on the strand once the instrument is closed.
    void Stop(std::function<void()> closed = {});

  private:
    // One client's message and where it got to.
    struct Job {
        std::string message;
        ClientStatus *status;
        CancelCheck client_gone;
        AnswerHandler done;
        MessageProgress progress;
    };
    void LookAgain();
    void ScheduleLook();
    // On the strand: runs (or goes on with) a job; one that waits for the run is kept.
    void Run(Job job);
    // On the strand: the list or sweep INITiate asked for, on the library's engine.
    void RunSweep();
    // In the engine's callback: serves the messages that came meanwhile until `until` (or,
    // BUS-triggered, until a *TRG); false stops the run.
    bool ServeDuringRun(std::chrono::steady_clock::time_point until);

    InstrumentState state_;
    LibraryInstrument instrument_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer look_timer_;
    std::chrono::steady_clock::time_point last_look_{};
    bool busy_logged_ = false;
    bool stopped_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<Presence> presence_{Presence::kMissing};
    void NotePresence(LibraryInstrument::OpenResult result);
    // While a run goes (from INITiate on), messages come here instead of the strand, which
    // the run holds; the engine's callback serves them.
    std::mutex run_mutex_;
    std::condition_variable run_wake_;
    bool run_active_ = false;
    std::deque<Job> during_run_;
    std::vector<Job> waiting_;  // stopped at *OPC, *OPC? or *WAI until the run ends
};

}  // namespace kq6082::scpid
