#include "connection.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>

#include "logging.h"

namespace kq6082::scpid {
namespace {

constexpr std::string_view kHttpMethods[] = {"GET",     "POST",   "PUT",   "HEAD", "OPTIONS",
                                             "CONNECT", "DELETE", "PATCH", "TRACE"};

}  // namespace

bool LooksLikeHttp(std::string_view line) {
    for (const std::string_view method : kHttpMethods) {
        if (line.size() > method.size() && line.substr(0, method.size()) == method &&
            line[method.size()] == ' ') {
            return true;
        }
    }
    // A header: a token of letters, digits and '-' right before a colon, then a space or
    // the end. No SCPI header has a space or nothing after its colon.
    const auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (const char c : line.substr(0, colon)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    return colon + 1 == line.size() || line[colon + 1] == ' ' || line[colon + 1] == '\t';
}

ClientWatch::ClientWatch(int socket) : fd_(dup(socket)) {}

ClientWatch::~ClientWatch() {
    if (fd_ >= 0) close(fd_);
}

bool ClientWatch::Gone() const {
    if (gone_) return true;
    pollfd hangup{fd_, POLLRDHUP, 0};
    if (fd_ >= 0 && poll(&hangup, 1, 0) == 1 &&
        (hangup.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
        gone_ = true;
    }
    return gone_;
}

Connection::Connection(asio::ip::tcp::socket socket, InstrumentSession &session,
                       const ConnectionLimits &limits,
                       std::shared_ptr<std::atomic<std::size_t>> open_count)
    : socket_(std::move(socket)),
      session_(session),
      limits_(limits),
      open_count_(std::move(open_count)),
      framer_(limits.line_limit),
      idle_timer_(socket_.get_executor()) {
    ++*open_count_;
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
    --*open_count_;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    idle_timer_.cancel();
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
            self->framer_.Feed(std::string_view(self->buffer_.data(), length), self->framed_);
            for (FramedMessage &message : self->framed_) {
                if (self->RefusedAsHttp(message)) return;
                self->pending_.push_back(std::move(message));
            }
            self->framed_.clear();
            self->Next();
        });
}

bool Connection::RefusedAsHttp(const FramedMessage &message) {
    // Empty lines may come before a request line (HTTP servers skip them too).
    if (first_line_seen_ || (!message.overrun && message.text.empty())) return false;
    first_line_seen_ = true;
    if (message.overrun || !LooksLikeHttp(message.text)) return false;
    Log(LogLevel::kWarning, session_.serial() + ": " + peer_ +
                                ": an HTTP request (from a web page?), not SCPI; closing the "
                                "connection without running any of it");
    framed_.clear();
    pending_.clear();
    Close();
    return true;
}

// The client sent its last byte. A block it did not finish is invalid block data; a line it
// did not end does not run.
void Connection::EndOfInput() {
    if (framer_.inside_block()) {
        status_.Push(kInvalidBlockData, "the connection ended inside a block");
        Log(LogLevel::kInfo,
            session_.serial() + ": " + peer_ + ": " +
                FormatError(kInvalidBlockData, "the connection ended inside a block"));
    }
    Close();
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
    if (!busy_ && !closed_ && !reading_ && pending_.empty()) Read();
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
