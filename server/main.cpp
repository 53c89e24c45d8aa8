// kq6082-scpid: serves every attached KQ6082 (or those named with --serve)
// as a SCPI socket instrument, one TCP port per instrument.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logging.h"
#include "server.h"

// Checks the arguments, starts the server and runs it until a signal. Returns 2 for an argument
// refused by the checks below, 1 when the server cannot start and 0 after an orderly stop; a
// second signal exits with 128 plus its number.
int main(int argc, char **argv) {
    using namespace kq6082::scpid;
    ServerOptions options;
    std::vector<std::string> serve;
    bool verbose = false;
    unsigned idle_seconds = 0;
    // Starts from the default in ServerOptions, so leaving out --line-timeout keeps that value
    // when it is copied back after parsing.
    unsigned line_seconds = static_cast<unsigned>(options.limits.line_timeout.count());

    // The options bind to the local variables by reference, and capture_default_str copies the
    // current value into the help text, so a variable needs its default before its option is
    // added.
    CLI::App app{
        "Serves KQ6082 instruments as SCPI socket instruments (raw SCPI over TCP, one port per "
        "instrument).\nWithout --serve, every instrument attached at start is served, in serial "
        "order, on ports 5025, 5026, ... of 127.0.0.1.",
        "kq6082-scpid"};
    app.set_version_flag("--version", std::string("kq6082-scpid ") + KQ6082_SCPID_VERSION);
    app.add_option("--serve", serve,
                   "Serve instrument SERIAL on PORT of ADDRESS (default 127.0.0.1; IPv6 in "
                   "brackets; port 0: any free port). Repeatable. An instrument not attached yet "
                   "is served as missing until it is.")
        ->type_name("SERIAL@[ADDRESS:]PORT");
    app.add_option("--address", options.default_address, "Address to listen on where none is given")
        ->capture_default_str();
    app.add_option("--first-port", options.first_port,
                   "Port of the first instrument found at start (the next ones follow; 0: any "
                   "free ports)")
        ->capture_default_str();
    app.add_option("--max-connections", options.max_connections,
                   "Clients at the same time per instrument. At the limit a new client takes "
                   "the place of one that has sent no complete message since it connected, or "
                   "none for --line-timeout seconds; it is refused only while every client has "
                   "a command under way or spoke more lately")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    app.add_option("--idle-timeout", idle_seconds,
                   "Close a client's connection after this many seconds without traffic (0: "
                   "never)")
        ->capture_default_str();
    app.add_option("--line-timeout", line_seconds,
                   "Close a client's connection when a line it has begun is not ended within "
                   "this many seconds; also how long a client may stay quiet before it gives its "
                   "place to a new one at --max-connections (0: never)")
        ->capture_default_str()
        ->check(CLI::Range(0u, 86400u));
    app.add_option("--line-limit", options.limits.line_limit,
                   "Longest program message in bytes; a longer one is dropped with -363")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{256}, std::size_t{16} << 20));
    app.add_flag("--allow-diagnostics", options.allow_diagnostics,
                 "Allow DIAGnostic:REGister and DIAGnostic:EXCHange?, which reach every "
                 "register past the library's checks (refused with -203 otherwise)");
    std::string http;
    std::string http_token_file;
    app.add_option("--http", http,
                   "Serve the web front panel, the LXI identification and the JSON API of every "
                   "served instrument on PORT of ADDRESS (default 127.0.0.1; IPv6 in brackets; "
                   "port 0: any free port). Off unless given.")
        ->type_name("[ADDRESS:]PORT");
    app.add_option("--http-token-file", http_token_file,
                   "Every web request needs the token on this file's first line (a bearer "
                   "token, or the cookie /?token=TOKEN sets); needed for an ADDRESS other than "
                   "loopback")
        ->type_name("FILE");
    app.add_flag("--verbose,-v", verbose, "Log each command and its answer");
    // This macro returns from main by itself on a parse error and also after --help or --version,
    // so nothing below runs then.
    CLI11_PARSE(app, argc, argv);

    // Checked before the server exists, so a mistake in any one --serve ends the program without a
    // port having been opened.
    for (const std::string &text : serve) {
        const auto request = ParseServe(text);
        if (!request) {
            std::fprintf(stderr, "kq6082-scpid: --serve needs SERIAL@[ADDRESS:]PORT, not '%s'\n",
                         text.c_str());
            return 2;
        }
        // An instrument reports a serial of at most 8 characters: a longer one names none.
        if (request->serial.size() > kMaxSerialCharacters) {
            std::fprintf(stderr,
                         "kq6082-scpid: --serve %s: no instrument has the serial '%s': an "
                         "instrument's serial has at most %zu characters\n",
                         text.c_str(), request->serial.c_str(), kMaxSerialCharacters);
            return 2;
        }
        options.serve.push_back(*request);
    }
    if (!http.empty()) {
        options.http = web::ParseHttp(http);
        if (!options.http) {
            std::fprintf(stderr, "kq6082-scpid: --http needs [ADDRESS:]PORT, not '%s'\n",
                         http.c_str());
            return 2;
        }
    }
    // Must come after --http is parsed: the token is stored inside options.http, which is empty
    // until then.
    if (!http_token_file.empty()) {
        if (!options.http) {
            std::fprintf(stderr, "kq6082-scpid: --http-token-file needs --http\n");
            return 2;
        }
        std::string error;
        const auto token = web::ReadTokenFile(http_token_file, error);
        if (!token) {
            std::fprintf(stderr, "kq6082-scpid: %s\n", error.c_str());
            return 2;
        }
        options.http->token = *token;
    }
    // Copied unconditionally, so the initial 0 of idle_seconds, not a default in ServerOptions,
    // applies when --idle-timeout is absent.
    options.limits.idle_timeout = std::chrono::seconds(idle_seconds);
    options.limits.line_timeout = std::chrono::seconds(line_seconds);
    SetLogLevel(verbose ? LogLevel::kDebug : LogLevel::kInfo);
    // A client that goes away while an answer is written must not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    // options is moved from here on and must not be read again.
    Server server(std::move(options));
    // Registered before Start, so a signal that arrives during startup is queued and delivered
    // once the wait below is in place, instead of killing the process. Declared after server
    // because it uses the server's io context and must be destroyed first.
    asio::signal_set signals(server.io(), SIGTERM, SIGINT, SIGHUP);
    if (!server.Start()) return 1;
    // The first signal stops the transfers in progress and closes every instrument; a
    // second one, while that is under way, ends the program at once.
    signals.async_wait([&](const std::error_code &error, int number) {
        if (error) return;
        Log(LogLevel::kInfo, std::string("stopping on ") + strsignal(number));
        server.Stop([&signals] {
            // The second wait counts as outstanding work and would keep the io context running
            // after the stop, so it is cancelled. The cancel is posted to the signal set's
            // executor because the set must not be used from several threads at once.
            asio::post(signals.get_executor(), [&signals] {
                std::error_code ignored;
                signals.cancel(ignored);
            });
        });
        signals.async_wait([](const std::error_code &again, int second) {
            // The cancel above ends this wait with an error, which is the normal end of an orderly
            // stop.
            if (again) return;
            Log(LogLevel::kWarning,
                std::string("stopping at once on a second signal (") + strsignal(second) + ")");
            // Skips destructors and exit handlers, so a stop that hangs cannot hold the process
            // up. SIGINT, number 2, gives status 130 and SIGTERM, number 15, gives 143.
            std::_Exit(128 + second);
        });
    });
    server.Run();
    Log(LogLevel::kInfo, "stopped");
    return 0;
}
