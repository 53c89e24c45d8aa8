"""Stands a 1.0 library (without the 1.1 and 1.2 functions) in for the loaded one."""

from __future__ import annotations

import ctypes
import os

from kq6082 import _library

ADDED_IN_1_1 = ("kq6082_StatusName", "kq6082_StatusText", "kq6082_LibraryVersion",
                "kq6082_ListDevices", "kq6082_LastUsbError")
ADDED_IN_1_2 = ("kq6082_SetTimeout", "kq6082_SetStrictReplies", "kq6082_ReadEepromBlock",
                "kq6082_WriteUserEepromBlock")


class _WithoutNewFunctions:
    def __init__(self, cdll: ctypes.CDLL) -> None:
        self._cdll = cdll

    def __getattr__(self, name: str):
        if name in ADDED_IN_1_1 + ADDED_IN_1_2:
            raise AttributeError(name)
        return getattr(self._cdll, name)


def use_older_library() -> None:
    path = os.environ.get(_library.ENVIRONMENT_VARIABLE) or _library.DEFAULT_NAME
    _library.use(_library.bind(_WithoutNewFunctions(ctypes.CDLL(path)), path))
