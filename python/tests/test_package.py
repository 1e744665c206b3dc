"""The package against the built library."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading

import pytest
from pytest import param
from conftest import PACKAGE_ROOT, forget, video_md5

import morvane
from morvane import _jobs


def test_version_and_probe(clips):
    assert morvane.version().startswith("1.0.0 (libavformat ")
    info = morvane.probe(clips["short"])
    assert info == {
        "duration_s": pytest.approx(0.667, abs=0.001),
        "width": 160,
        "height": 120,
        "fps": 30.0,
        "has_audio": True,
        "codec": "h264",
        "size_bytes": clips["short"].stat().st_size,
        "bitrate": info["bitrate"],
    }


def test_analyze_then_stabilize_with_progress(clips, tmp_path, analysed):
    reports: list[dict] = []
    analysis = analysed(clips["short"])
    assert analysis.frames == 20
    assert analysis.suggested_mode in ("smooth", "optical")
    assert 2 <= analysis.suggested_strength <= 10
    assert analysis.shakiness > 0 and analysis.max_shift_px > 0
    assert os.path.isfile(analysis.transforms_path) and os.path.isfile(analysis.settings_path)
    assert analysis.extra == {}

    out = tmp_path / "steady.mp4"
    result = morvane.stabilize(clips["short"], out, strength=6, crop="max", progress=reports.append)
    assert result.output == str(out)
    assert result.frames == 20 and result.duration_s == pytest.approx(0.667, abs=0.001)
    assert result.crop_percent == 0.0  # no zoom with crop "max"
    assert result.size_mb == round(out.stat().st_size / 1048576, 2)
    assert len(video_md5(out)) == 20

    # About ten reports a second, the first while running, the last at the end.
    assert reports[0]["state"] == morvane.State.RUNNING
    assert reports[-1]["state"] == morvane.State.DONE
    assert {r["pass"] for r in reports} <= {"detect", "transform"}
    percents = [r["percent"] for r in reports]
    assert percents == sorted(percents) and all(0 <= p <= 99 for p in percents)


def test_options_document(tmp_path):
    # None means "not given"; unknown keys pass through; paths as the library reads them.
    document = _jobs.options_document(
        strength=None, crop="max", sharpen=False, transforms=tmp_path / "t.trf", crf=20
    )
    assert document == (
        b'{"crop": "max", "sharpen": false, "transforms": "'
        + os.fsencode(tmp_path)
        + b'/t.trf", "crf": 20}'
    )
    assert (
        _jobs.options_document(settings=b"/x/\xff\xc3\xa9.json")
        == b'{"settings": "/x/\xff\xc3\xa9.json"}'
    )


def test_keep_audio_reaches_the_library(clips, tmp_path, analysed):
    analysed(clips["short"])
    silent = morvane.stabilize(clips["short"], tmp_path / "a.mp4", keep_audio=False)
    assert morvane.probe(silent.output)["has_audio"] is False


MISSING = "open input: No such file or directory"


@pytest.mark.parametrize(
    "call, message, code",
    [
        param(lambda c, t: morvane.probe(t / "missing.mp4"), MISSING, None, id="probe-missing"),
        param(lambda c, t: morvane.probe(c["corrupt"]), "open input: ", None, id="probe-corrupt"),
        param(lambda c, t: morvane.probe(""), "empty input path", None, id="probe-empty"),
        param(lambda c, t: morvane.analyze(t / "missing.mp4"), MISSING, None, id="analyze-missing"),
        param(
            lambda c, t: morvane.analyze(c["corrupt"]), "open input: ", None, id="analyze-corrupt"
        ),
        param(lambda c, t: morvane.analyze(""), "empty input", -1, id="analyze-empty"),
        param(lambda c, t: morvane.stabilize(c["short"], ""), "empty path", -1, id="no-output"),
        param(
            lambda c, t: morvane.stabilize(c["short"], t / "o.mp4", strength=float("nan")),
            "bad options_json",
            -1,
            id="bad-options",
        ),
        param(
            lambda c, t: morvane.stabilize(t / "missing.mp4", t / "o.mp4"),
            MISSING,
            None,
            id="stabilize-missing",
        ),
        param(
            lambda c, t: morvane.stabilize(c["short"], t / "o.mp4", transforms=t / "none.trf"),
            "no transforms \u2014 run analyze first",
            None,
            id="no-transforms",
        ),
    ],
)
def test_failures_raise_the_librarys_message(clips, tmp_path, call, message, code):
    with pytest.raises(morvane.Error) as caught:
        call(clips, tmp_path)
    assert caught.value.message.startswith(message), caught.value.message
    assert str(caught.value) == caught.value.message
    assert caught.value.code == code
    assert not (tmp_path / "o.mp4").exists()


def test_unwritable_output_fails_without_a_file(clips, tmp_path, analysed):
    analysed(clips["short"])
    with pytest.raises(morvane.Error, match="output"):
        morvane.stabilize(clips["short"], tmp_path / "no" / "such" / "dir.mp4")


def test_full_job_table_is_a_start_failure(clips):
    jobs = []
    try:
        for _ in range(16):
            jobs.append(morvane.analyze_job(clips["short"]))
        with pytest.raises(morvane.Error) as caught:
            morvane.analyze_job(clips["short"])
        assert (caught.value.message, caught.value.code) == ("too many sessions", -2)
    finally:
        for job in jobs:
            job.close()
            if job.status() == morvane.State.DONE:
                forget(job.result())
    with morvane.analyze_job(clips["short"]) as job:  # the slots are free again
        forget(job.result())


def running(job: morvane.Job) -> None:
    """Waits until the job has rendered or analysed a few frames."""
    while job.progress()["frames_done"] < 3:
        assert job.status() == morvane.State.RUNNING
        threading.Event().wait(0.002)


def test_leaving_the_block_cancels_and_frees(clips, tmp_path, analysed):
    analysed(clips["long"])
    out = tmp_path / "cancelled.mp4"
    with morvane.stabilize_job(clips["long"], out) as job:
        job_id = job.id
        running(job)
    assert job.closed and job.id is None
    assert job.status() == morvane.State.CANCELLED
    assert _jobs._lib.morvane_status(job_id) == -1  # freed
    assert not out.exists()  # the partial output went with the job
    with pytest.raises(morvane.Cancelled):
        job.result()
    job.close()  # a second close does nothing


def test_finished_job_keeps_its_result_after_the_block(clips):
    with morvane.analyze_job(clips["short"]) as job:
        assert job.wait(timeout=60)
        first = job.result()
    assert job.status() == morvane.State.DONE
    assert job.result() == first and job.progress()["state"] == morvane.State.DONE
    forget(first)


def test_cancel_from_another_thread_and_wait_timeout(clips):
    with morvane.analyze_job(clips["long"]) as job:
        assert job.wait(timeout=0) is False
        threading.Timer(0.01, job.cancel).start()
        assert job.wait(timeout=60)
        with pytest.raises(morvane.Cancelled):
            job.result()


def test_keyboard_interrupt_cancels_and_frees_the_job(clips, tmp_path, analysed):
    analysed(clips["long"])
    out = tmp_path / "interrupted.mp4"
    job = morvane.stabilize_job(clips["long"], out)
    job_id = job.id

    def interrupt() -> None:
        running(job)
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    sender = threading.Thread(target=interrupt)
    with pytest.raises(KeyboardInterrupt):
        sender.start()
        job.wait()
        sender.join()  # only if wait() missed it: then the interrupt lands here
    sender.join()
    assert job.closed and job.status() == morvane.State.CANCELLED
    assert _jobs._lib.morvane_status(job_id) == -1
    assert not out.exists()


def test_forked_child_leaves_the_parents_job_alone(clips):
    with morvane.analyze_job(clips["long"]) as job:
        child = os.fork()
        if child == 0:  # the job's thread is not in this process: freeing would hang
            job.close()
            os._exit(0)
        for _ in range(500):
            done, status = os.waitpid(child, os.WNOHANG)
            if done:
                break
            threading.Event().wait(0.01)
        else:
            os.kill(child, signal.SIGKILL)
            os.waitpid(child, 0)
            pytest.fail("the child hung freeing its parent's job")
        assert os.waitstatus_to_exitcode(status) == 0
        assert not job.closed
        job.cancel()


@pytest.mark.parametrize(
    "name",
    ["clip.mp4", b"clip.mp4", 'cl\u00eep-\u65e5\u672c "q".mp4', b"clip-\xff\xfe.mp4"],
    ids=["str", "bytes", "non-ascii", "not-utf8"],
)
def test_paths_as_bytes_and_any_name(copy_clip, tmp_path, name):
    def given(path: bytes):  # the path in the type the test's name has
        return path if isinstance(name, bytes) else os.fsdecode(path)

    src = os.fsencode(copy_clip(name))
    assert morvane.probe(given(src))["width"] == 160
    settings = os.fsencode(tmp_path) + b"/" + os.fsencode(name) + b".json"
    analysis = morvane.analyze(given(src), settings=given(settings))
    try:
        assert os.fsencode(analysis.settings_path) == settings
        dst = os.fsencode(tmp_path) + b"/out-" + os.fsencode(name)
        result = morvane.stabilize(given(src), given(dst))
        assert os.fsencode(result.output) == dst  # the bytes come back as given
        assert os.path.isfile(dst) and result.frames == 20
    finally:
        forget(analysis)


def test_jobs_on_many_threads_at_once(copy_clip, tmp_path):
    sources = [copy_clip(f"clip{i}.mp4") for i in range(8)]
    outcomes: dict[int, object] = {}

    def work(i: int) -> None:
        try:
            analysis = morvane.analyze(sources[i])
            result = morvane.stabilize(sources[i], tmp_path / f"out{i}.mp4", strength=4)
            forget(analysis)
            outcomes[i] = video_md5(result.output)
        except Exception as exc:  # reported below, on the test's thread
            outcomes[i] = exc

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    expected = outcomes[0]
    assert isinstance(expected, list) and len(expected) == 20
    assert all(outcomes[i] == expected for i in range(8)), outcomes


def run_python(code: str, **env: str) -> subprocess.CompletedProcess:
    environment = {k: v for k, v in os.environ.items() if k != "MORVANE_LIB"}
    environment.update(env, PYTHONPATH=str(PACKAGE_ROOT))
    return subprocess.run(
        [sys.executable, "-c", code], env=environment, capture_output=True, text=True, timeout=60
    )


def test_no_library_is_a_clear_import_error(tmp_path):
    missing = run_python("import morvane", MORVANE_LIB=str(tmp_path / "libmorvane.so.1"))
    assert missing.returncode != 0
    assert "ImportError: morvane: cannot load libmorvane" in missing.stderr
    assert "MORVANE_LIB" in missing.stderr


def test_imports_without_dask():
    code = (
        "import sys; sys.modules['dask'] = sys.modules['distributed'] = None\n"
        "import morvane, morvane.batch; print(morvane.version())"
    )
    done = run_python(code, MORVANE_LIB=os.environ["MORVANE_LIB"])
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("1.0.0")
