"""Jobs over the C interface, and the calls built on them."""

from __future__ import annotations

import ctypes
import enum
import json
import os
import threading
import time
from typing import Any, Callable, Generic, Optional, TypeVar, Union

from . import _library
from ._documents import (
    Analysis,
    Cancelled,
    Error,
    Result,
    decode_text,
    from_document,
    parse_document,
)

_lib, library_path = _library.load()

StrPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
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


def _path_arg(path: StrPath) -> bytes:
    encoded = os.fsencode(path)
    if b"\0" in encoded:
        raise ValueError("embedded null byte in path")
    return encoded


def _last_error() -> str:
    # Per thread in the library: read it on the thread of the failing call.
    return decode_text(_lib.morvane_last_error() or b"")


def version() -> str:
    """The library's version text, e.g. "1.0.0 (libavformat 59.27.100, swscale 6)"."""
    return decode_text(_lib.morvane_version())


def probe(path: StrPath) -> dict[str, Any]:
    """A media file's properties: duration_s, width, height, fps, has_audio,
    codec, size_bytes, bitrate (and whatever later libraries add)."""
    reply = ctypes.c_char_p()
    if not _lib.morvane_probe(_path_arg(path), ctypes.byref(reply)):
        raise Error(_last_error())
    document = parse_document(reply.value or b"")
    document.pop("ok", None)
    return document


T = TypeVar("T", Analysis, Result)


class Job(Generic[T]):
    """One analysis or stabilize job of the library.

    Use it as a context manager: leaving the block cancels the job if it
    still runs, waits for it to wind up and frees it. The final state and
    document are kept, so ``status()`` and ``result()`` work afterwards.
    Any thread may call a job's methods.
    """

    def __init__(self, job_id: int, kind: str, result_type: type[T]) -> None:
        self._id: Optional[int] = job_id
        self.kind = kind
        self._result_type: type[T] = result_type
        # The library forbids freeing a job while another call for it runs.
        self._lock = threading.RLock()
        # A forked child inherits the object but not the job's thread.
        self._pid = os.getpid()
        self._final_state: Optional[State] = None
        self._final_progress: dict[str, Any] = {}
        self._final_document: Optional[dict[str, Any]] = None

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
        """The progress document: state, percent (0..99), pass ("detect" or
        "transform"), frames_done, frames_total."""
        with self._lock:
            if self._id is None:
                return dict(self._final_progress)
            return parse_document(_lib.morvane_progress(self._id))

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
        (Cancelled for a cancelled job); TimeoutError when ``timeout``
        seconds pass first."""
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

    # Called with the lock held on a job that has ended and is not yet freed.
    def _keep_outcome(self) -> None:
        assert self._id is not None
        if self._final_document is None:
            self._final_state = State(_lib.morvane_status(self._id))
            self._final_progress = parse_document(_lib.morvane_progress(self._id))
            self._final_document = parse_document(_lib.morvane_result(self._id))

    def _outcome(self) -> T:
        document = self._final_document
        assert document is not None
        if self._final_state == State.DONE:
            return from_document(self._result_type, document)
        message = str(document.get("error") or "")
        if self._final_state == State.CANCELLED:
            raise Cancelled(message or "cancelled")
        raise Error(message or f"{self.kind} failed")


def _start(code: int, kind: str, result_type: type[T]) -> Job[T]:
    if code < 0:
        raise Error(_last_error(), code)
    return Job(code, kind, result_type)


def analyze_job(path: StrPath, settings: Optional[StrPath] = None) -> Job[Analysis]:
    """Starts an analysis of ``path``. ``settings`` names where its settings
    file goes (a temporary file when not given)."""
    settings_arg = None if settings is None else _path_arg(settings)
    return _start(_lib.morvane_analyze_start(_path_arg(path), settings_arg), "analyze", Analysis)


def _json_value(value: Any) -> Any:
    if isinstance(value, (bytes, os.PathLike)):
        return os.fsdecode(value)
    return value


def options_document(**options: Any) -> bytes:
    """The stabilize options as the library reads them; None means "not given"."""
    given = {key: _json_value(value) for key, value in options.items() if value is not None}
    # NaN and other values JSON cannot hold are left for the library to refuse.
    text = json.dumps(given, ensure_ascii=False)
    return text.encode("utf-8", "surrogateescape")


def stabilize_job(
    src: StrPath,
    dst: StrPath,
    *,
    strength: Optional[float] = None,
    crop: Optional[str] = None,
    sharpen: Optional[bool] = None,
    keep_audio: Optional[bool] = None,
    transforms: Optional[StrPath] = None,
    settings: Optional[StrPath] = None,
    **options: Any,
) -> Job[Result]:
    """Starts a stabilisation of ``src`` into ``dst`` (the container follows
    from the extension). ``strength`` 0..10, ``crop="max"`` for no zoom,
    ``transforms``/``settings`` name an analysis's files (else the latest
    analysis of ``src`` in this process is used). Further keywords go into
    the options document as they are."""
    document = options_document(
        strength=strength,
        crop=crop,
        sharpen=sharpen,
        keep_audio=keep_audio,
        transforms=transforms,
        settings=settings,
        **options,
    )
    code = _lib.morvane_stabilize_start(_path_arg(src), _path_arg(dst), document)
    return _start(code, "stabilize", Result)


def analyze(
    path: StrPath, settings: Optional[StrPath] = None, progress: Optional[ProgressCallback] = None
) -> Analysis:
    """Analyses ``path`` to its end; see analyze_job and Job.wait."""
    with analyze_job(path, settings) as job:
        job.wait(progress=progress)
        return job.result()


def stabilize(
    src: StrPath,
    dst: StrPath,
    *,
    strength: Optional[float] = None,
    crop: Optional[str] = None,
    sharpen: Optional[bool] = None,
    keep_audio: Optional[bool] = None,
    transforms: Optional[StrPath] = None,
    settings: Optional[StrPath] = None,
    progress: Optional[ProgressCallback] = None,
    **options: Any,
) -> Result:
    """Stabilises ``src`` into ``dst`` to its end; see stabilize_job and Job.wait."""
    job = stabilize_job(
        src,
        dst,
        strength=strength,
        crop=crop,
        sharpen=sharpen,
        keep_audio=keep_audio,
        transforms=transforms,
        settings=settings,
        **options,
    )
    with job:
        job.wait(progress=progress)
        return job.result()
