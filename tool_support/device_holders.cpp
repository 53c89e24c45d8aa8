/*
 * Finds out who occupies an instrument by reading sysfs and /proc. DescribeClaimOf looks up a
 * serial in sysfs and hands the device to DescribeClaim, which reads the driver link of interface
 * 0 and, for usbfs, searches /proc for processes that have the device node open. Files that cannot
 * be read count as nothing found, so an empty answer does not prove that the interface is free.
 */
#include "device_holders.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "kq6082.h"

namespace kq6082::tools {
namespace {

namespace fs = std::filesystem;

std::string FirstWord(const fs::path &file) {
    std::string word;
    std::ifstream(file) >> word;
    return word;
}

// Compares the link target of each descriptor with `path` as text, so `path` must be the absolute
// name the kernel reports, not one that goes through a symlink. A descriptor closed during the
// walk is skipped; a directory we may not list gives false.
bool HasOpen(const fs::path &process, const fs::path &path) {
    std::error_code error;
    for (fs::directory_iterator fd(process / "fd", error), end; !error && fd != end;
         fd.increment(error)) {
        std::error_code unreadable;
        if (fs::read_symlink(fd->path(), unreadable) == path) return true;
    }
    return false;
}

}  // namespace

std::string DriverOfInterface0(const std::string &port_path, const std::string &sysfs) {
    std::error_code error;
    const fs::path driver =
        fs::read_symlink(fs::path(sysfs) / (port_path + ":1.0") / "driver", error);
    return error ? std::string() : driver.filename().string();
}

std::vector<ProcessHolding> ProcessesWithFileOpen(const std::string &path) {
    std::vector<ProcessHolding> holders;
    const pid_t self = getpid();
    std::error_code error;
    for (fs::directory_iterator entry("/proc", error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        char *rest = nullptr;
        const long pid = std::strtol(name.c_str(), &rest, 10);
        // Only names that are entirely a positive number are processes; "self" or "meminfo" stop
        // strtol early and are passed over.
        if (name.empty() || *rest != '\0' || pid <= 0 || pid == self) continue;
        // A process that ends before its comm is read stays in the list with an empty program
        // name.
        if (HasOpen(entry->path(), path))
            holders.push_back({static_cast<pid_t>(pid), FirstWord(entry->path() / "comm")});
    }
    return holders;
}

std::string DeviceNodePath(const AttachedDevice &device) {
    char path[32];
    std::snprintf(path, sizeof path, "/dev/bus/usb/%03d/%03d", device.bus, device.address);
    return path;
}

std::string DescribeClaim(const AttachedDevice &device, const std::string &sysfs) {
    const std::string driver = DriverOfInterface0(device.port_path, sysfs);
    if (driver.empty()) return {};
    if (driver != "usbfs") return "kernel driver " + driver + " is bound to interface 0";
    std::string text = "another program has claimed interface 0";
    for (const ProcessHolding &holder : ProcessesWithFileOpen(DeviceNodePath(device)))
        text += ": process " + std::to_string(holder.pid) +
                (holder.program.empty() ? "" : " (" + holder.program + ")") +
                " has the device open";
    return text;
}

std::string DescribeClaimOf(std::string_view serial, const std::string &sysfs) {
    std::error_code error;
    for (fs::directory_iterator entry(sysfs, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path &dir = entry->path();
        // Interface directories such as "1-2:1.0" have no idVendor: the empty word parses as 0 and
        // does not match. The ids are hexadecimal without a prefix, hence base 16.
        if (std::strtoul(FirstWord(dir / "idVendor").c_str(), nullptr, 16) !=
                KQ6082_USB_VENDOR_ID ||
            std::strtoul(FirstWord(dir / "idProduct").c_str(), nullptr, 16) !=
                KQ6082_USB_PRODUCT_ID)
            continue;
        std::string found;
        // Takes the whole line, not the first word, so that a serial containing a space is
        // compared in full.
        std::getline(std::ifstream(dir / "serial"), found);
        if (found != serial) continue;
        AttachedDevice device;
        device.bus = std::atoi(FirstWord(dir / "busnum").c_str());
        device.address = std::atoi(FirstWord(dir / "devnum").c_str());
        device.port_path = dir.filename().string();
        device.serial = found;
        return DescribeClaim(device, sysfs);
    }
    return {};
}

}  // namespace kq6082::tools
