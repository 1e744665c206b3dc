"""Batches on a local process pool and on a two-worker Dask cluster."""

from __future__ import annotations

import os
import tempfile

import pytest
from conftest import forget, make_clip_at, video_md5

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


@pytest.fixture
def private_tmpdir(tmp_path, monkeypatch):
    """A fresh TMPDIR for this process and every worker it starts."""
    where = tmp_path / "tmp"
    where.mkdir()
    monkeypatch.setenv("TMPDIR", str(where))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return where


def on_dask(tmp_path, inputs, out_dir, on_result):
    from distributed import Client, LocalCluster

    with LocalCluster(
        n_workers=2,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        local_directory=str(tmp_path / "dask"),
    ) as cluster, Client(cluster) as client:
        assert len(set(client.run(os.getpid).values())) == 2  # two processes
        return batch.stabilize_all(inputs, out_dir, client=client, on_result=on_result, **OPTIONS)


def on_pool(tmp_path, inputs, out_dir, on_result):
    return batch.stabilize_all(inputs, out_dir, max_workers=2, on_result=on_result, **OPTIONS)


@pytest.mark.parametrize("run", [on_pool, on_dask], ids=["process-pool", "dask"])
def test_batch_matches_single_runs(footage, tmp_path, private_tmpdir, run):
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
            continue
        assert isinstance(outcome, morvane.Result), outcome
        assert outcome.output == str(out_dir / names[i])
        assert video_md5(outcome.output) == expected[i], names[i]
    assert sorted(os.listdir(out_dir)) == sorted(n for n in names if n)

    # Nothing of the batch is left where the library keeps its temporary files.
    assert os.listdir(private_tmpdir) == []
