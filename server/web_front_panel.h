// The web front panel of kq6082-scpid (--http): the welcome page, a page per
// instrument, the LXI identification document and the JSON API the pages use,
// for every served instrument on one HTTP port.
//
// HTTP itself is cpp-httplib's (Debian's libcpp-httplib-dev): its listener and
// worker threads parse requests and write answers. Everything that reaches an
// instrument goes through the instrument's session on the server's own
// io_context, as a SCPI program message: a setting from the page runs the
// command a SCPI client would send, in turn with the SCPI clients' lines.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "instrument_session.h"

namespace kq6082::scpid::web {

struct HttpOptions {
    std::string address = "127.0.0.1";
    uint16_t port = 0;  // 0: any free port
    std::string token;  // empty: none needed (loopback only)
};

// --http [ADDRESS:]PORT (an IPv6 address in brackets); a bare port is on 127.0.0.1.
std::optional<HttpOptions> ParseHttp(std::string_view text);
// The token from --http-token-file: its first line, without surrounding white space.
// Nothing (with the reason in `error`) when the file cannot be read or holds no token.
std::optional<std::string> ReadTokenFile(const std::string &path, std::string &error);

// The page files: next to the program in the build tree (web/), or where they are
// installed.
std::string FindWebDirectory();

class FrontPanel {
  public:
    struct Served {
        InstrumentSession *session;
        asio::ip::tcp::endpoint scpi;  // the instrument's SCPI port
    };

    FrontPanel(asio::io_context &io, HttpOptions options, std::vector<Served> served);
    ~FrontPanel();
    FrontPanel(const FrontPanel &) = delete;
    FrontPanel &operator=(const FrontPanel &) = delete;

    // Binds the port and starts serving; false with the reason in `error`.
    bool Start(std::string &error);
    uint16_t port() const { return port_; }
    std::string address() const { return options_.address; }
    // From any thread, without waiting: stops accepting, ends the event streams.
    void Stop();
    // Waits for the HTTP threads (after Stop()).
    void Join();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    HttpOptions options_;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace kq6082::scpid::web
