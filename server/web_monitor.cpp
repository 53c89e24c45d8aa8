/*
 * Samples one instrument about once a second and hands the results to any number of waiting
 * readers. Take asks the session, Publish stores the answer under mutex_ and passes events to the
 * EventHub, and Schedule arms the timer for the next Take, so a new sample starts only after the
 * previous one is published. The timer is touched on strand_ alone, while Snapshot and Current
 * read the stored state from other threads. The callbacks hold a plain pointer to the monitor,
 * which therefore has to outlive them.
 */
#include "web_monitor.h"

#include <cstdlib>

#include "value_checks.h"
#include "web_documents.h"

namespace kq6082::scpid::web {
namespace {

using nlohmann::json;

// Wall-clock time, because it goes out to the pages; the sampling interval is measured with
// steady_clock, which clock adjustments don't move.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A missing reading becomes null, so it can't be taken for 0 degrees.
json Number(const std::optional<double> &value) {
    return value ? json(*value) : json(nullptr);
}

}  // namespace

void EventHub::Publish(std::string name, std::string data) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) return;
        events_.push_back({next_id_++, std::move(name), std::move(data)});
        // A reader that falls behind loses the oldest events: with 80 published, ids 17 to 80
        // remain, and one that last saw 10 goes on at 17.
        if (events_.size() > kKept) events_.pop_front();
    }
    changed_.notify_all();
}

std::vector<EventHub::Event> EventHub::WaitAfter(uint64_t last, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // next_id_ - 1 is the newest id. With next_id_ at 6, a reader at 4 gets event 5 at once and a
    // reader at 5 waits. The condition is checked before sleeping, so an event published just
    // before the call isn't missed.
    changed_.wait_for(lock, timeout, [&] { return closed_ || next_id_ - 1 > last; });
    std::vector<Event> result;
    // Events still kept are dropped once closed; closed() tells this empty result from a timeout.
    if (closed_) return result;
    for (const Event &event : events_) {
        if (event.id > last) result.push_back(event);
    }
    return result;
}

uint64_t EventHub::last_id() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return next_id_ - 1;
}

void EventHub::Close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

bool EventHub::closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

const char *PresenceName(InstrumentSession::Presence presence) {
    switch (presence) {
        case InstrumentSession::Presence::kOpen:
            return "open";
        case InstrumentSession::Presence::kBusy:
            return "busy";
        case InstrumentSession::Presence::kMissing:
            break;
    }
    return "missing";
}

// timer_ is built on strand_, so its handlers run there; strand_ has to stay declared before
// timer_.
InstrumentMonitor::InstrumentMonitor(asio::io_context &io, InstrumentSession &session)
    : session_(session), strand_(asio::make_strand(io)), timer_(strand_) {}

void InstrumentMonitor::Start() {
    asio::dispatch(strand_, [this] { Take(); });
}

// The flag is set before the cancel, which can't recall a timer handler already queued; that
// handler sees the flag instead. Nothing resets the flag or reopens the hub, so a stopped monitor
// can't be started again.
void InstrumentMonitor::Stop() {
    stopped_ = true;
    events_.Close();
    asio::post(strand_, [this] { timer_.cancel(); });
}

void InstrumentMonitor::Schedule(std::chrono::milliseconds delay) {
    // Callers arrive from the session's callbacks, and a timer must not be used from two threads
    // at once.
    asio::dispatch(strand_, [this, delay] {
        if (stopped_) return;
        timer_.expires_after(delay);
        timer_.async_wait([this](const std::error_code &error) {
            if (!error && !stopped_) Take();
        });
    });
}

void InstrumentMonitor::Take() {
    const auto started = std::chrono::steady_clock::now();
    // Every path through Take has to end in one call of next, or the sampling stops for good.
    auto next = [this, started] {
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - started);
        // The interval runs from start to start: a sample that took 300 ms is followed by a 700 ms
        // wait, one that took 1200 ms by none.
        Schedule(spent < kInterval ? kInterval - spent : std::chrono::milliseconds(0));
    };
    if (session_.presence() != InstrumentSession::Presence::kOpen) {
        // The session looks for a missing instrument itself; a sample would only open it.
        session_.Remembered([this, next](std::map<std::string, std::string> remembered) {
            // A sample without values is still stored, so the history shows the gap and the pages
            // learn of the changed presence.
            Publish(Sample{NowMs(), std::nullopt, std::nullopt}, std::move(remembered));
            next();
        });
        return;
    }
    // The same commands a SCPI client sends; their errors stay in the monitor's own queue.
    session_.Execute("MEAS:TEMP?;STAT:DEV?", status_, {},
                     [this, next](std::optional<std::string> answer) {
                         // Emptied each time, so the errors of one sample don't carry over to the
                         // next.
                         status_.Clear();
                         Sample sample{NowMs(), std::nullopt, std::nullopt};
                         if (answer) {
                             const auto semicolon = answer->find(';');
                             char *end = nullptr;
                             if (semicolon != std::string::npos) {
                                 const double celsius = std::strtod(answer->c_str(), &end);
                                 // strtod has to stop exactly at the semicolon: "23.5;4" gives
                                 // 23.5 and status 4, while "23.5x;4" gives the status only.
                                 if (end == answer->c_str() + semicolon) sample.celsius = celsius;
                                 sample.status = std::atoi(answer->c_str() + semicolon + 1);
                             } else if (!answer->empty()) {
                                 // Only one of them answered.
                                 const double celsius = std::strtod(answer->c_str(), &end);
                                 if (*end == '\0') sample.celsius = celsius;
                             }
                         }
                         // On the session's strand: the settings as the commands left them.
                         session_.Remembered(
                             [this, sample, next](std::map<std::string, std::string> remembered) {
                                 Publish(sample, std::move(remembered));
                                 next();
                             });
                     });
}

void InstrumentMonitor::SettingsChanged() {
    session_.Remembered([this](std::map<std::string, std::string> remembered) {
        json settings = SettingsJson(remembered);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The regular sample may have stored and published the same settings already;
            // comparing under the lock avoids a second event.
            if (settings == settings_) return;
            settings_ = settings;
        }
        events_.Publish("settings", settings.dump());
    });
}

void InstrumentMonitor::Publish(const Sample &sample,
                                std::map<std::string, std::string> remembered) {
    const std::string presence = PresenceName(session_.presence());
    json settings = SettingsJson(remembered);
    json temperature;
    json status;
    bool status_changed = false;
    bool settings_changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool was_open = presence_ == "open";
        // Compared with the previous sample, so this has to come before last_ and presence_ are
        // overwritten. A temperature that moves within the operating range is no status change;
        // crossing its limit is.
        status_changed = !have_status_ || presence != presence_ || sample.status != last_.status ||
                         sample.celsius.has_value() != last_.celsius.has_value() ||
                         (sample.celsius && last_.celsius &&
                          tools::TemperatureInOperatingRange(*sample.celsius) !=
                              tools::TemperatureInOperatingRange(*last_.celsius));
        (void)was_open;
        last_ = sample;
        presence_ = presence;
        have_status_ = true;
        history_.push_back(sample);
        if (history_.size() > kHistory) history_.pop_front();
        settings_changed = settings != settings_;
        settings_ = settings;
        temperature = {{"time", sample.time_ms}, {"celsius", Number(sample.celsius)}};
        status = StatusJson();
    }
    // Sent after mutex_ is released, so the hub's lock is never taken inside it.
    events_.Publish("temperature", temperature.dump());
    if (status_changed) events_.Publish("status", status.dump());
    if (settings_changed) events_.Publish("settings", settings.dump());
}

json InstrumentMonitor::StatusJson() const {
    json flags = json::array();
    for (int bit = 0; bit < 4; ++bit) {
        // Lowest bit first: a status byte of 5 gives true, false, true, false. Without a status
        // byte all four are null.
        flags.push_back(last_.status ? json(((*last_.status >> bit) & 1) != 0) : json(nullptr));
    }
    // A missing temperature counts as out of range, but the result is reported only while the
    // instrument is open, and is null otherwise.
    const bool out_of_range = !last_.celsius || !tools::TemperatureInOperatingRange(*last_.celsius);
    return {{"time", last_.time_ms},
            {"state", presence_},
            {"status_byte", last_.status ? json(*last_.status) : json(nullptr)},
            {"flags", flags},
            {"temperature_out_of_range", presence_ == "open" ? json(out_of_range) : json(nullptr)}};
}

json InstrumentMonitor::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    json history = json::array();
    for (const Sample &sample : history_) {
        history.push_back({{"time", sample.time_ms},
                           {"celsius", Number(sample.celsius)},
                           {"status_byte", sample.status ? json(*sample.status) : json(nullptr)}});
    }
    return {{"serial", session_.serial()},
            {"state", PresenceName(session_.presence())},
            {"temperature", {{"time", last_.time_ms}, {"celsius", Number(last_.celsius)}}},
            {"status", StatusJson()},
            {"settings", settings_},
            {"history", history}};
}

std::vector<EventHub::Event> InstrumentMonitor::Current() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<EventHub::Event> events;
    // Id 0 lies below the hub's ids, which start at 1. A stream should read last_id() before
    // calling Current(): a change in between then arrives twice instead of being missed.
    events.push_back({0, "settings", settings_.dump()});
    if (have_status_) {
        events.push_back({0, "status", StatusJson().dump()});
        events.push_back(
            {0, "temperature",
             json{{"time", last_.time_ms}, {"celsius", Number(last_.celsius)}}.dump()});
    }
    return events;
}

}  // namespace kq6082::scpid::web
