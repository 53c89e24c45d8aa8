// The TCP port of one served instrument: accepts clients up to a limit and
// gives each a Connection on a strand of its own. At the limit a new client
// takes the place of one that says nothing: first one that has sent no
// complete message since it connected (the longest connected first), else
// one whose last complete message is older than the line deadline (the
// quietest first): quiet for as long as a line may take, it is waiting for
// nothing. A client with a command running, queued or being
// answered keeps its place; when every client is busy or spoke lately, the
// new one is refused.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>

#include "connection.h"
#include "instrument_session.h"

namespace kq6082::scpid {

class Listener {
  public:
    Listener(asio::io_context &io, InstrumentSession &session, std::size_t max_connections,
             const ConnectionLimits &limits);

    // Binds and listens; false with `error` set when the address cannot be used.
    bool Bind(const asio::ip::tcp::endpoint &endpoint, std::error_code &error);
    asio::ip::tcp::endpoint local_endpoint() const { return acceptor_.local_endpoint(); }

    void Start();
    // From any thread: stops accepting and closes every connection (the
    // clients see the close).
    void Stop();

  private:
    void Accept();
    void LogRefusal();
    // Frees a place for `newcomer` by closing a connection that says nothing; false when
    // every one is in use.
    bool MakeRoom(const std::string &newcomer);

    asio::io_context &io_;
    asio::ip::tcp::acceptor acceptor_;  // its handlers on a strand of their own
    asio::steady_timer retry_timer_;
    InstrumentSession &session_;
    std::size_t max_connections_;
    ConnectionLimits limits_;
    // Connections not closed yet (a closed one may live on for a moment in its handlers).
    std::list<std::weak_ptr<Connection>> connections_;
    bool stopped_ = false;
    // Refusals are logged once per burst: the first, then how many followed it.
    std::size_t refused_unlogged_ = 0;
    std::chrono::steady_clock::time_point refused_logged_at_{};
};

}  // namespace kq6082::scpid
