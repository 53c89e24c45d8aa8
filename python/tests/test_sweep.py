"""Sweeps through the library's engine: run_sweep() and the sweep() iterator,
checked at the simulated instrument's wire."""

from __future__ import annotations

import pytest
from conftest import CLOSE_COMMAND, OPEN_COMMAND, packet

GHZ = 1_000_000_000


def frequency_command(hz: int) -> bytes:
    return packet(0x10, *hz.to_bytes(5, "big"))


GAIN_10_DB = packet(0x11, 0, 0, 0x03, 0xE8)
# Three points at 1, 2, 3 GHz and a constant 10 dB: frequency and gain, then
# the frequency alone (only what changes is sent).
THREE_POINTS_WIRE = [frequency_command(GHZ), GAIN_10_DB, frequency_command(2 * GHZ),
                     frequency_command(3 * GHZ)]

SAME_PLAN = {
    "dicts": """k.run_sweep([{"frequency": f, "gain": 10} for f in (1e9, 2e9, 3e9)],
                              dwell=0.001)""",
    "a NumPy structured array": """k.run_sweep(numpy.array(
        [(1e9, 10.0), (2e9, 10.0), (3e9, 10.0)],
        dtype=[("frequency", "f8"), ("gain", "f4")]), dwell=numpy.float32(0.001))""",
    "the iterator with NumPy columns": """list(k.sweep(
        frequencies=numpy.array([1, 2, 3], dtype=numpy.int64) * 10**9, gains=numpy.float32(10),
        dwells=numpy.full(3, 0.001)))""",
}


@pytest.mark.parametrize("call", SAME_PLAN.values(), ids=SAME_PLAN.keys())
def test_a_plan_sends_only_what_changes(sim, call):
    run = sim.ok(f"""
        import numpy
        import kq6082
        with kq6082.open() as k:
            steps = {call}
            for s in steps:
                print(s.step, s.pass_, s.point, s.transactions, s.values["frequency"],
                      s.values["gain"], s.late_ns == s.applied_ns - s.scheduled_ns)
            print([s.applied_ns for s in steps] == sorted(s.applied_ns for s in steps))
    """)
    assert run.commands() == [OPEN_COMMAND, *THREE_POINTS_WIRE, CLOSE_COMMAND]
    assert run.lines() == ["0 0 0 2 1000000000 10.0 True", "1 0 1 1 2000000000 10.0 True",
                           "2 0 2 1 3000000000 10.0 True", "True"]


def test_repeat_runs_the_points_again_and_on_step_sees_each_step(sim):
    run = sim.ok("""
        import kq6082
        with kq6082.open() as k:
            seen = []
            steps = k.run_sweep([{"frequency": 1e9}, {"frequency": 2e9}], repeat=2,
                                on_step=lambda s: seen.append((s.pass_, s.point)))
            print(seen == [(s.pass_, s.point) for s in steps], seen)
    """)
    assert run.lines() == ["True [(0, 0), (0, 1), (1, 0), (1, 1)]"]
    assert run.commands()[1:-1] == [frequency_command(GHZ), frequency_command(2 * GHZ)] * 2


REFUSED = {
    "frequency above 6.1 GHz": ("k.run_sweep([{'frequency': 6_100_000_001}])", "ValueError"),
    "gain beyond 327.67 dB": ("k.run_sweep([{'frequency': 1, 'gain': 400}])", "ValueError"),
    "path 2": ("k.run_sweep([{'path': 2}])", "ValueError"),
    "filter 256": ("list(k.sweep(filters=[1, 256]))", "ValueError"),
    "one attenuation byte": ("k.run_sweep([{'attenuation1': 3}])", "ValueError"),
    "unknown column": ("k.run_sweep([{'frequency': 1, 'gian': 3}])", "ValueError"),
    "a point setting nothing": ("k.run_sweep([{'dwell': 1}])", "ValueError"),
    "no points": ("k.run_sweep([])", "ValueError"),
    "columns of different lengths": ("k.sweep(frequencies=[1, 2], gains=[1, 2, 3])",
                                     "ValueError"),
    "repeat 0": ("k.run_sweep([{'frequency': 1}], repeat=0)", "ValueError"),
    "negative dwell": ("k.run_sweep([{'frequency': 1}], dwell=-1)", "ValueError"),
    "a bad point after good ones": ("k.run_sweep([{'frequency': 1}] * 5 + [{'gain': 'x'}])",
                                    "TypeError"),
    "a dict for points": ("k.run_sweep({'frequency': 1})", "TypeError"),
}


@pytest.mark.parametrize("call, error", REFUSED.values(), ids=REFUSED.keys())
def test_a_plan_the_instrument_cannot_take_is_refused_before_any_traffic(sim, call, error):
    run = sim.ok(f"""
        import kq6082
        with kq6082.open() as k:
            try:
                {call}
                print("accepted")
            except Exception as refused:
                print(type(refused).__name__)
    """)
    assert run.lines() == [error]
    assert run.commands() == [OPEN_COMMAND, CLOSE_COMMAND]


def test_on_step_stops_the_run_and_must_not_use_the_instrument(sim):
    run = sim.ok("""
        import kq6082
        with kq6082.open() as k:
            plan = [{"frequency": 1e9}, {"frequency": 2e9}, {"frequency": 3e9}]
            print(len(k.run_sweep(plan, on_step=lambda s: s.step < 1)))
            def measure(step):
                k.temperature()
            try:
                k.run_sweep(plan, on_step=measure)
            except RuntimeError as error:
                print("RuntimeError", "on_step must not use it" in str(error))
            print(round(k.temperature(), 1))
    """)
    assert run.lines() == ["2", "RuntimeError True", "34.5"]


def test_a_failed_step_stops_the_run_and_says_how_many_were_done(sim):
    # Transaction 1 is the open's; the third point's frequency is the fourth.
    run = sim.run("""
        import kq6082
        with kq6082.open() as k:
            try:
                k.run_sweep([{"frequency": f} for f in (1e9, 2e9, 3e9, 4e9)])
            except kq6082.TransferError as error:
                print(error.done, "stopped after 2 steps" in str(error))
    """, options=("--stall-in-once", "4"))
    assert run.lines() == ["2 True"]


def test_a_setting_between_iterator_steps_makes_the_next_step_send_all_its_own(sim):
    run = sim.ok("""
        import kq6082
        with kq6082.open() as k:
            for step in k.sweep(frequencies=[1e9, 1e9, 1e9], gains=10):
                if step.step == 1:
                    k.set_rf_gain(3)
    """)
    assert run.commands()[1:-1] == [
        frequency_command(GHZ), GAIN_10_DB,  # the first step: everything it names
        packet(0x11, 0, 0, 0x01, 0x2C),      # the loop body's 3 dB
        frequency_command(GHZ), GAIN_10_DB,  # then all of the step's own settings again
    ]


@pytest.mark.parametrize("call", [
    "k.run_sweep([{'frequency': 1e9}, {'frequency': 2e9}], dwell=0.01, repeat=math.inf)",
    "for _ in k.sweep(frequencies=[1e9, 2e9] * 10_000, dwells=0.01): pass",
], ids=["run_sweep", "sweep"])
def test_ctrl_c_stops_a_sweep_with_keyboard_interrupt(sim, call):
    run = sim.ok(f"""
        import math, os, signal, threading
        import kq6082
        k = kq6082.open()
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            {call}
        except KeyboardInterrupt:
            print("KeyboardInterrupt")
        print(round(k.temperature(), 1))
        k.close()
    """)
    assert run.lines() == ["KeyboardInterrupt", "34.5"]
    assert "Exception ignored" not in run.stderr
