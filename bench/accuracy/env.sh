# Sourced by setup, run and verify: where the reference environment lives, and the BLAS that
# Debian's torch computes with.
export OLVADIN_BENCH_HOME=${OLVADIN_BENCH_HOME:-$HOME/.cache/olvadin-bench}
if [[ -z ${OLVADIN_BENCH_VENV:-} && -f $OLVADIN_BENCH_HOME/venv-path ]]; then
  OLVADIN_BENCH_VENV=$(cat "$OLVADIN_BENCH_HOME/venv-path")
fi
export OLVADIN_BENCH_VENV=${OLVADIN_BENCH_VENV:-$OLVADIN_BENCH_HOME/venv}
# OpenBLAS built on OpenMP shares torch's thread pool, so torch.set_num_threads(4) means four
# threads; the pthread build keeps a pool of its own beside it (about 5 cores busy for "4").
# Taken first whichever build the system's alternatives point at.
openblas_openmp=/usr/lib/x86_64-linux-gnu/openblas-openmp
export LD_LIBRARY_PATH=$openblas_openmp${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
