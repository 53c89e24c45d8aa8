// The whole server: one session and one listening port per served
// instrument, on a pool of one thread more than there are instruments.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.h"
#include "instrument_session.h"
#include "listener.h"
#include "serve_option.h"
#include "web_front_panel.h"

namespace kq6082::scpid {

struct ServerOptions {
    std::vector<ServeSpec> serve;  // empty: every instrument attached at start
    std::string default_address = "127.0.0.1";
    uint16_t first_port = 5025;        // for the instruments found at start; 0: system's choice
    std::size_t max_connections = 16;  // per instrument
    bool allow_diagnostics = false;    // DIAGnostic:REGister and :EXCHange? (else -203)
    ConnectionLimits limits;
    std::optional<web::HttpOptions> http;  // the web front panel (--http), off unless asked
};

class Server {
  public:
    explicit Server(ServerOptions options);
    ~Server();

    // Opens the instruments and binds their ports; prints "serving SERIAL on
    // ADDRESS:PORT" for each on stdout. False, with the reason logged, when
    // the server cannot start.
    bool Start();
    // Serves until Stop(), on the calling thread and the pool's others;
    // returns once every instrument is closed.
    void Run();
    // From any thread: stops accepting, closes every connection, stops the transfers in
    // progress and closes every instrument; then calls `stopped` (on a pool thread).
    void Stop(std::function<void()> stopped = {});

    asio::io_context &io() { return io_; }
    // The web front panel's port (0 without --http).
    uint16_t http_port() const { return web_ ? web_->port() : 0; }
    // The bound endpoint of each served instrument, in the order served.
    std::vector<std::pair<std::string, asio::ip::tcp::endpoint>> endpoints() const;

  private:
    struct Served {
        std::unique_ptr<InstrumentSession> session;
        std::unique_ptr<Listener> listener;
    };
    bool Plan(std::vector<ServeSpec> &plan, bool &explicit_plan) const;
    bool CheckHttp() const;
    bool StartHttp();

    ServerOptions options_;
    asio::io_context io_;
    std::vector<Served> served_;
    std::unique_ptr<web::FrontPanel> web_;  // before the sessions it uses are gone
    std::atomic<bool> stopped_{false};
};

}  // namespace kq6082::scpid
