/*
 * Offers the sweep subcommand: typed options become a checked plan, which runs on an open
 * instrument with one output line per step. kSweepCommand ties the stages together:
 * AddSweepOptions binds the options, CompleteSweep builds the plan, and RunSweep hands it to
 * RunSweepPlan. There the library's engine calls OnStep after each step, and a SweepRun carries
 * the counters and the failure flag back to RunSweepPlan, which picks the exit status. One column
 * table drives the header, the CSV lines and the JSON, so they agree on names and order.
 */
#include "sweep_command.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "exit_status.h"
#include "interrupt.h"
#include "messages.h"
#include "progress_bar.h"
#include "subcommand.h"

namespace kq6082::cli {
namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1000000000u;

// Nanoseconds on the monotonic clock, which setting the system time does not move. HoldUntil
// compares them with deadlines built from the engine's scheduled_ns and sleeps on the same clock,
// so all three have to stay on one clock.
std::uint64_t MonotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kNanosecondsPerSecond +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// The gain as it goes out, in hundredths: 0.1f prints as 0.1, not 0.100000001.
double Hundredths(float gain) {
    return std::round(static_cast<double>(gain) * 100.0) / 100.0;
}

// The columns of the settings, with how each prints in CSV and JSON.
struct OutputColumn {
    const char *name;
    std::uint32_t field;
    std::string (*text)(const KQ6082SweepPoint &);
    nlohmann::ordered_json (*json)(const KQ6082SweepPoint &);
};

std::string Number(unsigned value) {
    return std::to_string(value);
}

// The order here is the column order of the CSV and the key order of the JSON. Both attenuation
// rows carry the same field bit, so they appear or stay empty together.
const OutputColumn kOutputColumns[] = {
    {"frequency", KQ6082_SWEEP_FREQUENCY,
     [](const KQ6082SweepPoint &p) { return std::to_string(p.frequency); },
     [](const KQ6082SweepPoint &p) { return nlohmann::ordered_json(p.frequency); }},
    {"gain", KQ6082_SWEEP_RF_GAIN,
     [](const KQ6082SweepPoint &p) {
         char text[32];
         std::snprintf(text, sizeof text, "%.2f", Hundredths(p.rf_gain));
         return std::string(text);
     },
     [](const KQ6082SweepPoint &p) { return nlohmann::ordered_json(Hundredths(p.rf_gain)); }},
    {"attenuation1", KQ6082_SWEEP_RF_ATTENUATION,
     [](const KQ6082SweepPoint &p) { return Number(p.rf_attenuation[0]); },
     [](const KQ6082SweepPoint &p) { return nlohmann::ordered_json(p.rf_attenuation[0]); }},
    {"attenuation2", KQ6082_SWEEP_RF_ATTENUATION,
     [](const KQ6082SweepPoint &p) { return Number(p.rf_attenuation[1]); },
     [](const KQ6082SweepPoint &p) { return nlohmann::ordered_json(p.rf_attenuation[1]); }},
    {"path", KQ6082_SWEEP_RF_PATH, [](const KQ6082SweepPoint &p) { return Number(p.rf_path); },
     [](const KQ6082SweepPoint &p) { return nlohmann::ordered_json(p.rf_path); }},
    {"amplifier", KQ6082_SWEEP_RF_AMPLIFIER,
     [](const KQ6082SweepPoint &p) { return Number(p.rf_amplifier); },
     [](const KQ6082SweepPoint &p) { return nlohmann::ordered_json(p.rf_amplifier); }},
    {"filter", KQ6082_SWEEP_RF_FILTER,
     [](const KQ6082SweepPoint &p) { return Number(p.rf_filter); },
     [](const KQ6082SweepPoint &p) { return nlohmann::ordered_json(p.rf_filter); }},
};

std::string Seconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", seconds);
    return text;
}

// What the callback needs between the steps.
struct SweepRun {
    const SweepPlan &plan;
    bool json;
    ProgressBar &progress;
    std::uint64_t start_ns = 0;
    std::uint64_t printed = 0;  // steps applied and printed
    // Tells a dead standard output from a signal, as OnStep stops the engine with the same return
    // value for both.
    bool output_failed = false;
};

// Waits until `deadline` in short slices, so that a signal ends the wait
// at once instead of after a long dwell; false when one did.
bool HoldUntil(std::uint64_t deadline) {
    constexpr std::uint64_t kSlice = 50000000;  // 50 ms: how late a signal may be seen
    // Each round reads the clock afresh, so a 120 ms wait sleeps about 50, 50 and 20 ms and checks
    // for a signal before each sleep.
    for (std::uint64_t now = MonotonicNow(); now < deadline; now = MonotonicNow()) {
        if (Interrupted()) return false;
        const std::uint64_t until = std::min(deadline, now + kSlice);
        const timespec at{static_cast<time_t>(until / kNanosecondsPerSecond),
                          static_cast<long>(until % kNanosecondsPerSecond)};
        // An absolute wake-up time does not add the delay between reading the clock and going to
        // sleep. The result can be ignored: a sleep cut short by a signal just leads back to the
        // loop's checks.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    // Checked once more for a signal during the last slice, or for a deadline already past, when
    // the loop never ran.
    return !Interrupted();
}

// After each step: print it, then hold its dwell here (the engine finds the
// deadline passed and goes straight on), where a signal can end it. The
// schedule stays the engine's: the step's scheduled time plus its dwell.
int32_t OnStep(void *context, const KQ6082SweepStep *step) {
    auto &run = *static_cast<SweepRun *>(context);
    // Time zero is when the first step was scheduled, not when it was applied, so the first line's
    // `applied` can be above 0. With a start at 5000000000 ns, a step applied at 5010200000 ns
    // prints 0.010200.
    if (step->step == 0) run.start_ns = step->scheduled_ns;
    const KQ6082SweepPoint &point = run.plan.points[step->point];
    const double applied =
        static_cast<double>(step->applied_ns - run.start_ns) / kNanosecondsPerSecond;
    const double late = static_cast<double>(step->late_ns) / kNanosecondsPerSecond;
    // Flushing each line lets a reader on a pipe follow the sweep live, and brings a write error
    // to light at this step rather than at some later one.
    std::cout << (run.json ? SweepJsonLine(*step, point, applied, late)
                           : SweepCsvLine(run.plan.fields, *step, point, applied, late))
              << "\n"
              << std::flush;
    if (!std::cout) {
        run.output_failed = true;
        return 1;
    }
    // Counted before the hold, so a step whose dwell is interrupted still counts as applied.
    ++run.printed;
    run.progress.Update(run.printed);
    // The dwell is widened to 64 bits before it turns into nanoseconds: 4294968 us times 1000 is
    // already more than 32 bits hold. Nonzero asks the engine to stop.
    return HoldUntil(step->scheduled_ns + std::uint64_t{point.dwell_us} * 1000) ? 0 : 1;
}

std::string Plural(std::uint64_t count, const char *one, const char *many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

// CLI11 keeps references to `a` and `json` and writes to them while parsing, so both must outlive
// the parse. The options stay text here, since their rules depend on one another and are checked
// together in CompleteSweepPlan.
CLI::App &AddSweepCommand(CLI::App &app, SweepArguments &a, bool &json) {
    CLI::App &sweep = *app.add_subcommand(
        "sweep",
        "step through frequencies (--start/--stop) or a list of settings (--list), "
        "each held for its dwell");
    sweep.add_option("--start", a.start, "first frequency (2.4G, 2400M, 2400000000, ...)")
        ->type_name("F");
    sweep.add_option("--stop", a.stop, "last frequency")->type_name("F");
    sweep.add_option("--points", a.points, "number of points from --start to --stop (2 or more)")
        ->type_name("N");
    sweep
        .add_option("--step", a.step,
                    "frequency step from --start towards --stop (instead of --points)")
        ->type_name("F");
    sweep
        .add_option("--spacing", a.spacing,
                    "lin (even steps, the default) or log (a constant ratio) for --points")
        ->type_name("lin|log");
    sweep
        .add_option("--list", a.list,
                    "the points from a CSV file ('-' for standard input) whose header names its "
                    "columns: frequency, gain, attenuation1, attenuation2, path, amplifier, "
                    "filter, dwell (an empty cell leaves that setting as it is)")
        ->type_name("FILE");
    sweep
        .add_option("--gain", a.gain,
                    "RF gain in dB at every point (a list's own gain cells take precedence; "
                    "write a negative gain as --gain=-3)")
        ->type_name("DB");
    sweep
        .add_option("--dwell", a.dwell,
                    "how long each point is held: a number with s, ms or us (e.g. 10ms); "
                    "default 0, as fast as the instrument answers; a list's dwell cells take "
                    "precedence")
        ->type_name("TIME");
    sweep
        .add_option("--repeat", a.repeat, "run the plan N times (default 1), or inf until stopped")
        ->type_name("N|inf");
    sweep.add_flag("--json", json, "print one JSON object per line instead of CSV");
    sweep.footer(
        "Each step is scheduled at the start plus the dwells of the steps before it, so the\n"
        "sweep does not drift; only the settings that change are sent. One line per step on\n"
        "standard output, CSV with a header (or JSON lines with --json): pass, index (the\n"
        "point in the plan, from 0), the values set, applied (seconds since the first step)\n"
        "and lateness (seconds after the step's scheduled time). A progress bar is shown on\n"
        "standard error when it is a terminal and standard output is not. Ctrl-C, SIGTERM\n"
        "or SIGHUP stop after the current step and close the instrument.");
    return sweep;
}

SweepPlan CompleteSweepPlan(const SweepArguments &arguments) {
    std::string error;
    std::optional<SweepPlan> plan;
    if (arguments.list.empty() || arguments.list == "-") {
        plan = BuildSweepPlan(arguments, arguments.list.empty() ? nullptr : &std::cin, error);
    } else {
        std::ifstream file(arguments.list);
        if (!file) {
            throw CLI::ValidationError(
                "--list", "cannot read " + arguments.list + ": " + std::strerror(errno));
        }
        plan = BuildSweepPlan(arguments, &file, error);
    }
    if (!plan) throw CLI::ValidationError("sweep", error);
    return *plan;
}

std::string SweepCsvHeader(std::uint32_t fields) {
    std::string header = "pass,index";
    for (const OutputColumn &column : kOutputColumns)
        if (fields & column.field) header += std::string(",") + column.name;
    return header + ",applied,lateness";
}

// The plan's `fields` choose the columns and the point's own decide which are filled, so each line
// has as many cells as the header. In a plan with frequency and gain, a point without a gain reads
// like "0,3,2400000000,,0.030000,0.000012".
std::string SweepCsvLine(std::uint32_t fields, const KQ6082SweepStep &step,
                         const KQ6082SweepPoint &point, double applied_s, double late_s) {
    std::string line = std::to_string(step.pass) + "," + std::to_string(step.point);
    for (const OutputColumn &column : kOutputColumns) {
        if (!(fields & column.field)) continue;
        line += ",";
        if (point.fields & column.field) line += column.text(point);  // empty: not set here
    }
    return line + "," + Seconds(applied_s) + "," + Seconds(late_s);
}

// A setting the point leaves alone has no key at all, unlike the empty cell in CSV. ordered_json
// keeps the keys in the order they are added, and dump() without an indent keeps the object on one
// line.
std::string SweepJsonLine(const KQ6082SweepStep &step, const KQ6082SweepPoint &point,
                          double applied_s, double late_s) {
    nlohmann::ordered_json line = {{"pass", step.pass}, {"index", step.point}};
    for (const OutputColumn &column : kOutputColumns)
        if (point.fields & column.field) line[column.name] = column.json(point);
    line["applied"] = applied_s;
    line["lateness"] = late_s;
    return line.dump();
}

// Lets the engine run the plan to its end or to a failure, and turns the outcome into an exit
// status. The plan needs at least one point, because the failure message divides by their count.
int RunSweepPlan(const SweepPlan &plan, bool json, DeviceHandle *handle) {
    if (plan.above_rated != 0) {
        Error("warning: " + Plural(plan.above_rated, "frequency lies", "frequencies lie") +
              " above the rated 6 GHz; they are set as asked");
    }
    const auto count = static_cast<std::uint32_t>(plan.points.size());
    if (!json) std::cout << SweepCsvHeader(plan.fields) << "\n" << std::flush;
    // 64 bits, as 2 points times 4294967294 passes exceed 32. An endless plan has no real total
    // and gets no bar.
    const std::uint64_t total = std::uint64_t{count} * plan.passes;
    // The lines show the progress themselves when they go to the terminal.
    ProgressBar progress("sweep", total,
                         !plan.endless && ProgressWanted() && isatty(STDOUT_FILENO) != 1, stderr,
                         kProgressSteps);
    SweepRun run{plan, json, progress};
    std::uint32_t done = 0;
    const int32_t status =
        kq6082_RunSweep(handle, plan.points.data(), count, plan.passes, OnStep, &run, &done);
    if (status == KQ6082_OK) return plan.above_rated != 0 ? kExitWarning : kExitSuccess;
    const std::string applied = Plural(run.printed, "step", "steps") + " applied";
    if (run.output_failed) return kExitInstrumentError;  // main says why
    if (status == KQ6082_ERR_CANCELLED && Interrupted()) {
        Error("interrupted: " + applied);
        return InterruptedExitStatus();
    }
    // The steps printed so far equal the zero-based number of the step that failed: with 5 points
    // and 7 steps printed, that is step 7, pass 1, point 2.
    Error(tools::DescribeFailure("sweep step " + std::to_string(run.printed) + " (pass " +
                                     std::to_string(run.printed / count) + ", point " +
                                     std::to_string(run.printed % count) + ")",
                                 status, kq6082_LastUsbError()) +
          "; " + applied);
    return kExitInstrumentError;
}

namespace {

void AddSweepOptions(CLI::App &app, RawArguments &raw) {
    AddSerialOption(AddSweepCommand(app, raw.sweep, raw.json), raw);
}

void CompleteSweep(const RawArguments &raw, Request &request) {
    request.sweep = CompleteSweepPlan(raw.sweep);
}

int RunSweep(const CommandInput &in) {
    return RunSweepPlan(in.request.sweep, in.request.json, in.session.handle());
}

}  // namespace

// `run` is null, so RunRequest goes through RunOnInstrument, which opens the instrument and calls
// RunSweep on it.
const Subcommand kSweepCommand{"sweep",       Command::kSweep, AddSweepOptions,
                               CompleteSweep, nullptr,         RunSweep};

}  // namespace kq6082::cli
