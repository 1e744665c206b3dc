#!/usr/bin/env python3
"""Whole processes side by side: the morvane command against a plain transcode.

For each picture size and CPU set, in alternating rounds, it times
  decode    ffmpeg decoding the video to nothing (the analysis's floor)
  analyze   morvane analyze
  plain     ffmpeg: the same clip through libx264 and AAC with the render's settings
  render    morvane stabilize --transforms (the render alone)
  both      morvane stabilize (analysis, then render)
and prints each round's ratios of wall time and of whole-process CPU time
(user + system: a CPU ratio as high as the wall ratio means work added, a
wall ratio above the CPU ratio a critical path), their medians, the medians
of the times, and the CPU time per frame of the render job's own thread (the
one that decodes, warps and feeds the encoder: when it is busy all the
time, it is the critical path). The x264 option strings of the two outputs
are compared, so the ratio is between equal encodes.

With --batch it times a batch instead: --batch-files copies of one clip
through one `morvane stabilize -j N -o DIR/` (with and without
--transforms) against as many plain transcodes, N at a time, and as many
decodes N at a time (the floor the analysis adds to).

  bench/render_vs_transcode.py --build build --sizes 360p,1080p --cpus 2,all
  bench/render_vs_transcode.py --build build --batch --sizes 1080p

Clips are generated with the build's make_test_media into --work (a
temporary directory by default) and removed afterwards.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

SIZES = {"360p": (640, 360), "720p": (1280, 720), "1080p": (1920, 1080), "2160p": (3840, 2160)}
# What the render is given and the transcode copies; the rest (GOP, B-frames,
# profile, AAC at 128 kbit/s) is the render's fixed set-up.
CRF = "20"
PRESET = "fast"
GOP = "30"
B_FRAMES = "2"
AUDIO_BIT_RATE = "128k"
# How often the job's threads are looked at: the render's last slice of
# this length is not counted.
SAMPLE_SECONDS = 0.02
# The command names its job threads "mrn-job-<N>" (FFmpeg's log is sorted by
# them); the threads that job starts inherit the name, so the job's own is
# the first one to start.
JOB_THREAD = re.compile(r"^mrn-job-\d+$")


def thread_times(pid):
    """{tid: (start ticks, name, cpu ticks)} of a live process."""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.index("(") + 1 : stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2 :].split()
        # utime, stime and starttime are fields 14, 15 and 22 of the line.
        out[int(tid)] = (int(fields[19]), name, int(fields[11]) + int(fields[12]))
    return out


def start(cmd, pin):
    full = (["taskset", "-c", pin] if pin else []) + cmd
    return full, subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def reaped(full, proc, status, usage):
    """The process's CPU seconds (user + system, all its threads); exits on a failure."""
    proc.returncode = os.waitstatus_to_exitcode(status)
    err = proc.stderr.read().decode(errors="replace")
    proc.stderr.close()
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(full)}\n{err}")
    return usage.ru_utime + usage.ru_stime


def run(cmd, pin, watch_job=False):
    """Wall seconds, CPU seconds, and the job thread's CPU seconds when watched."""
    begin = time.monotonic()
    full, proc = start(cmd, pin)
    seen = {}
    while True:
        # wait4, not poll: the rusage of the whole process comes with the reaping.
        pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
        if pid:
            break
        if watch_job:
            seen.update(thread_times(proc.pid))
        time.sleep(SAMPLE_SECONDS if watch_job else 0.005)
    wall = time.monotonic() - begin
    cpu = reaped(full, proc, status, usage)
    job = None
    if watch_job:
        named = [(s, tid, c) for tid, (s, name, c) in seen.items() if JOB_THREAD.match(name)]
        if named:
            job = min(named)[2] / os.sysconf("SC_CLK_TCK")
    return wall, cpu, job


def run_pool(cmds, pin, width):
    """Wall and summed CPU seconds of running cmds, width at a time."""
    begin = time.monotonic()
    pending = list(cmds)
    live = {}
    cpu = 0.0
    while pending or live:
        while pending and len(live) < width:
            full, proc = start(pending.pop(0), pin)
            live[proc.pid] = (full, proc)
        pid, status, usage = os.wait4(-1, 0)
        if pid in live:
            cpu += reaped(*live.pop(pid), status, usage)
    return time.monotonic() - begin, cpu


def x264_options(path):
    with open(path, "rb") as f:
        data = f.read()
    m = re.search(rb"x264 - core [^\x00]*?options: ([^\x00]*)", data)
    return m.group(1).decode(errors="replace") if m else None


def cpu_sets(text):
    """'2' -> the last two CPUs this process may use; 'all' -> no pinning."""
    allowed = sorted(os.sched_getaffinity(0))
    sets = []
    for item in text.split(","):
        if item == "all":
            sets.append(("all", None))
        else:
            n = int(item)
            sets.append((f"{n} cores", ",".join(map(str, allowed[-n:]))))
    return sets


def load():
    return open("/proc/loadavg").read().split()[0]


def median(values):
    return statistics.median(values)


def commands(morvane, clip, trf, work):
    """The five commands of one clip; the plain transcode copies the render's settings."""
    plain_out = os.path.join(work, "plain.mp4")
    enc = ["--crf", CRF, "--preset", PRESET]
    return {
        "decode": decode(clip),
        "analyze": [morvane, "analyze", "-q", "-y", clip, "-o", os.path.join(work, "a.trf")],
        "plain": plain_transcode(clip, plain_out),
        "render": [morvane, "stabilize", "-q", "-y", *enc, "--transforms", trf, clip, "-o",
                   os.path.join(work, "render.mp4")],
        "both": [morvane, "stabilize", "-q", "-y", *enc, clip, "-o", os.path.join(work, "both.mp4")],
    }


def decode(clip):
    return ["ffmpeg", "-v", "error", "-y", "-i", clip, "-map", "0:v", "-f", "null", "-"]


def plain_transcode(clip, out):
    return ["ffmpeg", "-v", "error", "-y", "-i", clip, "-map", "0:v", "-map", "0:a",
            "-c:v", "libx264", "-preset", PRESET, "-crf", CRF, "-profile:v", "main",
            "-g", GOP, "-bf", B_FRAMES, "-c:a", "aac", "-b:a", AUDIO_BIT_RATE, out]


def alternate(names, rounds, run_side, wall_ratios, cpu_ratios):
    """Runs each side once per round, in alternating order so that a drift in
    the load favours neither, and prints each round's ratios and the medians.
    run_side(name) gives (wall seconds, CPU seconds); a ratio is (label, a, b)
    for a / b. Gives every side's wall and CPU times."""
    times = {k: [] for k in names}
    cpus = {k: [] for k in names}
    ratios = {label: [] for label, _, _ in wall_ratios}
    ratios.update({"cpu " + label: [] for label, _, _ in cpu_ratios})
    for r in range(rounds):
        order = list(names) if r % 2 == 0 else list(reversed(names))
        t, c = {}, {}
        for k in order:
            t[k], c[k] = run_side(k)
            times[k].append(t[k])
            cpus[k].append(c[k])
        for label, a, b in wall_ratios:
            ratios[label].append(t[a] / t[b])
        for label, a, b in cpu_ratios:
            ratios["cpu " + label].append(c[a] / c[b])
        print(f"  round {r + 1}: " + "  ".join(f"{k} {v[-1]:.3f}" for k, v in ratios.items()))
    print("  median ratios: " + "  ".join(f"{k} {median(v):.3f}" for k, v in ratios.items()))
    print("  median seconds: " + "  ".join(f"{k} {median(v):.3f}" for k, v in times.items()))
    print("  median CPU seconds: " + "  ".join(f"{k} {median(v):.3f}" for k, v in cpus.items()))
    return times, cpus


# The render and both passes against the plain transcode, by wall and by CPU time.
AGAINST_PLAIN = [("render/plain", "render", "plain"), ("both/plain", "both", "plain")]


def compare_one(morvane, clip, trf, frames, work, pin, rounds):
    cmds = commands(morvane, clip, trf, work)
    job_cpu = []

    def run_side(k):
        wall, cpu, job = run(cmds[k], pin, watch_job=(k == "render"))
        if job is not None:
            job_cpu.append(job / frames * 1000)
        return wall, cpu

    times, cpus = alternate(list(cmds), rounds, run_side,
                            [("analyze/decode", "analyze", "decode")] + AGAINST_PLAIN, AGAINST_PLAIN)
    print(f"  decode/plain {median(times['decode']) / median(times['plain']):.3f}")
    print(f"  CPU ms per frame: plain {median(cpus['plain']) / frames * 1000:.2f}  "
          f"render {median(cpus['render']) / frames * 1000:.2f}")
    if job_cpu:
        print(f"  render job thread: {median(job_cpu):.2f} ms CPU per frame, "
              f"{median(job_cpu) * frames / 1000 / median(times['render']):.0%} of the render's time")
    plain_opts = x264_options(os.path.join(work, "plain.mp4"))
    render_opts = x264_options(os.path.join(work, "render.mp4"))
    print("  x264 options: " + ("identical" if plain_opts == render_opts else
          f"DIFFER\n    plain  {plain_opts}\n    render {render_opts}"))


def compare_batch(morvane, clip, trf, args, work, pin):
    """One morvane batch of n copies of the clip against n plain transcodes, jobs at a time."""
    n, jobs = args.batch_files, args.batch_jobs
    inputs = []
    for i in range(n):
        copy = os.path.join(work, f"in{i:02d}.mp4")
        shutil.copyfile(clip, copy)
        inputs.append(copy)
    out_dir = os.path.join(work, "out") + os.sep
    plain_dir = os.path.join(work, "plain")
    os.makedirs(out_dir, exist_ok=True)
    os.makedirs(plain_dir, exist_ok=True)
    enc = ["--crf", CRF, "--preset", PRESET, "-j", str(jobs)]
    sides = {
        "decode": [decode(i) for i in inputs],
        "plain": [plain_transcode(i, os.path.join(plain_dir, os.path.basename(i))) for i in inputs],
        "render": [[morvane, "stabilize", "-q", "-y", *enc, "--transforms", trf, *inputs, "-o", out_dir]],
        "both": [[morvane, "stabilize", "-q", "-y", *enc, *inputs, "-o", out_dir]],
    }
    times, _ = alternate(list(sides), args.rounds, lambda k: run_pool(sides[k], pin, jobs),
                         AGAINST_PLAIN, AGAINST_PLAIN)
    print(f"  decode/plain {median(times['decode']) / median(times['plain']):.3f}")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="build directory (tools/morvane, tools/make_test_media)")
    p.add_argument("--sizes", help="comma list (default 360p,1080p,2160p; 1080p with --batch)")
    p.add_argument("--cpus", help="comma list: a CPU count to pin to, or all (default 2,all; all with --batch)")
    p.add_argument("--frames", type=int, default=120, help="frames per clip (2160p gets half)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--batch", action="store_true", help="time a batch of files instead of one file")
    p.add_argument("--batch-files", type=int, default=16)
    p.add_argument("--batch-jobs", type=int, default=8, help="files at once, on both sides")
    p.add_argument("--work", help="directory for the clips (default: a temporary one)")
    args = p.parse_args()
    sizes = args.sizes or ("1080p" if args.batch else "360p,1080p,2160p")
    cpus = args.cpus or ("all" if args.batch else "2,all")

    morvane = os.path.join(args.build, "tools", "morvane")
    make_media = os.path.join(args.build, "tools", "make_test_media")
    for tool in (morvane, make_media):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool}: not built")
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg: not found")
    work = args.work or tempfile.mkdtemp(prefix="morvane-bench-")
    os.makedirs(work, exist_ok=True)
    print(f"load {load()}, {os.cpu_count()} CPUs, work {work}")

    try:
        for size in sizes.split(","):
            w, h = SIZES[size]
            frames = args.frames // 2 if h >= 2160 else args.frames
            clip = os.path.join(work, f"shaky_{size}.mp4")
            trf = os.path.join(work, f"shaky_{size}.trf")
            subprocess.run([make_media, clip, "--size", f"{w}x{h}", "--frames", str(frames),
                            "--shake", "6", "--shake-angle", "0.01", "--audio", "48000:2"],
                           check=True, stdout=subprocess.DEVNULL)
            subprocess.run([morvane, "analyze", "-q", "-y", clip, "-o", trf], check=True,
                           stdout=subprocess.DEVNULL)
            for label, pin in cpu_sets(cpus):
                if args.batch:
                    print(f"\nbatch of {args.batch_files} x {size} ({w}x{h}, {frames} frames), "
                          f"{args.batch_jobs} at a time, {label}, load {load()}")
                    compare_batch(morvane, clip, trf, args, work, pin)
                else:
                    print(f"\n{size} ({w}x{h}, {frames} frames), {label}, load {load()}")
                    compare_one(morvane, clip, trf, frames, work, pin, args.rounds)
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
