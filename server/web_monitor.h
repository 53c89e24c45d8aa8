// What the web front panel shows live of one instrument: once a second the
// temperature and the status byte are read through the instrument's session
// (the same commands a SCPI client sends, MEASure:TEMPerature? and
// STATus:DEVice?), with the settings the server remembers; the last ten
// minutes are kept for a page that opens later, and every change is
// published to the page's event streams.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "instrument_session.h"
#include "scpi_status.h"

namespace kq6082::scpid::web {

// Server-Sent Events for any number of readers: each waits for the events after the
// last one it has seen. Thread-safe.
class EventHub {
  public:
    struct Event {
        uint64_t id;
        std::string name;  // temperature, status, settings
        std::string data;  // JSON
    };
    void Publish(std::string name, std::string data);
    // The events after `last` (waiting up to `timeout` for one); empty on a timeout or
    // once closed.
    std::vector<Event> WaitAfter(uint64_t last, std::chrono::milliseconds timeout);
    uint64_t last_id() const;
    void Close();
    bool closed() const;

  private:
    static constexpr std::size_t kKept = 64;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Event> events_;
    uint64_t next_id_ = 1;
    bool closed_ = false;
};

// The presence as the pages and the JSON API name it.
const char *PresenceName(InstrumentSession::Presence presence);

class InstrumentMonitor {
  public:
    static constexpr std::chrono::milliseconds kInterval{1000};
    static constexpr std::size_t kHistory = 600;  // ten minutes of samples

    InstrumentMonitor(asio::io_context &io, InstrumentSession &session);
    InstrumentMonitor(const InstrumentMonitor &) = delete;
    InstrumentMonitor &operator=(const InstrumentMonitor &) = delete;

    void Start();
    // From any thread: no sample after the one in progress; the event streams end.
    void Stop();

    const std::string &serial() const { return session_.serial(); }
    InstrumentSession &session() { return session_; }
    EventHub &events() { return events_; }

    // Thread-safe: the last sample, the settings and the history, as the JSON API
    // answers them.
    nlohmann::json Snapshot() const;
    // The events a new stream starts with: the current settings, status and temperature.
    std::vector<EventHub::Event> Current() const;
    // After a setting from the page: the settings are read again at once.
    void SettingsChanged();

  private:
    struct Sample {
        int64_t time_ms = 0;
        std::optional<double> celsius;
        std::optional<int> status;
    };
    void Schedule(std::chrono::milliseconds delay);
    void Take();
    void Publish(const Sample &sample, std::map<std::string, std::string> remembered);
    void ReadSettings();
    nlohmann::json StatusJson() const;  // with mutex_ held

    InstrumentSession &session_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer timer_;
    ClientStatus status_;  // the monitor's own error queue, never shown to a client
    EventHub events_;
    std::atomic<bool> stopped_{false};

    mutable std::mutex mutex_;
    std::deque<Sample> history_;
    Sample last_;
    std::string presence_ = "missing";
    nlohmann::json settings_ = nlohmann::json::object();
    bool have_status_ = false;
};

}  // namespace kq6082::scpid::web
