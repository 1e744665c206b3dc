"""The stabilize options: one table of what each keyword takes.

The library forgives what it is given (a strength of "7" smooths with 0, an
unknown preset falls back to "fast", an unknown key is ignored), so every
keyword is checked here first: TypeError for a wrong type or an unknown
keyword, ValueError for a value out of range, FileNotFoundError for a file
that is not there, all before any work starts. A new option is one row of
OPTIONS and one keyword in the signatures of stabilize and stabilize_job.
"""

from __future__ import annotations

import json
import numbers
import os
import re
import stat
from typing import Any, Callable, Mapping, Union

from ._documents import FileNotFoundError

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

PRESETS = (
    "ultrafast",
    "superfast",
    "veryfast",
    "faster",
    "fast",
    "medium",
    "slow",
    "slower",
    "veryslow",
    "placebo",
)
AUDIO_MODES = ("aac", "copy", "none")
STREAM_SETS = ("all", "first")
CODECS = ("h264", "h265", "av1", "vp9")
_CODEC_LABELS = {"h264": "H.264", "h265": "H.265", "av1": "AV1", "vp9": "VP9"}
# The containers and the codecs each takes; the library writes MP4 content
# under any other name, and refuses a container that cannot hold the codec.
_CONTAINER_CODECS = {
    ".mp4": CODECS,
    ".mov": ("h264", "h265"),
    ".m4v": CODECS,
    ".mkv": CODECS,
    ".webm": ("av1", "vp9"),
    ".avi": ("h264",),
    ".ts": ("h264", "h265"),
}
VIDEO_EXTENSIONS = tuple(_CONTAINER_CODECS)


def _extension_hint(codec: str) -> str:
    fits = [e for e, codecs in _CONTAINER_CODECS.items() if codec in codecs]
    return "use " + ", ".join(fits[:-1]) + " or " + fits[-1]

# A check takes the keyword and its value and returns the value as the
# options document holds it, or raises.
Check = Callable[[str, Any], Any]


def _type_name(value: Any) -> str:
    return type(value).__name__


def _number(low: float, high: float) -> Check:
    def check(name: str, value: Any) -> Any:
        # bool is an int to Python, but strength=True is a mistake.
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"{name} must be a number, not {_type_name(value)}")
        if not low <= value <= high:  # NaN fails too
            raise ValueError(f"{name} must be from {low:g} to {high:g}, not {value!r}")
        # numpy's numbers are no JSON; the library takes fractions.
        return int(value) if isinstance(value, numbers.Integral) else float(value)

    return check


def _choice(*values: str) -> Check:
    listed = ", ".join(repr(v) for v in values)

    def check(name: str, value: Any) -> Any:
        if not isinstance(value, str):
            raise TypeError(f"{name} must be a str, not {_type_name(value)}")
        # Letter case does not matter to the library either.
        if value.lower() not in values:
            raise ValueError(f"{name} must be one of {listed}, not {value!r}")
        return value.lower()

    return check


def _flag(name: str, value: Any) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be True or False, not {_type_name(value)}")
    return value


def _file(name: str, value: Any) -> str:
    path = path_text(value, name)
    try:
        is_file = stat.S_ISREG(os.stat(path).st_mode)
    except OSError:
        is_file = False
    if not is_file:
        raise FileNotFoundError(f"no such {name} file", filename=path)
    return path


OPTIONS: Mapping[str, Check] = {
    "mode": _choice("smooth", "optical"),
    "strength": _number(0, 10),
    "crop": _choice("max"),
    "sharpen": _flag,
    "keep_audio": _flag,
    "transforms": _file,
    "settings": _file,
    "crf": _number(0, 51),
    "preset": _choice(*PRESETS),
    "bitrate": _number(1000, 2_000_000_000),
    "audio": _choice(*AUDIO_MODES),
    "streams": _choice(*STREAM_SETS),
    "path": _choice("optimal", "average"),
    "codec": _choice(*CODECS),
    "pixel_format": _choice("auto", "source"),
    "overwrite": _flag,
}

# Pairs the library would settle silently by ignoring one of them.
_EXCLUSIVE = (("crf", "bitrate"),)


def path_text(value: Any, name: str) -> str:
    """A path argument as str (bytes become surrogate escapes); TypeError
    for anything else, ValueError for an empty one or a NUL byte."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(
            f"{name} must be a path (str, bytes or os.PathLike), not {_type_name(value)}"
        )
    text = os.fsdecode(value)
    if not text:
        raise ValueError(f"{name} is an empty path")
    if "\0" in text:
        raise ValueError(f"{name} holds a NUL byte: {text!r}")
    return text


def checked_options(function: str, given: Mapping[str, Any]) -> dict[str, Any]:
    """The options document's members for the keywords given; None means
    "not given"."""
    unknown = sorted(set(given) - set(OPTIONS))
    if unknown:
        raise TypeError(f"{function}() got an unexpected keyword argument {unknown[0]!r}")
    options = {
        name: OPTIONS[name](name, value) for name, value in given.items() if value is not None
    }
    for first, second in _EXCLUSIVE:
        if first in options and second in options:
            raise ValueError(f"{first} and {second} exclude each other: give one")
    if options.get("keep_audio") is False and options.get("audio", "none") != "none":
        raise ValueError(f"keep_audio=False drops the sound that audio={options['audio']!r} keeps")
    return options


def check_extension(path: str, codec: str = "h264") -> None:
    """ValueError unless the output's extension names a container that
    takes the codec; a device or a pipe, which is written in place, needs
    none."""
    try:
        mode = os.stat(path).st_mode
        if stat.S_ISCHR(mode) or stat.S_ISFIFO(mode):
            return
    except OSError:
        pass
    extension = os.path.splitext(os.path.basename(path))[1]
    hint = _extension_hint(codec)
    if not extension:
        raise ValueError(f"{path}: no extension to choose a container: {hint}")
    if codec not in _CONTAINER_CODECS.get(extension.lower(), ()):
        raise ValueError(f"{path}: no {_CODEC_LABELS[codec]} container for {extension}: {hint}")


# A byte of a path that is no UTF-8 is a surrogate escape in str; the
# library reads \u0080..\u00ff as that byte, the form its own documents give
# it, so a name it reported names the same file when handed back.
_RAW_BYTE_CHAR = re.compile("[\udc80-\udcff]")


def document(options: Mapping[str, Any]) -> bytes:
    """The options document the library reads."""
    # The values are checked to be finite.
    text = json.dumps(dict(options), ensure_ascii=False, allow_nan=False)
    text = _RAW_BYTE_CHAR.sub(lambda m: f"\\u00{ord(m.group()) - 0xDC00:02x}", text)
    return text.encode("utf-8")
