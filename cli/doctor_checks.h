// kq6082 doctor's checks: small functions, each giving its results, in two
// lists (the system's, then each attached instrument's) that doctor.cpp
// walks in the order it prints them.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "attached_devices.h"
#include "doctor.h"

namespace kq6082::cli {

// What the system's checks find out for the instruments' checks.
struct SystemFindings {
    std::string libusb_version;
    bool rule_installed = false;
};

// One attached instrument as the checks see it; `report` holds its place, speed and node,
// and the serial number once a check has read it.
struct InstrumentSubject {
    const tools::AttachedDevice &attached;
    libusb_device *device;  // the same device in libusb's list; null when it is not there
    const SystemFindings &system;
    std::uint32_t timeout_ms;
    InstrumentReport &report;
};

// A check of the system: its results (none when there is nothing to say).
using SystemCheck = std::vector<Check> (*)(SystemFindings &);
// A check of one instrument: its results, in the order printed.
using InstrumentCheck = std::vector<Check> (*)(InstrumentSubject &);

// The system's checks, in the order printed.
const std::vector<SystemCheck> &SystemChecks();
// Each instrument's checks, in the order printed.
const std::vector<InstrumentCheck> &InstrumentChecks();

// "high speed (480 Mbit/s)" for LIBUSB_SPEED_HIGH.
std::string SpeedText(int speed);

}  // namespace kq6082::cli
