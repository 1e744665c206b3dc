"""Batches on a local process pool and on Dask clusters.

Every test that runs a cluster has a watchdog: a hang ends the run with
the stacks of every thread rather than stalling CI."""

from __future__ import annotations

import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest
from conftest import PACKAGE_ROOT, forget, make_clip_at, video_md5

import morvane
from morvane import batch

OPTIONS = {"strength": 4}


@pytest.fixture(scope="module")
def footage(tmp_path_factory):
    """Four clips (two share a stem) and a corrupt one, with each good clip's
    output from a single run."""
    root = tmp_path_factory.mktemp("footage")
    (root / "a").mkdir()
    (root / "b").mkdir()
    inputs = [root / "a" / "pan.mp4", root / "corrupt.mp4", root / "b" / "pan.mp4"]
    inputs += [root / "walk.mp4", root / "run.mkv"]
    for seed, path in enumerate(inputs, start=11):
        make_clip_at(
            path, "--size", "176x144", "--frames", "24", "--shake", "4", "--seed", str(seed)
        )
    inputs[1].write_bytes(inputs[1].read_bytes()[:2000])

    expected = {}
    for i, src in enumerate(inputs):
        if i == 1:
            continue
        analysis = morvane.analyze(src)
        result = morvane.stabilize(src, root / f"single{i}.mp4", **OPTIONS)
        forget(analysis)
        expected[i] = video_md5(result.output)
    return inputs, expected


def local_cluster(tmp_path, **kwargs):
    from distributed import LocalCluster

    return LocalCluster(
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        local_directory=str(tmp_path / "dask"),
        **kwargs,
    )


def on_dask(tmp_path, inputs, out_dir, on_result):
    from distributed import Client

    with local_cluster(tmp_path, n_workers=2) as cluster, Client(cluster) as client:
        assert len(set(client.run(os.getpid).values())) == 2  # two processes
        return batch.stabilize_all(inputs, out_dir, client=client, on_result=on_result, **OPTIONS)


def on_pool(tmp_path, inputs, out_dir, on_result):
    return batch.stabilize_all(inputs, out_dir, max_workers=2, on_result=on_result, **OPTIONS)


@pytest.mark.parametrize("run", [on_pool, on_dask], ids=["process-pool", "dask"])
def test_batch_matches_single_runs(footage, tmp_path, private_tmpdir, watchdog, run):
    inputs, expected = footage
    out_dir = tmp_path / "out"
    reported = {}
    results = run(tmp_path, inputs, out_dir, lambda i, outcome: reported.setdefault(i, outcome))

    assert reported == dict(enumerate(results))
    names = [
        "pan-stabilized.mp4",
        None,
        "pan-2-stabilized.mp4",
        "walk-stabilized.mp4",
        "run-stabilized.mp4",
    ]
    for i, outcome in enumerate(results):
        if i == 1:
            assert isinstance(outcome, morvane.Error)
            assert outcome.message.startswith("open input: ")
            assert outcome.filename == str(inputs[1])
            continue
        assert isinstance(outcome, morvane.Result), outcome
        assert outcome.output == str(out_dir / names[i])
        assert video_md5(outcome.output) == expected[i], names[i]
    assert sorted(os.listdir(out_dir)) == sorted(n for n in names if n)
    assert results.summary == f"4 done, 1 failed: {inputs[1]} ({results[1].message})"

    # Nothing of the batch is left where the library keeps its temporary files.
    assert os.listdir(private_tmpdir) == []


def test_existing_outputs_fail_or_are_skipped_or_replaced(footage, tmp_path, caplog):
    inputs, _ = footage
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    kept = out_dir / "walk-stabilized.mkv"
    kept.write_bytes(b"someone's")
    caplog.set_level(logging.INFO, logger="morvane.batch")

    first = batch.stabilize_all(inputs, out_dir, extension=".mkv", max_workers=2)
    assert [type(o).__name__ for o in first] == ["Result", "Error", "Result", "Error", "Result"]
    assert first[3].message == f"output file {kept} already exists"
    assert kept.read_bytes() == b"someone's"
    assert first.summary == (
        f"3 done, 2 failed: {inputs[1]} ({first[1].message}), {inputs[3]} ({first[3].message})"
    )
    assert caplog.records[-1].levelno == logging.WARNING
    assert caplog.records[-1].getMessage() == first.summary

    again = batch.stabilize_all(inputs, out_dir, extension=".mkv", skip_existing=True)
    assert [type(o).__name__ for o in again] == [
        "Skipped",
        "Error",
        "Skipped",
        "Skipped",
        "Skipped",
    ]
    assert again[3] == batch.Skipped(str(kept)) and kept.read_bytes() == b"someone's"
    assert again.summary.startswith("0 done, 4 skipped, 1 failed: ")

    replaced = batch.stabilize_all([inputs[3]], out_dir, extension=".mkv", overwrite=True)
    assert isinstance(replaced[0], morvane.Result) and replaced.summary == "1 done, 0 failed"
    assert len(video_md5(kept)) == 24
    assert caplog.records[-1].levelno == logging.INFO


@pytest.mark.parametrize("skip_existing", [False, True], ids=["refused", "skipped"])
def test_an_output_written_meanwhile_is_never_replaced(
    footage, tmp_path, monkeypatch, skip_existing
):
    """Another program writes the output after the batch looked and while
    it works on the file: the library's final rename leaves it alone."""
    inputs, _ = footage
    dst = tmp_path / "walk-stabilized.mp4"
    analyse = batch.analyze_job

    def analysed_then_written(src):
        job = analyse(src)
        job.wait()
        dst.write_bytes(b"another run's")
        return job

    monkeypatch.setattr(batch, "analyze_job", analysed_then_written)
    plan = batch._Plan("meanwhile", {}, overwrite=False, skip_existing=skip_existing)
    outcome = batch.stabilize_file(str(inputs[3]), str(dst), plan)
    if skip_existing:
        assert outcome == batch.Skipped(str(dst))
    else:
        assert isinstance(outcome, morvane.Error)
        assert outcome.message == f"output file {dst} already exists"
    assert dst.read_bytes() == b"another run's"
    assert os.listdir(tmp_path) == ["walk-stabilized.mp4"]


@pytest.mark.parametrize(
    "given, kind, message",
    [
        ({"strenght": 7}, TypeError, "unexpected keyword argument 'strenght'"),
        ({"strength": "7"}, TypeError, "strength must be a number, not str"),
        ({"preset": "turbo"}, ValueError, "preset must be one of"),
        ({"transforms": "a.trf"}, TypeError, "makes its own analyses; it takes no transforms"),
        ({"extension": ".gif"}, ValueError, "extension must be one of .mp4, "),
        ({"overwrite": True, "skip_existing": True}, ValueError, "exclude each other"),
        ({"overwrite": 1}, TypeError, "overwrite must be True or False, not int"),
        ({"max_workers": 0}, ValueError, "max_workers must be at least 1"),
        ({"no_worker_timeout": 0}, ValueError, "no_worker_timeout must be above 0"),
        ({"inputs": [42]}, TypeError, "each input must be a path"),
    ],
)
def test_batch_arguments_are_checked_before_any_work(tmp_path, given, kind, message):
    arguments = {"inputs": [tmp_path / "missing.mp4"], **given}
    with pytest.raises(kind, match=re.escape(message)):
        batch.stabilize_all(arguments.pop("inputs"), tmp_path / "out", **arguments)
    assert not (tmp_path / "out").exists()


@pytest.fixture
def outside_worker(tmp_path):
    """Starts a Dask worker process of its own, with the environment given."""
    started = []

    def start(scheduler: str, env: dict, threads: int = 1) -> subprocess.Popen:
        command = [sys.executable, "-m", "distributed.cli.dask_worker", scheduler, "--no-nanny"]
        command += ["--nthreads", str(threads), "--local-directory", str(tmp_path / "worker")]
        log = open(tmp_path / f"worker{len(started)}.log", "wb")
        # From /, so that no package in the working directory is found.
        started.append(subprocess.Popen(command, env=env, cwd="/", stdout=log, stderr=log))
        log.close()
        return started[-1]

    yield start
    for worker in started:
        worker.kill()
        worker.wait()


@pytest.mark.parametrize(
    "lacks, expected",
    [
        ("package", "lacks the morvane package"),
        ("library", "has the morvane package but not its library: morvane: cannot load libmorvane"),
    ],
)
def test_a_worker_that_cannot_run_the_batch_fails_it_at_once(
    footage, tmp_path, watchdog, outside_worker, lacks, expected
):
    from distributed import Client

    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "MORVANE_LIB")}
    if lacks == "library":
        env.update(PYTHONPATH=str(PACKAGE_ROOT), MORVANE_LIB=str(tmp_path / "libmorvane.so.1"))
    inputs, _ = footage
    with local_cluster(tmp_path, n_workers=1) as cluster, Client(cluster) as client:
        client.wait_for_workers(1, timeout=60)
        able = set(client.nthreads())
        outside_worker(cluster.scheduler_address, env)
        client.wait_for_workers(2, timeout=60)
        (lacking,) = set(client.nthreads()) - able
        with pytest.raises(morvane.Error) as caught:
            batch.stabilize_all(inputs, tmp_path / "out", client=client)
    message = str(caught.value)
    assert message.startswith(f"Dask worker {lacking} (Python {sys.executable}) {expected}")
    assert message.count("Dask worker") == 1  # only the one that lacks it
    assert os.listdir(tmp_path / "out") == []  # no task ran


def test_a_worker_lost_mid_batch_fails_its_files(
    footage, clips, tmp_path, watchdog, outside_worker
):
    from distributed import Client

    sources = [shutil.copyfile(clips["long"], tmp_path / f"long{i}.mp4") for i in range(3)]
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    with local_cluster(tmp_path, n_workers=0) as cluster, Client(cluster) as client:
        worker = outside_worker(cluster.scheduler_address, dict(os.environ), threads=2)
        client.wait_for_workers(1, timeout=60)
        (address,) = client.nthreads()

        def kill_once_rendering() -> None:
            while not any(n.endswith(".part") for n in os.listdir(out_dir)):
                time.sleep(0.01)
            worker.kill()

        threading.Thread(target=kill_once_rendering, daemon=True).start()
        results = batch.stabilize_all(sources, out_dir, client=client, no_worker_timeout=1)
    lost = f"Dask lost worker {address}, and no worker was left to run it for 1 s"
    assert [o.message for o in results] == [lost] * 3
    assert [o.filename for o in results] == [str(s) for s in sources]


# Runs a batch until a test interrupts it, as a person would with Ctrl-C. The
# slowest preset makes each render last seconds, so that one that went on
# after the Ctrl-C shows. Pool processes import this file too: the second of
# them is still starting when the Ctrl-C comes, as one may be on a loaded
# machine, and goes on only once the signal has reached it (held back) or
# has ended it.
INTERRUPTED = """
import os, signal, sys, time
from morvane import batch

late = os.environ.get("LATE_WORKER_MARK")
if __name__ == "__mp_main__" and late:
    try:
        os.close(os.open(late, os.O_CREAT | os.O_EXCL))
    except FileExistsError:
        deadline = time.monotonic() + 60
        while signal.SIGINT not in signal.sigpending() and time.monotonic() < deadline:
            time.sleep(0.01)

if __name__ == "__main__":
    signal.signal(signal.SIGINT, signal.default_int_handler)  # even when started ignoring it
    where, out_dir, *inputs = sys.argv[1:]
    if where == "dask":
        from distributed import Client, LocalCluster

        with LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
            dashboard_address=None, local_directory=out_dir + ".dask",
        ) as cluster, Client(cluster) as client:
            batch.stabilize_all(inputs, out_dir, client=client, preset="veryslow")
    else:
        batch.stabilize_all(inputs, out_dir, max_workers=2, preset="veryslow")
"""


@pytest.mark.parametrize("where", ["pool", "dask"])
def test_ctrl_c_cancels_every_job_and_leaves_no_file(clips, tmp_path, private_tmpdir, where):
    sources = [shutil.copyfile(clips["long"], tmp_path / f"long{i}.mp4") for i in range(4)]
    script = tmp_path / "interrupted.py"
    script.write_text(INTERRUPTED)
    out_dir = tmp_path / "out"
    # Its own process group, which gets the SIGINT as a terminal's does.
    env = dict(os.environ, LATE_WORKER_MARK=str(tmp_path / "first-worker"))
    run = subprocess.Popen(
        [sys.executable, str(script), where, str(out_dir), *map(str, sources)],
        start_new_session=True,
        stderr=subprocess.PIPE,
        text=True,
        env=env if where == "pool" else None,
    )
    try:
        deadline = time.monotonic() + 120
        while not (out_dir.is_dir() and any(n.endswith(".part") for n in os.listdir(out_dir))):
            assert run.poll() is None and time.monotonic() < deadline, "no job started"
            time.sleep(0.01)
        interrupted = time.time()
        os.killpg(run.pid, signal.SIGINT)
        _, stderr = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    assert run.returncode == -signal.SIGINT, stderr  # the KeyboardInterrupt went on
    assert " cancelled, " in stderr  # the summary line of what got done
    # No worker died of it: a pool that loses one terminates the others mid-render.
    assert "spawn_main" not in stderr, stderr
    left = os.listdir(out_dir)
    assert not [n for n in left if n.startswith(".")], left  # no partial output
    for name in left:  # an output finished as the Ctrl-C came is whole; none began after
        assert len(video_md5(out_dir / name)) == 300
        assert os.stat(out_dir / name).st_mtime < interrupted + 1.5
    assert os.listdir(private_tmpdir) == []
