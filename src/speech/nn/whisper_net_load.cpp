// Building a network from a model file lives apart, so in-memory networks (benchmarks) do
// not pull the file reader in.
#include <ATen/ATen.h>

#include "speech/nn/whisper_net.h"

namespace olvadin::speech {

std::unique_ptr<WhisperNet> WhisperNet::load(const ModelFile& file, const NetOptions& options) {
    std::map<std::string, torch::Tensor> weights;
    for (const auto& [name, record] : file.tensors()) weights.emplace(name, file.load_f32(name));
    return std::unique_ptr<WhisperNet>(
        new WhisperNet(file.hparams(), weights, options, file.path().string()));
}

}  // namespace olvadin::speech
