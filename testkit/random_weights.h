// Random weights laid out like a Whisper model file, so benchmarks and tests can build
// networks of real dimensions in memory without a file.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "speech/model/ggml_file.h"
#include "speech/tensor/tensor.h"

namespace olvadin::speech {

// Every tensor a WhisperNet needs, by file name, float32 in PyTorch shape: matrices
// N(0, 1/sqrt(fan_in)), layer norms near (1, 0), small biases, a sinusoidal encoder position
// table. Deterministic for a seed.
std::map<std::string, nn::Tensor> random_whisper_weights(const HParams& hparams, uint64_t seed);

// Hyper-parameters of a released checkpoint (by name or alias) with ftype 0 (float32);
// throws ComputeError for another name.
HParams whisper_dimensions(const std::string& size);

}  // namespace olvadin::speech
