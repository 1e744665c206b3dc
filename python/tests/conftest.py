"""Fixtures: generated clips and helpers to look into outputs.

The build passes MORVANE_LIB (the freshly built library) and
MORVANE_MAKE_TEST_MEDIA (the clip generator) through the environment.
"""

from __future__ import annotations

import faulthandler
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Callable, Iterator

import pytest

PACKAGE_ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(PACKAGE_ROOT))

import morvane  # noqa: E402  (the package in this tree, not an installed one)


def _generator() -> str:
    tool = os.environ.get("MORVANE_MAKE_TEST_MEDIA")
    if not tool:
        pytest.exit("MORVANE_MAKE_TEST_MEDIA must name build/tools/make_test_media", returncode=2)
    return tool


def make_clip_at(path: Path, *args: str) -> Path:
    """A clip made by the generator; args as its command line takes them."""
    subprocess.run([_generator(), os.fsencode(path), *args], check=True)
    return path


SHORT = ("--size", "160x120", "--frames", "20", "--shake", "3", "--audio", "48000:2")
# Long enough that a job is still running when a test stops it.
LONG = ("--size", "320x240", "--frames", "300", "--shake", "3")


@pytest.fixture(scope="session")
def clips(tmp_path_factory: pytest.TempPathFactory) -> dict[str, Path]:
    where = tmp_path_factory.mktemp("clips")
    made = {
        "short": make_clip_at(where / "short.mp4", *SHORT),
        "long": make_clip_at(where / "long.mp4", *LONG),
    }
    corrupt = where / "corrupt.mp4"
    corrupt.write_bytes(made["short"].read_bytes()[:3000])
    made["corrupt"] = corrupt
    return made


@pytest.fixture
def copy_clip(tmp_path: Path, clips: dict[str, Path]) -> Callable[..., Path]:
    """A copy of the short clip under a name of the test's choosing (str or bytes)."""

    def copy(name: str | bytes) -> Path:
        target = os.path.join(os.fsencode(tmp_path), os.fsencode(name))
        shutil.copyfile(clips["short"], target)
        return Path(os.fsdecode(target))

    return copy


def video_md5(path: str | os.PathLike[str]) -> list[str]:
    """Checksums of the decoded video frames."""
    out = subprocess.run(
        ["ffmpeg", "-v", "error", "-i", os.fsencode(path), "-map", "0:v", "-f", "framemd5", "-"],
        check=True,
        capture_output=True,
    ).stdout.decode()
    return [line.rsplit(",", 1)[1].strip() for line in out.splitlines() if not line.startswith("#")]


def forget(analysis: morvane.Analysis) -> None:
    """Removes the files an analysis leaves on disk."""
    for path in (analysis.transforms_path, analysis.settings_path):
        if os.path.exists(path):
            os.remove(path)


@pytest.fixture
def analysed(clips: dict[str, Path]) -> Iterator[Callable[[os.PathLike[str]], morvane.Analysis]]:
    """analyze() whose files are removed when the test ends."""
    done: list[morvane.Analysis] = []

    def run(path: os.PathLike[str]) -> morvane.Analysis:
        done.append(morvane.analyze(path))
        return done[-1]

    yield run
    for analysis in done:
        forget(analysis)


@pytest.fixture
def private_tmpdir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Path:
    """A fresh TMPDIR for this process and every worker it starts."""
    where = tmp_path / "tmp"
    where.mkdir()
    monkeypatch.setenv("TMPDIR", str(where))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return where


@pytest.fixture
def watchdog() -> Iterator[None]:
    """Ends the whole run, with every thread's stack, should the test hang:
    a cluster that waits for ever must not stall CI."""
    faulthandler.dump_traceback_later(180, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()
