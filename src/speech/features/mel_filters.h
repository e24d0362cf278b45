// The mel filter bank Whisper's front end was trained with: Slaney-style mel scale and
// area-normalised triangles over the 201 bins of a 400-point FFT at 16 kHz. Model files in the
// ggml format carry the bank; checkpoints in the transformers layout do not, so it is computed.
#pragma once

#include <cstdint>

#include "speech/tensor/tensor.h"

namespace olvadin::speech {

// Returns (n_mels, 201) float32. Throws ComputeError for n_mels outside 1..512.
nn::Tensor whisper_mel_filters(int64_t n_mels);

}  // namespace olvadin::speech
