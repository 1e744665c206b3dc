"""Stabilising many files: on a local pool of processes, or on Dask.

Each file is analysed and stabilised in a worker process, which loads its
own copy of the library; one file's failure is reported in its place and
never stops the batch. Dask (dask.distributed) is needed only when a
client is given.

The rule for outputs, the same as the command line's: each input goes to
``<stem>-stabilized.mp4`` (or the extension asked) in the output folder,
and an input whose stem came earlier in the batch to ``<stem>-2-...``,
``-3`` and so on, in input order. An output that exists is never replaced
unless ``overwrite=True``: that file fails with "... already exists" and
the others go on; ``skip_existing=True`` leaves it alone and counts it as
skipped. Ctrl-C cancels every running job, on every worker, starts no
other, and leaves no partial file.
"""

from __future__ import annotations

import asyncio
import builtins
import concurrent.futures
import contextlib
import dataclasses
import logging
import multiprocessing
import os
import queue
import signal
import stat
import threading
import time
import uuid
from typing import Any, Callable, Iterable, Iterator, Optional, Sequence, Union

from ._documents import Cancelled, Error, Result
from ._jobs import Job, analyze_job, stabilize_job
from ._options import VIDEO_EXTENSIONS, StrPath, checked_options, path_text

__all__ = ["Outcome", "Results", "Skipped", "output_names", "stabilize_all", "stabilize_file"]

_log = logging.getLogger("morvane.batch")

OUTPUT_SUFFIX = "-stabilized"

# One batch file holds one job slot at a time; a process runs at most this
# many at once, well inside the library's 16 slots, however many threads a
# Dask worker has.
_FILES_AT_ONCE = 8
_files_at_once = threading.BoundedSemaphore(_FILES_AT_ONCE)

# How often a Dask batch looks at its workers while it waits, and how
# many inputs each worker is asked whether it sees.
_WATCH_S = 1.0
_INPUTS_CHECKED = 16


@dataclasses.dataclass(frozen=True)
class Skipped:
    """An input whose output existed and was left alone (skip_existing=True)."""

    output: str


Outcome = Union[Result, Error, Skipped]


class Results(list):  # type: ignore[type-arg]
    """One Result, Error or Skipped per input, in input order, and the
    batch's summary: "15 done, 2 failed: a.mp4 (message), b.mp4 (message)",
    with ", 3 skipped" after the done count when some were."""

    def __init__(self, inputs: Sequence[str], outcomes: Iterable[Optional[Outcome]]) -> None:
        super().__init__(outcomes)
        #: the inputs as they were given
        self.inputs = list(inputs)

    @staticmethod
    def _about(name: str, error: Error) -> str:
        # An error about its own input needs no name; another file's does.
        if error.filename is None or os.path.abspath(error.filename) == os.path.abspath(name):
            return error.message
        return str(error)

    def _count(self, kind: type) -> int:
        return sum(isinstance(o, kind) for o in self)

    @property
    def done(self) -> int:
        return self._count(Result)

    @property
    def skipped(self) -> int:
        return self._count(Skipped)

    @property
    def failed(self) -> int:
        return self._count(Error)

    @property
    def summary(self) -> str:
        counts = [f"{self.done} done"]
        if self.skipped:
            counts.append(f"{self.skipped} skipped")
        unfinished = sum(o is None for o in self)
        if unfinished:
            counts.append(f"{unfinished} cancelled")
        counts.append(f"{self.failed} failed")
        text = ", ".join(counts)
        failures = [
            f"{name} ({self._about(name, outcome)})"
            for name, outcome in zip(self.inputs, self)
            if isinstance(outcome, Error)
        ]
        return text + (": " + ", ".join(failures) if failures else "")


@dataclasses.dataclass(frozen=True)
class _Plan:
    """What every task of one batch shares."""

    token: str  # names the batch on the workers, so that a stop reaches only its jobs
    options: dict[str, Any]
    overwrite: bool
    skip_existing: bool


def _existing_output(dst: str, plan: _Plan) -> Optional[Outcome]:
    """Skipped, or the Error of an output that may not be replaced, when
    something stands at dst; None to go on."""
    try:
        mode = os.stat(dst).st_mode
    except OSError:
        return None
    if stat.S_ISDIR(mode):
        return Error(f"output {dst} is a directory")
    # A device such as /dev/null is no file to keep.
    if not stat.S_ISREG(mode) or plan.overwrite:
        return None
    if plan.skip_existing:
        return Skipped(dst)
    return Error(f"output file {dst} already exists")


class _Stops:
    """The batches stopped in this process, and the jobs each runs here."""

    def __init__(self) -> None:
        # Reentrant: a SIGINT handler may stop batches on a thread that holds it.
        self._lock = threading.RLock()
        self._stopped: set[str] = set()
        self._jobs: dict[str, set[Job[Any]]] = {}

    def stopped(self, token: str) -> bool:
        with self._lock:
            return token in self._stopped

    def running(self, token: str) -> int:
        with self._lock:
            return len(self._jobs.get(token, ()))

    def stop(self, token: str) -> None:
        with self._lock:
            self._stopped.add(token)
            jobs = list(self._jobs.get(token, ()))
        for job in jobs:
            job.cancel()

    def stop_running(self) -> None:
        """Stops every batch that runs a job here."""
        with self._lock:
            tokens = list(self._jobs)
        for token in tokens:
            self.stop(token)

    def run(self, token: str, job: Job[Any]) -> Any:
        """The job's result; the job is freed before it stops counting."""
        with self._lock:
            stopped = token in self._stopped
            self._jobs.setdefault(token, set()).add(job)
        try:
            with job:
                if stopped:
                    job.cancel()
                return job.result()
        finally:
            with self._lock:
                jobs = self._jobs[token]
                jobs.discard(job)
                if not jobs:
                    del self._jobs[token]


_stops = _Stops()
_sigint_hooked = False


def _stop_batches_on_sigint() -> None:
    """Makes a SIGINT to this process (a Dask worker's, which a Ctrl-C in
    its terminal reaches) cancel the batch jobs here at once, before the
    process does what it did on SIGINT so far: a worker that shuts down
    waits for its running tasks, which would render to their end."""
    global _sigint_hooked
    if _sigint_hooked or threading.current_thread() is not threading.main_thread():
        return
    previous = signal.getsignal(signal.SIGINT)
    if previous in (signal.SIG_IGN, None):
        return

    def on_sigint(signum: int, frame: Any) -> None:
        _stops.stop_running()
        if callable(previous):
            previous(signum, frame)
        else:  # SIG_DFL: end as the signal would have ended the process
            signal.signal(signal.SIGINT, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGINT)

    signal.signal(signal.SIGINT, on_sigint)
    _sigint_hooked = True


def stabilize_file(src: str, dst: str, plan: _Plan) -> Outcome:
    """Analyses and stabilises one file; the task each worker runs. Every
    file the analysis wrote is removed afterwards."""
    with _files_at_once:
        if _stops.stopped(plan.token):
            return Cancelled("cancelled", filename=src)
        # Looked at again here, to spare the work: another run may have
        # written it meanwhile. The library's final rename has the last word.
        refused = _existing_output(dst, plan)
        if refused is not None:
            return _naming(refused, src)
        made: list[str] = []
        try:
            analysis = _stops.run(plan.token, analyze_job(src))
            made = [analysis.transforms_path, analysis.settings_path]
            job = stabilize_job(
                src,
                dst,
                transforms=analysis.transforms_path,
                overwrite=plan.overwrite,
                **plan.options,
            )
            return _stops.run(plan.token, job)  # type: ignore[no-any-return]
        except Error as exc:
            # A file that appeared while this one was made stays, as skip_existing asks.
            if exc.message.endswith(" already exists"):
                if isinstance(_existing_output(dst, plan), Skipped):
                    return Skipped(dst)
            return _naming(exc, src)
        except Exception as exc:  # a batch goes on whatever one file does
            return Error(f"{type(exc).__name__}: {exc}", filename=src)
        finally:
            for path in made:
                with contextlib.suppress(OSError):
                    os.remove(path)


def _naming(outcome: Outcome, src: str) -> Outcome:
    """The outcome, an Error naming its input when it names no file."""
    if isinstance(outcome, Error) and outcome.filename is None:
        outcome.filename = src
    return outcome


def output_names(inputs: Sequence[str], out_dir: str, extension: str = ".mp4") -> list[str]:
    """``<stem>-stabilized.mp4`` in out_dir for each input; a stem that comes
    again gets ``<stem>-2-stabilized.mp4``, ``-3`` and so on."""
    taken: set[str] = set()
    names = []
    for src in inputs:
        stem = os.path.splitext(os.path.basename(src))[0]
        name, n = stem + OUTPUT_SUFFIX + extension, 1
        while name in taken:
            n += 1
            name = f"{stem}-{n}{OUTPUT_SUFFIX}{extension}"
        taken.add(name)
        names.append(os.path.join(out_dir, name))
    return names


def _check_batch_arguments(
    max_workers: Optional[int],
    overwrite: Any,
    skip_existing: Any,
    extension: Any,
    no_worker_timeout: Any,
    options: dict[str, Any],
) -> dict[str, Any]:
    per_file = sorted({"transforms", "settings", "progress"} & options.keys())
    if per_file:
        raise TypeError(
            f"stabilize_all() makes its own analyses; it takes no {', '.join(per_file)}"
        )
    for name, value in (("overwrite", overwrite), ("skip_existing", skip_existing)):
        if not isinstance(value, bool):
            raise TypeError(f"{name} must be True or False, not {type(value).__name__}")
    if overwrite and skip_existing:
        raise ValueError("overwrite and skip_existing exclude each other: give one")
    if not isinstance(extension, str):
        raise TypeError(f"extension must be a str, not {type(extension).__name__}")
    if extension.lower() not in VIDEO_EXTENSIONS:
        raise ValueError(
            f"extension must be one of {', '.join(VIDEO_EXTENSIONS)}, not {extension!r}"
        )
    if max_workers is not None:
        if isinstance(max_workers, bool) or not isinstance(max_workers, int):
            raise TypeError(f"max_workers must be an int, not {type(max_workers).__name__}")
        if max_workers < 1:
            raise ValueError(f"max_workers must be at least 1, not {max_workers}")
    if isinstance(no_worker_timeout, bool) or not isinstance(no_worker_timeout, (int, float)):
        raise TypeError(
            f"no_worker_timeout must be a number, not {type(no_worker_timeout).__name__}"
        )
    if not no_worker_timeout > 0:
        raise ValueError(f"no_worker_timeout must be above 0, not {no_worker_timeout!r}")
    return checked_options("stabilize_all", options)


def stabilize_all(
    inputs: Iterable[StrPath],
    out_dir: StrPath,
    *,
    client: Any = None,
    max_workers: Optional[int] = None,
    on_result: Optional[Callable[[int, Outcome], Any]] = None,
    overwrite: bool = False,
    skip_existing: bool = False,
    extension: str = ".mp4",
    no_worker_timeout: float = 30.0,
    **options: Any,
) -> Results:
    """Analyses and stabilises every input into out_dir (created when
    missing) as ``<stem>-stabilized<extension>``; a stem that came earlier
    in the batch gets ``<stem>-2-stabilized``, ``-3`` and so on.

    Returns Results: one Result, Error or Skipped per input, in input
    order, with the ``summary`` line, which is also logged (logger
    "morvane.batch": INFO, WARNING when a file failed). An output that
    exists fails its file ("... already exists") unless ``overwrite=True``
    replaces it or ``skip_existing=True`` leaves it (Skipped).

    With a dask.distributed ``client`` each file is a task on its workers,
    which are checked first (the package, its library, the inputs and
    out_dir); a worker that cannot run the batch is a morvane.Error before
    any task starts. When no worker is left for ``no_worker_timeout``
    seconds, the files not done fail. Without a client, a pool of
    ``max_workers`` local processes runs them (default: half the CPUs, as
    each job has threads of its own). ``on_result(index, outcome)`` is
    called on this thread as each file ends. Further keywords are the
    options of morvane.stabilize (strength, crop, crf, preset, bitrate,
    audio, path, ...; the optimal path by default, as there), checked
    before any work.

    Ctrl-C (KeyboardInterrupt) cancels the running jobs on every worker,
    starts no other and removes their partial outputs before it propagates.
    """
    checked = _check_batch_arguments(
        max_workers, overwrite, skip_existing, extension, no_worker_timeout, options
    )
    given = [path_text(p, "each input") for p in inputs]
    sources = [os.path.abspath(p) for p in given]
    target = os.path.abspath(path_text(out_dir, "out_dir"))
    os.makedirs(target, exist_ok=True)
    outputs = output_names(sources, target, extension.lower())
    plan = _Plan(uuid.uuid4().hex, checked, overwrite, skip_existing)
    outcomes: list[Optional[Outcome]] = [None] * len(sources)

    def finished(index: int, outcome: Outcome) -> None:
        outcomes[index] = _naming(outcome, sources[index])
        if on_result is not None:
            on_result(index, outcomes[index])

    # What stands at an output already is settled here; the workers look
    # again just before they start.
    todo = []
    for i, dst in enumerate(outputs):
        settled = _existing_output(dst, plan)
        if settled is None:
            todo.append(i)
        else:
            finished(i, settled)
    try:
        if todo and client is not None:
            _run_on_dask(client, sources, outputs, todo, plan, finished, float(no_worker_timeout))
        elif todo:
            _run_on_pool(max_workers, sources, outputs, todo, plan, finished)
    except KeyboardInterrupt:
        _log.warning("%s", Results(given, outcomes).summary)
        raise
    results = Results(given, outcomes)
    _log.log(logging.WARNING if results.failed else logging.INFO, "%s", results.summary)
    return results


def _outcome_of(future: Any, src: str) -> Outcome:
    """A finished task's outcome; stabilize_file catches what a file does, so
    an exception here means the worker itself died or the task was lost."""
    try:
        return future.result()  # type: ignore[no-any-return]
    except Exception as exc:
        return Error(f"the task failed: {type(exc).__name__}: {exc}", filename=src)


# --- Dask -------------------------------------------------------------------


def _worker_check() -> Callable[[str, list[str], str], dict[str, Any]]:
    """The check each Dask worker runs before the batch. Made inside a
    function so that Dask sends its code along (by value): a worker without
    the package could not look it up by name."""

    def check(version: str, inputs: list[str], out_dir: str) -> dict[str, Any]:
        import os
        import sys

        python = f"(Python {sys.executable})"
        try:
            import morvane
            import morvane.batch  # noqa: F401
        except ModuleNotFoundError as exc:
            if (exc.name or "").split(".")[0] == "morvane":
                return {"problem": f"{python} lacks the morvane package"}
            return {"problem": f"{python} cannot import morvane: {exc}"}
        except ImportError as exc:
            return {"problem": f"{python} has the morvane package but not its library: {exc}"}
        except Exception as exc:
            return {"problem": f"{python} cannot import morvane: {type(exc).__name__}: {exc}"}
        if morvane.__version__ != version:
            return {"problem": f"{python} has morvane {morvane.__version__}, not {version}"}
        unseen = [p for p in inputs if not os.path.isfile(p)]
        if unseen:
            return {"problem": f"does not see the inputs: no {unseen[0]}"}
        if not (os.path.isdir(out_dir) and os.access(out_dir, os.W_OK | os.X_OK)):
            return {"problem": f"cannot write in {out_dir}"}
        morvane.batch._stop_batches_on_sigint()
        return {"problem": None}

    return check


def _check_workers(client: Any, inputs: list[str], out_dir: str, timeout: float) -> None:
    """Asks every worker at once whether it can run the batch; a morvane.Error
    naming each that cannot, and what it lacks."""
    from . import __version__

    check = _worker_check()
    sample = [p for p in inputs if os.path.isfile(p)][:_INPUTS_CHECKED]
    try:
        reports = client.run(check, __version__, sample, out_dir)
        if not reports:
            client.wait_for_workers(1, timeout=timeout)
            reports = client.run(check, __version__, sample, out_dir)
    except Exception as exc:
        if not isinstance(exc, (builtins.TimeoutError, asyncio.TimeoutError)):
            raise Error(f"cannot ask the Dask workers: {type(exc).__name__}: {exc}") from exc
        raise Error(f"the Dask cluster has no worker (waited {timeout:g} s)") from None
    problems = [
        f"Dask worker {address} {report['problem']}"
        for address, report in sorted(reports.items())
        if report.get("problem")
    ]
    if problems:
        raise Error("; ".join(problems))


class _WorkerWatch:
    """Tells when a Dask batch has had no worker for too long, and which
    workers were lost."""

    def __init__(self, client: Any, timeout: float) -> None:
        self._client = client
        self._timeout = timeout
        self._known = set(client.nthreads())
        self._lost: list[str] = []
        self._none_since: Optional[float] = None

    def given_up(self) -> Optional[str]:
        """None while the batch may go on, else the message for its files."""
        try:
            workers = set(self._client.nthreads())
        except Exception as exc:
            return f"lost the Dask scheduler: {type(exc).__name__}: {exc}"
        self._lost += sorted(self._known - workers)
        self._known = workers
        if workers:
            self._none_since = None
            return None
        now = time.monotonic()
        if self._none_since is None:
            self._none_since = now
        if now - self._none_since < self._timeout:
            return None
        lost = f"Dask lost worker {', '.join(self._lost)}" if self._lost else "Dask has no worker"
        return f"{lost}, and no worker was left to run it for {self._timeout:g} s"


async def _stop_batch(token: str, timeout: float = 30.0) -> int:
    """Run on each Dask worker by a client whose batch was interrupted:
    cancels the batch's jobs there and waits until they are freed (their
    partial outputs removed). Returns how many still run."""
    _stops.stop(token)
    deadline = time.monotonic() + timeout
    while _stops.running(token) and time.monotonic() < deadline:
        await asyncio.sleep(0.01)
    return _stops.running(token)


def _run_on_dask(
    client: Any,
    sources: list[str],
    outputs: list[str],
    todo: list[int],
    plan: _Plan,
    finished: Callable[[int, Outcome], None],
    no_worker_timeout: float,
) -> None:
    _check_workers(
        client, [sources[i] for i in todo], os.path.dirname(outputs[0]), no_worker_timeout
    )
    watch = _WorkerWatch(client, no_worker_timeout)
    futures = client.map(
        stabilize_file,
        [sources[i] for i in todo],
        [outputs[i] for i in todo],
        plan=plan,
        pure=False,
    )
    pending = {future.key: (i, future) for i, future in zip(todo, futures)}
    ended: queue.SimpleQueue[Any] = queue.SimpleQueue()
    for future in futures:
        future.add_done_callback(ended.put)
    try:
        while pending:
            try:
                future = ended.get(timeout=_WATCH_S)
            except queue.Empty:
                message = watch.given_up()
                if message is not None:
                    client.cancel([f for _, f in pending.values()])
                    for i, _ in pending.values():
                        finished(i, Error(message))
                    pending.clear()
                continue
            if future.key in pending:
                i, _ = pending.pop(future.key)
                finished(i, _outcome_of(future, sources[i]))
    except BaseException:
        client.cancel([f for _, f in pending.values()])
        # Workers that a Ctrl-C reached are gone already; theirs cleaned up
        # as their interpreters ended.
        with contextlib.suppress(Exception):
            client.run(_stop_batch, plan.token, on_error="ignore")
        raise


# --- process pool -------------------------------------------------------------


def _pool_worker(stop: Any, token: str) -> None:
    """Sets up a pool process: the parent stops the batch for all of them."""
    # A Ctrl-C reaches the whole process group; here it would stop one
    # file and let the process take the next.
    signal.signal(signal.SIGINT, signal.SIG_IGN)

    def wait_for_stop() -> None:
        stop.wait()
        _stops.stop(token)

    threading.Thread(target=wait_for_stop, name="morvane-batch-stop", daemon=True).start()


@contextlib.contextmanager
def _sigint_blocked() -> Iterator[None]:
    """Holds back SIGINT in this thread: the pool processes started meanwhile
    inherit the mask, so a Ctrl-C before their initializer ignores it cannot
    kill one (a dead worker breaks the pool, whose manager then terminates
    the others mid-render, partial files left behind). Here the signal is
    only delayed: it arrives once the block ends."""
    held = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, held)


def _run_on_pool(
    max_workers: Optional[int],
    sources: list[str],
    outputs: list[str],
    todo: list[int],
    plan: _Plan,
    finished: Callable[[int, Outcome], None],
) -> None:
    if max_workers is None:
        max_workers = max(1, len(os.sched_getaffinity(0)) // 2)
    max_workers = min(max_workers, len(todo))
    # Fresh interpreters rather than forks: a fork copies whatever the
    # caller's threads hold, the library's locks included.
    context = multiprocessing.get_context("spawn")
    stop = context.Event()
    with concurrent.futures.ProcessPoolExecutor(
        max_workers, mp_context=context, initializer=_pool_worker, initargs=(stop, plan.token)
    ) as pool:
        try:
            # The pool starts its processes as tasks are submitted.
            with _sigint_blocked():
                futures = {
                    pool.submit(stabilize_file, sources[i], outputs[i], plan): i for i in todo
                }
            for future in concurrent.futures.as_completed(futures):
                i = futures[future]
                finished(i, _outcome_of(future, sources[i]))
        except BaseException:
            stop.set()
            pool.shutdown(wait=True, cancel_futures=True)
            raise
