"""Closing (explicitly, on an exception, when forgotten) and sharing an
instrument between threads."""

from __future__ import annotations

from conftest import CLOSE_COMMAND, OPEN_COMMAND, packet


def test_context_manager_closes_on_an_exception(sim):
    run = sim.ok("""
        import kq6082
        try:
            with kq6082.open() as k:
                k.set_rf_filter(3)
                raise RuntimeError("boom")
        except RuntimeError:
            print(k.closed)
        with kq6082.open():  # the lock was released too
            print("reopened")
    """)
    assert run.lines() == ["True", "reopened"]
    assert run.commands() == [OPEN_COMMAND, packet(0x15, 3), CLOSE_COMMAND,
                              OPEN_COMMAND, CLOSE_COMMAND]
    assert run.kinds().count("RELEASE_INTERFACE") == 2


def test_forgotten_instrument_is_closed_with_a_resource_warning(sim):
    run = sim.ok("""
        import gc, warnings, kq6082
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            k = kq6082.open()
            del k
            gc.collect()
        print(*[f"{w.category.__name__}: {w.message}" for w in caught])
        with kq6082.open():
            print("reopened")
    """)
    assert run.lines() == ["ResourceWarning: instrument 10000001 was not closed", "reopened"]
    assert run.commands() == [OPEN_COMMAND, CLOSE_COMMAND, OPEN_COMMAND, CLOSE_COMMAND]


def test_two_threads_share_one_instrument(sim):
    # Without the instrument's lock, the two threads' transfers would cross
    # on the one handle: replies go to the wrong caller, or libusb fails.
    run = sim.ok("""
        import threading, kq6082
        failures = []
        def tune(k):
            try:
                for i in range(150):
                    k.set_rf_filter(i % 256)
            except Exception as error:
                failures.append(error)
        def measure(k, expected):
            try:
                for _ in range(150):
                    if k.reg_read(0x26, 4) != expected:
                        failures.append("wrong reply")
            except Exception as error:
                failures.append(error)
        with kq6082.open() as k:
            expected = k.reg_read(0x26, 4)
            threads = [threading.Thread(target=tune, args=(k,)),
                       threading.Thread(target=measure, args=(k, expected))]
            for thread in threads: thread.start()
            for thread in threads: thread.join()
        print(failures)
    """)
    assert run.lines() == ["[]"]
    packets = [line for line in run.trace if line.kind in ("OUT", "IN")]
    assert len(packets) == 2 * (3 + 300)
    for command, reply in zip(packets[::2], packets[1::2]):  # each command with its own reply
        assert (command.kind, reply.kind) == ("OUT", "IN")
        expected_first = 0x41 if command.data[0] == 0x26 else command.data[0]  # R4 = 0x4142...
        assert reply.data[0] == expected_first


def test_copies_and_forked_children_leave_the_session_alone(sim):
    # A copy would close the handle twice; a forked child's close would end
    # its parent's session (the instrument's "host leaving" write).
    run = sim.ok("""
        import copy, os, kq6082
        with kq6082.open() as k:
            for duplicate in (copy.copy, copy.deepcopy):
                try:
                    duplicate(k)
                except TypeError:
                    print("refused")
            child = os.fork()
            if child == 0:
                try:
                    k.set_rf_filter(9)
                except kq6082.UsbError:
                    k.close()
                    os._exit(7)
                os._exit(0)
            print(os.waitpid(child, 0)[1] >> 8)
            k.set_rf_filter(1)  # the parent's session goes on
    """)
    assert run.lines() == ["refused", "refused", "7"]
    assert run.commands() == [OPEN_COMMAND, packet(0x15, 1), CLOSE_COMMAND]


def test_close_frees_the_instrument_while_a_forked_child_lives(sim):
    # The child's copy of the lock's descriptor would keep the flock (it
    # belongs to the shared open file description) until the child ends.
    run = sim.ok("""
        import multiprocessing, os, signal, time, kq6082
        k = kq6082.open()
        sleeper = os.fork()
        if sleeper == 0:
            time.sleep(60)
            os._exit(0)
        pool = multiprocessing.get_context("fork").Pool(1)
        k.close()
        with kq6082.open() as again:
            print("reopened", again.serial)
        pool.terminate()
        os.kill(sleeper, signal.SIGKILL)
        os.waitpid(sleeper, 0)
    """)
    assert run.lines() == ["reopened 10000001"]


def test_timeout_is_a_property_in_seconds_set_on_the_library(sim):
    run = sim.ok("""
        import kq6082
        with kq6082.open() as k:
            calls = []
            set_timeout = k._lib.optional["kq6082_SetTimeout"]
            k._lib.optional["kq6082_SetTimeout"] = lambda h, ms: calls.append(ms) or set_timeout(h, ms)
            print(k.timeout)
            k.timeout = 0.25
            k.timeout = 3600
            for bad in (0, 0.0004, 3600.001, float("nan"), -1):
                try:
                    k.timeout = bad
                except ValueError as error:
                    print("ValueError", "timeout" in str(error))
            print(k.timeout, calls)
    """)
    assert run.lines() == ["5.0"] + ["ValueError True"] * 5 + ["3600.0 [250, 3600000]"]


def test_a_transfer_past_the_timeout_raises(sim):
    run = sim.ok("""
        import kq6082
        with kq6082.open() as k:
            k.timeout = 0.2
            try:
                k.temperature()
            except kq6082.TransferError as error:
                print(error.usb_error == kq6082.USB_ERROR_TIMEOUT)
    """, options=("--no-reply-from", "2"))
    assert run.lines() == ["True"]


def test_a_failed_close_still_releases_the_lock(sim):
    # The library's close reports no failed farewell write; a wrapper makes
    # it report one, as a close that fails would. The farewell (transaction
    # 2, after the open's) stalls; the same serial then opens without
    # BusyError.
    run = sim.run("""
        import kq6082
        k = kq6082.open("10000001")
        library = k._lib
        class FailingClose:
            def __getattr__(self, name):
                if name == "kq6082_CloseDevice":
                    return lambda handle: (library.kq6082_CloseDevice(handle), -2)[1]
                return getattr(library, name)
        k._lib = FailingClose()
        try:
            k.close()
        except kq6082.TransferError:
            print("the close reported it", k.closed)
        with kq6082.open("10000001") as again:
            print("opened again")
    """, options=("--stall-out-once", "2"))
    assert run.lines() == ["the close reported it True", "opened again"], run.stderr
