/*
 * Serves the web front panel over HTTP: pages, static files, a JSON API and an event stream per
 * instrument. A request passes Guard, then a route from Routes(), which finds the instrument's
 * monitor and calls PutSettings, Eeprom or Events. Work for an instrument is handed to its session
 * and the HTTP worker blocks on a future until the answer comes, so the io_context has to be
 * running on other threads. FrontPanel::Start sets the routes, binds the port, starts the monitors
 * and then the listening thread. Stop raises a flag that waiting workers and streams check, and
 * Join waits for the thread to end.
 */
#include "web_front_panel.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "command_table.h"
#include "kq6082.h"
#include "logging.h"
#include "serve_option.h"
#include "web_documents.h"
#include "web_guard.h"
#include "web_monitor.h"

#ifndef KQ6082_SCPID_WEB_DIR
// The fallback of FindWebDirectory, used when no web directory lies beside the executable. A build
// can define another path.
#define KQ6082_SCPID_WEB_DIR "/usr/share/kq6082-scpid/web"
#endif
#ifndef KQ6082_CHARTJS_FILE
// Has its own macro and route because the file is installed apart from the panel's own files.
#define KQ6082_CHARTJS_FILE "/usr/share/javascript/chart.js/chart.min.js"
#endif

namespace kq6082::scpid::web {
namespace {

using nlohmann::json;

// Every answer: scripts and styles only from this server (no inline script, no inline
// event handler), no framing by another site, no guessing of content types.
const httplib::Headers kSecurityHeaders = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
     "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

// An open event stream holds a worker for as long as it lasts, so this limit must stay below
// kThreads.
constexpr std::size_t kMaxStreams = 32;            // event streams open at once, in all
// 32 streams plus 8 gives 40 workers, so 8 remain for pages and API calls even when all streams
// are taken.
constexpr std::size_t kThreads = kMaxStreams + 8;  // HTTP workers
// 65536 bytes, ample for a settings object. The HTTP library turns down a larger body before a
// handler sees it.
constexpr std::size_t kMaxBody = 64 * 1024;
// The longest an event stream stays silent. The write that follows is also how a worker learns
// that its client has gone and can be released.
constexpr auto kKeepAliveInterval = std::chrono::seconds(15);

// Tells a missing file from an empty one through `found`: an empty file gives an empty string with
// `found` true. Binary mode keeps images byte for byte.
std::string ReadFile(const std::string &path, bool &found) {
    std::ifstream file(path, std::ios::binary);
    found = static_cast<bool>(file);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The type has to be right because the nosniff header stops browsers from guessing, and they then
// refuse a script or style sheet with the wrong type. The last dot counts, so "chart.min.js" is
// taken as ".js".
const char *ContentType(const std::string &name) {
    static const std::map<std::string, const char *> kTypes = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
    };
    const auto dot = name.rfind('.');
    if (dot != std::string::npos) {
        const auto found = kTypes.find(name.substr(dot));
        if (found != kTypes.end()) return found->second;
    }
    return "application/octet-stream";
}

void Refuse(httplib::Response &res, int status, const std::string &reason) {
    res.status = status;
    res.set_content(reason + "\n", "text/plain; charset=utf-8");
}

void SendJson(httplib::Response &res, const json &body, int status = 200) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// A file name made only of characters that need no quoting in a header.
std::string FileNamePart(std::string_view text) {
    std::string result;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Replaces rather than drops, so the length stays the same: "A:1/2" becomes "A_1_2".
        // Quotes and line breaks can't get into the Content-Disposition header this way.
        result += std::isalnum(u) || c == '-' || c == '_' || c == '.' ? c : '_';
    }
    return result;
}

std::string HostNameOfMachine() {
    // The zeroed buffer and the length of one less keep the name terminated even if gethostname
    // cuts it short without adding a terminator.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// The payload of a SCPI definite-length block ("#15hello" -> "hello").
std::optional<std::string> BlockPayload(const std::string &answer) {
    // The digit after '#' tells how many digits the length has. '0', which starts a block of
    // indefinite length, is refused because its end can't be checked.
    if (answer.size() < 2 || answer[0] != '#' || answer[1] < '1' || answer[1] > '9') {
        return std::nullopt;
    }
    const std::size_t digits = static_cast<std::size_t>(answer[1] - '0');
    if (answer.size() < 2 + digits) return std::nullopt;
    const std::size_t length = std::stoul(answer.substr(2, digits));
    // The size must match exactly, so a cut-off transfer isn't taken for a complete one.
    // "#15hello" has 1 length digit and length 5, and 2 + 1 + 5 is its full 8 characters.
    if (answer.size() != 2 + digits + length) return std::nullopt;
    return answer.substr(2 + digits);
}

}  // namespace

// "http" merely fills the place before the '@' that ParseServe expects. When the text names no
// address, the default in HttpOptions stays.
std::optional<HttpOptions> ParseHttp(std::string_view text) {
    // The same address and port rules as --serve's.
    const auto parsed = ParseServe("http@" + std::string(text));
    if (!parsed) return std::nullopt;
    HttpOptions options;
    if (!parsed->address.empty()) options.address = parsed->address;
    options.port = parsed->port;
    return options;
}

// Takes the token from the first line and ignores the rest of the file. On failure `error` holds
// the reason, which names the file but doesn't quote the token.
std::optional<std::string> ReadTokenFile(const std::string &path, std::string &error) {
    std::ifstream file(path);
    if (!file) {
        error = "cannot read the token file " + path;
        return std::nullopt;
    }
    std::string line;
    std::getline(file, line);
    // Trimming '\r' as well lets a file with Windows line ends work. When the line is all blanks,
    // `first` is npos and the token becomes empty, which the length test then refuses.
    const auto first = line.find_first_not_of(" \t\r");
    const auto last = line.find_last_not_of(" \t\r");
    const std::string token =
        first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
    if (token.size() < 16) {
        error =
            "the token file " + path + " holds no token (its first line, 16 characters or more)";
        return std::nullopt;
    }
    // Guard puts the token into Set-Cookie unquoted, so a ';', a space or a quote inside it would
    // cut or break the cookie.
    for (const char c : token) {
        const auto u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~' || c == '+' ||
              c == '/' || c == '=')) {
            error = "the token in " + path +
                    " may hold only letters, digits and - _ . ~ + / = (it goes in a cookie)";
            return std::nullopt;
        }
    }
    return token;
}

std::string FindWebDirectory() {
    char self[4096] = {};
    // readlink adds no terminator, so the string is built from the returned length.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length > 0) {
        std::string directory(self, static_cast<std::size_t>(length));
        directory = directory.substr(0, directory.rfind('/'));
        // Probes for a file that the panel needs rather than for the directory. A program at
        // /opt/x/server uses /opt/x/web when instrument.html can be opened there, which lets it
        // run from a build tree.
        if (std::ifstream(directory + "/web/instrument.html")) return directory + "/web";
    }
    return KQ6082_SCPID_WEB_DIR;
}

// The state shared by the HTTP workers. `monitors` is filled in the constructor and not changed
// afterwards, so workers can search it without a lock and keep the pointers they get. `streams`
// and `stopping` do change while requests run and are therefore atomic.
struct FrontPanel::Impl {
    asio::io_context &io;
    HttpOptions options;
    std::vector<Served> served;
    std::vector<std::unique_ptr<InstrumentMonitor>> monitors;
    httplib::Server http;
    std::string web_directory = FindWebDirectory();
    std::string host_name = HostNameOfMachine();
    std::atomic<std::size_t> streams{0};
    std::atomic<bool> stopping{false};

    Impl(asio::io_context &io, HttpOptions options, std::vector<Served> served)
        : io(io), options(std::move(options)), served(std::move(served)) {
        // The parameter has the same name as the member and has already been moved from, so
        // without this-> the loop would find no instruments.
        for (const Served &entry : this->served) {
            monitors.push_back(std::make_unique<InstrumentMonitor>(io, *entry.session));
        }
    }

    // A linear search is enough for the handful of instruments on one host. Null means that the
    // serial isn't served here, and callers answer 404.
    InstrumentMonitor *Find(const std::string &serial) {
        for (auto &monitor : monitors) {
            if (monitor->serial() == serial) return monitor.get();
        }
        return nullptr;
    }

    // Runs a program message on the instrument's session, as a SCPI client's line;
    // `status` gets its errors. Nothing when the server stops meanwhile.
    std::optional<std::string> Run(InstrumentSession &session, const std::string &message,
                                   std::shared_ptr<ClientStatus> status) {
        // Promise and status are shared with the callback because this function may return before
        // the callback runs; a callback that comes late must still find both alive.
        auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
        auto future = promise->get_future();
        // The third argument lets the session ask whether the panel is stopping, so that a long
        // transfer can be given up early.
        session.Execute(
            message, *status, [this] { return stopping.load(); },
            [promise, status](std::optional<std::string> answer) {
                promise->set_value(std::move(answer));
            });
        // A long transfer (a whole EEPROM) takes its time; a stopping server ends it.
        while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            // Both conditions are needed. While the io_context still runs, the callback can come
            // even during a stop and its answer is used; once it has stopped, nobody is left to
            // run the callback and waiting would never end.
            if (stopping && io.stopped()) return std::nullopt;
        }
        return future.get();
    }

    // Waits in the same way as Run. When the server stops meanwhile, the empty map makes
    // SettingsJson report null for all settings.
    std::map<std::string, std::string> Remembered(InstrumentSession &session) {
        auto promise = std::make_shared<std::promise<std::map<std::string, std::string>>>();
        auto future = promise->get_future();
        session.Remembered([promise](std::map<std::string, std::string> remembered) {
            promise->set_value(std::move(remembered));
        });
        while (future.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
            if (stopping && io.stopped()) return {};
        }
        return future.get();
    }

    // Builds the base URL from the Host header, so links work under whatever name or address and
    // port the client used.
    GatewayView Gateway(const httplib::Request &req) const {
        return {host_name, "http://" + req.get_header_value("Host"), kq6082_LibraryVersion(),
                KQ6082_SCPID_VERSION};
    }

    std::vector<InstrumentView> Instruments(const httplib::Request &req) const {
        // An instrument listening on every address is reached at the address the client
        // used for this page.
        const std::string reached = HostName(req.get_header_value("Host")).value_or(host_name);
        std::vector<InstrumentView> views;
        for (const Served &entry : served) {
            const std::string host =
                entry.scpi.address().is_unspecified() ? reached : entry.scpi.address().to_string();
            views.push_back({entry.session->serial(), PresenceName(entry.session->presence()),
                             VisaResource(host, entry.scpi.port())});
        }
        return views;
    }

    // Host, token and Origin, before any route: a refused request reaches nothing.
    httplib::Server::HandlerResponse Guard(const httplib::Request &req, httplib::Response &res) {
        const std::string host = req.get_header_value("Host");
        // The first test, as the Origin test below compares against this same host value.
        if (!HostAllowed(host, {host_name})) {
            Log(LogLevel::kWarning, "web: refused a request for host '" + Printable(host, 80) +
                                        "' from " + req.remote_addr);
            Refuse(res, 403, "This server does not answer to that host name.");
            return httplib::Server::HandlerResponse::Handled;
        }
        // An empty token turns the token check off; the host and origin tests still apply.
        if (!options.token.empty()) {
            // The token is accepted in the URL on this one page. It is moved into a cookie, and
            // the redirect to "/" takes it out of the address bar.
            if (req.method == "GET" && req.path == "/" && req.has_param("token")) {
                if (TokenMatches(req.get_param_value("token"), options.token)) {
                    // HttpOnly keeps page scripts from reading the cookie and SameSite=Strict
                    // keeps browsers from sending it with requests started by other sites. Without
                    // an expiry it lasts for the browser session.
                    res.set_header("Set-Cookie", std::string(kTokenCookie) + "=" + options.token +
                                                     "; Path=/; HttpOnly; SameSite=Strict");
                    res.set_redirect("/", 303);
                    return httplib::Server::HandlerResponse::Handled;
                }
            }
            // A wrong token in the URL isn't refused at once but falls through to here, so a
            // browser that already holds the right cookie still gets the page.
            const std::string presented = PresentedToken(req.get_header_value("Authorization"),
                                                         req.get_header_value("Cookie"));
            if (!TokenMatches(presented, options.token)) {
                Log(LogLevel::kWarning,
                    "web: refused a request without the token from " + req.remote_addr);
                res.set_header("WWW-Authenticate", "Bearer");
                Refuse(res, 401,
                       "This server needs its token: open /?token=TOKEN once, or send "
                       "\"Authorization: Bearer TOKEN\".");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        // Reading methods skip this test, so a GET route must not change anything on an
        // instrument. The test covers the settings PUT, where the client's Origin is weighed
        // against the Host it used.
        if (!IsSafeMethod(req.method) && !OriginAllowed(req.get_header_value("Origin"), host)) {
            Log(LogLevel::kWarning, "web: refused a " + req.method + " from origin '" +
                                        Printable(req.get_header_value("Origin"), 80) + "'");
            SendJson(res,
                     ErrorJson({kCommandProtected,
                                std::string(ErrorMessage(kCommandProtected)) +
                                    ";cross-site request refused (Origin must be this server's)"}),
                     403);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    }

    // `path` picks the file and `name` the content type. The file is read again for each request,
    // so an edited page shows up without a restart.
    void ServeFile(httplib::Response &res, const std::string &path, const std::string &name) {
        bool found = false;
        std::string content = ReadFile(path, found);
        if (!found) return Refuse(res, 404, "Not found.");
        res.set_content(std::move(content), ContentType(name));
    }

    // Sends the settings one at a time and stops at the first that fails, so a request can be
    // applied in part. The reply therefore lists the answers so far, the warnings and the settings
    // as they stand now, next to the error if there was one.
    void PutSettings(InstrumentMonitor &monitor, const httplib::Request &req,
                     httplib::Response &res) {
        const auto parsed = SettingMessages(req.body);
        if (const auto *refusal = std::get_if<RequestError>(&parsed)) {
            return SendJson(res, ErrorJson(refusal->error, refusal->setting), 400);
        }
        json answers = json::object();
        json warnings = json::array();
        std::optional<json> failure;
        int failure_status = 400;
        for (const SettingMessage &message : std::get<std::vector<SettingMessage>>(parsed)) {
            // A fresh status for each setting, so an error can be put down to the key that caused
            // it.
            auto status = std::make_shared<ClientStatus>();
            const auto answer = Run(monitor.session(), message.message, status);
            const SettingInfo *setting = nullptr;
            for (const SettingInfo &info : Settings()) {
                if (message.key == info.key) setting = &info;
            }
            if (answer && setting) answers[message.key] = SettingValue(*setting, *answer);
            // Empties the queue, since one message can leave several entries. A positive number
            // becomes a warning and lets the request go on; of the others, the first is kept as
            // the failure.
            while (status->ErrorCount() > 0) {
                const auto entry = ParseErrorEntry(status->Pop());
                if (!entry) continue;
                if (entry->code > 0) {
                    warnings.push_back(ErrorJson(*entry, message.key)["error"]);
                } else if (!failure) {
                    failure = ErrorJson(*entry, message.key);
                    // 503 tells the client that the instrument is at fault and a retry may help,
                    // whereas 400 means the request itself was wrong.
                    if (entry->code == kHardwareMissing || entry->code == kHardwareError) {
                        failure_status = 503;
                    }
                }
            }
            if (failure) break;  // the settings after it are not sent
        }
        // Called after a failure too, because the settings sent before it may have taken effect
        // and other open pages need to hear of them.
        monitor.SettingsChanged();
        json body = failure ? *failure : json::object();
        body["answers"] = answers;
        body["warnings"] = warnings;
        // Asked for after the last command, so the reply shows the result of this request and not
        // the state before it.
        body["settings"] = SettingsJson(Remembered(monitor.session()));
        SendJson(res, body, failure ? failure_status : 200);
    }

    void Eeprom(InstrumentMonitor &monitor, const httplib::Request &req, httplib::Response &res) {
        // With neither parameter given, the request is a download of the whole memory from address
        // 0. Giving just one keeps the default for the other, but the reply then isn't offered as
        // a file.
        const bool whole = !req.has_param("address") && !req.has_param("count");
        const std::string address = req.has_param("address") ? req.get_param_value("address") : "0";
        const std::string count = req.has_param("count") ? req.get_param_value("count")
                                                         : std::to_string(KQ6082_USER_EEPROM_SIZE);
        // Plain digits also keep the values from adding anything to the SCPI command they are
        // joined into. Six digits allow up to 999999; whether the range fits the memory is left to
        // the command.
        const auto digits = [](const std::string &text) {
            return !text.empty() && text.size() <= 6 &&
                   text.find_first_not_of("0123456789") == std::string::npos;
        };
        if (!digits(address) || !digits(count)) {
            return SendJson(res,
                            ErrorJson({kDataTypeError,
                                       "Data type error;address and count "
                                       "are whole numbers"}),
                            400);
        }
        auto status = std::make_shared<ClientStatus>();
        const auto answer =
            Run(monitor.session(), "MEM:USER:DATA? " + address + "," + count, status);
        if (status->ErrorCount() > 0) {
            // The first queued error is reported and the rest are dropped with the status. An
            // entry that can't be parsed becomes a plain execution error.
            const auto entry = ParseErrorEntry(status->Pop());
            const int code = entry ? entry->code : kExecutionError;
            return SendJson(res, ErrorJson(entry.value_or(ScpiErrorEntry{code, "Execution error"})),
                            code == kHardwareMissing ? 503 : 400);
        }
        // Covers both no answer, as when the server stops, and a block whose length doesn't match
        // its content.
        const auto bytes = answer ? BlockPayload(*answer) : std::nullopt;
        if (!bytes) return Refuse(res, 503, "The instrument did not answer.");
        if (whole) {
            res.set_header("Content-Disposition", "attachment; filename=\"kq6082-" +
                                                      FileNamePart(monitor.serial()) +
                                                      "-user-eeprom.bin\"");
        }
        res.set_content(*bytes, "application/octet-stream");
    }

    void Events(InstrumentMonitor &monitor, httplib::Response &res) {
        // Counts first and checks afterwards, so two requests at the same moment can't both take
        // the last place. The 33rd sees an old value of 32 and gives its count back.
        if (streams.fetch_add(1) >= kMaxStreams) {
            --streams;
            return Refuse(res, 503, "Too many event streams are open.");
        }
        struct Stream {
            uint64_t last = 0;
            bool first = true;
        };
        auto stream = std::make_shared<Stream>();
        // Read before the first Current() call below. An event that comes between the two is then
        // sent after the snapshot as well, which is harmless, instead of being missed.
        stream->last = monitor.events().last_id();
        res.set_header("X-Accel-Buffering", "no");
        // The library calls the first function again and again, and each call sends one batch.
        // `stream` is shared because the handler has returned by then; `monitor` may be held by
        // reference since it lives as long as Impl. The last function runs when the response is
        // over and frees the stream's place.
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, &monitor, stream](std::size_t, httplib::DataSink &sink) {
                std::string out;
                const auto add = [&out](const EventHub::Event &event) {
                    // A blank line ends an event. The id line is left out for id 0, so such an
                    // event doesn't move the last id a browser remembers.
                    out += "event: " + event.name + "\n";
                    if (event.id) out += "id: " + std::to_string(event.id) + "\n";
                    out += "data: " + event.data + "\n\n";
                };
                if (stream->first) {
                    // The first call doesn't wait: it asks the browser to reconnect after 2000 ms
                    // and sends the present state, so a page is filled at once.
                    stream->first = false;
                    out = "retry: 2000\n\n";
                    for (const auto &event : monitor.Current()) add(event);
                } else {
                    // Blocks this worker until there are events after `last` or the interval has
                    // run out, in which case the list is empty.
                    const auto events =
                        monitor.events().WaitAfter(stream->last, kKeepAliveInterval);
                    // Tested after the wait, as a stop may be what ended it. done() closes the
                    // stream properly instead of cutting the connection.
                    if (stopping || monitor.events().closed()) {
                        sink.done();
                        return true;
                    }
                    for (const auto &event : events) {
                        add(event);
                        // Moves on with each event, so the next wait starts after the last one
                        // sent and none is repeated.
                        stream->last = event.id;
                    }
                    // A line starting with ':' is a comment in the event stream format; browsers
                    // drop it, but it keeps the connection in use.
                    if (events.empty()) out = ": still here\n\n";
                }
                // A false result, when the client has gone, ends the stream.
                return sink.write(out.data(), out.size());
            },
            [this](bool) { --streams; });
    }

    // Has to run before the server listens. A route added here is covered by Guard and the default
    // headers without further work.
    void Routes() {
        http.set_default_headers(kSecurityHeaders);
        http.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
            return Guard(req, res);
        });
        http.Get("/", [this](const httplib::Request &req, httplib::Response &res) {
            res.set_content(WelcomePage(Gateway(req), Instruments(req)),
                            "text/html; charset=utf-8");
        });
        http.Get("/lxi/identification",
                 [this](const httplib::Request &req, httplib::Response &res) {
                     res.set_content(IdentificationXml(Gateway(req), Instruments(req)), "text/xml");
                 });
        // The pattern admits a single name with one dot and no slash, so a request can't leave the
        // web directory. "chart.min.js" has two dots and doesn't match.
        http.Get(R"(/static/([a-z0-9_-]+\.(html|js|css|png|svg)))",
                 [this](const httplib::Request &req, httplib::Response &res) {
                     ServeFile(res, web_directory + "/" + req.matches[1].str(),
                               req.matches[1].str());
                 });
        // Browsers ask for this name unprompted; they get the SVG with its own content type.
        http.Get("/favicon.ico", [this](const httplib::Request &, httplib::Response &res) {
            ServeFile(res, web_directory + "/favicon.svg", "favicon.svg");
        });
        // Where Debian installs the chart library; served as it is.
        http.Get("/javascript/chart.js/chart.min.js",
                 [this](const httplib::Request &, httplib::Response &res) {
                     ServeFile(res, KQ6082_CHARTJS_FILE, "chart.min.js");
                 });
        // All instruments share one page. The serial is looked up just to give a 404 for a wrong
        // address.
        http.Get(R"(/instruments/([^/]+))",
                 [this](const httplib::Request &req, httplib::Response &res) {
                     if (!Find(req.matches[1].str()))
                         return Refuse(res, 404, "No such instrument here.");
                     ServeFile(res, web_directory + "/instrument.html", "instrument.html");
                 });
        http.Get("/api/instruments", [this](const httplib::Request &req, httplib::Response &res) {
            const GatewayView gateway = Gateway(req);
            json list = json::array();
            for (const InstrumentView &view : Instruments(req)) {
                list.push_back({{"serial", view.serial},
                                {"state", view.state},
                                {"resource", view.resource},
                                {"url", "/instruments/" + view.serial}});
            }
            SendJson(res, {{"manufacturer", kMaker},
                           {"model", kModel},
                           {"host_name", gateway.host_name},
                           {"library_version", gateway.library_version},
                           {"server_version", gateway.server_version},
                           {"instruments", list}});
        });
        // Wraps a handler with the lookup of the serial, the first group of the route's pattern,
        // so the handlers can take the monitor as given. The handler is copied into the returned
        // lambda because this local is gone once Routes returns.
        const auto with_instrument = [this](auto handler) {
            return [this, handler](const httplib::Request &req, httplib::Response &res) {
                InstrumentMonitor *monitor = Find(req.matches[1].str());
                if (!monitor) {
                    return SendJson(
                        res,
                        ErrorJson({kHardwareMissing, "Hardware missing;no instrument " +
                                                         req.matches[1].str() + " served here"}),
                        404);
                }
                handler(*monitor, req, res);
            };
        };
        http.Get(R"(/api/instruments/([^/]+))",
                 with_instrument([this](InstrumentMonitor &monitor, const httplib::Request &req,
                                        httplib::Response &res) {
                     json body = monitor.Snapshot();
                     // The resource string is added here and not in the snapshot, because it
                     // depends on the host name the client used.
                     for (const InstrumentView &view : Instruments(req)) {
                         if (view.serial == monitor.serial()) body["resource"] = view.resource;
                     }
                     SendJson(res, body);
                 }));
        http.Put(
            R"(/api/instruments/([^/]+)/settings)",
            with_instrument([this](InstrumentMonitor &monitor, const httplib::Request &req,
                                   httplib::Response &res) { PutSettings(monitor, req, res); }));
        http.Get(R"(/api/instruments/([^/]+)/events)",
                 with_instrument([this](InstrumentMonitor &monitor, const httplib::Request &,
                                        httplib::Response &res) { Events(monitor, res); }));
        http.Get(R"(/api/instruments/([^/]+)/eeprom)",
                 with_instrument([this](InstrumentMonitor &monitor, const httplib::Request &req,
                                        httplib::Response &res) { Eeprom(monitor, req, res); }));
        // Called for error statuses. A body already set by Refuse or SendJson is kept; one
        // without, such as for an unknown path, gets its number as text.
        http.set_error_handler([](const httplib::Request &, httplib::Response &res) {
            if (res.body.empty()) {
                res.set_content(std::to_string(res.status) + "\n", "text/plain; charset=utf-8");
            }
        });
        // Keeps an exception in a handler from ending the worker; the client learns that something
        // failed, but not the exception's text.
        http.set_exception_handler([](const httplib::Request &, httplib::Response &res,
                                      std::exception_ptr) { Refuse(res, 500, "Internal error."); });
    }
};

// Creates a monitor for each instrument but doesn't bind the port, so an address in use shows up
// in Start and not here.
FrontPanel::FrontPanel(asio::io_context &io, HttpOptions options, std::vector<Served> served)
    : impl_(std::make_unique<Impl>(io, options, std::move(served))), options_(std::move(options)) {}

// The listening thread works on Impl by reference, and destroying a std::thread that is still
// joinable ends the program, so both calls must come before the members go.
FrontPanel::~FrontPanel() {
    Stop();
    Join();
}

// Returns false with `error` set when the port can't be bound; by then neither monitors nor thread
// have been started.
bool FrontPanel::Start(std::string &error) {
    Impl &impl = *impl_;
    impl.Routes();
    // Must be set before listening, as the library calls it when the accept loop begins. The
    // library owns the pool it returns.
    impl.http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    impl.http.set_payload_max_length(kMaxBody);
    // An idle connection that is kept open also holds a worker, hence just 2 seconds.
    impl.http.set_keep_alive_timeout(2);
    impl.http.set_read_timeout(10);
    // Port 0 lets the system choose, and port_ then holds the port actually bound, which is what
    // callers should report.
    if (options_.port == 0) {
        const int port = impl.http.bind_to_any_port(options_.address);
        if (port <= 0) {
            error = "cannot listen on " + options_.address + " for the web front panel";
            return false;
        }
        port_ = static_cast<uint16_t>(port);
    } else {
        if (!impl.http.bind_to_port(options_.address, options_.port)) {
            error = "cannot listen on " + options_.address + ":" + std::to_string(options_.port) +
                    " for the web front panel";
            return false;
        }
        port_ = options_.port;
    }
    // After the bind, so a failed start leaves no monitor running, and before listening, so the
    // first request finds the monitors started.
    for (auto &monitor : impl.monitors) monitor->Start();
    thread_ = std::thread([&impl] { impl.http.listen_after_bind(); });
    return true;
}

// Doesn't wait for the listening thread; Join does that.
void FrontPanel::Stop() {
    // exchange lets exactly one caller go on, so the destructor may call this again after an
    // explicit stop. The flag is raised first, so a worker woken by the next steps already sees
    // it.
    if (impl_->stopping.exchange(true)) return;
    // Monitors stop before the HTTP server, since the workers in Events wait on the monitors' hubs
    // and have to return before the thread pool can finish.
    for (auto &monitor : impl_->monitors) monitor->Stop();
    impl_->http.stop();
}

// Does nothing when Start failed or the thread has been joined already. Must not be called from an
// HTTP handler, which would wait for itself.
void FrontPanel::Join() {
    if (thread_.joinable()) thread_.join();
}

}  // namespace kq6082::scpid::web
