"""Finding libmorvane and declaring its twelve calls for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path

SONAME = "libmorvane.so.1"

_c_int = ctypes.c_int
_c_text = ctypes.c_char_p

# name: (result type, argument types), in the order of the C header.
_PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "morvane_last_error": (_c_text, []),
    "morvane_version": (_c_text, []),
    "morvane_probe": (_c_int, [_c_text, ctypes.POINTER(_c_text)]),
    "morvane_analyze_start": (_c_int, [_c_text, _c_text]),
    "morvane_stabilize_start": (_c_int, [_c_text, _c_text, _c_text]),
    "morvane_status": (_c_int, [_c_int]),
    "morvane_progress": (_c_text, [_c_int]),
    "morvane_result": (_c_text, [_c_int]),
    "morvane_cancel": (None, [_c_int]),
    "morvane_free": (None, [_c_int]),
    "morvane_analyze": (_c_int, [_c_text, _c_text, ctypes.POINTER(_c_text)]),
    "morvane_stabilize": (_c_int, [_c_text, _c_text, _c_text, ctypes.POINTER(_c_text)]),
}


def _candidates() -> list[tuple[str, str]]:
    """(where, what to load) in the order they are tried."""
    found: list[tuple[str, str]] = []
    beside = Path(__file__).resolve().parent
    for name in (SONAME, "libmorvane.so"):
        if (beside / name).is_file():
            found.append(("beside the package", str(beside / name)))
            break
    if found:
        return found
    configured = os.environ.get("MORVANE_LIB")
    if configured:
        path = Path(configured)
        if path.is_dir():
            path = path / SONAME
        return [("MORVANE_LIB", str(path))]
    found.append(("the system loader", SONAME))
    by_search = ctypes.util.find_library("morvane")
    if by_search and by_search != SONAME:
        found.append(("the system loader", by_search))
    return found


def _declare(lib: ctypes.CDLL) -> None:
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(lib, name)  # AttributeError: not this library
        function.restype = restype
        function.argtypes = argtypes


def load() -> tuple[ctypes.CDLL, str]:
    """The library and the path or name it was loaded from; ImportError when none loads."""
    tried: list[str] = []
    for where, what in _candidates():
        try:
            # CDLL releases the GIL around every call, so a blocking call
            # (morvane_free, the probe) never stalls other Python threads.
            lib = ctypes.CDLL(what)
            _declare(lib)
        except (OSError, AttributeError) as exc:
            tried.append(f"{what} ({where}): {exc}")
            continue
        return lib, what
    raise ImportError(
        "morvane: cannot load libmorvane: "
        + "; ".join(tried)
        + ". Install the library (cmake --install), set MORVANE_LIB to the path of "
        + SONAME
        + ", or install the package with the library beside it."
    )
