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

// True for the first line of an HTTP request: a method and a space ("POST / HTTP/1.1"), or
// a header line ("Host: 127.0.0.1:5025").
bool LooksLikeHttp(std::string_view line);

struct ConnectionLimits {
    std::size_t line_limit = 64 * 1024;
    std::chrono::seconds idle_timeout{0};  // 0: never
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    // `open_count` counts this connection until it is closed.
    Connection(asio::ip::tcp::socket socket, InstrumentSession &session,
               const ConnectionLimits &limits,
               std::shared_ptr<std::atomic<std::size_t>> open_count);

    // Both on the connection's strand (see executor()).
    void Start();
    void Close();
    std::string peer() const { return peer_; }
    asio::ip::tcp::socket::executor_type executor() { return socket_.get_executor(); }

  private:
    void Read();
    void Next();
    void Answered(std::optional<std::string> answer);
    void Write(std::string answer);
    void ArmIdleTimer();
    // The first non-empty line decides: an HTTP request (a web page's, say) is no SCPI client.
    bool RefusedAsHttp(const FramedMessage &message);
    void EndOfInput();

    asio::ip::tcp::socket socket_;
    InstrumentSession &session_;
    ConnectionLimits limits_;
    std::shared_ptr<std::atomic<std::size_t>> open_count_;
    MessageFramer framer_;
    std::deque<FramedMessage> pending_;
    std::vector<FramedMessage> framed_;
    std::array<char, 16 * 1024> buffer_{};
    std::string out_;
    ClientStatus status_;
    asio::steady_timer idle_timer_;
    std::string peer_;
    bool reading_ = false;
    bool busy_ = false;  // a message is with the session or its answer is being written
    bool closed_ = false;
    bool in_next_ = false;  // Next() is on the stack: an answer given at once lets it go on
    bool writing_ = false;  // an answer is being written (the client has to read it)
    bool first_line_seen_ = false;
    // The client's socket for the session's worker to ask whether it hung up (a duplicate,
    // so it stays valid whatever this connection does meanwhile).
    std::shared_ptr<ClientWatch> watch_;
};

}  // namespace kq6082::scpid
