"""Runs the engines on the Japanese fixtures with the same settings and prints one table of
character error rates (see the accuracy section of bench/README.md).

Each configuration (engine, compute type, model; for ours also the instruction-set cap) runs
in a process of its own over all files, the model loaded once; each run's segments go to
OUT/<configuration>/<model>/<file>.json, the table to OUT/table.md and everything to
OUT/results.json.
"""

import argparse
import json
import os
import re
import resource
import subprocess
import sys
import time
import unicodedata
from pathlib import Path

import cer
import models

FIXTURES = models.SHARED / "fixtures"
FILES = {
    "speech-ja": FIXTURES / "speech-ja" / "meeting-ojt.flac",
    "speech-ja-noisy": FIXTURES / "speech-ja" / "meeting-ojt-noisy.flac",
    "meeting-ja": FIXTURES / "audio" / "meeting-ja.wav",
    "stereo-44k": FIXTURES / "audio" / "stereo-44k.wav",
}
VAD_MODEL = FIXTURES / "engine-facts" / "silero_vad_v6.2.1.jit"
TEMPERATURES = (0.0, 0.2, 0.4, 0.6, 0.8, 1.0)
# The same for every engine; thresholds are the reference decoder's defaults, written out.
SETTINGS = {
    "language": "ja", "task": "transcribe", "beam_size": 5, "best_of": 5, "temperature": list(TEMPERATURES),
    "compression_ratio_threshold": 2.4, "logprob_threshold": -1.0, "no_speech_threshold": 0.6,
    "condition_on_previous_text": True, "word_timestamps": True,
}
ISA_LEVELS = ["native", "avx512_bf16", "avx512_vnni", "avx512", "avx2_vnni", "avx2", "baseline"]
SILENCE_GAP_S = 2.0    # a pause between utterances at least this long counts as silence
SILENCE_MARGIN_S = 0.5  # ... less this much at both ends, where a word's edge may stray


# ---- references ---------------------------------------------------------------------------

def _markdown_table_after(text, heading_prefix):
    """Rows of the first table below the heading that starts with heading_prefix, as dicts."""
    lines = text.splitlines()
    start = next((i for i, l in enumerate(lines) if l.startswith("#") and l.lstrip("#").strip().startswith(heading_prefix)), None)
    if start is None:
        return []
    i = start + 1
    while i < len(lines) and not lines[i].startswith("|"):
        if lines[i].startswith("#"):
            return []
        i += 1
    table = []
    while i < len(lines) and lines[i].startswith("|"):
        table.append([c.strip() for c in lines[i].strip().strip("|").split("|")])
        i += 1
    if len(table) < 3:
        return []
    header = table[0]
    return [dict(zip(header, row)) for row in table[2:]]


def references():
    """file key -> {"text", "spans": [(start, end)] of the utterances, "source"}; files
    without a written reference are left out."""
    refs = {}
    ja = json.loads((FIXTURES / "speech-ja" / "reference.json").read_text())
    spoken = {"text": "".join(u["text"] for u in ja["utterances"]),
              "spans": [(u["start"], u["end"]) for u in ja["utterances"]],
              "source": "speech-ja/reference.json, the utterances' text joined"}
    refs["speech-ja"] = spoken
    refs["speech-ja-noisy"] = dict(spoken)
    readme = (FIXTURES / "audio" / "README.md").read_text()
    for key, heading in (("meeting-ja", "meeting-ja.*"), ("stereo-44k", "stereo-44k.wav")):
        rows = _markdown_table_after(readme, heading)
        try:
            rows = sorted(rows, key=lambda r: float(r["start (s)"]))
            refs[key] = {"text": "".join(r["written"] for r in rows),
                         "spans": [(float(r["start (s)"]), float(r["end (s)"])) for r in rows],
                         "source": f"audio/README.md, the 'written' column under '{heading}'"}
        except (KeyError, ValueError):
            rows = []
        if not rows:
            print(f"run: no reference text found for {key} in audio/README.md; its CER is left out", file=sys.stderr)
            refs.pop(key, None)
    return refs


def silences(spans):
    gaps = []
    for (_, end), (start, _) in zip(spans, spans[1:]):
        if start - end >= SILENCE_GAP_S:
            gaps.append((end + SILENCE_MARGIN_S, start - SILENCE_MARGIN_S))
    return gaps


# ---- what a transcript shows besides its CER ----------------------------------------------

# Sentence marks followed; a model may also end a question with ? where the reference writes 。.
MARKS = "、。?!"


def _mark(c):
    m = unicodedata.normalize("NFKC", c)
    return m if m in MARKS else None


def _marks_after(text):
    """(normalised characters, for each the marks of MARKS written right after it)."""
    chars, marks = [], []
    for c in text:
        m = _mark(c)
        if m:
            if marks:
                marks[-1] += m
            continue
        for n in cer.normalize(c):
            chars.append(n)
            marks.append("")
    return "".join(chars), marks


def _alignment(a, b):
    """Pairs (i, j) of characters matched or substituted on one shortest edit path."""
    n, m = len(a), len(b)
    d = [[0] * (m + 1) for _ in range(n + 1)]
    for i in range(n + 1):
        d[i][0] = i
    for j in range(m + 1):
        d[0][j] = j
    for i in range(1, n + 1):
        ai, row, up = a[i - 1], d[i], d[i - 1]
        for j in range(1, m + 1):
            row[j] = min(up[j] + 1, row[j - 1] + 1, up[j - 1] + (ai != b[j - 1]))
    pairs, i, j = [], n, m
    while i > 0 and j > 0:
        if d[i][j] == d[i - 1][j - 1] + (a[i - 1] != b[j - 1]):
            pairs.append((i - 1, j - 1))
            i, j = i - 1, j - 1
        elif d[i][j] == d[i - 1][j] + 1:
            i -= 1
        else:
            j -= 1
    return pairs[::-1]


def punctuation(reference, hypothesis):
    """How many of each mark both sides write, how many of the reference's the hypothesis
    writes after the same (aligned) character, and how often it writes another mark there."""
    ref_chars, ref_marks = _marks_after(reference)
    hyp_chars, hyp_marks = _marks_after(hypothesis)
    out = {m: {"ref": sum(x.count(m) for x in ref_marks), "hyp": sum(x.count(m) for x in hyp_marks),
               "same_place": 0} for m in MARKS}
    out["swapped"] = 0
    for i, j in _alignment(ref_chars, hyp_chars):
        r, h = ref_marks[i], hyp_marks[j]
        for mark in MARKS:
            if mark in r and mark in h:
                out[mark]["same_place"] += 1
        if r and h and not (set(r) & set(h)):
            out["swapped"] += 1
    return out


REPEAT = re.compile(r"(.{1,20}?)\1{3,}")


def longest_repeat(text):
    """The longest stretch where one piece comes four or more times in a row, or None."""
    best = None
    for m in REPEAT.finditer(cer.normalize(text)):
        if best is None or len(m.group(0)) > len(best["stretch"]):
            best = {"piece": m.group(1), "times": len(m.group(0)) // len(m.group(1)), "stretch": m.group(0)}
    return best


def text_in_silence(segments, gaps):
    """Words (else segments) that start inside a long pause of the reference: text that no
    one said. A word that only ends late, stretched over the pause, is not counted."""
    found = []
    for s in segments:
        pieces = s.get("words") or [{"word": s["text"], "start": s["start"], "end": s["end"]}]
        for w in pieces:
            if any(a < w["start"] < b for a, b in gaps) and cer.normalize(w["word"]):
                found.append({"text": w["word"], "start": round(w["start"], 2), "end": round(w["end"], 2)})
    return found


# ---- workers: one configuration over all files, in its own process -------------------------

def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def worker(spec):
    threads = spec["threads"]
    engine, model, compute = spec["engine"], spec["model"], spec["compute"]
    start = time.perf_counter()
    if engine == "openai-whisper":
        import torch
        import whisper

        torch.set_num_threads(threads)
        m = whisper.load_model(str(models.pt_path(model)), device="cpu")
        # load_model sets the published word-timing heads only for a model loaded by name.
        m.set_alignment_heads(whisper._ALIGNMENT_HEADS[model])

        def transcribe(path):
            torch.manual_seed(0)  # the fallback's samples: the same every run
            r = m.transcribe(str(path), language="ja", task="transcribe", beam_size=5, best_of=5,
                             temperature=TEMPERATURES, compression_ratio_threshold=2.4, logprob_threshold=-1.0,
                             no_speech_threshold=0.6, condition_on_previous_text=True, word_timestamps=True,
                             fp16=False, verbose=None)
            return [{"start": s["start"], "end": s["end"], "text": s["text"], "temperature": s["temperature"],
                     "words": [{"word": w["word"], "start": w["start"], "end": w["end"],
                                "probability": w["probability"]} for w in s.get("words", [])]}
                    for s in r["segments"]]
        versions = {"openai-whisper": whisper.__version__, "torch": torch.__version__}
    elif engine == "faster-whisper":
        import ctranslate2
        import faster_whisper

        m = faster_whisper.WhisperModel(str(models.ct2_dir(model, compute)), device="cpu", compute_type=compute,
                                        cpu_threads=threads, num_workers=1)

        def transcribe(path):
            ctranslate2.set_random_seed(0)  # the fallback's samples: the same every run
            segments, _ = m.transcribe(str(path), language="ja", task="transcribe", beam_size=5, best_of=5,
                                       temperature=list(TEMPERATURES), compression_ratio_threshold=2.4,
                                       log_prob_threshold=-1.0, no_speech_threshold=0.6,
                                       condition_on_previous_text=True, word_timestamps=True,
                                       without_timestamps=False, vad_filter=True)
            return [{"start": s.start, "end": s.end, "text": s.text, "temperature": s.temperature,
                     "words": [{"word": w.word, "start": w.start, "end": w.end, "probability": w.probability}
                               for w in (s.words or [])]}
                    for s in segments]
        versions = {"faster-whisper": faster_whisper.__version__, "ctranslate2": ctranslate2.__version__}
    else:
        raise SystemExit(f"unknown engine {engine}")
    load_s = time.perf_counter() - start
    for item in spec["files"]:
        cpu0, t0 = cpu_seconds(), time.perf_counter()
        segments = transcribe(item["path"])
        wall = time.perf_counter() - t0
        write_run(item["out"], {"load_s": load_s, "wall_s": wall, "cpu_s": cpu_seconds() - cpu0,
                                "threads": threads, "versions": versions, "segments": segments})
        print(f"  {engine} {compute} {model} {item['key']}: {wall:.1f} s, {len(segments)} segments",
              file=sys.stderr, flush=True)


def write_run(path, data):
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data, ensure_ascii=False, indent=1) + "\n")


def run_ours(config, items):
    """Our engine, one process per file: olvadin-engine's JSON, with its own load time."""
    env = dict(os.environ)
    env.pop("OLVADIN_MAX_ISA", None)
    if config["isa"] != "native":
        env["OLVADIN_MAX_ISA"] = config["isa"]
    for item in items:
        cmd = [config["binary"], "--model", config["model_path"], "--compute-type", config["compute"],
               "--beam", "5", "--language", "ja", "--temperature-fallback", "on", "--vad-model", str(VAD_MODEL),
               "--threads", str(config["threads"]), "--timing", str(item["path"])]
        t0 = time.perf_counter()
        done = subprocess.run(cmd, capture_output=True, text=True, env=env)
        wall = time.perf_counter() - t0
        if done.returncode != 0:
            write_run(item["out"], {"error": done.stderr.strip(), "command": cmd})
            print(f"  ours {config['compute']} {config['model']} {item['key']}: failed: {done.stderr.strip()[-200:]}",
                  file=sys.stderr)
            continue
        out = json.loads(done.stdout)
        timing = out.get("timing", {})
        load_s = timing.get("load_s", 0.0)
        segments = [{"start": s["start"], "end": s["end"], "text": s["text"], "temperature": s.get("temperature"),
                     "words": [{"word": w["text"], "start": w["start"], "end": w["end"],
                                "probability": w["probability"]} for w in s.get("words", [])]}
                    for s in out["segments"]]
        write_run(item["out"], {"load_s": load_s, "wall_s": wall - load_s,
                                "cpu_s": timing.get("cpu_user_s", 0.0) + timing.get("cpu_system_s", 0.0),
                                "threads": config["threads"], "isa": out.get("isa"), "command": cmd,
                                "timing": timing, "segments": segments})
        print(f"  ours {config['compute']} {config['model']} {item['key']}: {wall - load_s:.1f} s, "
              f"{len(segments)} segments", file=sys.stderr, flush=True)


# ---- the whole run --------------------------------------------------------------------------

def configurations(args):
    out = []
    for model in args.models:
        for engine in args.engines:
            if engine == "openai-whisper":
                out.append({"engine": engine, "compute": "float32", "model": model, "label": "openai-whisper float32"})
            elif engine == "faster-whisper":
                for ct in args.fw_compute:
                    out.append({"engine": engine, "compute": ct, "model": model, "label": f"faster-whisper {ct}"})
            elif engine == "ours":
                path = os.path.expanduser(args.ours_model.format(model=model)) if args.ours_model \
                    else str(models.ggml_path(model))
                for ct in args.ours_compute:
                    for isa in args.ours_isa:
                        label = f"olvadin {ct}" + ("" if isa == "native" else f" {isa}")
                        out.append({"engine": engine, "compute": ct, "model": model, "isa": isa, "label": label,
                                    "binary": args.ours, "model_path": path, "threads": args.threads})
    return out


def folder_name(config):
    name = f"{config['engine']}-{config['compute']}"
    return name + (f"-{config['isa']}" if config.get("isa", "native") != "native" else "")


def main():
    parser = argparse.ArgumentParser(prog="bench/accuracy/run", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--models", default="tiny,base,small", help="checkpoints (default: %(default)s)")
    parser.add_argument("--engines", default=None,
                        help="openai-whisper, faster-whisper, ours (default: the first two, and ours with --ours)")
    parser.add_argument("--files", default=",".join(FILES), help=f"of {', '.join(FILES)} (default: all)")
    parser.add_argument("--fw-compute", default="float32,int8", help="faster-whisper compute types (default: %(default)s)")
    parser.add_argument("--ours", metavar="BINARY", help="build/tools/olvadin-engine: adds our engine")
    parser.add_argument("--ours-model", metavar="PATH",
                        help="our engine's model: a ggml file or a model folder; {model} is replaced by the "
                             "checkpoint name (default: the converted ggml-{model}.bin)")
    parser.add_argument("--ours-compute", default="float32,int8", help="our compute types (default: %(default)s)")
    parser.add_argument("--ours-isa", default=os.environ.get("OLVADIN_MAX_ISA", "native"),
                        help="OLVADIN_MAX_ISA values for our engine, native = no cap (default: $OLVADIN_MAX_ISA, "
                             "else native), e.g. native,avx2_vnni,avx2,baseline")
    parser.add_argument("--threads", type=int, default=4, help="threads of each engine, ours included (default: 4)")
    parser.add_argument("--jobs", type=int, default=1, help="configurations run side by side (default: 1)")
    parser.add_argument("--out", default="/tmp/olvadin-accuracy", help="output folder (default: %(default)s)")
    parser.add_argument("--table-only", action="store_true",
                        help="run nothing: the table of the outputs already in --out for these options")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(json.loads(args.worker))
        return

    args.models = [m for m in args.models.split(",") if m]
    for m in args.models:
        models.check_name(m)
    args.engines = [e for e in (args.engines or "openai-whisper,faster-whisper" + (",ours" if args.ours else "")).split(",") if e]
    for e in args.engines:
        if e not in ("openai-whisper", "faster-whisper", "ours"):
            parser.error(f"unknown engine {e}")
    if "ours" in args.engines and not args.ours:
        parser.error("the engine 'ours' needs --ours BINARY")
    if args.ours:
        args.ours = str(Path(args.ours).resolve())
        if not os.access(args.ours, os.X_OK):
            parser.error(f"--ours {args.ours}: not an executable")
    args.fw_compute = [c for c in args.fw_compute.split(",") if c]
    args.ours_compute = [c for c in args.ours_compute.split(",") if c]
    args.ours_isa = [i for i in args.ours_isa.split(",") if i]
    for isa in args.ours_isa:
        if isa not in ISA_LEVELS:
            parser.error(f"--ours-isa {isa}: one of {', '.join(ISA_LEVELS)}")
    keys = [k for k in args.files.split(",") if k]
    for k in keys:
        if k not in FILES:
            parser.error(f"unknown file {k}; known: {', '.join(FILES)}")
    out = Path(args.out)
    repo = models.HERE.parent.parent.resolve()
    if out.resolve() == repo or repo in out.resolve().parents:
        parser.error(f"--out {out}: keep the outputs outside the repository")

    configs = configurations(args)
    started = time.strftime("%Y-%m-%d %H:%M:%S")
    load = os.getloadavg()
    if args.table_only:
        results = collect(configs, keys, out)
        print(render(results, keys, None, None, args))
        return

    forms = (["pt"] if "openai-whisper" in args.engines else []) + \
            [f"ct2-{c}" for c in args.fw_compute if "faster-whisper" in args.engines] + \
            (["ggml"] if "ours" in args.engines and not args.ours_model else [])
    if forms:
        models.prepare(args.models, forms)

    print(f"run: {len(configs)} configurations x {len(keys)} files into {out} (load average {load[0]:.1f})",
          file=sys.stderr)
    running = []
    for config in configs:
        items = [{"key": k, "path": str(FILES[k]), "out": str(out / folder_name(config) / config["model"] / f"{k}.json")}
                 for k in keys]
        if config["engine"] == "ours":
            run_ours(config, items)
            continue
        spec = dict(config, threads=args.threads, files=items)
        env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), OPENBLAS_NUM_THREADS=str(args.threads))
        running.append(subprocess.Popen([sys.executable, __file__, "--worker", json.dumps(spec)], env=env))
        while len(running) >= args.jobs:
            running = _reap(running)
    while running:
        running = _reap(running)

    results = collect(configs, keys, out)
    table = render(results, keys, started, load, args)
    print(table)
    (out / "table.md").write_text(table + "\n")
    (out / "results.json").write_text(json.dumps(results, ensure_ascii=False, indent=1) + "\n")


def _reap(running):
    time.sleep(0.2)
    still = []
    for p in running:
        if p.poll() is None:
            still.append(p)
        elif p.returncode != 0:
            print(f"run: a worker failed (exit {p.returncode}); its runs are missing from the table", file=sys.stderr)
    return still


def collect(configs, keys, out):
    refs = references()
    results = []
    for config in configs:
        for k in keys:
            path = out / folder_name(config) / config["model"] / f"{k}.json"
            row = {"file": k, "model": config["model"], "engine": config["label"], "output": str(path)}
            if not path.is_file():
                row["error"] = "no output"
                results.append(row)
                continue
            data = json.loads(path.read_text())
            if "error" in data:
                row["error"] = data["error"].splitlines()[-1] if data["error"] else "failed"
                results.append(row)
                continue
            text = "".join(s["text"] for s in data["segments"])
            row.update(text=text, segments=len(data["segments"]), wall_s=data["wall_s"], cpu_s=data["cpu_s"],
                       load_s=data["load_s"], threads=data["threads"], repeat=longest_repeat(text),
                       fallback_segments=sum(1 for s in data["segments"] if (s.get("temperature") or 0) > 0))
            if k in refs:
                ref = refs[k]
                row["cer"] = cer.cer(ref["text"], text)
                row["punctuation"] = punctuation(ref["text"], text)
                row["in_silence"] = text_in_silence(data["segments"], silences(ref["spans"]))
            results.append(row)
    return results


def render(results, keys, started, load, args):
    refs = references()
    when = f"Accuracy run of {started}, load average {load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} at the start; " \
        if started else f"Outputs in {args.out}; "
    lines = [when + f"reference engines on {args.threads} threads each. Times are wall seconds of the transcription "
             "(model load excluded) and indicative only on a shared machine.", ""]
    lines += ["| file | model | engine | CER | wall s | CPU s | segments |", "| --- | --- | --- | ---: | ---: | ---: | ---: |"]
    for r in results:
        if "error" in r:
            lines.append(f"| {r['file']} | {r['model']} | {r['engine']} | failed: {r['error'][:80]} | | | |")
            continue
        c = f"{r['cer']:.3f}" if "cer" in r else "—"
        lines.append(f"| {r['file']} | {r['model']} | {r['engine']} | {c} | {r['wall_s']:.1f} | {r['cpu_s']:.1f} | "
                     f"{r['segments']} |")
    lines += ["", "CER: NFKC, then every character of Unicode category P*, S* or Z* and white space removed from "
              "both sides; Levenshtein distance over characters / reference length (bench/accuracy/cer.py). "
              "References: " + "; ".join(f"{k}: {refs[k]['source']} ({len(cer.normalize(refs[k]['text']))} characters)"
                                         for k in keys if k in refs) + "."]

    marked = [r for r in results if "punctuation" in r]
    if marked:
        lines += ["", "Punctuation: how many 、 and 。 the transcript writes (the reference's count in brackets), "
                  "how many of them stand after the same aligned character as in the reference, the question and "
                  "exclamation marks it writes (full or half width), and how often it writes another of these marks "
                  "where the reference has one (、 for 。, ? for 。, ...).", "",
                  "| file | model | engine | 、 written (ref) | 、 in place | 。 written (ref) | 。 in place | ? ! written "
                  "| other mark in place |",
                  "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
        for r in marked:
            p = r["punctuation"]
            lines.append(f"| {r['file']} | {r['model']} | {r['engine']} | {p['、']['hyp']} ({p['、']['ref']}) | "
                         f"{p['、']['same_place']} | {p['。']['hyp']} ({p['。']['ref']}) | {p['。']['same_place']} | "
                         f"{p['?']['hyp'] + p['!']['hyp']} | {p['swapped']} |")

    notes = []
    for r in results:
        if "error" in r:
            continue
        what = []
        if r["repeat"]:
            what.append(f"repeats 「{r['repeat']['piece']}」 {r['repeat']['times']} times in a row")
        if r.get("in_silence"):
            words = "".join(w["text"] for w in r["in_silence"])
            first = r["in_silence"][0]
            what.append(f"text starting inside a long pause: 「{words.strip()[:60]}」 (from {first['start']} s)")
        if r["fallback_segments"]:
            what.append(f"{r['fallback_segments']} segment(s) decoded at a raised temperature")
        if what:
            notes.append(f"- {r['file']}, {r['model']}, {r['engine']}: " + "; ".join(what))
    if notes:
        lines += ["", "Seen in the transcripts:", ""] + notes
    return "\n".join(lines)


if __name__ == "__main__":
    main()
