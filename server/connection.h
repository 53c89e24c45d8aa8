// One client's TCP connection: reads program messages, has each run by the
// instrument's session in turn, writes the answers. Everything here runs on
// the connection's own strand; a client that sends much without reading
// answers is simply not read from until its answers have gone out.
#pragma once

#include <array>
#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "instrument_session.h"
#include "message_framer.h"
#include "scpi_status.h"

namespace kq6082::scpid {

// Whether a client has hung up, asked between the bytes of a long transfer.
class ClientWatch {
  public:
    explicit ClientWatch(int socket);
    ~ClientWatch();
    ClientWatch(const ClientWatch &) = delete;
    ClientWatch &operator=(const ClientWatch &) = delete;
    bool Gone() const;
    void MarkGone() { gone_ = true; }

  private:
    int fd_;
    mutable std::atomic<bool> gone_{false};
};

// What the first bytes of a connection say about its client. An HTTP request starts with a
// method and a space ("POST / HTTP/1.1") or, sent by hand, with a header line ("Host:
// 127.0.0.1:5025"); the verdict needs only the first bytes of the first line, however long
// that line is.
enum class FirstLine { kUndecided, kHttp, kScpi };
// `line`: the first non-empty line's bytes so far (no newline); `complete`: the line ended,
// or enough of it came to decide.
FirstLine JudgeFirstLine(std::string_view line, bool complete);
// Bytes of the first line looked at: no HTTP method or header name is longer.
inline constexpr std::size_t kFirstLineBytes = 256;

struct ConnectionLimits {
    std::size_t line_limit = 64 * 1024;
    std::chrono::seconds idle_timeout{0};  // 0: never
    // A line begun must end within this time (0: no limit).
    std::chrono::seconds line_timeout{10};
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(asio::ip::tcp::socket socket, InstrumentSession &session,
               const ConnectionLimits &limits);

    // Both on the connection's strand (see executor()).
    void Start();
    void Close();
    std::string peer() const { return peer_; }
    asio::ip::tcp::socket::executor_type executor() { return socket_.get_executor(); }

    // For the listener, from its own strand: whether this connection still holds a place,
    // and whether it may give it up to a new client.
    bool closing() const { return closing_; }
    // Nothing of this client's is running, queued or being written.
    bool working() const { return working_; }
    // The client has sent a complete message since it connected.
    bool spoke() const { return spoke_; }
    // When it last sent a complete message (or connected, before its first).
    std::chrono::steady_clock::time_point quiet_since() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(quiet_since_.load()));
    }
    // Claims the connection for closing (false when it is closing already); the listener
    // then has Evict run on its strand.
    bool ClaimForEviction() { return !closing_.exchange(true); }
    void Evict(const std::string &reason);

  private:
    void Read();
    void Next();
    void Answered(std::optional<std::string> answer);
    void Write(std::string answer);
    void ArmIdleTimer();
    // A line begun has to end in time; re-armed when a message ends.
    void WatchPartialLine(bool message_ended);
    // The first non-empty line decides: an HTTP request (a web page's, say) is no SCPI client.
    // False when it was one and the connection is closed.
    bool JudgeFirstBytes(std::string_view bytes);
    void EndOfInput();
    void NoteWork() { working_ = busy_ || !pending_.empty(); }
    void Finish();

    asio::ip::tcp::socket socket_;
    InstrumentSession &session_;
    ConnectionLimits limits_;
    MessageFramer framer_;
    std::deque<FramedMessage> pending_;
    std::vector<FramedMessage> framed_;
    std::array<char, 16 * 1024> buffer_{};
    std::string out_;
    ClientStatus status_;
    asio::steady_timer idle_timer_;
    asio::steady_timer line_timer_;
    bool line_timer_armed_ = false;
    std::string peer_;
    bool reading_ = false;
    bool busy_ = false;  // a message is with the session or its answer is being written
    bool closed_ = false;
    bool in_next_ = false;      // Next() is on the stack: an answer given at once lets it go on
    bool writing_ = false;      // an answer is being written (the client has to read it)
    bool judged_ = false;       // the first line was found to be no HTTP request
    std::string first_line_;    // its bytes until then
    bool input_ended_ = false;  // the client shut its side: answer what came, then close
    std::atomic<bool> closing_{false};
    std::atomic<bool> working_{false};
    std::atomic<bool> spoke_{false};
    std::atomic<std::chrono::steady_clock::rep> quiet_since_{0};
    // The client's socket for the session's worker to ask whether it hung up (a duplicate,
    // so it stays valid whatever this connection does meanwhile).
    std::shared_ptr<ClientWatch> watch_;
};

}  // namespace kq6082::scpid
