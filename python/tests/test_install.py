"""The package as installed: by CMake beside the library, and by pip into a venv."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from conftest import PACKAGE_ROOT

# Print where the package and its library came from, and the version.
REPORT = (
    "import morvane; print(morvane.__file__, morvane.library_path, morvane.version(), sep='\\n')"
)


def run_isolated(python: str, *, path: str | None = None) -> list[str]:
    """Runs REPORT with no MORVANE_LIB, so the library beside the package is used."""
    env = {k: v for k, v in os.environ.items() if k not in ("MORVANE_LIB", "PYTHONPATH")}
    if path:
        env["PYTHONPATH"] = path
    done = subprocess.run(
        [python, "-c", REPORT], env=env, capture_output=True, text=True, timeout=60, cwd="/"
    )
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()


def test_cmake_installs_the_package_with_the_library(tmp_path):
    build = os.environ.get("MORVANE_TEST_BUILD_DIR")
    if not build:
        pytest.skip("MORVANE_TEST_BUILD_DIR names no build directory")
    cmake = os.environ.get("MORVANE_TEST_CMAKE", "cmake")
    prefix = tmp_path / "prefix"
    subprocess.run(
        [cmake, "--install", build, "--prefix", prefix, "--component", "python"],
        check=True,
        capture_output=True,
    )
    (package,) = prefix.glob("lib/python3*/*-packages/morvane")
    assert sorted(p.name for p in package.iterdir()) == sorted(
        [
            "__init__.py",
            "_documents.py",
            "_jobs.py",
            "_library.py",
            "_options.py",
            "batch.py",
            "py.typed",
            "libmorvane.so.1",
        ]
    )
    init, library, version = run_isolated(sys.executable, path=str(package.parent))
    assert Path(init).parent == package and Path(library) == package / "libmorvane.so.1"
    assert version.startswith("1.0.0 (")


def test_pip_installs_offline_into_a_venv(tmp_path):
    # A copy of the source, so the build's by-products stay out of the tree.
    source = tmp_path / "src"
    shutil.copytree(
        PACKAGE_ROOT,
        source,
        ignore=shutil.ignore_patterns("tests", "build", "*.egg-info", "__pycache__"),
    )
    venv = tmp_path / "venv"
    # The system's pip serves the venv; with Debian's Dask visible in it.
    subprocess.run(
        [sys.executable, "-m", "venv", "--system-site-packages", "--without-pip", venv], check=True
    )
    python = str(venv / "bin" / "python")
    subprocess.run(
        [python, "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation", source],
        check=True,
        capture_output=True,
        env=dict(
            os.environ, PIP_DISABLE_PIP_VERSION_CHECK="1"
        ),  # MORVANE_LIB: the library to bundle
    )
    init, library, version = run_isolated(python)
    assert (
        Path(init).is_relative_to(venv) and Path(library) == Path(init).parent / "libmorvane.so.1"
    )
    assert version.startswith("1.0.0 (")
