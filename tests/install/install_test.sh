#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR and uses the installed programs only: the CLI on a
# fixture, and the application started by its desktop entry's command line, driven through a
# Word save (so it must find its Word module where installing put it).
# Arguments: build folder, window driver module, fixtures folder.
set -euo pipefail
build=$(realpath "$1") driver=$(realpath "$2") fixtures=$3
if [[ ! -d "$fixtures" ]]; then
  echo "shared fixtures not found at $fixtures; skipping"
  exit 0
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

root="$scratch/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >"$scratch/install.log" ||
  { cat "$scratch/install.log"; fail "cmake --install"; }
for f in usr/bin/olvadin usr/bin/olvadin-cli usr/lib/olvadin/libolvadin_cli.so usr/lib/olvadin/libolvadin_docx.so \
         usr/share/olvadin/translations/olvadin_ja.qm usr/share/olvadin/vad/silero_vad_v6.2.1.jit \
         usr/share/doc/olvadin/copyright \
         usr/share/applications/olvadin.desktop usr/share/icons/hicolor/scalable/apps/olvadin.svg; do
  [[ -f "$root/$f" ]] || fail "not installed: /$f"
done
# The engine stands on oneDNN and its own kernels: no tensor framework or BLAS in any program.
for f in usr/bin/olvadin usr/bin/olvadin-cli usr/lib/olvadin/libolvadin_cli.so usr/lib/olvadin/libolvadin_docx.so; do
  if ldd "$root/$f" | grep -Ei 'libtorch|libc10|openblas|libblas'; then
    fail "/$f links a library the engine must not need"
  fi
done
# The voice filter ships with the package, its licence in the package's copyright file.
echo "e1122837f4154c511485fe0b9c64455f7b929c96fbb8d79fbdb336383ebd3720  $root/usr/share/olvadin/vad/silero_vad_v6.2.1.jit" |
  sha256sum --check --quiet || fail "the installed voice filter is not the shipped file"
grep -q "Copyright (c) 2020-present Silero Team" "$root/usr/share/doc/olvadin/copyright" ||
  fail "the copyright file lacks the voice filter's licence"
desktop=$root/usr/share/applications/olvadin.desktop
desktop-file-validate "$desktop" || fail "desktop-file-validate"

# A model cache with the random-weight model, as a first run would leave it; the voice filter
# is the installed one.
cache="$scratch/cache"
mkdir -p "$cache/olvadin/models" "$scratch/work" "$scratch/audio" "$scratch/out"
cp "$fixtures/whisper/micro-f16.bin" "$cache/olvadin/models/ggml-small.bin"
cp "$fixtures/audio/a.b.c.mp3" "$scratch/audio/"
chmod u+w "$cache"/olvadin/models/* "$scratch/audio"/*
audio=$scratch/audio/a.b.c.mp3
export XDG_CACHE_HOME=$cache

# The CLI.
(cd "$scratch/work" && timeout 600 "$root/usr/bin/olvadin-cli" "$audio" >"$scratch/cli.out" 2>&1) ||
  { cat "$scratch/cli.out"; fail "installed olvadin-cli"; }
[[ -s "$scratch/work/a.b.c_議事録.md" && -f "$scratch/work/a.b.c_議事録.txt" ]] ||
  fail "olvadin-cli wrote no minutes"

# The application, started as a file manager's "open with" would start it.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[[ "$exec_line" == "olvadin %f" ]] || fail "unexpected Exec line: $exec_line"
report=$scratch/report
# In a sanitizer build the driver needs the sanitizer's runtime loaded before itself.
preload=$driver
asan_runtime=$(ldd "$driver" | awk '/libasan/ {print $3}')
[[ -z "$asan_runtime" ]] || preload="$asan_runtime:$driver"

saved=$scratch/out/会議_議事録.docx
(cd "$scratch/work" &&
  PATH="$root/usr/bin:$PATH" QT_QPA_PLATFORM=offscreen \
  OLVADIN_DRIVER_REPORT="$report" OLVADIN_DRIVER_SAVE_AS="$saved" \
  timeout 300 env LD_PRELOAD="$preload" ${exec_line/\%f/$audio}) >"$scratch/app.log" 2>&1 ||
  { cat "$scratch/app.log" "$report" 2>/dev/null; fail "installed olvadin"; }
cat "$report"
expect() { grep -qxF "$1" "$report" || fail "report lacks: $1"; }
expect "file_label=a.b.c.mp3"
expect "status=完了 (音声長: 5秒)"
grep -q '^suggested=.*/a\.b\.c_議事録\.docx$' "$report" || fail "suggested name"
expect "box=完了|保存: $saved"
expect "module=$root/usr/lib/olvadin/libolvadin_docx.so"
expect "folder_type=フォルダ"
[[ "$(head -c 2 "$saved")" == "PK" ]] || fail "the Word file is no zip package"
echo "installed programs work"
