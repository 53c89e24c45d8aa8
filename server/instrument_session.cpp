#include "instrument_session.h"

#include "command_executor.h"
#include "logging.h"

namespace kq6082::scpid {
namespace {

constexpr auto kLookInterval = std::chrono::seconds(1);
// The goodbye at shutdown: a healthy instrument answers in a millisecond; one that has
// stopped answering must not hold the shutdown for a whole transfer timeout more.
constexpr auto kFarewellTimeout = std::chrono::milliseconds(500);

}  // namespace

InstrumentSession::InstrumentSession(asio::io_context &io, std::string serial,
                                     bool allow_diagnostics)
    : state_{serial, {}, allow_diagnostics},
      instrument_(serial),
      strand_(asio::make_strand(io)),
      look_timer_(strand_) {
    // Every open resets the instrument, and a re-plugged one starts afresh: what was set
    // before is gone.
    instrument_.OnSettingsLost([this] { state_.remembered.clear(); });
}

LibraryInstrument::OpenResult InstrumentSession::OpenNow() {
    last_look_ = std::chrono::steady_clock::now();
    const auto result = instrument_.Open();
    NotePresence(result);
    return result;
}

void InstrumentSession::NotePresence(LibraryInstrument::OpenResult result) {
    presence_ = result == LibraryInstrument::OpenResult::kOpened ? Presence::kOpen
                : result == LibraryInstrument::OpenResult::kBusy ? Presence::kBusy
                                                                 : Presence::kMissing;
}

void InstrumentSession::Remembered(
    std::function<void(std::map<std::string, std::string>)> handler) {
    asio::dispatch(strand_, [this, handler = std::move(handler)] { handler(state_.remembered); });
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
    const auto result = instrument_.Open();
    NotePresence(result);
    switch (result) {
        case LibraryInstrument::OpenResult::kOpened:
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

void InstrumentSession::Execute(std::string message, ClientStatus &status, CancelCheck client_gone,
                                AnswerHandler done) {
    asio::dispatch(strand_, [this, message = std::move(message), &status,
                             client_gone = std::move(client_gone), done = std::move(done)] {
        if (stopping_) return done(std::nullopt);
        const CancelCheck cancelled = [this, &client_gone] {
            return stopping_.load() || (client_gone && client_gone());
        };
        auto answer = ExecuteMessage(message, instrument_, state_, status, cancelled);
        if (!instrument_.Present()) {
            if (presence_ == Presence::kOpen) presence_ = Presence::kMissing;
        } else {
            presence_ = Presence::kOpen;
        }
        if (LogEnabled(LogLevel::kDebug)) {
            Log(LogLevel::kDebug, state_.serial + " <- " + Printable(message) +
                                      (answer ? " -> " + Printable(*answer) : ""));
        }
        done(std::move(answer));
    });
}

void InstrumentSession::Stop(std::function<void()> closed) {
    stopping_ = true;
    asio::post(strand_, [this, closed = std::move(closed)] {
        stopped_ = true;
        look_timer_.cancel();
        instrument_.Close(kFarewellTimeout);
        if (closed) closed();
    });
}

}  // namespace kq6082::scpid
