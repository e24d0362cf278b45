"""The publisher's Whisper checkpoints from Hugging Face, in the forms each engine reads.

    models.py prepare [--models tiny,base,small]   fetch and convert whatever is missing
    models.py verify  [--models ...] [--ours BIN]  show that the conversions compute the same model
    models.py where                                print the folders

Everything lives outside the repository, under $OLVADIN_BENCH_HOME (default
~/.cache/olvadin-bench):

    hf/whisper-NAME/            the publisher's files at a pinned revision (transformers layout)
    openai-whisper/NAME.pt      openai-whisper's checkpoint: {"dims", "model_state_dict"}
    ct2/NAME-float32/, -int8/   CTranslate2 models for faster-whisper
    ggml/ggml-NAME.bin          the ggml file our engine reads (f16 matrices, as published)

The HF weights are float32 numbers that are all exactly float16 values (the released
checkpoints are float16), which `prepare` checks: the .pt and the ggml file store float16 and
lose nothing.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import struct
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
SHARED = HERE.parent.parent.parent / "shared"

# Checkpoint name -> the publisher's repository and the revision these figures were made with.
CHECKPOINTS = {
    "tiny": ("openai/whisper-tiny", "169d4a4341b33bc18d8881c4b69c2e104e1cc0af"),
    "base": ("openai/whisper-base", "e37978b90ca9030d5170a5c07aadb050351a65bb"),
    "small": ("openai/whisper-small", "973afd24965f72e36ca33b3055d56a652f456b4d"),
}
HF_FILES = ["config.json", "generation_config.json", "model.safetensors", "vocab.json", "merges.txt",
            "added_tokens.json", "tokenizer.json", "tokenizer_config.json", "special_tokens_map.json",
            "preprocessor_config.json", "normalizer.json"]
FORMS = ["pt", "ct2-float32", "ct2-int8", "ggml"]


def home() -> Path:
    return Path(os.environ.get("OLVADIN_BENCH_HOME", "~/.cache/olvadin-bench")).expanduser()


def hf_dir(name):
    return home() / "hf" / f"whisper-{name}"


def pt_path(name):
    return home() / "openai-whisper" / f"{name}.pt"


def ct2_dir(name, compute_type):
    return home() / "ct2" / f"{name}-{compute_type}"


def ggml_path(name):
    return home() / "ggml" / f"ggml-{name}.bin"


def check_name(name):
    if name not in CHECKPOINTS:
        sys.exit(f"unknown checkpoint {name!r}; known: {', '.join(CHECKPOINTS)} (a new one is a row in "
                 f"CHECKPOINTS in {Path(__file__).name})")


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


# ---- fetching ---------------------------------------------------------------------------

def fetch(name):
    """The publisher's files at the pinned revision; huggingface_hub honours the HF_HUB_*
    variables of the environment."""
    from huggingface_hub import snapshot_download

    target = hf_dir(name)
    if all((target / f).is_file() for f in HF_FILES):
        return target
    repo, revision = CHECKPOINTS[name]
    print(f"fetching {repo}@{revision[:12]} into {target}", file=sys.stderr)
    snapshot_download(repo, revision=revision, allow_patterns=HF_FILES, local_dir=target)
    missing = [f for f in HF_FILES if not (target / f).is_file()]
    if missing:
        sys.exit(f"{repo}: not downloaded: {', '.join(missing)}")
    (target / "olvadin-source.json").write_text(json.dumps(
        {"repo": repo, "revision": revision,
         "model.safetensors sha256": sha256(target / "model.safetensors")}, indent=1) + "\n")
    return target


# ---- the weights under openai-whisper's names --------------------------------------------

# transformers' Whisper names -> openai-whisper's, whole names first, then pieces.
_WHOLE = {
    "model.encoder.embed_positions.weight": "encoder.positional_embedding",
    "model.decoder.embed_positions.weight": "decoder.positional_embedding",
    "model.decoder.embed_tokens.weight": "decoder.token_embedding.weight",
}
_TOP = [(r"^model\.encoder\.layer_norm\.", "encoder.ln_post."),
        (r"^model\.decoder\.layer_norm\.", "decoder.ln."),
        (r"^model\.", ""),
        (r"\.layers\.(\d+)\.", r".blocks.\1.")]
_BLOCK = [("self_attn_layer_norm", "attn_ln"), ("encoder_attn_layer_norm", "cross_attn_ln"),
          ("final_layer_norm", "mlp_ln"), ("self_attn.", "attn."), ("encoder_attn.", "cross_attn."),
          ("q_proj", "query"), ("k_proj", "key"), ("v_proj", "value"), ("out_proj", "out"),
          ("fc1", "mlp.0"), ("fc2", "mlp.2")]


def openai_name(hf_name):
    if hf_name in _WHOLE:
        return _WHOLE[hf_name]
    name = hf_name
    for pattern, repl in _TOP:
        name = re.sub(pattern, repl, name)
    for a, b in _BLOCK:
        name = name.replace(a, b)
    return name


def dims_of(config):
    return {
        "n_mels": config["num_mel_bins"], "n_vocab": config["vocab_size"],
        "n_audio_ctx": config["max_source_positions"], "n_audio_state": config["d_model"],
        "n_audio_head": config["encoder_attention_heads"], "n_audio_layer": config["encoder_layers"],
        "n_text_ctx": config["max_target_positions"], "n_text_state": config["d_model"],
        "n_text_head": config["decoder_attention_heads"], "n_text_layer": config["decoder_layers"],
    }


def openai_weights(name):
    """(dims, {openai name: float32 array}) from the HF safetensors. proj_out is the token
    embedding (tied, usually not even stored); a stored copy must equal it."""
    from safetensors.numpy import load_file

    src = hf_dir(name)
    config = json.loads((src / "config.json").read_text())
    tensors = load_file(src / "model.safetensors")
    proj = tensors.pop("proj_out.weight", None)
    embedding = tensors["model.decoder.embed_tokens.weight"]
    if proj is not None and not np.array_equal(proj, embedding):
        sys.exit(f"{src}: proj_out.weight is not the token embedding; this converter ties them")
    weights = {}
    for hf_name, value in tensors.items():
        if value.dtype != np.float32:
            sys.exit(f"{src}: {hf_name} is {value.dtype}; float32 expected")
        weights[openai_name(hf_name)] = value
    return dims_of(config), weights


def not_float16(weights):
    """Names of the tensors holding some value that float16 cannot represent exactly."""
    return [n for n, v in weights.items() if not np.array_equal(v.astype(np.float16).astype(np.float32), v)]


def expected_state_keys(dims):
    """openai-whisper's own state_dict order for these dimensions (checks the renaming)."""
    import torch
    from whisper.model import ModelDimensions, Whisper

    with torch.no_grad():
        return list(Whisper(ModelDimensions(**dims)).state_dict().keys())


def checked_keys(dims, weights):
    keys = expected_state_keys(dims)
    if sorted(keys) != sorted(weights):
        extra, missing = sorted(set(weights) - set(keys)), sorted(set(keys) - set(weights))
        sys.exit(f"renaming for openai-whisper is off: unexpected {extra[:5]}, missing {missing[:5]}")
    return keys


def write_openai_checkpoint(name, dims, weights, keys):
    import torch

    lossless = not not_float16(weights)
    state = {k: torch.from_numpy(weights[k].astype(np.float16 if lossless else np.float32)) for k in keys}
    out = pt_path(name)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(".pt.part")
    torch.save({"dims": dims, "model_state_dict": state}, tmp)
    tmp.replace(out)


# ---- ggml (see ../shared/fixtures/whisper/README.md for the byte layout) -----------------

GGML_MAGIC = 0x67676D6C
GGML_F32, GGML_F16 = 0, 1


def whisper_assets():
    import whisper

    return Path(whisper.__file__).parent / "assets"


def tiktoken_ranks(n_vocab):
    """The ordinary BPE tokens in rank order, as raw bytes: the ggml vocabulary block."""
    assets = whisper_assets()
    path = assets / ("multilingual.tiktoken" if n_vocab >= 51865 else "gpt2.tiktoken")
    ranked = {}
    for line in path.read_text().splitlines():
        if line:
            token, rank = line.split()
            ranked[int(rank)] = base64.b64decode(token)
    if sorted(ranked) != list(range(len(ranked))):
        sys.exit(f"{path}: token ranks are not 0..{len(ranked) - 1}")
    return [ranked[i] for i in range(len(ranked))]


def ggml_type(name, value, ftype):
    if ftype == GGML_F32 or value.ndim == 1 or name.endswith("positional_embedding") or \
            re.fullmatch(r"encoder\.conv[12]\.bias", name):
        return GGML_F32
    return GGML_F16


def write_ggml(name, dims, weights, keys):
    ftype = GGML_F32 if not_float16(weights) else GGML_F16
    filters = np.load(whisper_assets() / "mel_filters.npz")[f"mel_{dims['n_mels']}"].astype(np.float32)
    tokens = tiktoken_ranks(dims["n_vocab"])
    out = ggml_path(name)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_suffix(".bin.part")
    with open(tmp, "wb") as f:
        hp = [dims[k] for k in ("n_vocab", "n_audio_ctx", "n_audio_state", "n_audio_head", "n_audio_layer",
                                "n_text_ctx", "n_text_state", "n_text_head", "n_text_layer", "n_mels")]
        f.write(struct.pack("<I11i", GGML_MAGIC, *hp, ftype))
        f.write(struct.pack("<ii", *filters.shape))
        f.write(filters.tobytes())
        f.write(struct.pack("<i", len(tokens)))
        for t in tokens:
            f.write(struct.pack("<i", len(t)) + t)
        for key in keys:
            value = weights[key]
            if re.fullmatch(r"encoder\.conv[12]\.bias", key):
                value = value.reshape(-1, 1)  # stored 2-D, as the published files have it
            kind = ggml_type(key, value, ftype)
            data = value.astype(np.float16 if kind == GGML_F16 else np.float32)
            raw = key.encode()
            f.write(struct.pack(f"<3i{value.ndim}i", value.ndim, len(raw), kind, *reversed(value.shape)))
            f.write(raw)
            f.write(np.ascontiguousarray(data).tobytes())
    tmp.replace(out)


# ---- CTranslate2 --------------------------------------------------------------------------

def write_ct2(name, compute_type):
    from ctranslate2.converters import TransformersConverter

    class Converter(TransformersConverter):
        # This converter passes transformers' newer `dtype`; 4.46 still calls it `torch_dtype`.
        def load_model(self, model_class, model_name_or_path, **kwargs):
            kwargs["torch_dtype"] = kwargs.pop("dtype", None)
            return model_class.from_pretrained(model_name_or_path, **kwargs)

    out = ct2_dir(name, compute_type)
    out.parent.mkdir(parents=True, exist_ok=True)
    tmp = out.with_name(out.name + ".part")
    # faster-whisper reads the tokenizer and the feature settings from the model's folder.
    converter = Converter(str(hf_dir(name)), copy_files=["tokenizer.json", "preprocessor_config.json"])
    converter.convert(str(tmp), quantization=compute_type, force=True)
    if out.exists():
        import shutil
        shutil.rmtree(out)
    tmp.replace(out)


# ---- prepare ------------------------------------------------------------------------------

def ready(name, form):
    return {"pt": lambda: pt_path(name).is_file(),
            "ct2-float32": lambda: (ct2_dir(name, "float32") / "model.bin").is_file(),
            "ct2-int8": lambda: (ct2_dir(name, "int8") / "model.bin").is_file(),
            "ggml": lambda: ggml_path(name).is_file()}[form]()


def prepare(names, forms=FORMS):
    for name in names:
        check_name(name)
        todo = [f for f in forms if not ready(name, f)]
        if not todo:
            continue
        fetch(name)
        start = time.time()
        if "pt" in todo or "ggml" in todo:
            dims, weights = openai_weights(name)
            inexact = not_float16(weights)
            if inexact:
                print(f"{name}: {len(inexact)} tensors hold values that are not float16 (e.g. {inexact[0]}); "
                      "the .pt and the ggml file keep float32", file=sys.stderr)
            keys = checked_keys(dims, weights)
            if "pt" in todo:
                write_openai_checkpoint(name, dims, weights, keys)
            if "ggml" in todo:
                write_ggml(name, dims, weights, keys)
            del weights
        for ct in ("float32", "int8"):
            if f"ct2-{ct}" in todo:
                write_ct2(name, ct)
        print(f"{name}: {', '.join(todo)} ready in {time.time() - start:.1f} s", file=sys.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("prepare")
    p.add_argument("--models", default="tiny,base,small")
    v = sub.add_parser("verify")
    v.add_argument("--models", default="tiny,base,small")
    v.add_argument("--ours", help="olvadin-engine binary: also check our engine on the ggml file")
    sub.add_parser("where")
    args = parser.parse_args()
    if args.command == "where":
        for name in CHECKPOINTS:
            print(name, hf_dir(name), pt_path(name), ct2_dir(name, "float32"), ct2_dir(name, "int8"),
                  ggml_path(name))
        return
    names = [n for n in args.models.split(",") if n]
    prepare(names)
    if args.command == "verify":
        import verify
        sys.exit(verify.run(names, args.ours))


if __name__ == "__main__":
    main()
