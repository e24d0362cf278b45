// The Silero VAD network (16 kHz branch, releases 5.x and 6.x), run on the calling thread only.
// The weights are taken from the TorchScript file once; the network is run by our own code
// (LibTorch's convolution for the front end, plain C++ for the recurrent part), all chunks of a
// recording batched, without changing LibTorch's thread settings for other threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace olvadin::speech::vad {

class SileroVad {
public:
    // Loads the 16 kHz weights from a Silero VAD TorchScript file (e.g. silero_vad_v6.2.1.jit).
    // Throws ModelFileError naming the file when it is missing, unreadable or not such a model.
    explicit SileroVad(const std::filesystem::path& jit_file);

    // One speech probability per 512-sample chunk of 16 kHz mono audio in [-1, 1]:
    // ceil(n / 512) values, the last chunk zero-padded. Each chunk also sees the 64 samples
    // before it (zeros before the start). The recurrent state starts from zero on every call,
    // so one call is one recording. Safe to call from several threads at once.
    std::vector<float> speech_probabilities(const float* samples, int64_t n) const;

    struct Weights;  // defined in the source file

private:
    std::shared_ptr<const Weights> weights_;
};

}  // namespace olvadin::speech::vad
