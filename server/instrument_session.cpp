#include "instrument_session.h"

#include "command_executor.h"
#include "logging.h"

namespace kq6082::scpid {
namespace {

constexpr auto kLookInterval = std::chrono::seconds(1);
// Before a line, a missing instrument is looked for at most this often: a
// search enumerates the bus, and a client may send many lines.
constexpr auto kLineLookInterval = std::chrono::milliseconds(200);

}  // namespace

InstrumentSession::InstrumentSession(asio::io_context &io, std::string serial)
    : state_{serial, {}},
      instrument_(serial),
      strand_(asio::make_strand(io)),
      look_timer_(strand_) {}

LibraryInstrument::OpenResult InstrumentSession::OpenNow() {
    last_look_ = std::chrono::steady_clock::now();
    return instrument_.Open();
}

void InstrumentSession::Start() {
    asio::dispatch(strand_, [this] { ScheduleLook(); });
}

void InstrumentSession::ScheduleLook() {
    look_timer_.expires_after(kLookInterval);
    look_timer_.async_wait([this](const std::error_code &error) {
        if (error || stopped_) return;
        if (!instrument_.Present()) LookAgain();
        ScheduleLook();
    });
}

void InstrumentSession::LookAgain() {
    last_look_ = std::chrono::steady_clock::now();
    switch (instrument_.Open()) {
        case LibraryInstrument::OpenResult::kOpened:
            // The open reset the instrument: what was set before is gone.
            state_.remembered.clear();
            busy_logged_ = false;
            break;
        case LibraryInstrument::OpenResult::kBusy:
            if (!busy_logged_)
                Log(LogLevel::kWarning, instrument_.busy_holder() + "; waiting for it");
            busy_logged_ = true;
            break;
        case LibraryInstrument::OpenResult::kNotFound:
            break;
    }
}

void InstrumentSession::Execute(std::string message, ClientStatus &status, AnswerHandler done) {
    asio::dispatch(strand_, [this, message = std::move(message), &status, done = std::move(done)] {
        if (!stopped_ && !instrument_.Present() &&
            std::chrono::steady_clock::now() - last_look_ >= kLineLookInterval) {
            LookAgain();
        }
        auto answer = ExecuteMessage(message, instrument_, state_, status);
        if (LogEnabled(LogLevel::kDebug)) {
            Log(LogLevel::kDebug, state_.serial + " <- " + Printable(message) +
                                      (answer ? " -> " + Printable(*answer) : ""));
        }
        done(std::move(answer));
    });
}

void InstrumentSession::Stop() {
    asio::post(strand_, [this] {
        stopped_ = true;
        look_timer_.cancel();
        instrument_.Close();
    });
}

}  // namespace kq6082::scpid
