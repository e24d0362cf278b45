#!/usr/bin/env python3
"""Whole-run speed of our engine against faster-whisper on the same released weights and audio.

Each run is its own process, timed from outside (/usr/bin/time: wall seconds, CPU seconds, peak
resident memory), engines alternating, so neither warms the other's caches. Settings are the same
for both: Japanese, beam 5, word timestamps, the voice filter (threshold 0.5, 2 s of silence,
0.4 s of padding: both engines' defaults), temperature fallback, conditioning on previous text;
int8 unless --compute says otherwise. At a thread count N both processes run under
`taskset -c 0..N-1` and are told N threads (--no-pin: told only).

  bench/accuracy/speed --ours build/tools/olvadin-engine --models tiny,small --threads 2,15
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import models  # noqa: E402

SHARED = HERE.parent.parent.parent / "shared" / "fixtures"
MEETING = SHARED / "speech-ja" / "meeting-ojt.flac"

FASTER_RUNNER = r"""
import sys, time, faster_whisper
model_dir, compute, threads, audio = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
t0 = time.perf_counter()
m = faster_whisper.WhisperModel(model_dir, device="cpu", compute_type=compute, cpu_threads=threads, num_workers=1)
t1 = time.perf_counter()
segments, info = m.transcribe(audio, language="ja", task="transcribe", beam_size=5, best_of=5,
                              temperature=[0.0, 0.2, 0.4, 0.6, 0.8, 1.0], condition_on_previous_text=True,
                              word_timestamps=True, vad_filter=True)
n = sum(1 for _ in segments)
t2 = time.perf_counter()
print(f"SEGMENTS {n} LOAD {t1 - t0:.3f} TRANSCRIBE {t2 - t1:.3f} AUDIO {info.duration:.3f}")
"""


def long_recording(out_dir: Path, copies: int) -> Path:
    """The meeting `copies` times with 5 s of silence between: a recording of 20 minutes and more."""
    out = out_dir / f"meeting-ojt-x{copies}.flac"
    if out.exists():
        return out
    listing = out_dir / "list.txt"
    silence = out_dir / "silence-5s.flac"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono",
                    "-t", "5", "-sample_fmt", "s16", str(silence)], check=True)
    listing.write_text("".join(f"file '{MEETING}'\nfile '{silence}'\n" for _ in range(copies)))
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i", str(listing),
                    "-ar", "16000", "-ac", "1", "-sample_fmt", "s16", str(out)], check=True)
    return out


PIN = True


def timed(cmd, cpus):
    with tempfile.NamedTemporaryFile("r", suffix=".time") as tf:
        pin = ["taskset", "-c", f"0-{cpus - 1}"] if PIN else []
        full = pin + ["/usr/bin/time", "-f", "%e %U %S %M", "-o", tf.name] + cmd
        p = subprocess.run(full, capture_output=True, text=True)
        if p.returncode != 0:
            raise SystemExit(f"failed: {' '.join(cmd)}\n{p.stderr[-2000:]}")
        wall, user, system, rss_kb = tf.read().split()[-4:]
    return p, {"wall_s": float(wall), "cpu_s": float(user) + float(system), "peak_rss_mib": int(rss_kb) / 1024}


def run_ours(binary, model, compute, threads, audio):
    p, t = timed([binary, "--model", str(model), "--compute-type", compute, "--threads", str(threads),
                  "--timing", str(audio)], threads)
    out = json.loads(p.stdout)
    t["transcribe_s"] = out["timing"]["total_s"]
    t["segments"] = len(out["segments"])
    t["duration_s"] = out["duration"]
    return t


def run_faster(model, compute, threads, audio, python):
    p, t = timed([python, "-c", FASTER_RUNNER, str(models.ct2_dir(model, compute)), compute, str(threads),
                  str(audio)], threads)
    m = re.search(r"SEGMENTS (\d+) LOAD ([\d.]+) TRANSCRIBE ([\d.]+) AUDIO ([\d.]+)", p.stdout)
    t["transcribe_s"] = float(m.group(3))
    t["segments"] = int(m.group(1))
    t["duration_s"] = float(m.group(4))
    return t


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ours", required=True, help="olvadin-engine")
    ap.add_argument("--models", default="tiny,small")
    ap.add_argument("--threads", default=f"2,{os.cpu_count()}")
    ap.add_argument("--compute", default="int8")
    ap.add_argument("--copies", type=int, default=7, help="meeting copies in the long recording (7: 22 min)")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--files", default="meeting,long")
    ap.add_argument("--engines", default="olvadin,faster-whisper")
    ap.add_argument("--out", default="/tmp/olvadin-speed")
    ap.add_argument("--no-pin", action="store_true",
                    help="no taskset: each engine only told its thread count (faster-whisper starts more "
                         "threads than it is told, which a CPU set of that size makes it pay for)")
    args = ap.parse_args()
    global PIN
    PIN = not args.no_pin
    out_dir = Path(args.out)
    out_dir.mkdir(parents=True, exist_ok=True)
    files = {"meeting": MEETING}
    if "long" in args.files.split(","):
        files["long"] = long_recording(out_dir, args.copies)
    files = {k: v for k, v in files.items() if k in args.files.split(",")}
    python = sys.executable
    rows = []
    print(f"# {time.strftime('%Y-%m-%d %H:%M:%S')}, {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.1f} at the start", flush=True)
    for name in args.models.split(","):
        folder = models.hf_dir(name)
        for threads in [int(t) for t in args.threads.split(",")]:
            for label, audio in files.items():
                for run in range(args.runs):
                    for engine in args.engines.split(","):
                        if engine == "olvadin":
                            t = run_ours(args.ours, folder, args.compute, threads, audio)
                        else:
                            t = run_faster(name, args.compute, threads, audio, python)
                        t.update(model=name, threads=threads, file=label, engine=engine, run=run)
                        t["rtf"] = t["wall_s"] / t["duration_s"]
                        rows.append(t)
                        print(json.dumps(t), flush=True)
    (out_dir / "speed.json").write_text(json.dumps(rows, indent=1))
    print()
    print("| model | threads | file | engine | wall s | transcribe s | RTF | CPU s | peak RSS MiB | segments |")
    print("| --- | ---: | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |")
    for r in rows:
        print(f"| {r['model']} | {r['threads']} | {r['file']} ({r['duration_s'] / 60:.1f} min) | {r['engine']} "
              f"{args.compute} | {r['wall_s']:.1f} | {r['transcribe_s']:.1f} | {r['rtf']:.3f} | {r['cpu_s']:.1f} | "
              f"{r['peak_rss_mib']:.0f} | {r['segments']} |")


if __name__ == "__main__":
    main()
