/*
 * Runs one session and one listener per instrument on a shared io context, with an optional web
 * front panel beside them. Start settles the plan, opens the instruments and binds all ports
 * before it starts a session, then announces the endpoints. Run lends threads to the io context
 * until its work is gone, and Stop closes everything down and calls back after the last session
 * has stopped. Start fills served_, which Run, Stop and endpoints() read, so it has to come first.
 */
#include "server.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>

#include "kq6082/device_list.hpp"
#include "logging.h"

namespace kq6082::scpid {
namespace {

// Every attached instrument, in serial order.
std::vector<std::string> AttachedSerials() {
    std::vector<std::string> found = core::ListSerials().serials;
    std::sort(found.begin(), found.end());
    // unique removes only neighbouring duplicates, so it relies on the sort before it.
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

}  // namespace

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() = default;

// Either takes the --serve list, refusing a serial named twice, or gives the attached instruments
// consecutive ports in serial order. explicit_plan tells Start which it was, because a busy
// instrument is fatal only if it was named.
bool Server::Plan(std::vector<ServeSpec> &plan, bool &explicit_plan) const {
    explicit_plan = !options_.serve.empty();
    if (explicit_plan) {
        plan = options_.serve;
        std::set<std::string> keys;
        for (const ServeSpec &request : plan) {
            if (!keys.insert(request.serial).second) {
                Log(LogLevel::kError,
                    "instrument " + request.serial + " is named twice in --serve");
                return false;
            }
        }
        return true;
    }
    const std::vector<std::string> serials = AttachedSerials();
    if (serials.empty()) {
        Log(LogLevel::kError,
            "no instrument attached (name instruments with --serve to wait for them)");
        return false;
    }
    for (std::size_t i = 0; i < serials.size(); ++i) {
        // With first_port 5025 the third instrument gets 5027. A first_port of 0 stays 0 for every
        // instrument, so the system picks each port.
        const unsigned port = options_.first_port == 0 ? 0 : options_.first_port + i;
        // Checked before the cast below, which would turn 65536 into 0 and so into a port of the
        // system's choosing.
        if (port > 65535) {
            Log(LogLevel::kError, "no port left for instrument " + serials[i]);
            return false;
        }
        plan.push_back({serials[i], "", static_cast<uint16_t>(port)});
    }
    return true;
}

bool Server::Start() {
    std::vector<ServeSpec> plan;
    bool explicit_plan = false;
    // Done before the plan, so a bad web setting fails before any instrument is opened.
    if (options_.http && !CheckHttp()) return false;
    if (!Plan(plan, explicit_plan)) return false;
    for (const ServeSpec &request : plan) {
        const std::string &text =
            request.address.empty() ? options_.default_address : request.address;
        std::error_code error;
        const asio::ip::address address = asio::ip::make_address(text, error);
        if (error) {
            Log(LogLevel::kError, "'" + text + "' is no IP address");
            return false;
        }
        Served served;
        if (!address.is_loopback()) {
            Log(LogLevel::kWarning, "listening on " + text +
                                        ", which is not a loopback address: every client on "
                                        "that network can drive instrument " +
                                        request.serial + " (there is no authentication)");
        }
        served.session =
            std::make_unique<InstrumentSession>(io_, request.serial, options_.allow_diagnostics);
        switch (served.session->OpenNow()) {
            case LibraryInstrument::OpenResult::kOpened:
                break;
            case LibraryInstrument::OpenResult::kNotFound:
                // Not fatal: --serve may name an instrument that is attached later.
                Log(LogLevel::kWarning, "instrument " + request.serial +
                                            " is not attached; serving it as missing until it is");
                break;
            case LibraryInstrument::OpenResult::kBusy:
                // Opening would reset it under the other program: never done.
                if (explicit_plan) {
                    Log(LogLevel::kError, "cannot serve: " + served.session->busy_holder());
                    return false;
                }
                // The user did not ask for this instrument by name, so it does not keep the others
                // from being served.
                Log(LogLevel::kWarning, "instrument " + request.serial +
                                            " is in use by another program; serving it as "
                                            "missing until it is free");
                break;
        }
        // The session is held by pointer, so the object passed here keeps its address when served
        // is moved into served_.
        served.listener = std::make_unique<Listener>(io_, *served.session, options_.max_connections,
                                                     options_.limits);
        if (!served.listener->Bind({address, request.port}, error)) {
            Log(LogLevel::kError, "cannot listen on " + text + ":" + std::to_string(request.port) +
                                      " for instrument " + request.serial + ": " + error.message());
            return false;
        }
        served_.push_back(std::move(served));
    }
    // A second loop, so that a bad address, a busy named instrument or a taken port further down
    // the plan returns before any session or listener has been started.
    for (Served &served : served_) {
        served.session->Start();
        served.listener->Start();
        // Read back from the listener because a requested port of 0 has by now been replaced by a
        // real one.
        const auto endpoint = served.listener->local_endpoint();
        // IPv6 addresses get brackets, as in [::1]:5025, to keep the port's colon apart from
        // theirs.
        const std::string where = endpoint.address().is_v6()
                                      ? "[" + endpoint.address().to_string() + "]"
                                      : endpoint.address().to_string();
        std::printf("serving %s on %s:%u\n", served.session->serial().c_str(), where.c_str(),
                    static_cast<unsigned>(endpoint.port()));
        Log(LogLevel::kInfo, "serving " + served.session->serial() + " on " + where + ":" +
                                 std::to_string(endpoint.port()));
    }
    if (options_.http && !StartHttp()) return false;
    // Standard output is usually fully buffered when it goes to a pipe or file, and a program
    // waiting for these lines would not see them yet.
    std::fflush(stdout);
    return true;
}

// Expects options_.http to be set; Start tests that first.
bool Server::CheckHttp() const {
    std::error_code error;
    const asio::ip::address address = asio::ip::make_address(options_.http->address, error);
    if (error) {
        Log(LogLevel::kError, "--http: '" + options_.http->address + "' is no IP address");
        return false;
    }
    // Off loopback anyone on the network could reach the pages: only with a token.
    if (!address.is_loopback() && options_.http->token.empty()) {
        Log(LogLevel::kError, "--http on " + options_.http->address +
                                  ", which is not a loopback address, needs --http-token-file");
        return false;
    }
    return true;
}

bool Server::StartHttp() {
    std::vector<web::FrontPanel::Served> served;
    for (Served &entry : served_) {
        // The panel gets a plain pointer to the session, which served_ goes on owning. The
        // endpoint is the bound one, so this has to run after Start has bound the listeners.
        served.push_back({entry.session.get(), entry.listener->local_endpoint()});
    }
    web_ = std::make_unique<web::FrontPanel>(io_, *options_.http, std::move(served));
    std::string error;
    if (!web_->Start(error)) {
        Log(LogLevel::kError, error);
        return false;
    }
    const std::string where = options_.http->address.find(':') != std::string::npos
                                  ? "[" + options_.http->address + "]"
                                  : options_.http->address;
    const std::string url = "http://" + where + ":" + std::to_string(web_->port()) + "/";
    std::printf("web front panel on %s\n", url.c_str());
    Log(LogLevel::kInfo, "web front panel on " + url);
    return true;
}

void Server::Run() {
    // A thread per instrument that may be busy with a transfer, and one for the network.
    std::vector<std::thread> pool;
    // Three instruments make four threads with the calling one, so handlers can run at the same
    // time and state they share needs its own protection.
    for (std::size_t i = 0; i < served_.size(); ++i) pool.emplace_back([this] { io_.run(); });
    io_.run();  // until Stop() has closed every port, connection and instrument
    for (std::thread &thread : pool) thread.join();
    if (web_) web_->Join();
}

void Server::Stop(std::function<void()> stopped) {
    // Only the first call acts; the callback of a later call is dropped.
    if (stopped_.exchange(true)) return;
    if (web_) web_->Stop();
    // Count and callback are shared because the sessions may finish after Stop has returned. The
    // count is atomic since they may finish on different pool threads.
    auto left = std::make_shared<std::atomic<std::size_t>>(served_.size());
    auto done = std::make_shared<std::function<void()>>(std::move(stopped));
    // Without sessions nobody would count down, so the callback runs at once.
    if (served_.empty() && *done) (*done)();
    for (Served &served : served_) {
        served.listener->Stop();
        served.session->Stop([left, done] {
            // The decrement reaches zero for exactly one session, so the callback runs once, on
            // the thread that finished last.
            if (--*left == 0 && *done) (*done)();
        });
    }
}

// Gives the ports really bound, which differ from the requested ones where port 0 was asked for.
std::vector<std::pair<std::string, asio::ip::tcp::endpoint>> Server::endpoints() const {
    std::vector<std::pair<std::string, asio::ip::tcp::endpoint>> result;
    for (const Served &served : served_) {
        result.emplace_back(served.session->serial(), served.listener->local_endpoint());
    }
    return result;
}

}  // namespace kq6082::scpid
