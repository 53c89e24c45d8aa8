/*
 * Serializes client messages onto one instrument and keeps serving them while a sweep occupies the
 * strand. Execute sends a message to Run through the strand or, once a run is active, through
 * during_run_, which ServeDuringRun empties from inside the engine's callback. Run either answers
 * a message or parks it in waiting_; RunSweep takes up the parked and queued ones when the run is
 * over. run_mutex_ guards run_active_ and during_run_, while state_ and waiting_ are left to code
 * on the strand.
 */
#include "instrument_session.h"

#include "command_executor.h"
#include "logging.h"
#include "value_checks.h"

namespace kq6082::scpid {
namespace {

constexpr auto kLookInterval = std::chrono::seconds(1);
// The goodbye at shutdown: a healthy instrument answers in a millisecond; one that has
// stopped answering must not hold the shutdown for a whole transfer timeout more.
constexpr auto kFarewellTimeout = std::chrono::milliseconds(500);

}  // namespace

InstrumentSession::InstrumentSession(asio::io_context &io, std::string serial,
                                     bool allow_diagnostics)
    : state_{serial, {}, allow_diagnostics},
      instrument_(serial),
      strand_(asio::make_strand(io)),
      look_timer_(strand_) {
    // Every open resets the instrument, and a re-plugged one starts afresh: what was set
    // before is gone.
    instrument_.OnSettingsLost([this] { state_.remembered.clear(); });
}

LibraryInstrument::OpenResult InstrumentSession::OpenNow() {
    last_look_ = std::chrono::steady_clock::now();
    const auto result = instrument_.Open();
    NotePresence(result);
    return result;
}

void InstrumentSession::NotePresence(LibraryInstrument::OpenResult result) {
    presence_ = result == LibraryInstrument::OpenResult::kOpened ? Presence::kOpen
                : result == LibraryInstrument::OpenResult::kBusy ? Presence::kBusy
                                                                 : Presence::kMissing;
}

void InstrumentSession::Remembered(
    std::function<void(std::map<std::string, std::string>)> handler) {
    // The handler takes the map by value, so it may keep its copy. During a sweep the strand is
    // held, and the call waits for the end of the run.
    asio::dispatch(strand_, [this, handler = std::move(handler)] { handler(state_.remembered); });
}

void InstrumentSession::Start() {
    asio::dispatch(strand_, [this] { ScheduleLook(); });
}

void InstrumentSession::ScheduleLook() {
    look_timer_.expires_after(kLookInterval);
    look_timer_.async_wait([this](const std::error_code &error) {
        // Cancelling does not reach a handler that is already queued with success, so `stopped_`
        // is tested too; otherwise the timer would be armed again after the close.
        if (error || stopped_) return;
        if (!instrument_.Present()) LookAgain();
        ScheduleLook();
    });
}

void InstrumentSession::LookAgain() {
    last_look_ = std::chrono::steady_clock::now();
    const auto result = instrument_.Open();
    NotePresence(result);
    switch (result) {
        case LibraryInstrument::OpenResult::kOpened:
            busy_logged_ = false;
            break;
        case LibraryInstrument::OpenResult::kBusy:
            // Logged once per busy spell: only a successful open clears the flag, so the look
            // repeated every second does not fill the log.
            if (!busy_logged_)
                Log(LogLevel::kWarning, instrument_.busy_holder() + "; waiting for it");
            busy_logged_ = true;
            break;
        case LibraryInstrument::OpenResult::kNotFound:
            break;
    }
}

void InstrumentSession::Execute(std::string message, ClientStatus &status, CancelCheck client_gone,
                                AnswerHandler done) {
    Job job{std::move(message), &status, std::move(client_gone), std::move(done), {}};
    {
        // The test and the push share one lock with the end of RunSweep, so a message cannot land
        // in during_run_ after that queue was emptied for the last time.
        std::lock_guard<std::mutex> lock(run_mutex_);
        if (run_active_) {
            during_run_.push_back(std::move(job));
            run_wake_.notify_all();
            return;
        }
    }
    asio::dispatch(strand_, [this, job = std::move(job)]() mutable { Run(std::move(job)); });
}

void InstrumentSession::Run(Job job) {
    if (stopping_) return job.done(std::nullopt);
    // Holds `job` by reference, so it is good only until the job is moved below. `client_gone` may
    // be empty and is tested before it is called.
    const CancelCheck cancelled = [this, &job] {
        return stopping_.load() || (job.client_gone && job.client_gone());
    };
    auto answer =
        ExecuteMessage(job.message, instrument_, state_, *job.status, cancelled, &job.progress);
    if (!instrument_.Present()) {
        // Only kOpen turns into kMissing here; kBusy stays, as the last look found it.
        if (presence_ == Presence::kOpen) presence_ = Presence::kMissing;
    } else {
        presence_ = Presence::kOpen;
    }
    if (job.progress.waiting) {
        // `done` is not called yet, so the client's status stays in use. The kept progress lets a
        // later Run go on with the same message.
        waiting_.push_back(std::move(job));
    } else {
        if (LogEnabled(LogLevel::kDebug)) {
            Log(LogLevel::kDebug, state_.serial + " <- " + Printable(job.message) +
                                      (answer ? " -> " + Printable(*answer) : ""));
        }
        job.done(std::move(answer));
    }
    // INITiate asked for a run: from now on messages wait for the engine's callback.
    if (state_.run_requested && !state_.running) {
        bool start = false;
        {
            // run_active_ is set before RunSweep is posted, so messages arriving in between
            // already go to during_run_. A message that was on the strand earlier finds the flag
            // set and does not post a second run.
            std::lock_guard<std::mutex> lock(run_mutex_);
            start = !run_active_;
            run_active_ = true;
        }
        if (start) asio::post(strand_, [this] { RunSweep(); });
    }
}

void InstrumentSession::RunSweep() {
    state_.running = true;
    state_.operation_condition |= kOperationSweeping;
    const std::vector<KQ6082SweepPoint> points = std::move(state_.run_points);
    uint32_t done = 0;
    int32_t status = KQ6082_OK;
    // A stop or abort that came before the engine started skips it; `done` then stays 0 and the
    // queued messages are still handled below.
    if (!stopping_ && !state_.abort_requested) {
        Log(LogLevel::kInfo, state_.serial + ": running " + std::to_string(points.size()) +
                                 " points" +
                                 (state_.run_passes == UINT32_MAX
                                      ? " until ABORt"
                                      : " " + std::to_string(state_.run_passes) + " times"));
        status = instrument_.RunSweep(
            points, state_.run_passes,
            [this, &points](const KQ6082SweepStep &step) {
                // What the instrument has now, for the setting queries.
                const KQ6082SweepPoint &point = points[step.point];
                if (point.fields & KQ6082_SWEEP_FREQUENCY) {
                    state_.remembered["[SOURce:]FREQuency[:CW]"] = std::to_string(point.frequency);
                }
                if (point.fields & KQ6082_SWEEP_RF_GAIN) {
                    state_.remembered["[SOURce:]RF:GAIN"] =
                        FormatReal(tools::GainSent(point.rf_gain));
                }
                // The engine sleeps out the rest of the dwell itself; the messages that come
                // until shortly before the next step are served here.
                constexpr auto kMargin = std::chrono::milliseconds(2);
                // scheduled_ns is read as a steady_clock time. With a dwell of 5000 us the step
                // ends 5,000,000 ns later, and messages are served until 3 ms after its start.
                const auto next = std::chrono::steady_clock::time_point(
                    std::chrono::nanoseconds(step.scheduled_ns + uint64_t{point.dwell_us} * 1000));
                return ServeDuringRun(next - kMargin);
            },
            done);
    }
    if (status == KQ6082_ERR_CANCELLED && (stopping_ || state_.abort_requested)) {
        Log(LogLevel::kInfo, state_.serial + ": run stopped after " + std::to_string(done) +
                                 " steps" + (stopping_ ? "" : " (ABORt)"));
    } else if (status != KQ6082_OK) {
        Log(LogLevel::kWarning, state_.serial + ": run failed after " + std::to_string(done) +
                                    " steps: library status " + std::to_string(status));
    } else {
        Log(LogLevel::kInfo,
            state_.serial + ": run ended after " + std::to_string(done) + " steps");
    }
    // Cleared before the kept messages run, since Run starts a new sweep only when `running` is
    // false and one of them may ask for it.
    state_.running = false;
    state_.run_requested = false;
    state_.abort_requested = false;
    state_.operation_condition &= static_cast<uint16_t>(~kOperationSweeping);
    std::deque<Job> came;
    {
        std::lock_guard<std::mutex> lock(run_mutex_);
        run_active_ = false;
        came.swap(during_run_);
    }
    // In the order they came: those that waited for the end first.
    std::vector<Job> waited;
    // Swapped out first because Run may append to waiting_ again, which would invalidate a loop
    // over it.
    waited.swap(waiting_);
    for (Job &job : waited) Run(std::move(job));
    for (Job &job : came) Run(std::move(job));
}

bool InstrumentSession::ServeDuringRun(std::chrono::steady_clock::time_point until) {
    for (;;) {
        // Tested on each turn, as the message just served may itself have asked for the abort.
        if (stopping_ || state_.abort_requested) return false;
        const bool wait_for_trigger = state_.sweep.bus_trigger;
        if (wait_for_trigger && state_.triggers > 0) {
            // Each step uses up one trigger, so two counted triggers release two steps without
            // waiting in between.
            --state_.triggers;
            return true;
        }
        std::unique_lock<std::mutex> lock(run_mutex_);
        const auto ready = [this] { return !during_run_.empty() || stopping_.load(); };
        if (wait_for_trigger) {
            // There is no deadline here: only a queued message or a stop ends the wait.
            run_wake_.wait(lock, ready);
        } else if (!run_wake_.wait_until(lock, until, ready)) {
            return true;  // the next step is due
        }
        // Woken by a stop with nothing queued; the test at the top of the loop then ends the run.
        if (during_run_.empty()) continue;
        Job job = std::move(during_run_.front());
        during_run_.pop_front();
        // Released before Run, which can take long, so that Execute on other threads can go on
        // queueing.
        lock.unlock();
        Run(std::move(job));
    }
}

void InstrumentSession::Stop(std::function<void()> closed) {
    {
        std::lock_guard<std::mutex> lock(run_mutex_);
        // Set under the mutex so that ServeDuringRun cannot miss the wake-up between testing its
        // predicate and going to sleep.
        stopping_ = true;
        run_wake_.notify_all();
    }
    // A sweep holds the strand, so the close runs only after RunSweep has returned and the engine
    // no longer uses the handle.
    asio::post(strand_, [this, closed = std::move(closed)] {
        stopped_ = true;
        look_timer_.cancel();
        instrument_.Close(kFarewellTimeout);
        if (closed) closed();
    });
}

}  // namespace kq6082::scpid
