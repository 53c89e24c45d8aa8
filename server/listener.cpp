/*
 * Accepts clients on one port and hands each admitted socket to a Connection that runs on its own
 * strand. Bind comes first, then Start, which begins a chain where one finished accept starts the
 * next. The connection list, the stop flag and the refusal counters are touched on the acceptor's
 * strand, which takes the place of a mutex; work for a Connection is dispatched to that
 * connection's executor. Handlers hold a bare this, so the Listener must outlive them.
 */
#include "listener.h"

#include "logging.h"

namespace kq6082::scpid {

Listener::Listener(asio::io_context &io, InstrumentSession &session, std::size_t max_connections,
                   const ConnectionLimits &limits)
    : io_(io),
      acceptor_(asio::make_strand(io)),
      retry_timer_(acceptor_.get_executor()),
      session_(session),
      max_connections_(max_connections),
      limits_(limits) {}

bool Listener::Bind(const asio::ip::tcp::endpoint &endpoint, std::error_code &error) {
    acceptor_.open(endpoint.protocol(), error);
    // Has to precede bind to take effect; it lets a restarted server take a port whose old
    // connections are still winding down. The first failing step leaves its error and skips the
    // others.
    if (!error) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(asio::socket_base::max_listen_connections, error);
    return !error;
}

void Listener::Start() {
    asio::dispatch(acceptor_.get_executor(), [this] { Accept(); });
}

void Listener::Accept() {
    acceptor_.async_accept(asio::make_strand(io_), [this](const std::error_code &error,
                                                          asio::ip::tcp::socket socket) {
        // Closing the acceptor completes the pending accept with an error. Testing the flag first
        // keeps that from being logged and retried as a real failure.
        if (stopped_) return;
        if (!error) {
            // Prunes dead and closing entries before the count below, so they take no place from
            // the newcomer.
            connections_.remove_if([](const std::weak_ptr<Connection> &weak) {
                const auto connection = weak.lock();
                return !connection || connection->closing();
            });
            std::error_code ignored;
            const auto endpoint = socket.remote_endpoint(ignored);
            const std::string newcomer =
                ignored ? "unknown peer"
                        : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
            // MakeRoom closes a connection, so it must run just when the limit is reached. With a
            // limit of 4 and 4 live clients it leaves 3, and the newcomer makes 4 again.
            if (connections_.size() >= max_connections_ && !MakeRoom(newcomer)) {
                LogRefusal();
                socket.close(ignored);
            } else {
                auto connection =
                    std::make_shared<Connection>(std::move(socket), session_, limits_);
                Log(LogLevel::kInfo, session_.serial() + ": " + connection->peer() + " connected");
                connections_.push_back(connection);
                // The list holds weak pointers; the shared pointer captured here keeps the
                // connection alive until Start has run.
                asio::dispatch(connection->executor(), [connection] { connection->Start(); });
            }
        } else {
            // Out of descriptors, say: try again in a moment rather than spin.
            Log(LogLevel::kWarning, session_.serial() + ": accept failed: " + error.message());
            retry_timer_.expires_after(std::chrono::milliseconds(100));
            retry_timer_.async_wait([this](const std::error_code &e) {
                if (!e && !stopped_) Accept();
            });
            // The timer carries the chain on. Falling through to Accept() would start a second
            // chain beside it.
            return;
        }
        Accept();
    });
}

bool Listener::MakeRoom(const std::string &newcomer) {
    const auto now = std::chrono::steady_clock::now();
    std::shared_ptr<Connection> silent, quiet;
    for (const auto &weak : connections_) {
        const auto connection = weak.lock();
        if (!connection || connection->closing() || connection->working()) continue;
        if (!connection->spoke()) {
            if (!silent || connection->quiet_since() < silent->quiet_since()) silent = connection;
        } else if (limits_.line_timeout.count() != 0 &&
                   now - connection->quiet_since() >= limits_.line_timeout) {
            if (!quiet || connection->quiet_since() < quiet->quiet_since()) quiet = connection;
        }
    }
    const std::shared_ptr<Connection> victim = silent ? silent : quiet;
    // The claim can still fail, and then the newcomer is refused.
    if (!victim || !victim->ClaimForEviction()) return false;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - victim->quiet_since()).count();
    const std::string reason =
        std::string(silent ? "no complete message since it connected" : "no message for ") +
        (silent ? "" : std::to_string(seconds) + " s") + "; closing to make room for " + newcomer +
        " (" + std::to_string(max_connections_) + " connections already)";
    asio::dispatch(victim->executor(), [victim, reason] { victim->Evict(reason); });
    // Evict may run later on the victim's strand, so the place is freed here at once for the count
    // in Accept.
    connections_.remove_if(
        [&victim](const std::weak_ptr<Connection> &weak) { return weak.lock() == victim; });
    return true;
}

void Listener::LogRefusal() {
    constexpr auto kBurst = std::chrono::seconds(10);
    const auto now = std::chrono::steady_clock::now();
    // A default time point means nothing was logged yet. Refusals at 0, 3, 7 and 12 s give a line
    // at 0 and one at 12 that reports 2 more; the count waits for a later refusal to be printed.
    if (refused_logged_at_ != std::chrono::steady_clock::time_point{} &&
        now - refused_logged_at_ < kBurst) {
        ++refused_unlogged_;
        return;
    }
    std::string text = session_.serial() + ": refusing clients, " +
                       std::to_string(max_connections_) + " connections already";
    if (refused_unlogged_) {
        text += " (" + std::to_string(refused_unlogged_) + " more refused since the last report)";
    }
    Log(LogLevel::kWarning, text);
    refused_unlogged_ = 0;
    refused_logged_at_ = now;
}

void Listener::Stop() {
    asio::dispatch(acceptor_.get_executor(), [this] {
        // Set before the close and the cancel, so the handlers they wake find it and start nothing
        // new.
        stopped_ = true;
        std::error_code ignored;
        acceptor_.close(ignored);
        retry_timer_.cancel();
        for (const auto &weak : connections_) {
            if (auto connection = weak.lock()) {
                asio::dispatch(connection->executor(), [connection] { connection->Close(); });
            }
        }
        connections_.clear();
    });
}

}  // namespace kq6082::scpid
