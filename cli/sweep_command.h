// kq6082 sweep: its options, the plan checked before any instrument is
// touched, and the run on the library's sweep engine with one output line
// per step.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "kq6082.h"
#include "sweep_plan_cli.h"

namespace kq6082::cli {

// Registers "sweep" and its options on `app` (the caller adds -s); the
// typed options go to `arguments`, --json to `json`.
CLI::App &AddSweepCommand(CLI::App &app, SweepArguments &arguments, bool &json);

// The plan for the typed options, reading the list file (or standard
// input for "-"); a CLI::ValidationError (a usage error) when there is none.
SweepPlan CompleteSweepPlan(const SweepArguments &arguments);

// The output: a CSV header and one line per step, or one JSON object per
// line. `applied_s` and `late_s` are seconds (since the run's first step,
// and after the step's scheduled time).
std::string SweepCsvHeader(std::uint32_t fields);
std::string SweepCsvLine(std::uint32_t fields, const KQ6082SweepStep &step,
                         const KQ6082SweepPoint &point, double applied_s, double late_s);
std::string SweepJsonLine(const KQ6082SweepStep &step, const KQ6082SweepPoint &point,
                          double applied_s, double late_s);

// Runs the plan on an open instrument; the exit status (exit_status.h).
int RunSweepPlan(const SweepPlan &plan, bool json, DeviceHandle *handle);

}  // namespace kq6082::cli
