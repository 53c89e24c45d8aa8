/*
 * Keeps cooperating programs from using one instrument at the same time, through an flock on a
 * file named after its serial. Take picks the directory, opens the file, tries the lock without
 * waiting and, once it holds it, writes its pid and program name there for others to read. The
 * descriptor is the lock: whoever owns fd_ holds it, moves hand it on, and closing it, also by the
 * process ending, frees the instrument.
 */
#include "instrument_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace kq6082::tools {
namespace {

constexpr std::size_t kKeyCharacters = 8;

bool UsableDirectory(const char *path) {
    return path != nullptr && *path != '\0' && access(path, W_OK | X_OK) == 0;
}

bool PlainCharacter(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// "PID PROGRAM" as the holder wrote it; nothing when it is unreadable.
void ReadHolder(int fd, pid_t &pid, std::string &program) {
    // One byte less than the buffer is read, so the text stays terminated for strtol and strcspn.
    char text[256] = {};
    const ssize_t length = pread(fd, text, sizeof text - 1, 0);
    if (length <= 0) return;
    char *end = nullptr;
    const long number = std::strtol(text, &end, 10);
    // The outputs keep their earlier values when no pid can be read, and Describe then speaks of
    // "another program".
    if (end == text || number <= 0) return;
    pid = static_cast<pid_t>(number);
    while (*end == ' ') ++end;
    program.assign(end, std::strcspn(end, "\n"));
}

}  // namespace

std::string LockDirectory() {
    // A chosen directory is taken unchecked: if it is unusable, the open in Take fails, and no
    // other directory is tried.
    if (const char *chosen = std::getenv("KQ6082_LOCK_DIR"); chosen != nullptr && *chosen)
        return chosen;
    if (UsableDirectory("/run/lock")) return "/run/lock";
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); UsableDirectory(runtime))
        return runtime;
    return {};
}

std::string LockFileName(std::string_view serial) {
    std::string name = "kq6082-";
    // The cut to eight characters comes before escaping, so the name may be longer. "%" is itself
    // escaped, as "%25", so two different keys cannot end up with the same name.
    for (const char c : serial.substr(0, kKeyCharacters)) {
        const auto byte = static_cast<unsigned char>(c);
        if (PlainCharacter(byte)) {
            name += c;
        } else {
            char escaped[4];
            // Exactly "%2F" and its terminator fit. The byte has to be unsigned: a negative char
            // would print as eight hex digits.
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            name += escaped;
        }
    }
    return name + ".lock";
}

InstrumentLock InstrumentLock::Take(std::string_view serial, std::string_view program) {
    InstrumentLock lock;
    const std::string directory = LockDirectory();
    if (directory.empty()) {
        lock.state_ = State::kNoLockDirectory;
        return lock;
    }
    lock.path_ = directory + "/" + LockFileName(serial);
    // No symlinks: the directory is shared by every user of the machine.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW;
    constexpr mode_t kMode = 0644;
    // Opened without O_TRUNC, because until the lock is ours the text in the file belongs to the
    // current holder.
    lock.fd_ = open(lock.path_.c_str(), O_RDWR | O_CREAT | kFlags, kMode);
    if (lock.fd_ >= 0) {
        // Readable by every user whatever our umask (the service's is 0077):
        // the others still have to lock it and read who holds it. Fails,
        // harmlessly, on a file of another user's.
        [[maybe_unused]] const int changed = fchmod(lock.fd_, kMode);
    } else if (errno == EACCES) {
        // Another user's lock file: it can still be locked, only not written.
        lock.fd_ = open(lock.path_.c_str(), O_RDONLY | kFlags);
    }
    if (lock.fd_ < 0) {
        lock.error_ = std::strerror(errno);
        return lock;
    }
    // Returns at once instead of waiting. Each open has its own flock, so a second Take in this
    // same process is refused as well.
    if (flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            lock.state_ = State::kBusy;
            // Has to come before Release, which closes the descriptor it reads from.
            ReadHolder(lock.fd_, lock.holder_pid_, lock.holder_program_);
        } else {
            lock.error_ = std::strerror(errno);
        }
        lock.Release();
        return lock;
    }
    // The lock counts as held whether or not the text below can be written; a file opened
    // read-only fails at ftruncate and is left as it is.
    lock.state_ = State::kHeld;
    const std::string holder =
        std::to_string(static_cast<long>(getpid())) + " " + std::string(program) + "\n";
    // Emptied first, or a shorter line would leave the tail of a longer one behind it.
    if (ftruncate(lock.fd_, 0) == 0) {
        [[maybe_unused]] const ssize_t written = pwrite(lock.fd_, holder.data(), holder.size(), 0);
    }
    return lock;
}

InstrumentLock::InstrumentLock(InstrumentLock &&other) noexcept
    : state_(other.state_),
      fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      holder_pid_(other.holder_pid_),
      holder_program_(std::move(other.holder_program_)),
      error_(std::move(other.error_)) {
    // The source has given up its descriptor, so it must no longer report the lock as held.
    other.state_ = State::kFailed;
}

InstrumentLock &InstrumentLock::operator=(InstrumentLock &&other) noexcept {
    if (this != &other) {
        // Drops the lock held so far before fd_ is overwritten, or its descriptor would leak and
        // keep that instrument locked.
        Release();
        state_ = std::exchange(other.state_, State::kFailed);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        holder_pid_ = other.holder_pid_;
        holder_program_ = std::move(other.holder_program_);
        error_ = std::move(other.error_);
    }
    return *this;
}

InstrumentLock::~InstrumentLock() {
    Release();
}

void InstrumentLock::Release() {
    // The file itself stays: if it were deleted, one program could lock the old file while another
    // locks a new one of the same name. state_ is left alone, so a refused Take can still report
    // kBusy.
    if (fd_ >= 0) close(fd_);  // closing the only descriptor drops the flock
    fd_ = -1;
}

std::string InstrumentLock::Describe(std::string_view serial) const {
    const std::string instrument = "instrument " + std::string(serial);
    switch (state_) {
        case State::kHeld:
            return instrument + " is locked by this process (" + path_ + ")";
        case State::kBusy: {
            std::string text = instrument + " is in use by another program";
            if (holder_pid_ > 0) {
                text = instrument + " is in use by process " + std::to_string(holder_pid_);
                if (!holder_program_.empty()) text += " (" + holder_program_ + ")";
            }
            return text;
        }
        case State::kNoLockDirectory:
            return "no directory for instrument locks (/run/lock is not writable and "
                   "XDG_RUNTIME_DIR is not set); " +
                   instrument + " is used without a lock";
        case State::kFailed:
            break;
    }
    return "cannot lock " + instrument + " (" + path_ + ": " + error_ + ")";
}

}  // namespace kq6082::tools
