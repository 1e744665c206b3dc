"""Stabilising many files: on a local pool of processes, or on Dask.

Each file is analysed and stabilised in a worker process, which loads its
own copy of the library; one file's failure is reported in its place and
never stops the batch. Dask (dask.distributed) is needed only when a
client is given.
"""

from __future__ import annotations

import concurrent.futures
import contextlib
import multiprocessing
import os
import threading
from typing import Any, Callable, Iterable, Optional, Sequence, Union

from ._documents import Error, Result
from ._jobs import StrPath, analyze, stabilize

Outcome = Union[Result, Error]

OUTPUT_SUFFIX = "-stabilized.mp4"

# One batch file holds one job slot at a time; a process runs at most this
# many at once, well inside the library's 16 slots, however many threads a
# Dask worker has.
_FILES_AT_ONCE = 8
_files_at_once = threading.BoundedSemaphore(_FILES_AT_ONCE)


def _remove(path: str) -> None:
    with contextlib.suppress(OSError):
        os.remove(path)


def stabilize_file(src: str, dst: str, options: dict[str, Any]) -> Outcome:
    """Analyses and stabilises one file; the task each worker runs. Every
    file the analysis wrote is removed afterwards."""
    with _files_at_once:
        made: list[str] = []
        try:
            analysis = analyze(src)
            made = [analysis.transforms_path, analysis.settings_path]
            return stabilize(src, dst, transforms=analysis.transforms_path, **options)
        except Error as exc:
            return exc
        except Exception as exc:  # a batch goes on whatever one file does
            return Error(f"{type(exc).__name__}: {exc}")
        finally:
            for path in made:
                _remove(path)


def output_names(inputs: Sequence[str], out_dir: str) -> list[str]:
    """``<stem>-stabilized.mp4`` in out_dir for each input; a stem that comes
    again gets ``<stem>-2-stabilized.mp4``, ``-3`` and so on."""
    taken: set[str] = set()
    names = []
    for src in inputs:
        stem = os.path.splitext(os.path.basename(src))[0]
        name, n = stem + OUTPUT_SUFFIX, 1
        while name in taken:
            n += 1
            name = f"{stem}-{n}{OUTPUT_SUFFIX}"
        taken.add(name)
        names.append(os.path.join(out_dir, name))
    return names


def stabilize_all(
    inputs: Iterable[StrPath],
    out_dir: StrPath,
    *,
    client: Any = None,
    max_workers: Optional[int] = None,
    on_result: Optional[Callable[[int, Outcome], Any]] = None,
    **options: Any,
) -> list[Outcome]:
    """Analyses and stabilises every input into out_dir (created when
    missing) as ``<stem>-stabilized.mp4``.

    Returns one Result or Error per input, in input order. With a
    dask.distributed ``client`` each file is a task on its workers (which
    must see the same paths and have this package); else a pool of
    ``max_workers`` local processes runs them (default: half the CPUs, as
    each job has threads of its own). ``on_result(index, outcome)`` is
    called on this thread as each file ends. Further keywords are
    stabilize options (strength, crop, sharpen, keep_audio, ...).
    """
    taken = sorted({"transforms", "settings", "progress"} & options.keys())
    if taken:
        raise TypeError(f"stabilize_all() makes its own analyses; it takes no {', '.join(taken)}")
    sources = [os.path.abspath(os.fsdecode(p)) for p in inputs]
    target = os.path.abspath(os.fsdecode(out_dir))
    os.makedirs(target, exist_ok=True)
    outputs = output_names(sources, target)
    results: list[Optional[Outcome]] = [None] * len(sources)
    if not sources:
        return []

    def finished(index: int, outcome: Outcome) -> None:
        results[index] = outcome
        if on_result is not None:
            on_result(index, outcome)

    if client is not None:
        _run_on_dask(client, sources, outputs, options, finished)
    else:
        _run_on_pool(max_workers, sources, outputs, options, finished)
    return [r if r is not None else Error("not run") for r in results]


def _outcome_of(future: Any) -> Outcome:
    """A finished task's outcome; stabilize_file catches what a file does, so
    an exception here means the worker itself died."""
    try:
        return future.result()
    except Exception as exc:
        return Error(f"task failed: {type(exc).__name__}: {exc}")


def _run_on_dask(
    client: Any,
    sources: list[str],
    outputs: list[str],
    options: dict[str, Any],
    finished: Callable[[int, Outcome], None],
) -> None:
    from distributed import as_completed

    futures = client.map(stabilize_file, sources, outputs, options=options, pure=False)
    index = {future.key: i for i, future in enumerate(futures)}
    try:
        for future in as_completed(futures):  # type: ignore[no-untyped-call]
            finished(index[future.key], _outcome_of(future))
    except BaseException:
        client.cancel(futures)
        raise


def _run_on_pool(
    max_workers: Optional[int],
    sources: list[str],
    outputs: list[str],
    options: dict[str, Any],
    finished: Callable[[int, Outcome], None],
) -> None:
    if max_workers is None:
        max_workers = max(1, len(os.sched_getaffinity(0)) // 2)
    max_workers = min(max_workers, len(sources))
    # Fresh interpreters rather than forks: a fork copies whatever the
    # caller's threads hold, the library's locks included.
    context = multiprocessing.get_context("spawn")
    with concurrent.futures.ProcessPoolExecutor(max_workers, mp_context=context) as pool:
        try:
            futures = {
                pool.submit(stabilize_file, src, dst, options): i
                for i, (src, dst) in enumerate(zip(sources, outputs))
            }
            for future in concurrent.futures.as_completed(futures):
                finished(futures[future], _outcome_of(future))
        except BaseException:
            pool.shutdown(wait=True, cancel_futures=True)
            raise
