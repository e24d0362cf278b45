#!/usr/bin/env python3
"""How well the segments' and words' times follow the speech, from the JSON that `run` writes.

For every utterance of speech-ja/reference.json (start and end measured on the samples), the
segment whose start is nearest to the utterance's start is taken, and so is the first word at or
after the segment's start: their start errors (segment start - utterance start, word start -
utterance start) are summarised as mean absolute and worst, over the utterances that begin a
segment (a segment within 1.5 s of the utterance's start; recognisers group short utterances
their own way). Segment lengths, in seconds and characters, show how the minutes will read.

  bench/accuracy/timing.py /tmp/olvadin-accuracy
"""
import json
import statistics
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
REFERENCE = HERE.parent.parent.parent / "shared" / "fixtures" / "speech-ja" / "reference.json"
FILES = ("speech-ja", "speech-ja-noisy")


def summary(errors):
    if not errors:
        return "-", "-"
    return f"{statistics.mean(abs(e) for e in errors):.2f}", f"{max(errors, key=abs):+.2f}"


def main():
    root = Path(sys.argv[1] if len(sys.argv) > 1 else "/tmp/olvadin-accuracy")
    utterances = json.loads(REFERENCE.read_text())["utterances"]
    print("| file | model | engine | utterances that begin a segment | segment start: mean abs / worst s "
          "| first word: mean abs / worst s | segment length s: median / max | characters: median / max |")
    print("| --- | --- | --- | ---: | ---: | ---: | ---: | ---: |")
    for engine_dir in sorted(p for p in root.iterdir() if p.is_dir()):
        for model_dir in sorted(p for p in engine_dir.iterdir() if p.is_dir()):
            for name in FILES:
                path = model_dir / f"{name}.json"
                if not path.exists():
                    continue
                segments = json.loads(path.read_text())["segments"]
                if not segments:
                    continue
                seg_errors, word_errors = [], []
                for u in utterances:
                    nearest = min(segments, key=lambda s: abs(s["start"] - u["start"]))
                    if abs(nearest["start"] - u["start"]) > 1.5:
                        continue
                    seg_errors.append(nearest["start"] - u["start"])
                    words = [w for w in nearest.get("words") or [] if w["start"] >= nearest["start"] - 1e-6]
                    if words:
                        word_errors.append(words[0]["start"] - u["start"])
                lengths = [s["end"] - s["start"] for s in segments]
                chars = [len(s["text"].strip()) for s in segments]
                sm, sw = summary(seg_errors)
                wm, ww = summary(word_errors)
                print(f"| {name} | {model_dir.name} | {engine_dir.name} | {len(seg_errors)} / {len(utterances)} "
                      f"| {sm} / {sw} | {wm} / {ww} | {statistics.median(lengths):.1f} / {max(lengths):.1f} "
                      f"| {statistics.median(chars):.0f} / {max(chars)} |")


if __name__ == "__main__":
    main()
