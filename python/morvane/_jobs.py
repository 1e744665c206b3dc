"""Jobs over the C interface, and the calls built on them."""

from __future__ import annotations

import atexit
import collections
import contextlib
import ctypes
import enum
import os
import stat
import threading
import time
import weakref
from typing import Any, Callable, Generic, Optional, TypeVar

from . import _library
from ._documents import (
    Analysis,
    Cancelled,
    Error,
    FileNotFoundError,
    Result,
    decode_text,
    error_for,
    from_document,
    parse_document,
)
from ._options import StrPath, check_extension, checked_options, document, path_text

_lib, library_path = _library.load()

ProgressCallback = Callable[[dict], Any]

# Status is looked at this often while waiting; progress is handed out
# every tenth of a second.
_STATUS_POLL_S = 0.01
_PROGRESS_POLL_S = 0.1


class State(enum.IntEnum):
    """A job's state as morvane_status reports it."""

    RUNNING = 2
    DONE = 3
    CANCELLED = 4
    FAILED = 5


def _path_arg(path: StrPath, name: str = "path") -> bytes:
    return os.fsencode(path_text(path, name))


def _last_error() -> str:
    # Per thread in the library: read it on the thread of the failing call.
    return decode_text(_lib.morvane_last_error() or b"")


def version() -> str:
    """The library's version text, e.g. "1.0.0 (libavformat 59.27.100, swscale 6)"."""
    return decode_text(_lib.morvane_version())


def probe(path: StrPath) -> dict[str, Any]:
    """A media file's properties: duration_s, width, height, fps, has_audio,
    codec, size_bytes, bitrate (and whatever later libraries add)."""
    encoded = _path_arg(path)
    reply = ctypes.c_char_p()
    if not _lib.morvane_probe(encoded, ctypes.byref(reply)):
        raise error_for(_last_error(), os.fsdecode(encoded))
    document = parse_document(reply.value or b"")
    document.pop("ok", None)
    return document


class _Analyses:
    """The latest finished analysis of each input path in this process, so
    that stabilize() knows whether it must analyse first. Keyed, like the
    library's registry, by the exact bytes of the path."""

    _KEPT = 64

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._transforms: collections.OrderedDict[bytes, str] = collections.OrderedDict()

    def record(self, src: bytes, transforms: str) -> None:
        with self._lock:
            self._transforms.pop(src, None)
            self._transforms[src] = transforms
            while len(self._transforms) > self._KEPT:
                self._transforms.popitem(last=False)

    def forget(self, src: bytes) -> None:
        with self._lock:
            self._transforms.pop(src, None)

    def find(self, src: bytes) -> Optional[str]:
        """The transforms file of the input's analysis while it is still on disk."""
        with self._lock:
            transforms = self._transforms.get(src)
        if transforms is not None and not os.path.isfile(transforms):
            self.forget(src)
            return None
        return transforms


_analyses = _Analyses()

# Every job not yet freed, so that none outlives the interpreter: a job
# left running would leave its partial output behind.
_live: weakref.WeakSet[Job[Any]] = weakref.WeakSet()
_live_lock = threading.RLock()  # a job's __del__ may run while it is held


# The files of analyses that stabilize() made for itself and has not
# removed yet.
_made: set[str] = set()


def _remove_made(paths: list[str]) -> None:
    for path in paths:
        with contextlib.suppress(OSError):
            os.remove(path)
        with _live_lock:
            _made.discard(path)


def close_all() -> None:
    """Cancels and frees every job of this process that is not freed yet,
    and removes the analyses stabilize() made for itself."""
    with _live_lock:
        jobs = list(_live)
        made = list(_made)
    for job in jobs:
        with contextlib.suppress(Exception):
            job.close()
    _remove_made(made)


atexit.register(close_all)


T = TypeVar("T", Analysis, Result)


class Job(Generic[T]):
    """One analysis or stabilize job of the library.

    Use it as a context manager: leaving the block cancels the job if it
    still runs, waits for it to wind up and frees it. The final state and
    document are kept, so ``status()`` and ``result()`` work afterwards.
    Any thread may call a job's methods.
    """

    def __init__(self, job_id: int, kind: str, result_type: type[T], src: bytes) -> None:
        self._id: Optional[int] = job_id
        self.kind = kind
        self._result_type: type[T] = result_type
        self._src = src
        #: the input file, as the errors name it
        self.filename = os.fsdecode(src)
        # The library forbids freeing a job while another call for it runs.
        self._lock = threading.RLock()
        # A forked child inherits the object but not the job's thread.
        self._pid = os.getpid()
        self._final_state: Optional[State] = None
        self._final_progress: dict[str, Any] = {}
        self._final_document: Optional[dict[str, Any]] = None
        with _live_lock:
            _live.add(self)

    @property
    def id(self) -> Optional[int]:
        """The library's job id, None once the job is freed (ids are reused)."""
        return self._id

    @property
    def closed(self) -> bool:
        return self._id is None

    def __repr__(self) -> str:
        where = "closed" if self._id is None else f"id={self._id}"
        return f"<morvane.Job {self.kind} {where} {self.status().name}>"

    def __enter__(self) -> Job[T]:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __del__(self) -> None:
        # A forgotten job would hold one of the library's 16 slots for good.
        try:
            self.close()
        except Exception:
            pass

    def status(self) -> State:
        with self._lock:
            if self._id is None:
                assert self._final_state is not None
                return self._final_state
            return State(_lib.morvane_status(self._id))

    def progress(self) -> dict[str, Any]:
        """The progress document: state, percent, pass ("detect" or
        "transform"), frames_done, frames_total. While the job runs, percent
        goes from 0 to 99 and frames_total is an estimate; once it is done
        they are 100 and the frames it went through."""
        with self._lock:
            if self._id is None:
                return dict(self._final_progress)
            document = parse_document(_lib.morvane_progress(self._id))
            if document.get("state") == State.RUNNING:
                return document
            self._keep_outcome()
            return dict(self._final_progress)

    def cancel(self) -> None:
        """Asks the job to stop and returns at once; it ends as cancelled."""
        with self._lock:
            if self._id is not None:
                _lib.morvane_cancel(self._id)

    def wait(
        self, timeout: Optional[float] = None, progress: Optional[ProgressCallback] = None
    ) -> bool:
        """Blocks until the job has ended or ``timeout`` seconds have passed;
        True when it has ended. ``progress`` gets the progress document about
        ten times a second, on this thread, and once more at the end.

        A KeyboardInterrupt while waiting cancels and frees the job before
        it propagates.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        next_report = time.monotonic()
        try:
            while True:
                ended = self.status() != State.RUNNING
                now = time.monotonic()
                if progress is not None and (ended or now >= next_report):
                    progress(self.progress())
                    next_report = now + _PROGRESS_POLL_S
                if ended:
                    return True
                if deadline is not None and now >= deadline:
                    return False
                pause = _STATUS_POLL_S
                if deadline is not None:
                    pause = min(pause, max(deadline - now, 0.0))
                time.sleep(pause)
        except KeyboardInterrupt:
            self.close()
            raise

    def result(self, timeout: Optional[float] = None) -> T:
        """Waits for the job, then returns its result or raises Error
        (Cancelled for a cancelled job, FileNotFoundError for a missing
        file); TimeoutError when ``timeout`` seconds pass first."""
        if not self.wait(timeout):
            raise TimeoutError(f"morvane job {self._id} still running")
        with self._lock:
            if self._id is not None:
                self._keep_outcome()
            return self._outcome()

    def close(self) -> None:
        """Cancels the job if it still runs, waits for it to end and frees
        it. Safe to call more than once."""
        with self._lock:
            job = self._id
            if job is None or self._pid != os.getpid():
                return
            try:
                if _lib.morvane_status(job) == State.RUNNING:
                    _lib.morvane_cancel(job)
                    # The job stops after its current packet; its document
                    # must be read before the free, which discards it.
                    while _lib.morvane_status(job) == State.RUNNING:
                        time.sleep(0.002)
                self._keep_outcome()
            finally:
                if self._final_document is None:
                    # Interrupted before the job wound up: it ends cancelled.
                    self._final_state = State.CANCELLED
                    self._final_document = {"ok": False, "error": ""}
                self._id = None
                _lib.morvane_free(job)
                with _live_lock:
                    _live.discard(self)

    # Called with the lock held on a job that has ended and is not yet freed.
    def _keep_outcome(self) -> None:
        assert self._id is not None
        if self._final_document is not None:
            return
        state = State(_lib.morvane_status(self._id))
        final = parse_document(_lib.morvane_progress(self._id))
        self._final_document = parse_document(_lib.morvane_result(self._id))
        if state == State.DONE:
            # The library leaves a finished job at its last count while
            # running, of an estimated total; the result has the frames.
            frames = self._final_document.get("frames", final.get("frames_done", 0))
            final.update(percent=100, frames_done=frames, frames_total=frames)
        self._final_progress = final
        self._final_state = state
        if self.kind == "analyze":
            if state == State.DONE:
                _analyses.record(self._src, str(self._final_document.get("transforms_path")))
            else:
                _analyses.forget(self._src)

    def _outcome(self) -> T:
        document = self._final_document
        assert document is not None
        if self._final_state == State.DONE:
            return from_document(self._result_type, document)
        message = str(document.get("error") or "")
        if self._final_state == State.CANCELLED:
            raise Cancelled(message or "cancelled", filename=self.filename)
        raise error_for(message or f"{self.kind} failed", self.filename)


def _start(code: int, kind: str, result_type: type[T], src: bytes) -> Job[T]:
    if code < 0:
        raise error_for(_last_error(), os.fsdecode(src), code)
    return Job(code, kind, result_type, src)


def analyze_job(path: StrPath, settings: Optional[StrPath] = None) -> Job[Analysis]:
    """Starts an analysis of ``path``. ``settings`` names where its settings
    file goes (a temporary file when not given)."""
    src = _path_arg(path)
    settings_arg = None if settings is None else _path_arg(settings, "settings")
    return _start(_lib.morvane_analyze_start(src, settings_arg), "analyze", Analysis, src)


def _option_keywords(given: dict[str, Any]) -> dict[str, Any]:
    """The keyword arguments of a stabilize call that are options."""
    return {k: v for k, v in given.items() if k not in ("src", "dst", "progress")}


def _check_output(src: bytes, dst: bytes, codec: str) -> None:
    """What the render would refuse late, refused before any work."""
    output = os.fsdecode(dst)
    check_extension(output, codec)
    directory = os.path.dirname(output) or "."
    if not os.path.isdir(directory):
        raise FileNotFoundError(f"no such directory: {directory}", filename=output)
    with contextlib.suppress(OSError):
        if stat.S_ISDIR(os.stat(dst).st_mode):
            raise Error("is a directory", filename=output)
        if os.path.samefile(src, dst):
            raise Error("output is the input file", filename=output)


def _start_stabilize(src: bytes, dst: bytes, options: dict[str, Any]) -> Job[Result]:
    if "transforms" not in options and "settings" not in options:
        # The input's latest analysis through this package, named outright
        # so that no later analysis of other inputs can push it out.
        known = _analyses.find(src)
        if known is not None:
            options = dict(options, transforms=known)
    code = _lib.morvane_stabilize_start(src, dst, document(options))
    return _start(code, "stabilize", Result, src)


def stabilize_job(
    src: StrPath,
    dst: StrPath,
    *,
    mode: Optional[str] = None,
    strength: Optional[float] = None,
    crop: Optional[str] = None,
    sharpen: Optional[bool] = None,
    keep_audio: Optional[bool] = None,
    transforms: Optional[StrPath] = None,
    settings: Optional[StrPath] = None,
    crf: Optional[float] = None,
    preset: Optional[str] = None,
    bitrate: Optional[float] = None,
    audio: Optional[str] = None,
    streams: Optional[str] = None,
    path: Optional[str] = "optimal",
    codec: Optional[str] = None,
    pixel_format: Optional[str] = None,
    overwrite: Optional[bool] = None,
) -> Job[Result]:
    """Starts a stabilisation of ``src`` into ``dst``, along the analysis
    that ``transforms`` or ``settings`` names, else the latest analysis of
    ``src`` in this process (stabilize() analyses first when there is none).
    The options are those of stabilize()."""
    options = checked_options("stabilize_job", _option_keywords(locals()))
    source, target = _path_arg(src, "src"), _path_arg(dst, "dst")
    _check_output(source, target, options.get("codec", "h264"))
    return _start_stabilize(source, target, options)


def analyze(
    path: StrPath, settings: Optional[StrPath] = None, progress: Optional[ProgressCallback] = None
) -> Analysis:
    """Analyses ``path`` to its end; see analyze_job and Job.wait."""
    with analyze_job(path, settings) as job:
        job.wait(progress=progress)
        return job.result()


def _while_running(progress: Optional[ProgressCallback]) -> Optional[ProgressCallback]:
    """The callback for a first pass, whose end is not the call's end."""
    if progress is None:
        return None
    return lambda report: progress(report) if report.get("state") == State.RUNNING else None


def stabilize(
    src: StrPath,
    dst: StrPath,
    *,
    mode: Optional[str] = None,
    strength: Optional[float] = None,
    crop: Optional[str] = None,
    sharpen: Optional[bool] = None,
    keep_audio: Optional[bool] = None,
    transforms: Optional[StrPath] = None,
    settings: Optional[StrPath] = None,
    crf: Optional[float] = None,
    preset: Optional[str] = None,
    bitrate: Optional[float] = None,
    audio: Optional[str] = None,
    streams: Optional[str] = None,
    path: Optional[str] = "optimal",
    codec: Optional[str] = None,
    pixel_format: Optional[str] = None,
    overwrite: Optional[bool] = None,
    progress: Optional[ProgressCallback] = None,
) -> Result:
    """Stabilises ``src`` into ``dst`` and returns the Result.

    The container follows from the extension of ``dst``: .mp4 .m4v .mkv
    take every codec, .webm VP9 and AV1 (with Opus sound), .mov and .ts
    H.264 and H.265, .avi H.264; an existing ``dst`` is replaced once the new one is
    complete, unless ``overwrite=False``. Without ``transforms`` or ``settings`` the latest analysis of
    ``src`` in this process is used, and when there is none, ``src`` is
    analysed first and that analysis's files are removed at the end.

    mode        "smooth" (default) or "optical": the analysis suggests one;
                both render alike
    strength    smoothing, 0 to 10 (default 5; fractions are rounded)
    crop        "max": no zoom, borders may show (default: a zoom that hides them)
    sharpen     sharpen the rendered frames (default True)
    keep_audio  False drops the sound (as audio="none")
    transforms  the transforms file of an analysis
    settings    the settings file of an analysis, which names its transforms
    crf         constant quality, 0 (lossless) to 51, instead of a bit rate
    preset      the encoder's preset, "ultrafast" to "placebo" (default "fast")
    bitrate     the video's bit rate, 1000 to 2000000000 bit/s (default: the input's)
    audio       "aac" (default), "copy" (the input's packets where the
                container takes them) or "none", for every audio stream
    streams     "all" (default): every audio stream, subtitles, data and
                attachments the container takes; "first": the first
                audio stream alone
    path        "optimal" (default here): the camera held still where it can,
                panning at one speed where it must and easing between, within
                the crop the moving average takes; "average": that moving
                average (the library's own default, as None gives)
    codec       "h264" (default), "h265", "av1" or "vp9"; crf and preset
                keep H.264's scale and names, mapped onto the codec's own
    pixel_format "auto" (default): the input's bit depth (8 or 10) and
                chroma where the codec allows them, H.264 8-bit 4:2:0;
                "source": the input's for H.264 too (High 10, 4:2:2, 4:4:4)
    overwrite   False: a file at ``dst`` is never replaced, neither one there
                at the start nor one that appears while the job runs
                (morvane.Error "output file ... already exists"; default True)
    progress    called with each progress document; see Job.wait

    Every argument is checked before any work: TypeError for a wrong type,
    ValueError for a value out of range or an output extension whose
    container cannot hold the codec, morvane.FileNotFoundError for a missing file.
    """
    options = checked_options("stabilize", _option_keywords(locals()))
    source, target = _path_arg(src, "src"), _path_arg(dst, "dst")
    _check_output(source, target, options.get("codec", "h264"))
    made: list[str] = []
    if "transforms" not in options and "settings" not in options and not _analyses.find(source):
        analysis = analyze(source, progress=_while_running(progress))
        made = [analysis.transforms_path, analysis.settings_path]
        with _live_lock:
            _made.update(made)
        options["transforms"] = analysis.transforms_path
    try:
        with _start_stabilize(source, target, options) as job:
            job.wait(progress=progress)
            return job.result()
    finally:
        _remove_made(made)
