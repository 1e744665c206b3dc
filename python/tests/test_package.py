"""The package against the built library."""

from __future__ import annotations

import errno
import inspect
import os
import pickle
import pydoc
import shutil
import signal
import subprocess
import sys
import threading

import pytest
from pytest import param
from conftest import PACKAGE_ROOT, forget, video_md5

import morvane
from morvane import _jobs, _options, batch

FNF = morvane.FileNotFoundError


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
    assert 0 <= analysis.unmeasured_pairs < 10 and analysis.cuts == 0
    assert os.path.isfile(analysis.transforms_path) and os.path.isfile(analysis.settings_path)
    assert analysis.extra == {}

    out = tmp_path / "steady.mp4"
    result = morvane.stabilize(clips["short"], out, strength=6, crop="max", progress=reports.append)
    assert result.output == str(out)
    assert result.frames == 20 and result.duration_s == pytest.approx(0.667, abs=0.001)
    assert result.crop_percent == 0.0  # no zoom with crop "max"
    assert result.size_mb == round(out.stat().st_size / 1048576, 2)
    assert result.audio == "aac" and result.left_out == "" and result.extra == {}
    assert len(video_md5(out)) == 20

    # About ten reports a second, the first while running, the last at the
    # end: 100 % of the frames the job went through, not of an estimate.
    assert reports[0]["state"] == morvane.State.RUNNING
    assert reports[-1] == {
        "state": morvane.State.DONE,
        "percent": 100,
        "pass": "transform",
        "frames_done": 20,
        "frames_total": 20,
    }
    assert {r["pass"] for r in reports} <= {"detect", "transform"}
    percents = [r["percent"] for r in reports[:-1]]
    assert percents == sorted(percents) and all(0 <= p <= 99 for p in percents)


def test_overwrite_false_never_replaces_a_file(clips, tmp_path, analysed):
    analysed(clips["long"])
    there = tmp_path / "there.mp4"
    there.write_bytes(b"someone's")
    with pytest.raises(morvane.Error, match=r"output file .*there\.mp4 already exists$"):
        morvane.stabilize(clips["long"], there, overwrite=False, mode="optical")
    # One that appears while the job runs is refused at the final rename.
    later = tmp_path / "later.mp4"
    with morvane.stabilize_job(clips["long"], later, overwrite=False, mode="optical") as job:
        running(job)
        later.write_bytes(b"another run's")
        with pytest.raises(morvane.Error, match="already exists"):
            job.result()
    assert there.read_bytes() == b"someone's" and later.read_bytes() == b"another run's"
    assert sorted(os.listdir(tmp_path)) == ["later.mp4", "there.mp4"]


@pytest.mark.parametrize("silence", [{"keep_audio": False}, {"audio": "none"}])
def test_sound_options_reach_the_library(clips, tmp_path, analysed, silence):
    analysed(clips["short"])
    silent = morvane.stabilize(clips["short"], tmp_path / "a.mp4", **silence)
    assert silent.audio == "none"
    assert morvane.probe(silent.output)["has_audio"] is False


def test_stabilize_without_an_analysis_analyses_first(copy_clip, tmp_path, private_tmpdir):
    src = copy_clip("fresh.mp4")  # a path no analysis of this process has seen
    reports: list[dict] = []
    result = morvane.stabilize(src, tmp_path / "steady.mp4", strength=4, progress=reports.append)
    assert result.frames == 20
    # One pass after the other, as one job to the callback: it ends once.
    passes = [r["pass"] for r in reports]
    assert "detect" in passes and passes == sorted(passes)  # "detect" < "transform"
    assert [r["state"] for r in reports[:-1]] == [morvane.State.RUNNING] * (len(reports) - 1)
    assert reports[-1]["percent"] == 100
    assert os.listdir(private_tmpdir) == []  # its own analysis is gone with it

    analysis = morvane.analyze(src)
    try:
        again = morvane.stabilize(src, tmp_path / "again.mp4", strength=4)
    finally:
        forget(analysis)
    assert video_md5(again.output) == video_md5(result.output)


def test_a_failed_stabilize_keeps_the_analysis(copy_clip, clips, tmp_path, analysed, monkeypatch):
    src = copy_clip("kept.mp4")
    analysed(src)
    with morvane.stabilize_job(src, tmp_path / "cancelled.mp4") as job:
        job.cancel()
    with pytest.raises(morvane.Cancelled):
        job.result()

    def no_second_analysis(*args, **kwargs):
        raise AssertionError("analysed again")

    monkeypatch.setattr(_jobs, "analyze", no_second_analysis)
    assert morvane.stabilize(src, tmp_path / "steady.mp4").frames == 20


MISSING = "open input: No such file or directory"


def unseen_copy(clips, where):
    """A clip under a path that no analysis of this process has seen."""
    return shutil.copyfile(clips["short"], where / "unseen.mp4")


# id, the call (given the clips and the test's directory), the error, how its message begins
LIBRARY_FAILURES = [
    ("probe-missing", lambda c, t: morvane.probe(t / "missing.mp4"), FNF, MISSING),
    ("probe-corrupt", lambda c, t: morvane.probe(c["corrupt"]), morvane.Error, "open input: "),
    ("analyze-missing", lambda c, t: morvane.analyze(t / "missing.mp4"), FNF, MISSING),
    ("analyze-corrupt", lambda c, t: morvane.analyze(c["corrupt"]), morvane.Error, "open input: "),
    (
        "stabilize-missing",
        lambda c, t: morvane.stabilize(t / "missing.mp4", t / "o.mp4"),
        FNF,
        MISSING,
    ),
    (
        "job-without-analysis",
        lambda c, t: morvane.stabilize_job(unseen_copy(c, t), t / "o.mp4").result(),
        morvane.Error,
        "no transforms \u2014 run analyze first",
    ),
]


@pytest.mark.parametrize(
    "call, kind, message", [f[1:] for f in LIBRARY_FAILURES], ids=[f[0] for f in LIBRARY_FAILURES]
)
def test_failures_raise_the_librarys_message_naming_the_file(clips, tmp_path, call, kind, message):
    with pytest.raises(morvane.Error) as caught:
        call(clips, tmp_path)
    error = caught.value
    assert type(error) is kind
    assert error.message.startswith(message), error.message
    assert error.filename and str(error) == f"{error.filename}: {error.message}"
    assert error.code is None
    assert not (tmp_path / "o.mp4").exists()


def test_a_missing_file_is_both_errors(tmp_path):
    missing = tmp_path / "missing.mp4"
    with pytest.raises(FileNotFoundError) as caught:  # the built-in one
        morvane.analyze(missing)
    error = caught.value
    assert isinstance(error, morvane.Error) and isinstance(error, morvane.FileNotFoundError)
    assert (error.errno, error.filename) == (errno.ENOENT, str(missing))
    assert str(error) == f"{missing}: {MISSING}"
    assert pickle.loads(pickle.dumps(error)).filename == str(missing)


# Every case names a missing input: had any work started, that would show.
ARGUMENT_CASES = [
    ({"strength": "7"}, TypeError, "strength must be a number, not str"),
    ({"strength": True}, TypeError, "strength must be a number, not bool"),
    ({"strength": 42}, ValueError, "strength must be from 0 to 10, not 42"),
    ({"strength": float("nan")}, ValueError, "strength must be from 0 to 10, not nan"),
    ({"crf": 900}, ValueError, "crf must be from 0 to 51, not 900"),
    ({"bitrate": 10}, ValueError, "bitrate must be from 1000 to 2e+09, not 10"),
    ({"preset": "turbo"}, ValueError, "preset must be one of 'ultrafast', "),
    ({"crop": "min"}, ValueError, "crop must be one of 'max', not 'min'"),
    ({"audio": "mp3"}, ValueError, "audio must be one of 'aac', 'copy', 'none', not 'mp3'"),
    ({"streams": "some"}, ValueError, "streams must be one of 'all', 'first', not 'some'"),
    ({"sharpen": 1}, TypeError, "sharpen must be True or False, not int"),
    ({"overwrite": "no"}, TypeError, "overwrite must be True or False, not str"),
    ({"mode": "fast"}, ValueError, "mode must be one of 'smooth', 'optical', not 'fast'"),
    ({"strenght": 7}, TypeError, "got an unexpected keyword argument 'strenght'"),
    ({"crf": 20, "bitrate": 4e6}, ValueError, "crf and bitrate exclude each other"),
    ({"keep_audio": False, "audio": "copy"}, ValueError, "keep_audio=False drops the sound"),
    ({"settings": "nope.json"}, FNF, "nope.json: no such settings file"),
    ({"transforms": b"/x/\xff.trf"}, FNF, "no such transforms file"),
    ({"dst": "o.gif"}, ValueError, "o.gif: no H.264 container for .gif: use .mp4, .mov"),
    ({"dst": "o"}, ValueError, "o: no extension to choose a container"),
    ({"dst": "o.webm"}, ValueError, "o.webm: no H.264 container for .webm: use .mp4, .mov"),
    ({"dst": "o.ts", "codec": "vp9"}, ValueError, "o.ts: no VP9 container for .ts: use .mp4, .m4v"),
    ({"codec": "hevc"}, ValueError, "codec must be one of 'h264', 'h265', 'av1', 'vp9', not 'hevc'"),
    ({"pixel_format": "yuv420p"}, ValueError, "pixel_format must be one of 'auto', 'source'"),
    ({"dst": "no/such/o.mp4"}, FNF, "no/such/o.mp4: no such directory: no/such"),
    ({"dst": ""}, ValueError, "dst is an empty path"),
    ({"src": 42}, TypeError, "src must be a path (str, bytes or os.PathLike), not int"),
]


@pytest.mark.parametrize("call", [morvane.stabilize, morvane.stabilize_job])
@pytest.mark.parametrize(
    "given, kind, message", ARGUMENT_CASES, ids=[str(c[0]) for c in ARGUMENT_CASES]
)
def test_arguments_are_checked_before_any_work(tmp_path, monkeypatch, call, given, kind, message):
    monkeypatch.chdir(tmp_path)
    arguments = {"src": tmp_path / "missing.mp4", "dst": "o.mp4", **given}
    with pytest.raises((TypeError, ValueError, morvane.Error)) as caught:
        call(arguments.pop("src"), arguments.pop("dst"), **arguments)
    assert type(caught.value) is kind
    assert message in str(caught.value)
    assert os.listdir(tmp_path) == []


def test_signatures_hold_every_option():
    for function in (morvane.stabilize, morvane.stabilize_job):
        parameters = inspect.signature(function).parameters
        keywords = {
            name
            for name, p in parameters.items()
            if p.kind is p.KEYWORD_ONLY and name != "progress"
        }
        assert keywords == set(_options.OPTIONS), function.__name__
        for name in ("crf", "preset", "bitrate", "audio"):
            assert parameters[name].annotation.startswith("Optional["), name
    shown = pydoc.render_doc(morvane.stabilize, renderer=pydoc.plaintext)
    for name in _options.OPTIONS:
        assert f"{name}: 'Optional[" in shown and f"\n    {name} " in shown, name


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


def test_names_the_library_reports_are_the_names_it_takes_back(copy_clip, tmp_path, monkeypatch):
    # A temporary directory whose name is no UTF-8: the documents write that
    # byte as \u00ff, and the same name handed back names the same files.
    where = os.fsencode(tmp_path) + b"/tmp-\xff"
    os.mkdir(where)
    monkeypatch.setenv("TMPDIR", os.fsdecode(where))
    src = copy_clip("clip.mp4")
    analysis = morvane.analyze(src)
    try:
        assert os.fsencode(analysis.transforms_path).startswith(where + b"/")
        result = morvane.stabilize(src, tmp_path / "out.mp4", transforms=analysis.transforms_path)
        assert result.frames == 20
        results = batch.stabilize_all([src], tmp_path / "batch", max_workers=1)
        assert isinstance(results[0], morvane.Result), results[0]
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


def test_a_program_that_ends_midway_leaves_no_file(clips, tmp_path, private_tmpdir):
    code = f"""
import os, sys, threading, time, morvane
out = {str(tmp_path / "out")!r}
os.mkdir(out)
threading.Thread(
    target=morvane.stabilize, args=({str(clips["long"])!r}, out + "/o.mp4"), daemon=True
).start()
while not any(name.endswith(".part") for name in os.listdir(out)):
    time.sleep(0.01)
sys.exit(3)  # with the job still rendering
"""
    done = run_python(code, MORVANE_LIB=os.environ["MORVANE_LIB"])
    assert done.returncode == 3, done.stderr
    assert os.listdir(tmp_path / "out") == []
    assert os.listdir(private_tmpdir) == []  # nor the analysis made on the way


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
