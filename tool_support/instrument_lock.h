// The advisory lock our programs hold on an instrument while they use it.
//
// Opening an instrument resets it, so a second program opening the same
// serial would break the first one's session. Every program of ours (the
// command-line tool, the network server, the Python package) therefore takes
// this lock before it opens an instrument and keeps it until after the close:
//
//   directory  $KQ6082_LOCK_DIR if set; else /run/lock if writable; else
//              $XDG_RUNTIME_DIR
//   file       kq6082-KEY.lock, KEY being the serial's first 8 characters
//              (the library compares no more), every byte outside
//              [A-Za-z0-9._-] written as %XX
//   lock       flock(LOCK_EX | LOCK_NB) on the open file, released by closing
//              it (or by the process ending); the file is never removed
//   content    "PID PROGRAM\n" of the holder, written once the lock is held
//
// The driver library itself takes no locks and touches no files.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kq6082::tools {

// Where lock files go, by the rules above; empty when no directory is usable.
std::string LockDirectory();

// The lock file's name for a serial number (no directory).
std::string LockFileName(std::string_view serial);

class InstrumentLock {
  public:
    enum class State {
        kHeld,             // this process holds the lock
        kBusy,             // another process holds it (holder_pid/holder_program tell who)
        kNoLockDirectory,  // no usable directory: nothing can be locked
        kFailed,           // the lock file could not be opened or locked (error() tells why)
    };

    // Tries once, without waiting. `program` is recorded for a holder's
    // busy message ("kq6082", "kq6082-scpid", ...).
    static InstrumentLock Take(std::string_view serial, std::string_view program);

    InstrumentLock(InstrumentLock &&other) noexcept;
    InstrumentLock &operator=(InstrumentLock &&other) noexcept;
    InstrumentLock(const InstrumentLock &) = delete;
    InstrumentLock &operator=(const InstrumentLock &) = delete;
    ~InstrumentLock();  // releases a held lock

    State state() const { return state_; }
    bool held() const { return state_ == State::kHeld; }
    const std::string &path() const { return path_; }
    pid_t holder_pid() const { return holder_pid_; }  // 0 when unknown
    const std::string &holder_program() const { return holder_program_; }
    const std::string &error() const { return error_; }

    // One line for a user: "instrument 10000001 is in use by process 1234
    // (kq6082-scpid)", or why no lock could be taken.
    std::string Describe(std::string_view serial) const;

  private:
    InstrumentLock() = default;
    void Release();

    State state_ = State::kFailed;
    int fd_ = -1;
    std::string path_;
    pid_t holder_pid_ = 0;
    std::string holder_program_;
    std::string error_;
};

}  // namespace kq6082::tools
