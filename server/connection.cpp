#include "connection.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "logging.h"

namespace kq6082::scpid {
namespace {

constexpr std::string_view kHttpMethods[] = {"GET",     "POST",   "PUT",   "HEAD", "OPTIONS",
                                             "CONNECT", "DELETE", "PATCH", "TRACE"};

}  // namespace

namespace {

bool HeaderNameCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
}

}  // namespace

FirstLine JudgeFirstLine(std::string_view line, bool complete) {
    bool may_become_http = false;
    for (const std::string_view method : kHttpMethods) {
        if (line.size() > method.size()) {
            if (line.substr(0, method.size()) == method && line[method.size()] == ' ') {
                return FirstLine::kHttp;
            }
        } else if (method.substr(0, line.size()) == line) {
            may_become_http = true;  // "POS" so far
        }
    }
    // A header: a token of letters, digits and '-' right before a colon, then a space or
    // the end. No SCPI header has a space or nothing after its colon.
    const auto colon = line.find(':');
    const auto name = line.substr(0, colon);
    const bool name_so_far =
        !name.empty() && std::all_of(name.begin(), name.end(), HeaderNameCharacter);
    if (colon == std::string_view::npos) {
        may_become_http = may_become_http || name_so_far;
    } else if (name_so_far) {
        if (colon + 1 == line.size()) {
            if (complete) return FirstLine::kHttp;
            may_become_http = true;
        } else if (line[colon + 1] == ' ' || line[colon + 1] == '\t') {
            return FirstLine::kHttp;
        }
    }
    return may_become_http && !complete ? FirstLine::kUndecided : FirstLine::kScpi;
}

ClientWatch::ClientWatch(int socket) : fd_(dup(socket)) {}

ClientWatch::~ClientWatch() {
    if (fd_ >= 0) close(fd_);
}

bool ClientWatch::Gone() const {
    if (gone_) return true;
    // Only a reset says the client is gone: one that shut down its sending side (or closed
    // it, which looks the same from here) may still read the answers it asked for.
    pollfd hangup{fd_, 0, 0};
    if (fd_ >= 0 && poll(&hangup, 1, 0) == 1 && (hangup.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        gone_ = true;
    }
    return gone_;
}

Connection::Connection(asio::ip::tcp::socket socket, InstrumentSession &session,
                       const ConnectionLimits &limits)
    : socket_(std::move(socket)),
      session_(session),
      limits_(limits),
      framer_(limits.line_limit),
      idle_timer_(socket_.get_executor()),
      line_timer_(socket_.get_executor()) {
    quiet_since_ = std::chrono::steady_clock::now().time_since_epoch().count();
    std::error_code error;
    const auto endpoint = socket_.remote_endpoint(error);
    peer_ = error ? "unknown peer"
                  : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
    // Runs on the session's worker, like everything that queues errors.
    status_.observer = [serial = session.serial(), peer = peer_](int code,
                                                                 std::string_view detail) {
        if (!LogEnabled(LogLevel::kDebug)) return;
        Log(LogLevel::kDebug, serial + ": " + peer + ": " + FormatError(code, detail));
    };
}

void Connection::Start() {
    watch_ = std::make_shared<ClientWatch>(socket_.native_handle());
    std::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Half-open peers go away eventually even without an idle timeout.
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    ArmIdleTimer();
    Read();
}

void Connection::Close() {
    if (closed_) return;
    closed_ = true;
    if (watch_) watch_->MarkGone();
    // Before the socket closes: a client that sees the close may take this place at once.
    closing_ = true;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idle_timer_.cancel();
    line_timer_.cancel();
    Log(LogLevel::kInfo, session_.serial() + ": " + peer_ + " disconnected");
}

void Connection::ArmIdleTimer() {
    if (limits_.idle_timeout.count() == 0 || closed_) return;
    idle_timer_.expires_after(limits_.idle_timeout);
    idle_timer_.async_wait([self = shared_from_this()](const std::error_code &error) {
        if (error || self->closed_) return;
        // The instrument may be busy, not the client; but an answer it does not read is the
        // client's silence.
        if (self->busy_ && !self->writing_) return self->ArmIdleTimer();
        Log(LogLevel::kInfo, self->session_.serial() + ": " + self->peer_ + " idle, closing");
        self->Close();
    });
}

void Connection::Read() {
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](const std::error_code &error, std::size_t length) {
            self->reading_ = false;
            if (self->closed_) return;
            if (error) return self->EndOfInput();
            self->ArmIdleTimer();
            const std::string_view bytes(self->buffer_.data(), length);
            if (!self->judged_ && !self->JudgeFirstBytes(bytes)) return;
            self->framer_.Feed(bytes, self->framed_);
            const bool message_ended = !self->framed_.empty();
            for (FramedMessage &message : self->framed_) {
                if (!message.overrun && message.text.empty()) continue;  // nothing to run
                if (!message.overrun) {
                    self->spoke_ = true;
                    self->quiet_since_ =
                        std::chrono::steady_clock::now().time_since_epoch().count();
                }
                self->pending_.push_back(std::move(message));
            }
            self->framed_.clear();
            self->WatchPartialLine(message_ended);
            // Until the first line is judged nothing runs (and no message is complete yet).
            if (!self->judged_) return self->Read();
            self->Next();
        });
}

void Connection::WatchPartialLine(bool message_ended) {
    if (limits_.line_timeout.count() == 0 || closed_) return;
    if (!framer_.in_message()) {
        line_timer_armed_ = false;
        line_timer_.cancel();
        return;
    }
    if (line_timer_armed_ && !message_ended) return;  // the deadline of the line under way
    line_timer_armed_ = true;
    line_timer_.expires_after(limits_.line_timeout);
    line_timer_.async_wait([self = shared_from_this()](const std::error_code &error) {
        if (error || self->closed_ || !self->line_timer_armed_) return;
        // Re-armed meanwhile (this wait had already ended when it was).
        if (self->line_timer_.expiry() > std::chrono::steady_clock::now()) return;
        self->line_timer_armed_ = false;
        if (!self->framer_.in_message()) return;
        // Not read from while its own answers wait: the rest of the line may be there.
        if (!self->reading_) return self->WatchPartialLine(true);
        Log(LogLevel::kInfo,
            self->session_.serial() + ": " + self->peer_ + ": a line begun was not ended within " +
                std::to_string(self->limits_.line_timeout.count()) + " s, closing");
        self->Close();
    });
}

bool Connection::JudgeFirstBytes(std::string_view bytes) {
    bool complete = false;
    for (const char c : bytes) {
        // Empty lines may come before a request line (HTTP servers skip them too).
        if (first_line_.empty() && (c == '\r' || c == '\n')) continue;
        if (c == '\n' || first_line_.size() >= kFirstLineBytes) {
            complete = true;
            break;
        }
        first_line_ += c;
    }
    std::string_view line = first_line_;
    if (complete && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    switch (JudgeFirstLine(line, complete)) {
        case FirstLine::kUndecided:
            return true;
        case FirstLine::kScpi:
            judged_ = true;
            first_line_ = std::string();
            return true;
        case FirstLine::kHttp:
            break;
    }
    Log(LogLevel::kWarning, session_.serial() + ": " + peer_ +
                                ": an HTTP request (from a web page?), not SCPI; closing the "
                                "connection without running any of it");
    pending_.clear();
    Close();
    return false;
}

void Connection::Evict(const std::string &reason) {
    if (closed_) return;
    Log(LogLevel::kInfo, session_.serial() + ": " + peer_ + ": " + reason);
    Close();
}

// The client sent its last byte (or shut down its sending side: it may still read). A block
// it did not finish is invalid block data; a line it did not end does not run. What it sent
// before is answered, then the connection closes.
void Connection::EndOfInput() {
    input_ended_ = true;
    line_timer_armed_ = false;
    line_timer_.cancel();
    if (judged_ && framer_.inside_block()) {
        status_.Push(kInvalidBlockData, "the connection ended inside a block");
        Log(LogLevel::kInfo,
            session_.serial() + ": " + peer_ + ": " +
                FormatError(kInvalidBlockData, "the connection ended inside a block"));
    }
    if (!judged_) pending_.clear();
    Finish();
}

// Nothing is running: reads on, or closes once the client's input has ended.
void Connection::Finish() {
    NoteWork();
    if (busy_ || closed_ || !pending_.empty()) return;
    if (input_ended_) return Close();
    if (!reading_) Read();
}

void Connection::Next() {
    in_next_ = true;
    while (!busy_ && !closed_ && !pending_.empty()) {
        FramedMessage message = std::move(pending_.front());
        pending_.pop_front();
        if (message.overrun) {
            Log(LogLevel::kWarning, session_.serial() + ": " + peer_ + ": line over " +
                                        std::to_string(limits_.line_limit) + " bytes dropped");
            status_.Push(kInputBufferOverrun);
            continue;
        }
        busy_ = true;
        // With the instrument idle this runs the line right here and answers
        // before returning; otherwise the answer comes to this strand later.
        session_.Execute(
            std::move(message.text), status_, [watch = watch_] { return watch->Gone(); },
            [self = shared_from_this()](std::optional<std::string> answer) {
                asio::dispatch(self->executor(), [self, answer = std::move(answer)]() mutable {
                    self->Answered(std::move(answer));
                });
            });
    }
    in_next_ = false;
    Finish();
}

void Connection::Answered(std::optional<std::string> answer) {
    if (closed_) return;
    if (answer) return Write(std::move(*answer));
    busy_ = false;
    if (!in_next_) Next();
}

void Connection::Write(std::string answer) {
    out_ = std::move(answer);
    out_ += '\n';
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_),
                      [self = shared_from_this()](const std::error_code &error, std::size_t) {
                          self->writing_ = false;
                          if (self->closed_) return;
                          if (error) return self->Close();
                          self->ArmIdleTimer();
                          self->busy_ = false;
                          self->Next();
                      });
}

}  // namespace kq6082::scpid
