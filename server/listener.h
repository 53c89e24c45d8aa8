// The TCP port of one served instrument: accepts clients up to a limit and
// gives each a Connection on a strand of its own.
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

    asio::io_context &io_;
    asio::ip::tcp::acceptor acceptor_;  // its handlers on a strand of their own
    asio::steady_timer retry_timer_;
    InstrumentSession &session_;
    std::size_t max_connections_;
    ConnectionLimits limits_;
    std::list<std::weak_ptr<Connection>> connections_;
    // Connections not closed yet (a closed one may live on for a moment in its handlers).
    std::shared_ptr<std::atomic<std::size_t>> open_count_ =
        std::make_shared<std::atomic<std::size_t>>(0);
    bool stopped_ = false;
    // Refusals are logged once per burst: the first, then how many followed it.
    std::size_t refused_unlogged_ = 0;
    std::chrono::steady_clock::time_point refused_logged_at_{};
};

}  // namespace kq6082::scpid
