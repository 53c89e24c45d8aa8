"""What the installed package carries."""

from __future__ import annotations

from importlib import resources

from older_library import use_older_library

import kq6082
from kq6082 import _library


def test_typing_marker_is_shipped():
    assert resources.files("kq6082").joinpath("py.typed").is_file()


def test_package_and_library_versions_agree():
    # One project, one version: the library, its CMake package and pkg-config
    # file, and this package.
    assert kq6082.__version__ == kq6082.library_version()


def test_an_older_library_has_no_version_to_tell():
    try:
        use_older_library()
        assert kq6082.library_version() is None
    finally:
        _library.use(None)
