// What a leak of the library shows in, read from the process itself: open
// descriptors, resident memory, heap in use, and whether libusb still runs its
// event thread (it does while any USB context exists). Shared by the abuse
// tests and the fuzzer.
#pragma once

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace kq6082::abuse {

// Whether a descriptor is the emulation's rather than the library's:
//  - sockets: umockdev's preload leaks a socket pair on every failed open()
//    of an emulated node that cannot be opened;
//  - eventfds: umockdev keeps one for every testbed and every device node
//    with an ioctl handler, and never closes it.
// What the library and libusb hold still shows: a device handle is an
// emulated node (a FIFO), a USB context a timerfd (and libusb's event thread).
inline bool EmulationDescriptor(const std::string &target) {
    return target.rfind("socket:", 0) == 0 || target == "anon_inode:[eventfd]";
}

// The open descriptors, one "fd -> target" per line, leaving out the
// emulation's own.
inline std::vector<std::string> ListDescriptors() {
    std::vector<std::string> list;
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr) return list;
    const int own = dirfd(directory);
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
        std::string name = target;
        if (EmulationDescriptor(name)) continue;
        // The simulator's own end of an unplugged instrument's node stays
        // open, now as "... (deleted)": the same descriptor.
        const std::string deleted = " (deleted)";
        if (name.size() > deleted.size() &&
            name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
            name.resize(name.size() - deleted.size());
        list.push_back(std::string(entry->d_name) + " -> " + name);
    }
    closedir(directory);
    return list;
}

inline std::size_t OpenDescriptors() {
    return ListDescriptors().size();
}

inline std::string DescribeDescriptors() {
    std::string text;
    for (const std::string &line : ListDescriptors()) text += line + "\n";
    return text;
}

inline std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Bytes the C library's allocator has handed out and not got back. Exact where
// resident memory is noisy; reads 0 under a sanitizer, whose allocator it is
// not (the sanitizers' own leak checks cover those builds).
inline std::size_t HeapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// libusb runs one "libusb_event" thread (its udev monitor) from the first
// USB context's creation to the last one's end: still running once every
// handle is closed means a context was left behind. The thread is joined when
// the last context ends, but the kernel lists it under /proc for a moment
// after the join returns, hence the short wait.
inline bool LibusbEventThreadRunning() {
    const auto listed = [] {
        DIR *tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return false;
        bool found = false;
        while (const dirent *entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            found = found || name == "libusb_event";
        }
        closedir(tasks);
        return found;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (!listed()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace kq6082::abuse
