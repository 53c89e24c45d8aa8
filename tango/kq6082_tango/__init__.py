"""kq6082-tango: KQ6082 USB RF instruments as Tango Controls devices.

    kq6082-tango INSTANCE        # a device server registered in the Tango database

One device of class ``KQ6082`` per instrument, chosen by its device property
``serial``. Built on the kq6082 Python package; see README.md.
"""

from __future__ import annotations

import sys

from .device import KQ6082

__version__ = "1.3.0"
__all__ = ["KQ6082", "main"]


def main(args: list[str] | None = None) -> None:
    """Runs the device server: ``kq6082-tango INSTANCE [Tango options]``."""
    from tango.server import run

    # Tango names the server after the program: kq6082-tango/INSTANCE, also
    # when started as python3 -m kq6082_tango.
    run((KQ6082,), args=["kq6082-tango", *(sys.argv[1:] if args is None else args)])
