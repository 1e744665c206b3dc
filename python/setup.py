"""Builds the package, with libmorvane beside it when one is at hand.

The library bundled is the one MORVANE_LIB names at build time, else the
one built in the repository's build/ directory. Without either the package
is pure Python and finds the library when it is imported (MORVANE_LIB, or
the system's loader).
"""

import os
import shutil
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

try:
    from wheel.bdist_wheel import bdist_wheel
except ImportError:  # no wheel package: building a wheel is not possible anyway
    bdist_wheel = None

SONAME = "libmorvane.so.1"
HERE = Path(__file__).resolve().parent


def library_to_bundle():
    configured = os.environ.get("MORVANE_LIB")
    if configured:
        path = Path(configured)
        if path.is_dir():
            path = path / SONAME
        if not path.is_file():
            raise SystemExit(f"MORVANE_LIB names no library: {path}")
        return path
    built = HERE.parent / "build" / SONAME
    return built if built.is_file() else None


LIBRARY = library_to_bundle()


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        if LIBRARY is not None:
            target = Path(self.build_lib) / "morvane" / SONAME
            self.announce(f"bundling {LIBRARY} as {target}", level=2)
            shutil.copyfile(LIBRARY, target)  # the file itself, not a link


commands = {"build_py": BuildWithLibrary}

if bdist_wheel is not None:

    class PlatformWheel(bdist_wheel):
        """A wheel that carries the library holds machine code for this platform."""

        def finalize_options(self):
            super().finalize_options()
            if LIBRARY is not None:
                self.root_is_pure = False

        def get_tag(self):
            python, abi, platform = super().get_tag()
            if LIBRARY is not None:
                python, abi = "py3", "none"  # ctypes only: any Python 3 will do
            return python, abi, platform

    commands["bdist_wheel"] = PlatformWheel

setup(cmdclass=commands)
