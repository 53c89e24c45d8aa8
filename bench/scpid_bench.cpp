// What kq6082-scpid costs on top of the library, on one simulated instrument
// in one run: a setting through the server (a client on the loopback
// address, one command per round trip) against the direct library call, and
// the total commands per second of 8 clients against 1 on one instrument; and
// a setting with four of the web front panel's event streams open against
// none (the page must cost SCPI clients nothing).
// Compare ratios within one run: the emulation dominates absolute times.
//
//   build-bench/bench/scpid_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kq6082.h"
#include "kq6082/sim.h"
#include "logging.h"
#include "server.h"

namespace {

constexpr const char *kSerial = "10000001";
constexpr const char *kSetting = "FREQ 2.4GHZ;*OPC?\n";

// The server in this process, on a free port, for one benchmark.
class RunningServer {
  public:
    explicit RunningServer(bool http = false) {
        kq6082::scpid::ServerOptions options;
        options.serve.push_back({kSerial, "127.0.0.1", 0});
        options.max_connections = 64;
        if (http) options.http = kq6082::scpid::web::HttpOptions{"127.0.0.1", 0, ""};
        server_ = std::make_unique<kq6082::scpid::Server>(options);
        ok_ = server_->Start();
        if (ok_) thread_ = std::thread([this] { server_->Run(); });
    }
    ~RunningServer() {
        if (ok_) {
            server_->Stop();
            thread_.join();
        }
    }
    bool ok() const { return ok_; }
    unsigned short port() const { return server_->endpoints().at(0).second.port(); }
    unsigned short http_port() const { return server_->http_port(); }

  private:
    std::unique_ptr<kq6082::scpid::Server> server_;
    std::thread thread_;
    bool ok_ = false;
};

class Client {
  public:
    explicit Client(unsigned short port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        socket_.set_option(asio::ip::tcp::no_delay(true));
    }
    bool RoundTrip(const std::string &line) {
        asio::write(socket_, asio::buffer(line));
        const std::size_t length = asio::read_until(socket_, buffer_, '\n');
        const bool ok = length == 2 && asio::buffer_cast<const char *>(buffer_.data())[0] == '1';
        buffer_.consume(length);
        return ok;
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    asio::streambuf buffer_;
};

void SettingThroughLibrary(benchmark::State &state) {
    DeviceHandle *handle = kq6082_OpenDeviceLV(kSerial);
    if (handle == nullptr || handle == KQ6082_OPEN_NO_MEMORY) return state.SkipWithError("open");
    for (auto _ : state) {
        if (kq6082_SetFrequency(handle, 2400000000u) != KQ6082_OK) {
            state.SkipWithError("set failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    kq6082_CloseDevice(handle);
}
BENCHMARK(SettingThroughLibrary)->UseRealTime()->Unit(benchmark::kMicrosecond);

void SettingThroughServer(benchmark::State &state) {
    RunningServer server;
    if (!server.ok()) return state.SkipWithError("server did not start");
    Client client(server.port());
    for (auto _ : state) {
        if (!client.RoundTrip(kSetting)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SettingThroughServer)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Every iteration: each of N clients sends 20 settings, one per round trip,
// all at once. Items per second is the total over the clients.
void ClientsOnOneInstrument(benchmark::State &state) {
    constexpr int kPerClient = 20;
    RunningServer server;
    if (!server.ok()) return state.SkipWithError("server did not start");
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < state.range(0); ++i)
        clients.push_back(std::make_unique<Client>(server.port()));
    bool ok = true;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (auto &client : clients) {
            threads.emplace_back([&client, &ok] {
                for (int i = 0; i < kPerClient; ++i) {
                    if (!client->RoundTrip(kSetting)) ok = false;
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
    }
    if (!ok) state.SkipWithError("no answer");
    state.SetItemsProcessed(state.iterations() * kPerClient * state.range(0));
}
BENCHMARK(ClientsOnOneInstrument)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

// A page's event stream (GET /api/instruments/SERIAL/events), read as it comes until the
// server closes it.
class EventStream {
  public:
    explicit EventStream(unsigned short port) : socket_(io_) {
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
        const std::string request = std::string("GET /api/instruments/") + kSerial +
                                    "/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\n\r\n";
        asio::write(socket_, asio::buffer(request));
        thread_ = std::thread([this] {
            char buffer[4096];
            std::error_code error;
            while (!error) {
                const std::size_t n = socket_.read_some(asio::buffer(buffer), error);
                if (n > 0 && !ok_) ok_ = std::string(buffer, n).find("200 OK") != std::string::npos;
            }
        });
    }
    ~EventStream() {
        std::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        thread_.join();
    }
    // Waits (up to 5 s) for the server's answer to start.
    bool ok() const {
        for (int i = 0; i < 500 && !ok_; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return ok_;
    }

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::thread thread_;
    std::atomic<bool> ok_{false};
};

// FREQ;*OPC? round trips with N event streams open on the web front panel (which reads
// the temperature and status once a second in both cases).
void SettingWithEventStreams(benchmark::State &state) {
    RunningServer server(true);
    if (!server.ok()) return state.SkipWithError("server did not start");
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < state.range(0); ++i) {
        streams.push_back(std::make_unique<EventStream>(server.http_port()));
    }
    for (const auto &stream : streams) {
        if (!stream->ok()) return state.SkipWithError("event stream refused");
    }
    Client client(server.port());
    for (auto _ : state) {
        if (!client.RoundTrip(kSetting)) {
            state.SkipWithError("no answer");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SettingWithEventStreams)
    ->Arg(0)
    ->Arg(4)
    ->MinTime(3)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    if (!kq6082::sim::run_under_preload(argv)) return 1;
    char lock_dir[] = "/tmp/kq6082-scpid-bench-XXXXXX";
    if (!mkdtemp(lock_dir)) return 1;
    setenv("KQ6082_LOCK_DIR", lock_dir, 1);
    kq6082::scpid::SetLogLevel(kq6082::scpid::LogLevel::kWarning);
    auto bus = std::make_unique<kq6082::sim::Bus>();
    bus->add(kSerial);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bus.reset();
    std::filesystem::remove_all(lock_dir);
    return 0;
}
