#!/usr/bin/env python3
"""Whole processes side by side: the morvane command against a plain transcode.

For each picture size and CPU set, in alternating rounds, it times
  decode    ffmpeg decoding the video to nothing (the analysis's floor)
  analyze   morvane analyze
  plain     ffmpeg: the same clip through libx264 and AAC with the render's settings
  render    morvane stabilize --transforms (the render alone)
  both      morvane stabilize (analysis, then render)
and prints each round's ratios and their medians, the medians of the times,
and the CPU time per frame of the render job's own thread (the one that
decodes, warps and feeds the encoder: when it is busy all the time, it is
the critical path). The x264 option strings of the two outputs are compared,
so the ratio is between equal encodes.

  bench/render_vs_transcode.py --build build --sizes 360p,1080p --cpus 2,all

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


def run(cmd, pin, watch_job=False):
    """Wall seconds, and the job thread's CPU seconds when watched."""
    full = (["taskset", "-c", pin] if pin else []) + cmd
    start = time.monotonic()
    proc = subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen = {}
    while proc.poll() is None:
        if watch_job:
            seen.update(thread_times(proc.pid))
        time.sleep(SAMPLE_SECONDS if watch_job else 0.005)
    wall = time.monotonic() - start
    err = proc.stderr.read().decode(errors="replace")
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(full)}\n{err}")
    job = None
    if watch_job:
        named = [(s, tid, cpu) for tid, (s, name, cpu) in seen.items() if JOB_THREAD.match(name)]
        if named:
            job = min(named)[2] / os.sysconf("SC_CLK_TCK")
    return wall, job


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


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default="build", help="build directory (tools/morvane, tools/make_test_media)")
    p.add_argument("--sizes", default="360p,1080p,2160p")
    p.add_argument("--cpus", default="2,all", help="comma list: a CPU count to pin to, or all")
    p.add_argument("--frames", type=int, default=120, help="frames per clip (2160p gets half)")
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--work", help="directory for the clips (default: a temporary one)")
    args = p.parse_args()

    morvane = os.path.join(args.build, "tools", "morvane")
    make_media = os.path.join(args.build, "tools", "make_test_media")
    for tool in (morvane, make_media):
        if not os.access(tool, os.X_OK):
            sys.exit(f"{tool}: not built")
    if not shutil.which("ffmpeg"):
        sys.exit("ffmpeg: not found")
    work = args.work or tempfile.mkdtemp(prefix="morvane-bench-")
    os.makedirs(work, exist_ok=True)
    print(f"load {open('/proc/loadavg').read().split()[0]}, {os.cpu_count()} CPUs, work {work}")

    try:
        for size in args.sizes.split(","):
            w, h = SIZES[size]
            frames = args.frames // 2 if h >= 2160 else args.frames
            clip = os.path.join(work, f"shaky_{size}.mp4")
            trf = os.path.join(work, f"shaky_{size}.trf")
            subprocess.run([make_media, clip, "--size", f"{w}x{h}", "--frames", str(frames),
                            "--shake", "6", "--shake-angle", "0.01", "--audio", "48000:2"],
                           check=True, stdout=subprocess.DEVNULL)
            subprocess.run([morvane, "analyze", "-q", "-y", clip, "-o", trf], check=True,
                           stdout=subprocess.DEVNULL)
            plain_out = os.path.join(work, "plain.mp4")
            render_out = os.path.join(work, "render.mp4")
            both_out = os.path.join(work, "both.mp4")
            enc = ["--crf", CRF, "--preset", PRESET]
            cmds = {
                "decode": ["ffmpeg", "-v", "error", "-y", "-i", clip, "-map", "0:v", "-f", "null", "-"],
                "analyze": [morvane, "analyze", "-q", "-y", clip, "-o", os.path.join(work, "a.trf")],
                "plain": ["ffmpeg", "-v", "error", "-y", "-i", clip, "-map", "0:v", "-map", "0:a",
                          "-c:v", "libx264", "-preset", PRESET, "-crf", CRF, "-profile:v", "main",
                          "-g", GOP, "-bf", B_FRAMES, "-c:a", "aac", "-b:a", AUDIO_BIT_RATE, plain_out],
                "render": [morvane, "stabilize", "-q", "-y", *enc, "--transforms", trf, clip, "-o", render_out],
                "both": [morvane, "stabilize", "-q", "-y", *enc, clip, "-o", both_out],
            }
            for label, pin in cpu_sets(args.cpus):
                times = {k: [] for k in cmds}
                job_cpu = []
                ratios = {"analyze/decode": [], "render/plain": [], "both/plain": []}
                print(f"\n{size} ({w}x{h}, {frames} frames), {label}, load "
                      f"{open('/proc/loadavg').read().split()[0]}")
                for r in range(args.rounds):
                    # Alternate the order, so a drift in the load favours neither side.
                    order = list(cmds) if r % 2 == 0 else list(reversed(cmds))
                    t = {}
                    for k in order:
                        t[k], job = run(cmds[k], pin, watch_job=(k == "render"))
                        times[k].append(t[k])
                        if job is not None:
                            job_cpu.append(job / frames * 1000)
                    ratios["analyze/decode"].append(t["analyze"] / t["decode"])
                    ratios["render/plain"].append(t["render"] / t["plain"])
                    ratios["both/plain"].append(t["both"] / t["plain"])
                    print(f"  round {r + 1}: " + "  ".join(f"{k} {v[-1]:.3f}" for k, v in ratios.items()))
                print("  median ratios: " + "  ".join(f"{k} {statistics.median(v):.3f}"
                                                       for k, v in ratios.items()))
                print(f"  decode/plain {statistics.median(times['decode']) / statistics.median(times['plain']):.3f}")
                print("  median seconds: " + "  ".join(f"{k} {statistics.median(v):.3f}"
                                                        for k, v in times.items()))
                if job_cpu:
                    print(f"  render job thread: {statistics.median(job_cpu):.2f} ms CPU per frame, "
                          f"{statistics.median(job_cpu) * frames / 1000 / statistics.median(times['render']):.0%} of the render's time")
                same = x264_options(plain_out) == x264_options(render_out)
                print("  x264 options: " + ("identical" if same else
                      f"DIFFER\n    plain  {x264_options(plain_out)}\n    render {x264_options(render_out)}"))
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
