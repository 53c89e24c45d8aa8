/**
 * @file instrument_lock.hpp
 * @brief The advisory lock every kq6082 program holds on an instrument while
 *        it uses it (header-only, C++17, POSIX).
 *
 * Opening an instrument resets it, so a second program opening the same
 * serial would break the first one's session. The command-line tool, the
 * network server, the C++ interface and the Python package therefore take
 * this lock before they open an instrument and keep it until after the
 * close:
 *
 * - directory: `$KQ6082_LOCK_DIR` if set; else `/run/lock` if writable;
 *   else `$XDG_RUNTIME_DIR`
 * - file: `kq6082-KEY.lock`, KEY being the serial's first 8 characters
 *   (the library compares no more), every byte outside `[A-Za-z0-9._-]`
 *   written as `%XX`
 * - lock: `flock(LOCK_EX | LOCK_NB)` on the open file, released by closing
 *   it (or by the process ending); the file is never removed
 * - content: `"PID PROGRAM\n"` of the holder, written once the lock is held
 *
 * The descriptor is opened close-on-exec, so a program started by the
 * holder does not keep the lock. The driver library itself takes no locks.
 */
#ifndef KQ6082_INSTRUMENT_LOCK_HPP
#define KQ6082_INSTRUMENT_LOCK_HPP

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "kq6082.h"

namespace kq6082::core {

/// Where lock files go, and why other places were not used.
struct LockDirectory {
    /// The directory; empty when none is usable.
    std::string path;
    /// What chose it: "KQ6082_LOCK_DIR", "/run/lock" or "XDG_RUNTIME_DIR".
    std::string source;
    /// When no directory is usable (or KQ6082_LOCK_DIR names an unusable
    /// one): each place tried and its reason, e.g. "/run/lock: Permission
    /// denied".
    std::string problem;

    /// Finds the directory by the rules at the top of this header.
    /// @return the choice; path is empty when no directory is usable.
    static LockDirectory Find() {
        LockDirectory found;
        const auto usable = [&found](const char *label, const char *candidate) {
            if (candidate == nullptr || *candidate == '\0') {
                found.problem +=
                    std::string(found.problem.empty() ? "" : "; ") + label + " is not set";
                return false;
            }
            // A file in its place is no directory, whatever access() says of it.
            struct stat status {};
            int error = 0;
            if (stat(candidate, &status) != 0)
                error = errno;
            else if (!S_ISDIR(status.st_mode))
                error = ENOTDIR;
            else if (access(candidate, W_OK | X_OK) != 0)
                error = errno;
            if (error == 0) return true;
            found.problem += std::string(found.problem.empty() ? "" : "; ") + label + " (" +
                             candidate + "): " + std::strerror(error);
            return false;
        };
        if (const char *chosen = std::getenv("KQ6082_LOCK_DIR"); chosen != nullptr && *chosen) {
            // A directory the user chose is never replaced by another one.
            if (usable("KQ6082_LOCK_DIR", chosen)) found.path = chosen;
            found.source = "KQ6082_LOCK_DIR";
            return found;
        }
        if (usable("/run/lock", "/run/lock")) {
            found.path = "/run/lock";
            found.source = "/run/lock";
        } else if (usable("XDG_RUNTIME_DIR", std::getenv("XDG_RUNTIME_DIR"))) {
            found.path = std::getenv("XDG_RUNTIME_DIR");
            found.source = "XDG_RUNTIME_DIR";
        }
        if (!found.path.empty()) found.problem.clear();
        return found;
    }
};

/// The lock file's name for a serial number (no directory).
/// @param serial the serial as given; only its first 8 characters count
/// @return "kq6082-KEY.lock"
inline std::string LockFileName(std::string_view serial) {
    constexpr std::size_t kKeyCharacters = KQ6082_SERIAL_MATCH_CHARS;
    std::string name = "kq6082-";
    for (const char c : serial.substr(0, kKeyCharacters)) {
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= '0' && byte <= '9') || byte == '.' || byte == '_' ||
                           byte == '-';
        if (plain) {
            name += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
            name += escaped;
        }
    }
    return name + ".lock";
}

/// One held (or refused) lock on an instrument. Move-only; the destructor
/// releases a held lock. Not shared between threads without the caller's
/// own synchronisation.
class InstrumentLock {
  public:
    /// What Take achieved.
    enum class State {
        kHeld,             ///< this process holds the lock
        kBusy,             ///< another process holds it (holder_pid/holder_program tell who)
        kNoLockDirectory,  ///< no usable directory: nothing can be locked
        kFailed,           ///< the lock file could not be opened or locked (error() tells why)
    };

    /// Tries once, without waiting.
    /// @param serial  the instrument's serial number
    /// @param program recorded for a holder's busy message ("kq6082", ...)
    /// @return the lock, in one of the four states
    static InstrumentLock Take(std::string_view serial, std::string_view program) {
        InstrumentLock lock;
        const LockDirectory directory = LockDirectory::Find();
        lock.directory_ = directory;
        if (directory.path.empty()) {
            // A directory the user named but cannot use is an error, not a
            // reason to go on without a lock.
            lock.state_ = directory.source.empty() ? State::kNoLockDirectory : State::kFailed;
            lock.error_ = directory.problem;
            return lock;
        }
        lock.path_ = directory.path + "/" + LockFileName(serial);
        // No symlinks: the directory is shared by every user of the machine.
        constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW;
        constexpr mode_t kMode = 0644;
        lock.fd_ = open(lock.path_.c_str(), O_RDWR | O_CREAT | kFlags, kMode);
        if (lock.fd_ >= 0) {
            // Readable by every user whatever our umask (the service's is
            // 0077): the others still have to lock it and read who holds it.
            // Fails, harmlessly, on a file of another user's.
            [[maybe_unused]] const int changed = fchmod(lock.fd_, kMode);
        } else if (errno == EACCES) {
            // Another user's lock file: it can still be locked, only not written.
            lock.fd_ = open(lock.path_.c_str(), O_RDONLY | kFlags);
            // No file to share: the refusal to create it is the cause to report.
            if (lock.fd_ < 0 && errno == ENOENT) errno = EACCES;
        }
        if (lock.fd_ < 0) {
            lock.error_ = std::strerror(errno);
            lock.error_number_ = errno;
            return lock;
        }
        if (flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) {
                lock.state_ = State::kBusy;
                lock.ReadHolder();
            } else {
                lock.error_ = std::strerror(errno);
                lock.error_number_ = errno;
            }
            lock.Release();
            return lock;
        }
        lock.state_ = State::kHeld;
        const std::string holder =
            std::to_string(static_cast<long>(getpid())) + " " + std::string(program) + "\n";
        if (ftruncate(lock.fd_, 0) == 0) {
            [[maybe_unused]] const ssize_t written =
                pwrite(lock.fd_, holder.data(), holder.size(), 0);
        }
        return lock;
    }

    /// Takes over another lock.
    /// @param other the lock taken over; it holds nothing afterwards
    InstrumentLock(InstrumentLock &&other) noexcept { *this = std::move(other); }
    /// Releases this lock, then takes over another.
    /// @param other the lock taken over; it holds nothing afterwards
    /// @return this lock
    InstrumentLock &operator=(InstrumentLock &&other) noexcept {
        if (this != &other) {
            Release();
            state_ = std::exchange(other.state_, State::kFailed);
            fd_ = std::exchange(other.fd_, -1);
            path_ = std::move(other.path_);
            directory_ = std::move(other.directory_);
            holder_pid_ = other.holder_pid_;
            holder_program_ = std::move(other.holder_program_);
            error_ = std::move(other.error_);
            error_number_ = other.error_number_;
        }
        return *this;
    }
    InstrumentLock(const InstrumentLock &) = delete;
    InstrumentLock &operator=(const InstrumentLock &) = delete;
    /// Releases a held lock.
    ~InstrumentLock() { Release(); }

    /// @return what Take achieved
    State state() const { return state_; }
    /// @return true when this process holds the lock
    bool held() const { return state_ == State::kHeld; }
    /// @return the lock file's path (empty without a directory)
    const std::string &path() const { return path_; }
    /// @return the directory chosen, with the reasons when none was usable
    const LockDirectory &directory() const { return directory_; }
    /// @return the holder's process id when busy; 0 when unknown
    pid_t holder_pid() const { return holder_pid_; }
    /// @return the holder's program name when busy; may be empty
    const std::string &holder_program() const { return holder_program_; }
    /// @return why the lock failed (kFailed, kNoLockDirectory)
    const std::string &error() const { return error_; }
    /// @return the errno behind a kFailed lock file; 0 when none
    int error_number() const { return error_number_; }

    /// One line for a user: "instrument 10000001 is in use by process 1234
    /// (kq6082-scpid)", or why no lock could be taken and what to do.
    /// @param serial the instrument's serial number
    /// @return the sentence
    std::string Describe(std::string_view serial) const {
        const std::string instrument = "instrument " + std::string(serial);
        switch (state_) {
            case State::kHeld:
                return instrument + " is locked by this process (" + path_ + ")";
            case State::kBusy: {
                if (holder_pid_ <= 0) return instrument + " is in use by another program";
                std::string text = instrument + " is in use by ";
                text += holder_pid_ == getpid() ? "this process"
                                                : "process " + std::to_string(holder_pid_);
                if (!holder_program_.empty()) text += " (" + holder_program_ + ")";
                return text;
            }
            case State::kNoLockDirectory:
                return "no directory for instrument locks (" + error_ + "); " + instrument +
                       " is used without a lock; set KQ6082_LOCK_DIR to a writable directory";
            case State::kFailed:
                break;
        }
        if (path_.empty()) {
            return "cannot lock " + instrument + ": the lock directory cannot be used (" + error_ +
                   "); set KQ6082_LOCK_DIR to a writable directory";
        }
        return "cannot lock " + instrument + " (" + path_ + ": " + error_ +
               "); set KQ6082_LOCK_DIR to a writable directory";
    }

  private:
    InstrumentLock() = default;
    void Release() {
        if (fd_ >= 0) close(fd_);  // closing the only descriptor drops the flock
        fd_ = -1;
    }
    // "PID PROGRAM" as the holder wrote it; nothing when it is unreadable.
    void ReadHolder() {
        char text[256] = {};
        const ssize_t length = pread(fd_, text, sizeof text - 1, 0);
        if (length <= 0) return;
        char *end = nullptr;
        const long number = std::strtol(text, &end, 10);
        if (end == text || number <= 0) return;
        holder_pid_ = static_cast<pid_t>(number);
        while (*end == ' ') ++end;
        holder_program_.assign(end, std::strcspn(end, "\n"));
    }

    State state_ = State::kFailed;
    int fd_ = -1;
    std::string path_;
    LockDirectory directory_;
    pid_t holder_pid_ = 0;
    std::string holder_program_;
    std::string error_;
    int error_number_ = 0;
};

}  // namespace kq6082::core

#endif
