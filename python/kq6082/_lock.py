"""The advisory lock our programs hold on an instrument while they use it.

Opening an instrument resets it, so a second program that opens the same
serial number breaks the first one's session. Every program of ours (the
command-line tool, the network server, this package) takes this lock before
it opens an instrument and keeps it until after the close:

  directory  $KQ6082_LOCK_DIR if set; else /run/lock if writable; else
             $XDG_RUNTIME_DIR
  file       kq6082-KEY.lock, KEY being the serial's first 8 characters (the
             library compares no more), every byte outside [A-Za-z0-9._-]
             written as %XX
  lock       flock(LOCK_EX | LOCK_NB) on the file opened with O_RDWR |
             O_CREAT | O_NOFOLLOW (read-only when it is another user's),
             released by closing it; the file is never removed
  content    "PID PROGRAM\\n" of the holder, written once the lock is held

A flock belongs to the open file description, which a forked child shares
through its copy of the descriptor: while the child keeps that copy, closing
ours would not free the instrument. So a forked child closes its copies of
the held lock files right away (closing a copy never unlocks: the parent's
lock stays as it is). O_CLOEXEC does the same for a program started with exec.
"""

from __future__ import annotations

import enum
import fcntl
import os
import sys
from dataclasses import dataclass

KEY_CHARACTERS = 8
_PLAIN = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-")


def _usable(directory: str | None) -> bool:
    return bool(directory) and os.access(directory, os.W_OK | os.X_OK)  # type: ignore[arg-type]


def lock_directory() -> str | None:
    """Where lock files go; None when no directory is usable."""
    chosen = os.environ.get("KQ6082_LOCK_DIR")
    if chosen:
        return chosen
    if _usable("/run/lock"):
        return "/run/lock"
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    return runtime if _usable(runtime) else None


def lock_file_name(serial: bytes) -> str:
    """The lock file's name for a serial number (no directory)."""
    key = "".join(chr(b) if b in _PLAIN else f"%{b:02X}" for b in serial[:KEY_CHARACTERS])
    return f"kq6082-{key}.lock"


def program_name() -> str:
    """How this process names itself in a lock file."""
    argv0 = sys.argv[0] if sys.argv else ""
    name = os.path.basename(argv0) if argv0 not in ("", "-c", "-m") else ""
    name = name or os.path.basename(sys.executable) or "python3"
    return name.replace("\n", " ")


class State(enum.Enum):
    HELD = "held"
    BUSY = "busy"
    NO_DIRECTORY = "no lock directory"
    FAILED = "failed"


@dataclass
class Outcome:
    state: State
    path: str = ""
    fd: int = -1
    holder_pid: int | None = None
    holder_program: str = ""
    error: str = ""


def _read_holder(fd: int) -> tuple[int | None, str]:
    try:
        text = os.pread(fd, 255, 0).decode(errors="replace")
    except OSError:
        return None, ""
    first, _, rest = text.partition(" ")
    if not first.isdigit() or int(first) <= 0:
        return None, ""
    return int(first), rest.lstrip(" ").split("\n", 1)[0]


# The descriptors of the locks this process holds.
_held: set[int] = set()


def _drop_inherited_locks() -> None:
    # Runs in a forked child, which has one thread: no other caller of _held.
    for fd in list(_held):
        try:
            os.close(fd)
        except OSError:
            pass
    _held.clear()


os.register_at_fork(after_in_child=_drop_inherited_locks)


def take(serial: bytes) -> Outcome:
    """Tries once, without waiting."""
    directory = lock_directory()
    if directory is None:
        return Outcome(State.NO_DIRECTORY)
    path = os.path.join(directory, lock_file_name(serial))
    # No symlinks: the directory is shared by every user of the machine.
    flags = os.O_CLOEXEC | os.O_NOFOLLOW
    try:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | flags, 0o644)
            # Readable by every user whatever our umask: the others still
            # have to lock it and read who holds it. Fails, harmlessly, on a
            # file of another user's.
            try:
                os.fchmod(fd, 0o644)
            except OSError:
                pass
        except PermissionError:
            # Another user's lock file: it can still be locked, only not written.
            fd = os.open(path, os.O_RDONLY | flags)
    except OSError as error:
        return Outcome(State.FAILED, path, error=error.strerror or str(error))
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        pid, program = _read_holder(fd)
        os.close(fd)
        return Outcome(State.BUSY, path, holder_pid=pid, holder_program=program)
    except OSError as error:
        os.close(fd)
        return Outcome(State.FAILED, path, error=error.strerror or str(error))
    holder = f"{os.getpid()} {program_name()}\n".encode()
    try:
        os.ftruncate(fd, 0)
        os.pwrite(fd, holder, 0)
    except OSError:
        pass  # read-only (another user's file): the lock holds all the same
    _held.add(fd)
    return Outcome(State.HELD, path, fd)


def release(fd: int) -> None:
    """Closing the only descriptor drops the flock. A descriptor this process
    does not hold (a forked child's, closed at the fork) is left alone: its
    number may belong to another file by now."""
    if fd in _held:
        _held.discard(fd)
        os.close(fd)
