"""Fidelity of our float32 engine to openai-whisper on whole files (bench/README.md,
"Fidelity on real weights").

Both engines float32 on the publisher's weights, the long-form settings of run.py (language
ja, beam 5, best of 5, temperature fallback seeded as run.py seeds it, conditioned on the
previous text, word timestamps), our voice filter off (the reference has none). Compared
segment by segment: text, start and end within TIME_TOL, tokens. For the first difference of
each file, the window's two token sequences are scored under the reference model (teacher
forced, its own logit rules applied): the log-probabilities of both tokens at the first step
where they part, the top-2 gap there, and the beam ranking score (sum log-probability /
length) of both whole windows.

Outputs (--out, outside the repository): ref/MODEL/FILE.json (segments with seek, and every
decode call: seek, temperature, compression ratio, avg logprob), ours/MODEL/FILE.json (the
engine's JSON), fidelity.json and the table on stdout.
"""

import argparse
import difflib
import json
import os
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path

import models
import run

TIME_TOL = 0.02
DEFAULT_FILES = "speech-ja,speech-ja-noisy"


# ---- openai-whisper, instrumented -----------------------------------------------------------

def ref_worker(spec):
    import torch
    import whisper
    from whisper import audio as waudio

    torch.set_num_threads(spec["threads"])
    m = whisper.load_model(str(models.pt_path(spec["model"])), device="cpu")
    m.set_alignment_heads(whisper._ALIGNMENT_HEADS[spec["model"]])
    tmod = sys.modules["whisper.transcribe"]
    full = {}
    calls = []
    plain_mel, plain_decode = tmod.log_mel_spectrogram, m.decode

    def log_mel(*a, **k):
        full["mel"] = plain_mel(*a, **k)
        return full["mel"]

    def seek_of(segment):
        # The window's first frame column, found in the whole log-mel at or after the last one.
        mel = full["mel"]
        last = calls[-1]["seek"] if calls else 0
        hits = (mel[:, last:].T == segment[:, 0]).all(dim=1).nonzero().flatten().tolist()
        for h in hits:
            s = last + h
            n = min(200, mel.shape[1] - s)
            if torch.equal(mel[:, s:s + n], segment[:, :n]):
                return s
        return -1

    def decode(segment, options):
        r = plain_decode(segment, options)
        calls.append({"seek": seek_of(segment), "temperature": options.temperature, "tokens": r.tokens,
                      "avg_logprob": r.avg_logprob, "compression_ratio": r.compression_ratio,
                      "no_speech_prob": r.no_speech_prob, "prompt": list(options.prompt or [])})
        return r

    tmod.log_mel_spectrogram = log_mel
    m.decode = decode
    torch.manual_seed(0)  # as run.py: the fallback's samples the same every run
    r = m.transcribe(spec["path"], language="ja", task="transcribe", beam_size=5, best_of=5,
                     temperature=run.TEMPERATURES, compression_ratio_threshold=2.4, logprob_threshold=-1.0,
                     no_speech_threshold=0.6, condition_on_previous_text=True, word_timestamps=True,
                     fp16=False, verbose=None)
    segments = [{"seek": s["seek"], "start": s["start"], "end": s["end"], "text": s["text"], "tokens": s["tokens"],
                 "temperature": s["temperature"], "avg_logprob": s["avg_logprob"],
                 "compression_ratio": s["compression_ratio"], "no_speech_prob": s["no_speech_prob"]}
                for s in r["segments"]]
    run.write_run(spec["out"], {"segments": segments, "decode_calls": calls,
                                "content_frames": int(full["mel"].shape[1] - waudio.N_FRAMES)})


def run_ours(binary, model, path, out, threads, fallback="on"):
    cmd = [binary, "--model", str(models.hf_dir(model)), "--compute-type", "float32", "--beam", "5",
           "--language", "ja", "--temperature-fallback", fallback, "--no-vad", "--threads", str(threads), str(path)]
    done = subprocess.run(cmd, capture_output=True, text=True)
    if done.returncode != 0:
        raise SystemExit(f"fidelity: our engine failed on {path}: {done.stderr.strip()[-300:]}")
    data = json.loads(done.stdout)
    data["command"] = cmd
    run.write_run(out, data)


# ---- comparison -------------------------------------------------------------------------------

def same(a, b):
    return a["text"] == b["text"] and abs(a["start"] - b["start"]) <= TIME_TOL and \
        abs(a["end"] - b["end"]) <= TIME_TOL and a["tokens"] == b["tokens"]


def our_windows(segments):
    """Our segments grouped by window: consecutive ones carrying the same decode's figures."""
    groups, key = [], None
    for i, s in enumerate(segments):
        k = (s["avg_logprob"], s["no_speech_prob"], s["temperature"], s.get("compression_ratio"))
        if k != key:
            groups.append([])
            key = k
        groups[-1].append(i)
    return groups


def compare(ref, ours, ours_t0=None):
    rs, os_ = ref["segments"], ours["segments"]
    prefix = 0
    while prefix < min(len(rs), len(os_)) and same(rs[prefix], os_[prefix]):
        prefix += 1
    matcher = difflib.SequenceMatcher(a=[s["text"] for s in rs], b=[s["text"] for s in os_], autojunk=False)
    pairs = [(a + k, b + k) for a, b, n in matcher.get_matching_blocks() for k in range(n)]
    text_equal = len(pairs)
    max_dt = max((max(abs(rs[i]["start"] - os_[j]["start"]), abs(rs[i]["end"] - os_[j]["end"])) for i, j in pairs),
                 default=0.0)
    all_equal = sum(1 for i, j in pairs if same(rs[i], os_[j]))
    out = {"ref_segments": len(rs), "our_segments": len(os_), "identical_prefix": prefix, "text_equal": text_equal,
           "all_equal": all_equal, "max_dt_text_equal": max_dt,
           # Windows decoded at a raised temperature: the reference's by seek, ours by start time.
           "ref_fallbacks": {c["seek"]: c["temperature"] for c in ref["decode_calls"] if c["temperature"] > 0},
           "our_fallbacks": [(round(os_[g[0]]["start"], 2), os_[g[0]]["temperature"]) for g in our_windows(os_)
                             if os_[g[0]]["temperature"] > 0]}
    if prefix == len(rs) == len(os_):
        return out, None
    # The first difference: the window that holds it on both sides, when it starts at the same segment.
    ri = min(prefix, len(rs) - 1)
    seek = rs[ri]["seek"]
    r_first = next(i for i, s in enumerate(rs) if s["seek"] == seek)
    groups = our_windows(os_)
    g = next((g for g in groups if min(prefix, len(os_) - 1) in g), [])
    diff = {"segment": prefix, "seek": seek, "time_s": round(seek / 100, 2),
            "ref_segment": rs[prefix] if prefix < len(rs) else None,
            "our_segment": os_[prefix] if prefix < len(os_) else None,
            "same_window_start": bool(g) and g[0] == r_first}
    calls = [c for c in ref["decode_calls"] if c["seek"] == seek]
    diff["ref_calls"] = [{k: c[k] for k in ("temperature", "avg_logprob", "compression_ratio", "no_speech_prob")}
                         for c in calls]
    if g:
        last = os_[g[0]]
        ours_tokens = [t for i in g for t in os_[i]["tokens"]]
        diff["our_window"] = {"temperature": last["temperature"], "avg_logprob": last["avg_logprob"],
                              "compression_ratio": last.get("compression_ratio"),
                              "no_speech_prob": last["no_speech_prob"], "tokens": ours_tokens,
                              "text": "".join(os_[i]["text"] for i in g)}
    fell_back = (calls and calls[-1]["temperature"] > 0) or (g and os_[g[0]]["temperature"] > 0)
    diff["fallback"] = bool(fell_back)
    if fell_back and ours_t0 is not None and g:
        # The windows before are the same, so the run without fallback reaches this window with
        # the same prompt: its decode here is our temperature-0 one.
        g0 = our_windows(ours_t0["segments"])
        w = next((x for x in g0 if x[0] == g[0]), None)
        if w:
            t0 = ours_t0["segments"]
            diff["our_window_t0"] = {"avg_logprob": t0[w[0]]["avg_logprob"],
                                     "compression_ratio": t0[w[0]].get("compression_ratio"),
                                     "no_speech_prob": t0[w[0]]["no_speech_prob"],
                                     "tokens": [t for i in w for t in t0[i]["tokens"]],
                                     "text": "".join(t0[i]["text"] for i in w)}
    if calls:
        # Temperature 0 against temperature 0: samples at raised temperatures come from two
        # different random generators and are not expected to agree.
        diff["ref_tokens"] = calls[0]["tokens"] if fell_back else calls[-1]["tokens"]
        diff["prompt"] = calls[0]["prompt"]
        diff["compared"] = "temperature 0" if fell_back else f"final (temperature {calls[-1]['temperature']})"
    return out, diff


def compression_ratio(text):
    raw = text.encode("utf-8")
    return len(raw) / len(zlib.compress(raw))


# ---- the margin at the first difference, under the reference model ---------------------------

def margins(model_name, items):
    """items: [(path, content_frames, diff)]; adds "margin" to each diff that has both windows."""
    import torch
    import whisper
    from whisper.audio import N_FRAMES, N_SAMPLES, log_mel_spectrogram, pad_or_trim
    from whisper.decoding import DecodingOptions, DecodingTask

    torch.set_num_threads(4)
    m = whisper.load_model(str(models.pt_path(model_name)), device="cpu")
    for path, content_frames, diff in items:
        if not diff or "ref_tokens" not in diff or "our_window" not in diff:
            continue
        ours_tokens = diff["our_window_t0"]["tokens"] if diff.get("fallback") and "our_window_t0" in diff \
            else diff["our_window"]["tokens"]
        mel = log_mel_spectrogram(whisper.load_audio(path), m.dims.n_mels, padding=N_SAMPLES)
        seek = diff["seek"]
        size = min(N_FRAMES, content_frames - seek)
        segment = pad_or_trim(mel[:, seek:seek + size], N_FRAMES)
        task = DecodingTask(m, DecodingOptions(language="ja", task="transcribe", beam_size=5, prompt=diff["prompt"],
                                               fp16=False, temperature=0.0))
        initial = list(task.initial_tokens)
        eot = task.tokenizer.eot
        with torch.no_grad():
            feats = task._get_audio_features(segment[None])

            def score(tokens):
                # A decode that ran into the context's end has no end-of-text to score.
                room = m.dims.n_text_ctx - len(initial)
                scored = (tokens + [eot])[:room]
                seq = torch.tensor([initial + scored])
                logits = m.decoder(seq, feats)[0]
                steps = []
                for i, tok in enumerate(scored):
                    pos = len(initial) - 1 + i
                    lg = logits[pos].clone()[None]
                    for f in task.logit_filters:
                        f.apply(lg, seq[:, :pos + 1])
                    lp = torch.log_softmax(lg.float(), dim=-1)[0]
                    top = torch.topk(lp, 2)
                    steps.append((float(lp[tok]), top.indices.tolist(), top.values.tolist()))
                total = sum(s[0] for s in steps)
                return steps, total, total / max(len(tokens), 1)

            a, b = diff["ref_tokens"], ours_tokens
            k = run_common(a, b)
            if k == len(b) < len(a):
                # Ours is a prefix: a decode that stopped without a closing timestamp pair keeps
                # only the segments up to its last pair; the decode itself matches as far as shown.
                diff["margin"] = {"prefix": True, "tokens": len(b), "ref_tokens": len(a)}
                continue
            ra, ta, sa = score(a)
            rb, tb, sb = score(b)
        at = ra[k] if k < len(ra) else None
        margin = {"token_index": k, "ref_token": a[k] if k < len(a) else eot, "our_token": b[k] if k < len(b) else eot,
                  "ref_token_text": task.tokenizer.decode_with_timestamps([a[k]]) if k < len(a) else "<eot>",
                  "our_token_text": task.tokenizer.decode_with_timestamps([b[k]]) if k < len(b) else "<eot>",
                  "ref_logprob_ref_token": at[0] if at else None,
                  "ref_logprob_our_token": rb[k][0] if k < len(rb) else None,
                  "top2_gap": (at[2][0] - at[2][1]) if at else None,
                  "ref_sequence": {"sum_logprob": ta, "score": sa, "tokens": len(a)},
                  "our_sequence": {"sum_logprob": tb, "score": sb, "tokens": len(b)}}
        margin["identical"] = a == b
        margin["step_gap"] = (margin["ref_logprob_ref_token"] - margin["ref_logprob_our_token"]) \
            if margin["ref_logprob_our_token"] is not None and at else None
        margin["score_gap"] = sa - sb
        margin["score_gap_relative"] = (sa - sb) / abs(sa) if sa else None
        diff["margin"] = margin


def run_common(a, b):
    n = 0
    while n < min(len(a), len(b)) and a[n] == b[n]:
        n += 1
    return n


# ---- the whole run ------------------------------------------------------------------------

def describe(d):
    first = f"segment {d['segment']}, seek {d['seek']} ({d['time_s']} s)"
    if d.get("fallback"):
        rc = "; ".join(f"T {c['temperature']:.1f}: cr {c['compression_ratio']:.3f}, lp {c['avg_logprob']:.5f}"
                       for c in d.get("ref_calls", []))
        ow = d.get("our_window", {})
        first += f"; fallback: ref [{rc}], ours final T {ow.get('temperature', 0):.1f}"
        t0 = d.get("our_window_t0")
        if t0:
            first += f", ours at T 0: cr {t0['compression_ratio']:.3f}, lp {t0['avg_logprob']:.5f}"
    mg = d.get("margin")
    if mg and mg.get("prefix"):
        first += (f"; {d.get('compared')} decodes: ours emits {mg['tokens']} tokens, the same as the first "
                  f"{mg['tokens']} of the reference's {mg['ref_tokens']} (the rest has no closing timestamp pair)")
    elif mg and mg["identical"]:
        first += f"; {d.get('compared')} decodes identical ({mg['ref_sequence']['tokens']} tokens)"
    elif mg:
        first += (f"; {d.get('compared')} decodes part at token {mg['token_index']}: ref {mg['ref_token_text']!r} "
                  f"{mg['ref_logprob_ref_token']:.4f} vs ours {mg['our_token_text']!r} "
                  f"{mg['ref_logprob_our_token']:.4f} (step gap {mg['step_gap']:.2e}, top-2 gap {mg['top2_gap']:.2e}); "
                  f"window scores {mg['ref_sequence']['score']:.5f} vs {mg['our_sequence']['score']:.5f} "
                  f"(rel. {mg['score_gap_relative']:.1e})")
    return first


def render(rows):
    lines = ["| model | file | segments equal (ref / ours) | identical from the start | text equal (aligned) | "
             "max \u0394t, text-equal pairs | first difference | fallbacks ref / ours |",
             "| --- | --- | ---: | ---: | ---: | ---: | --- | --- |"]
    for r in rows:
        c, d = r["compare"], r["diff"]
        first = "none" if d is None else describe(d)
        rf = ", ".join(f"{int(k) / 100:.1f} s: {t:.1f}" for k, t in c["ref_fallbacks"].items()) or "none"
        of = ", ".join(f"{a:.1f} s: {t:.1f}" for a, t in c["our_fallbacks"]) or "none"
        lines.append(f"| {r['model']} | {r['file']} | {c['all_equal']} ({c['ref_segments']} / {c['our_segments']}) | "
                     f"{c['identical_prefix']} | {c['text_equal']} | {c['max_dt_text_equal']:.3f} s | {first} | "
                     f"{rf} / {of} |")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(prog="bench/accuracy/fidelity", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ours", metavar="BINARY", help="build/tools/olvadin-engine")
    parser.add_argument("--models", default="tiny,base,small")
    parser.add_argument("--files", default=DEFAULT_FILES, help=f"of {', '.join(run.FILES)} (default: %(default)s)")
    parser.add_argument("--threads", type=int, default=4, help="threads of each engine (default: 4)")
    parser.add_argument("--jobs", type=int, default=2, help="reference runs side by side (default: 2)")
    parser.add_argument("--out", default="/tmp/olvadin-fidelity")
    parser.add_argument("--compare-only", action="store_true", help="run nothing: compare the outputs in --out")
    parser.add_argument("--ref-worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.ref_worker:
        ref_worker(json.loads(args.ref_worker))
        return
    names = [m for m in args.models.split(",") if m]
    keys = [k for k in args.files.split(",") if k]
    for k in keys:
        if k not in run.FILES:
            parser.error(f"unknown file {k}")
    out = Path(args.out)
    repo = models.HERE.parent.parent.resolve()
    if out.resolve() == repo or repo in out.resolve().parents:
        parser.error(f"--out {out}: keep the outputs outside the repository")
    jobs = [(m, k) for m in names for k in keys]
    if not args.compare_only:
        if not args.ours:
            parser.error("--ours BINARY is needed unless --compare-only")
        binary = str(Path(args.ours).resolve())
        env = dict(os.environ, OMP_NUM_THREADS=str(args.threads), OPENBLAS_NUM_THREADS=str(args.threads))
        running, t0 = [], time.time()

        def ours_all():  # ours beside the reference runs, one at a time
            for m, k in jobs:
                run_ours(binary, m, run.FILES[k], out / "ours" / m / f"{k}.json", args.threads)
                # Temperature 0 only: what our first decode of a window that fell back was.
                run_ours(binary, m, run.FILES[k], out / "ours-t0" / m / f"{k}.json", args.threads, "off")
                print(f"  ours {m} {k} done at {time.time() - t0:.0f} s", file=sys.stderr, flush=True)
        ours_thread = threading.Thread(target=ours_all)
        ours_thread.start()
        for m, k in jobs:
            spec = {"model": m, "path": str(run.FILES[k]), "out": str(out / "ref" / m / f"{k}.json"),
                    "threads": args.threads}
            running.append(subprocess.Popen([sys.executable, __file__, "--ref-worker", json.dumps(spec)], env=env))
            while sum(p.poll() is None for p in running) >= args.jobs:
                time.sleep(0.5)
        ours_thread.join()
        for p in running:
            if p.wait() != 0:
                sys.exit("fidelity: a reference run failed")
    rows = []
    for m, k in jobs:
        if not (out / "ref" / m / f"{k}.json").is_file() or not (out / "ours" / m / f"{k}.json").is_file():
            print(f"fidelity: no outputs for {m} {k} in {out}; left out", file=sys.stderr)
            continue
        ref = json.loads((out / "ref" / m / f"{k}.json").read_text())
        ours = json.loads((out / "ours" / m / f"{k}.json").read_text())
        t0_path = out / "ours-t0" / m / f"{k}.json"
        c, d = compare(ref, ours, json.loads(t0_path.read_text()) if t0_path.is_file() else None)
        rows.append({"model": m, "file": k, "compare": c, "diff": d, "content_frames": ref["content_frames"]})
    for m in names:
        margins(m, [(str(run.FILES[r["file"]]), r["content_frames"], r["diff"]) for r in rows if r["model"] == m])
    (out / "fidelity.json").write_text(json.dumps(rows, ensure_ascii=False, indent=1) + "\n")
    print(render(rows))


if __name__ == "__main__":
    main()
