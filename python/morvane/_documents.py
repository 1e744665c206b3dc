"""The library's JSON documents as Python values, and its errors."""

from __future__ import annotations

import builtins
import dataclasses
import errno
import json
import os
import re
import sys
from typing import Any, Mapping, TypeVar


class Error(Exception):
    """A failure reported by the library, with its own message.

    ``message`` is the library's text, ``filename`` the file it is about
    (the job's input, mostly) or None; ``str()`` puts the file first, as
    the command line does. ``code`` is the start call's result (-1, -2 or
    -9) when a job could not be started, else None.
    """

    def __init__(self, message: str, code: int | None = None, filename: str | None = None) -> None:
        super().__init__(message)
        self.message = message
        self.code = code
        self.filename = filename

    def __str__(self) -> str:
        return f"{self.filename}: {self.message}" if self.filename else self.message

    def __repr__(self) -> str:
        extras = "".join(
            f", {name}={value!r}"
            for name, value in (("code", self.code), ("filename", self.filename))
            if value is not None
        )
        return f"{type(self).__name__}({self.message!r}{extras})"

    # Batches carry errors between processes.
    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.message, self.code, self.filename))


class Cancelled(Error):
    """The job was cancelled before it finished."""


class FileNotFoundError(Error, builtins.FileNotFoundError):
    """A file the call needs is missing: both a morvane.Error and the
    built-in FileNotFoundError, whose ``errno`` and ``filename`` it sets."""

    def __init__(self, message: str, code: int | None = None, filename: str | None = None) -> None:
        super().__init__(message, code, filename)
        self.errno = errno.ENOENT
        self.strerror = message


# How the library's messages end when a file is missing.
_MISSING = os.strerror(errno.ENOENT)


def error_for(message: str, filename: str | None, code: int | None = None) -> Error:
    """The Error that fits a library message about ``filename``."""
    if message.endswith(_MISSING):
        return FileNotFoundError(message, code, filename)
    return Error(message, code, filename)


def decode_text(raw: bytes) -> str:
    """Library text as str. Paths in it are the caller's bytes, which need
    not be valid UTF-8; os.fsencode() gives those bytes back."""
    return raw.decode(sys.getfilesystemencoding(), "surrogateescape")


# The library writes each byte of a path that is not UTF-8 as \u0080..\u00ff
# (after an even run of backslashes, so not an escaped backslash and a "u").
# As surrogate escapes they decode to str that os.fsencode() turns back
# into those bytes, as raw bytes would.
_RAW_BYTE = re.compile(rb"(?<!\\)((?:\\\\)*)\\u00([89a-fA-F][0-9a-fA-F])")


def _raw_bytes_as_surrogates(raw: bytes) -> bytes:
    return _RAW_BYTE.sub(lambda m: m.group(1) + b"\\udc" + m.group(2), raw)


def parse_document(raw: bytes) -> dict[str, Any]:
    text = decode_text(_raw_bytes_as_surrogates(raw))
    try:
        # Failure documents carry control characters unescaped.
        document = json.loads(text, strict=False)
    except ValueError:
        raise Error(f"unreadable reply from the library: {text[:200]!r}") from None
    if not isinstance(document, dict):
        raise Error(f"unexpected reply from the library: {text[:200]!r}")
    return document


@dataclasses.dataclass(frozen=True)
class Analysis:
    """A finished analysis. Its transforms and settings files stay on disk."""

    shakiness: float
    suggested_mode: str
    suggested_strength: int
    frames: int
    max_shift_px: float
    elapsed_ms: int
    transforms_path: str
    settings_path: str
    #: frame pairs whose motion could not be measured, and those that are cuts
    unmeasured_pairs: int
    cuts: int
    #: members of the document this version of the package does not know
    extra: dict[str, Any] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass(frozen=True)
class Result:
    """A finished stabilisation."""

    output: str
    duration_s: float
    size_mb: float
    crop_percent: float
    frames: int
    elapsed_ms: int
    #: how the output's audio streams were made, in their order: "aac",
    #: "opus" (in WebM), "copy", "aac,copy"..., or "none" when it has none
    audio: str
    #: the input streams the output could not keep, "index:type:codec"
    #: separated by commas ("3:subtitle:hdmv_pgs_subtitle"); "" when none
    left_out: str
    #: the video codec: "h264", "h265", "av1" or "vp9"
    codec: str
    #: the video's pixel format, FFmpeg's name ("yuv420p", "yuv422p10le")
    pixel_format: str
    #: members of the document this version of the package does not know
    extra: dict[str, Any] = dataclasses.field(default_factory=dict)


_Doc = TypeVar("_Doc", Analysis, Result)

_CONVERT = {"float": float, "int": int, "str": str}


def from_document(cls: type[_Doc], document: Mapping[str, Any]) -> _Doc:
    """A success document as ``cls``; "ok" is dropped, unknown keys go to extra."""
    values: dict[str, Any] = {}
    extra = {k: v for k, v in document.items() if k != "ok"}
    for field in dataclasses.fields(cls):
        if field.name == "extra":
            continue
        if field.name not in extra:
            raise Error(f"reply lacks {field.name!r}: {dict(document)!r}")
        value = extra.pop(field.name)
        try:
            values[field.name] = _CONVERT[str(field.type)](value)
        except (TypeError, ValueError):
            raise Error(f"reply has a bad {field.name!r}: {value!r}") from None
    return cls(**values, extra=extra)
