"""The package's build backend: setuptools' own, found where Debian installs it.

pip builds a package in an isolated environment into which it installs the build requirements
from an index. With no index reachable, as on a machine that takes its software from Debian only,
that fails before anything is built. So the project asks for nothing and, when the isolated
environment lacks setuptools and wheel, uses the system's (python3-setuptools, python3-wheel).
Where they are importable anyway (no isolation, a virtual environment with them) nothing changes.
"""
import sys
import sysconfig


def _system_site_packages():
    # Debian's own modules live in /usr/lib/python3/dist-packages; sysconfig names the
    # interpreter's base purelib for other layouts.
    yield "/usr/lib/python3/dist-packages"
    yield sysconfig.get_path("purelib", vars={"base": sys.base_prefix})


try:
    import setuptools  # noqa: F401
    import wheel  # noqa: F401
except ImportError:
    sys.path.extend(path for path in _system_site_packages() if path not in sys.path)

from setuptools import build_meta as _setuptools  # noqa: E402
from setuptools.build_meta import *  # noqa: E402,F401,F403


def get_requires_for_build_wheel(config_settings=None):
    """Nothing to install: setuptools and wheel are at hand (above); CMake, a C++ compiler and
    pybind11's CMake files come from the system."""
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


prepare_metadata_for_build_wheel = _setuptools.prepare_metadata_for_build_wheel
