// Building a network from a model file lives apart, so in-memory networks (benchmarks) do
// not pull the file reader in.
#include "speech/nn/whisper_net.h"

#include "speech/text/utf8.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace olvadin::speech {

std::unique_ptr<WhisperNet> WhisperNet::load(const ModelFile& file, const NetOptions& options) {
    file.check_whisper_tensors();
    // Tensors are decoded as the network reads them.
    const WeightSource source = [&file](const std::string& name) {
        if (!file.has(name)) return nn::WeightData();
        const TensorRecord& rec = file.record(name);
        return nn::WeightData(
            rec.shape,
            [&file, &rec](int64_t first, int64_t count, float* out) { file.decode_f32(rec, first, count, out); });
    };
    auto net = std::make_unique<WhisperNet>(file.hparams(), source, options, utf8_string(file.path()));
#if defined(__GLIBC__)
    // Converting left freed float32 copies in the heap; give them back before the first window.
    malloc_trim(0);
#endif
    return net;
}

}  // namespace olvadin::speech
