"""What the tests' client code uses (it runs as ``from client import *``)."""

from __future__ import annotations

import json
import time
from typing import Any, Callable

import tango
from tango import DevFailed, DevState, EventType
from tango.test_context import DeviceTestContext, MultiDeviceTestContext

from kq6082_tango import KQ6082

__all__ = ["DevFailed", "DevState", "DeviceTestContext", "EventType", "KQ6082", "MultiDeviceTestContext", "device",
           "emit", "failure", "tango", "time", "wait_for", "wait_for_state"]


def device(serial: str = "10000001", **properties: Any) -> DeviceTestContext:
    """A KQ6082 device for `serial` in a device server of its own."""
    return DeviceTestContext(KQ6082, properties={"serial": serial, **properties},
                             process=True, timeout=30)


def emit(**values: Any) -> None:
    """Hands values to the test (Run.results())."""
    print(json.dumps(values, default=_plain), flush=True)


def _plain(value: Any) -> Any:
    return value.tolist() if hasattr(value, "tolist") else str(value)  # NumPy arrays, numbers


def failure(call: Callable[[], Any]) -> dict[str, str] | None:
    """The DevFailed that call() raises, as {"reason", "desc"}; None if it succeeds."""
    try:
        call()
    except DevFailed as error:
        return {"reason": error.args[0].reason, "desc": error.args[0].desc}
    return None


def wait_for(condition: Callable[[], Any], seconds: float = 20) -> Any:
    """condition()'s first true value; raises after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"still {value!r} after {seconds} s")
        time.sleep(0.1)


def wait_for_state(proxy: Any, state: DevState, seconds: float = 20) -> str:
    """Waits until the device is in `state`; its Status then."""
    deadline = time.monotonic() + seconds
    while proxy.state() != state:
        if time.monotonic() > deadline:
            raise AssertionError(f"state {proxy.state()} ({proxy.status()!r}), not {state}, "
                                 f"after {seconds} s")
        time.sleep(0.1)
    return str(proxy.status())
