"""Errors: one class per status code, the package's own failures, and what
becomes of the instrument after one."""

from __future__ import annotations

import fcntl
import os

import pytest
from conftest import CLOSE_COMMAND, OPEN_COMMAND, packet
from older_library import use_older_library

import kq6082
from kq6082 import _library
from kq6082.errors import error_for, status_text

CODES = [
    (-1, kq6082.UsbError, "KQ6082_ERR_USB"),
    (-2, kq6082.TransferError, "KQ6082_ERR_TRANSFER"),
    (-5, kq6082.PointerError, "KQ6082_ERR_POINTER"),
    (-6, kq6082.EepromAddressError, "KQ6082_ERR_EEPROM_ADDRESS"),
    (-11, kq6082.RegisterError, "KQ6082_ERR_REGISTER"),
    (-99, kq6082.Error, "unknown status"),
]


@pytest.mark.parametrize("code, cls, name", CODES, ids=[name for _, _, name in CODES])
def test_each_status_code_has_its_class_name_and_text(code, cls, name):
    error = error_for(code, "doing something")
    assert type(error) is cls and isinstance(error, kq6082.Error)
    assert (error.code, error.name) == (code, name)
    assert error.text == _library.library().optional["kq6082_StatusText"](code).decode()
    assert str(error) == f"doing something: {name}: {error.text}"


def test_an_older_library_gives_plainer_messages():
    try:
        use_older_library()
        error = error_for(-2, "setting the frequency", usb_error=None)
        assert type(error) is kq6082.TransferError
        assert (error.name, error.text) == ("KQ6082_ERR_TRANSFER", "The library reported status -2.")
    finally:
        _library.use(None)
    assert status_text(-2) != "The library reported status -2."  # the real one is back


def test_an_older_library_still_lists_and_opens(sim):
    run = sim.ok("""
        from older_library import use_older_library
        import kq6082
        use_older_library()
        print(*kq6082.list_instruments())
        with kq6082.open("10000002") as k:
            k.set_rf_path(1)
            k.close()
            try:
                k.set_rf_path(0)
            except kq6082.UsbError as error:
                print(error.name, error.usb_error)
    """, serials=("10000001", "10000002"))
    assert run.lines() == ["10000001 10000002", "KQ6082_ERR_USB None"]
    assert run.commands("10000002") == [OPEN_COMMAND, packet(0x14, 1), CLOSE_COMMAND]


def test_no_reply_raises_transfer_error_after_the_timeout_and_releases_the_handle(sim):
    # Transaction 1 is the open's; from the frequency on the instrument is silent.
    run = sim.run("""
        import kq6082
        try:
            with kq6082.open() as k:
                k.set_frequency(2_400_000_000)
        except kq6082.TransferError as error:
            print(type(error).__name__, error.code, error.name)
            print(error.usb_error == kq6082.USB_ERROR_TIMEOUT, "did not answer" in str(error))
            print(k.closed)
        from kq6082 import _lock
        print(_lock.take(b"10000001").state.name)  # the lock is free again
    """, options=("--no-reply-from", "2"))
    assert run.lines() == ["TransferError -2 KQ6082_ERR_TRANSFER", "True True", "True", "HELD"]
    assert run.commands() == [OPEN_COMMAND, packet(0x10, 0x00, 0x8F, 0x0D, 0x18), CLOSE_COMMAND]
    assert run.kinds()[-1] == "RELEASE_INTERFACE"  # the close went through to the end


def test_unplugged_instrument_raises_and_still_closes(sim):
    run = sim.run("""
        import kq6082
        k = kq6082.open()
        k.set_rf_filter(1)
        try:
            k.temperature()
        except kq6082.TransferError as error:
            print(error.usb_error == kq6082.USB_ERROR_NO_DEVICE, "no longer attached" in str(error))
        k.close()
        print(k.closed)
    """, options=("--unplug-after", "2"))
    assert run.returncode == 0, run.stderr
    assert run.lines() == ["True True", "True"]


def test_register_refused_by_the_library_sends_nothing(sim):
    run = sim.ok("""
        import kq6082
        with kq6082.open() as k:
            for call in (lambda: k.reg_read(0x05), lambda: k.reg_write(0x20, 1)):
                try:
                    call()
                except kq6082.RegisterError as error:
                    print(error.code)
    """)
    assert run.lines() == ["-11", "-11"]
    assert run.commands() == [OPEN_COMMAND, CLOSE_COMMAND]


def test_closed_instrument_raises_usb_error_without_traffic(sim):
    run = sim.ok("""
        import kq6082
        k = kq6082.open()
        k.close()
        k.close()  # again: nothing
        for call in (k.temperature, lambda: k.set_frequency(1), k.device_info):
            try:
                call()
            except kq6082.UsbError as error:
                print(error.code, "closed" in str(error))
    """)
    assert run.lines() == ["-1 True"] * 3
    assert run.commands() == [OPEN_COMMAND, CLOSE_COMMAND]


@pytest.mark.parametrize("serials, options, call, attached", [
    (("10000001",), (), 'open("99999999")', ["10000001"]),
    (("10000001", "10000002"), (), "open()", ["10000001", "10000002"]),
    ((), ("--product-id", "0018"), "open()", []),  # one device, but not a KQ6082
], ids=["unknown serial", "two attached", "none attached"])
def test_not_found(sim, serials, options, call, attached):
    run = sim.ok(f"""
        import json, kq6082
        try:
            kq6082.{call}
        except kq6082.NotFoundError as error:
            print(json.dumps(error.attached))
            print(error)
    """, serials=serials, options=options)
    assert run.lines()[0] == str(attached).replace("'", '"')
    for serial in attached:
        assert serial in run.lines()[1]
    assert run.commands() == []


def test_busy_instrument_names_the_holder_and_is_not_touched(sim, lock_directory):
    path = lock_directory / "kq6082-10000001.lock"
    with open(path, "w") as holder:
        fcntl.flock(holder, fcntl.LOCK_EX | fcntl.LOCK_NB)
        holder.write("4242 other-tool\n")
        holder.flush()
        run = sim.ok("""
            import kq6082
            try:
                kq6082.open("10000001")
            except kq6082.BusyError as error:
                print(error.holder_pid, error.holder_program)
                print(error)
        """)
    assert run.lines() == ["4242 other-tool",
                           "instrument 10000001 is in use by process 4242 (other-tool)"]
    assert run.trace == [] or all(line.kind not in ("RESET", "OUT") for line in run.trace)


def test_second_open_in_one_process_is_busy_and_the_lock_names_us(sim, lock_directory):
    run = sim.ok("""
        import os, sys, kq6082
        with kq6082.open("10000001") as first:
            print(open(os.path.join(os.environ["KQ6082_LOCK_DIR"], "kq6082-10000001.lock")).read()
                  == f"{os.getpid()} {os.path.basename(sys.executable)}\\n")
            try:
                kq6082.open("10000001")
            except kq6082.BusyError as error:
                print(error.holder_pid == os.getpid())
    """)
    assert run.lines() == ["True", "True"]
    assert run.commands() == [OPEN_COMMAND, CLOSE_COMMAND]


def test_lock_file_is_readable_by_all_whatever_the_umask(lock_directory):
    # Other users must still be able to lock it and read who holds it.
    from kq6082 import _lock
    old_umask = os.umask(0o077)
    try:
        outcome = _lock.take(b"10000001")
    finally:
        os.umask(old_umask)
    assert outcome.state is _lock.State.HELD
    try:
        assert os.stat(outcome.path).st_mode & 0o777 == 0o644
    finally:
        _lock.release(outcome.fd)


def test_unusable_lock_directory_raises_lock_error(sim, tmp_path):
    run = sim.ok("""
        import kq6082
        try:
            kq6082.open("10000001")
        except kq6082.LockError as error:
            print(type(error).__name__, "No such file" in str(error))
    """, env={"KQ6082_LOCK_DIR": str(tmp_path / "missing")})
    assert run.lines() == ["LockError True"]
    assert run.commands() == []


def test_no_lock_directory_warns_and_goes_on(sim):
    run = sim.ok("""
        import warnings, kq6082
        from kq6082 import _lock
        _lock.lock_directory = lambda: None
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with kq6082.open() as k:
                k.init(0)
        print(*[w.category.__name__ for w in caught])
    """)
    assert run.lines() == ["LockWarning"]
    assert os.listdir(sim.lock_directory) == []


def test_a_short_reply_raises_instead_of_reading_zero(sim):
    # Without strict replies the missing bytes read as zero: 0.0 degrees.
    run = sim.ok("""
        import kq6082
        with kq6082.open() as k:
            for call in (k.temperature, lambda: k.read_user_eeprom(0, 2), k.device_info):
                try:
                    print(call())
                except kq6082.ShortReplyError as error:
                    print(type(error).__name__, error.code, isinstance(error, kq6082.TransferError))
    """, options=("--short-reply-from", "2:1"))
    assert run.lines() == ["ShortReplyError -12 True"] * 3


def test_error_classes_of_the_newer_status_codes(sim):
    run = sim.ok("""
        import kq6082
        from kq6082.errors import error_for
        for code in (-12, -13, -14):
            error = error_for(code, "x")
            print(type(error).__name__, error.name, isinstance(error, kq6082.Error))
        print(isinstance(error_for(-13, "x"), ValueError))
    """)
    assert run.lines() == ["ShortReplyError KQ6082_ERR_SHORT_REPLY True",
                           "ArgumentError KQ6082_ERR_ARGUMENT True",
                           "CancelledError KQ6082_ERR_CANCELLED True", "True"]


def test_busy_error_says_when_the_holder_is_this_process(sim):
    run = sim.ok("""
        import kq6082
        with kq6082.open("10000001"):
            try:
                kq6082.open("10000001")
            except kq6082.BusyError as error:
                print(error)
    """)
    assert "in use by this process" in run.lines()[0]
