"""EEPROM block transfers that stop part way: Ctrl-C, and failures that say
how far they got."""

from __future__ import annotations

import pytest

# The whole user EEPROM: long enough under the simulator that a SIGINT sent
# half a second in always lands during the transfer.
WHOLE = 32768

CTRL_C_CASES = {
    "read": f"k.read_user_eeprom(0, {WHOLE}{{progress}})",
    "write": f"k.write_user_eeprom(0, bytes({WHOLE}){{progress}})",
}


@pytest.mark.parametrize("progress", ["", ", progress=lambda done, total: None"],
                         ids=["without progress", "with a progress callable"])
@pytest.mark.parametrize("call", CTRL_C_CASES.values(), ids=CTRL_C_CASES.keys())
def test_ctrl_c_stops_a_transfer_with_keyboard_interrupt(sim, call, progress):
    run = sim.ok(f"""
        import os, signal, threading
        import kq6082
        k = kq6082.open("10000001")
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            {call.format(progress=progress)}
            print("ran to the end")
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(signal.getsignal(signal.SIGINT) is signal.default_int_handler)
        print(round(k.temperature(), 1))
        k.close()
    """)
    assert run.lines() == ["KeyboardInterrupt", "True", "34.5"]
    assert "Exception ignored" not in run.stderr
    eeprom = [c for c in run.commands() if c[0] in (0x1F, 0x23)]
    assert 0 < len(eeprom) < WHOLE  # stopped early, at a byte boundary


def test_ctrl_c_goes_to_the_programs_own_handler_and_an_ignored_one_is_ignored(sim):
    run = sim.ok(f"""
        import os, signal
        import kq6082
        k = kq6082.open("10000001")
        def interrupt(done, total):
            if done == 10:
                os.kill(os.getpid(), signal.SIGINT)
        seen = []
        signal.signal(signal.SIGINT, lambda number, frame: seen.append(number))
        try:
            k.read_user_eeprom(0, 100, progress=interrupt)
        except kq6082.CancelledError as error:
            print("cancelled", error.done, seen == [signal.SIGINT])
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        print(len(k.read_user_eeprom(0, 100, progress=interrupt)))
        k.close()
    """)
    # The program's handler ran (once) and did not raise: the transfer had
    # stopped all the same, after the byte the signal came during.
    assert run.lines() == ["cancelled 10 True", "100"]


# The open's register write is transaction 1; the block's bytes follow.
PARTIAL_CASES = {
    "write": ("k.write_user_eeprom(0x10, bytes(range(10)))", "written"),
    "read": ("k.read_user_eeprom(0x10, 10)", "read"),
}


@pytest.mark.parametrize("call, verb", PARTIAL_CASES.values(), ids=PARTIAL_CASES.keys())
def test_a_transfer_failing_part_way_says_how_far_it_got(sim, call, verb):
    run = sim.run(f"""
        import kq6082
        k = kq6082.open("10000001")
        try:
            {call}
        except kq6082.TransferError as error:
            print(error.done, hex(error.address))
            print(error)
        k.close()
    """, options=("--stall-in-once", "7"))
    assert run.returncode == 0, run.stderr
    assert run.lines()[0] == "5 0x15"
    assert f"stopped at address 0x0015 after 5 of 10 bytes {verb}" in run.lines()[1]
    assert "KQ6082_ERR_TRANSFER" in run.lines()[1]


def test_errors_of_other_calls_carry_no_transfer_position(sim):
    run = sim.run("""
        import kq6082
        k = kq6082.open("10000001")
        k.close()
        try:
            k.read_user_eeprom(0, 10)
        except kq6082.UsbError as error:
            print(error.done, error.address, "closed" in str(error))
    """)
    assert run.lines() == ["None None True"]
