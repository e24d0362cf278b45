"""Evidence that the converted checkpoints are the publisher's model (models.py verify).

On the first 30 s of speech-ja/meeting-ojt.flac, one log-mel (openai-whisper's) goes into:

- transformers' Whisper on the publisher's files as they are: the reference of the check;
- openai-whisper on our .pt: encoder output and the decoder's logits over a whole greedy
  decode, against transformers', and the greedy tokens;
- CTranslate2 float32 (faster-whisper's model): encoder output, the greedy tokens and their
  log-probabilities against openai-whisper's; int8: how far it strays, for information;
- the alignment heads each engine uses (openai-whisper's table, generation_config.json,
  CTranslate2's config.json) must be the same set;
- with --ours: our engine on the ggml file, float32, greedy without fallback, voice filter or
  prompt, against openai-whisper's transcribe() with the same settings on the same 30 s:
  every sampled token, timestamps included.

Float32 engines that differ only in the order of their sums and in their kernels agree to a
few parts in 1e5 of the largest value; a wrong or misplaced tensor gives errors of the order
of the values themselves, and other text.
"""

import json
import subprocess
import tempfile
import wave
from pathlib import Path

import numpy as np

import models

CLIP = models.SHARED / "fixtures" / "speech-ja" / "meeting-ojt.flac"
VAD_MODEL = models.SHARED / "fixtures" / "engine-facts" / "silero_vad_v6.2.1.jit"
# Largest difference allowed, relative to the largest magnitude in the reference.
RELATIVE_TOL = 5e-4


def _heads_set(pairs):
    return sorted((int(a), int(b)) for a, b in pairs)


def _differ(got, ref):
    """(max |got - ref|, the same relative to max |ref|)."""
    got, ref = np.asarray(got, dtype=np.float64), np.asarray(ref, dtype=np.float64)
    d = float(np.abs(got - ref).max())
    return d, d / float(np.abs(ref).max())


def _shown(d):
    return f"max |diff| {d[0]:.2e}, {d[1]:.1e} of the largest value"


def run(names, ours=None):
    import ctranslate2
    import torch
    import whisper
    from transformers import WhisperForConditionalGeneration

    torch.set_num_threads(4)
    audio = whisper.load_audio(str(CLIP))[: whisper.audio.N_SAMPLES]
    mel = whisper.log_mel_spectrogram(whisper.pad_or_trim(audio))  # (80, 3000)
    failed = []

    def report(name, what, ok, detail):
        print(f"  {'ok  ' if ok else 'FAIL'} {what}: {detail}")
        if not ok:
            failed.append(f"{name}: {what}")

    for name in names:
        print(f"{name}:")
        ow = whisper.load_model(str(models.pt_path(name)), device="cpu")
        ow.set_alignment_heads(whisper._ALIGNMENT_HEADS[name])
        hf = WhisperForConditionalGeneration.from_pretrained(str(models.hf_dir(name))).eval()
        tok = whisper.tokenizer.get_tokenizer(True, language="ja", task="transcribe")
        prompt = list(tok.sot_sequence_including_notimestamps)

        with torch.no_grad():
            enc_o = ow.encoder(mel[None])
            enc_h = hf.model.encoder(input_features=mel[None]).last_hidden_state
            d = _differ(enc_o, enc_h)
            report(name, "encoder, openai-whisper .pt vs transformers", d[1] < RELATIVE_TOL, _shown(d))

            greedy = whisper.decode(ow, mel, whisper.DecodingOptions(language="ja", without_timestamps=True,
                                                                   fp16=False))
            seq = torch.tensor([prompt + greedy.tokens])
            lo = ow.decoder(seq, enc_o)
            lh = hf(encoder_outputs=(enc_h,), decoder_input_ids=seq).logits
            d = _differ(lo, lh)
            report(name, f"logits over {seq.shape[1]} positions, .pt vs transformers", d[1] < RELATIVE_TOL,
                   _shown(d))
            # Greedy by hand on transformers' logits, with no rules applied: where it departs
            # from openai-whisper's decode the rules (blank and token suppression) or a near tie
            # decided, which the logits check above already covers.
            argmax = lh[0, len(prompt) - 1:-1].argmax(-1).tolist()
            same = argmax == greedy.tokens
            print(f"  info greedy text ({len(greedy.tokens)} tokens): {greedy.text}")
            print(f"  info transformers' argmax along that path {'is the same' if same else 'differs'}")

        heads_o = _heads_set(ow.alignment_heads.coalesce().indices().T.tolist())
        heads_h = _heads_set(json.loads((models.hf_dir(name) / "generation_config.json").read_text())["alignment_heads"])
        results = {}
        for ct in ("float32", "int8"):
            path = models.ct2_dir(name, ct)
            heads_c = _heads_set(json.loads((path / "config.json").read_text())["alignment_heads"])
            report(name, f"alignment heads, ct2 {ct}", heads_o == heads_h == heads_c, f"{heads_o}")
            m = ctranslate2.models.Whisper(str(path), device="cpu", compute_type=ct, intra_threads=4)
            feats = ctranslate2.StorageView.from_array(np.ascontiguousarray(mel[None].numpy()))
            enc_c = np.array(m.encode(feats, to_cpu=True))
            d = _differ(enc_c, enc_o)
            r = m.generate(feats, [prompt], beam_size=1, return_logits_vocab=True, max_length=448)[0]
            tokens = [t for t in r.sequences_ids[0]]
            results[ct] = (d, tokens)
            if ct == "float32":
                report(name, "encoder, ct2 float32 vs openai-whisper", d[1] < RELATIVE_TOL, _shown(d))
                report(name, "greedy tokens, ct2 float32 vs openai-whisper", tokens == greedy.tokens,
                       f"{len(tokens)} vs {len(greedy.tokens)} tokens" + _first_difference(tokens, greedy.tokens))
                if tokens == greedy.tokens:
                    # CTranslate2's logits of each step after its rules: the suppressed ones hold the
                    # lowest float; openai-whisper's are the raw logits of the same positions.
                    got = np.stack([np.array(x) for x in r.logits[0]])
                    with torch.no_grad():
                        ref = lo[0, len(prompt) - 1:len(prompt) - 1 + len(got)].numpy()
                    kept = got > -1e30
                    dl = _differ(got[kept], ref[kept])
                    report(name, f"logits of {len(got)} steps, ct2 float32 vs openai-whisper", dl[1] < RELATIVE_TOL,
                           _shown(dl) + f" ({kept.mean():.1%} of the values not suppressed)")
            else:
                agree = _common_prefix(tokens, results["float32"][1])
                mean = float(np.abs(enc_c - enc_o.numpy()).mean() / np.abs(enc_o.numpy()).mean())
                print(f"  info ct2 int8: encoder {_shown(d)}, mean |diff| {mean:.1%} of the mean magnitude "
                      f"(against openai-whisper); greedy tokens "
                      f"agree with float32's for the first {agree} of {len(results['float32'][1])}")

        if ours:
            _check_ours(name, ours, audio, report)
    if failed:
        print("verify: FAILED: " + "; ".join(failed))
        return 1
    print("verify: every check passed")
    return 0


def _common_prefix(a, b):
    n = 0
    while n < min(len(a), len(b)) and a[n] == b[n]:
        n += 1
    return n


def _first_difference(a, b):
    n = _common_prefix(a, b)
    return "" if a == b else f", first difference at token {n}"


def _check_ours(name, binary, audio, report):
    """Our engine on the ggml file against openai-whisper's own long-form loop, greedy."""
    import whisper

    with tempfile.TemporaryDirectory() as tmp:
        clip = Path(tmp) / "clip.wav"
        with wave.open(str(clip), "wb") as w:  # the 16-bit FLAC's samples, exactly
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(16000)
            w.writeframes(np.round(audio * 32768).astype("<i2").tobytes())
        cmd = [binary, "--model", str(models.ggml_path(name)), "--compute-type", "float32", "--beam", "1",
               "--temperature-fallback", "off", "--no-vad", "--no-condition", "--no-word-timestamps",
               "--language", "ja", str(clip)]
        done = subprocess.run(cmd, capture_output=True, text=True)
        if done.returncode != 0:
            report(name, "our engine on the ggml file", False, done.stderr.strip()[-300:])
            return
        ours = json.loads(done.stdout)["segments"]
        ow = whisper.load_model(str(models.pt_path(name)), device="cpu")
        ref = ow.transcribe(str(clip), language="ja", temperature=0.0, condition_on_previous_text=False,
                            word_timestamps=False, fp16=False, verbose=None)["segments"]
    a = [t for s in ours for t in s["tokens"]]
    b = [t for s in ref for t in s["tokens"]]
    report(name, "our engine (ggml, float32, greedy) vs openai-whisper, every token", a == b,
           f"{len(a)} vs {len(b)} tokens in {len(ours)} vs {len(ref)} segments" + _first_difference(a, b))
