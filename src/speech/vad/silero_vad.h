// The Silero VAD network (16 kHz branch, releases 5.x and 6.x), run on the calling thread only.
// The weights are read once from the TorchScript file by our own strict reader (torch_archive.h),
// which executes nothing from it; the network is our own plain C++ (front end of all chunks of
// a block batched into products, then the recurrent part), touching no thread settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace olvadin::speech::vad {

class SileroVad {
public:
    // Loads the 16 kHz weights from a Silero VAD TorchScript file (e.g. silero_vad_v6.2.1.jit).
    // Throws ModelFileError naming the file when it is missing, unreadable, damaged (any part of
    // its tensor table or storages outside what such a file holds) or not such a model.
    explicit SileroVad(const std::filesystem::path& jit_file);

    // One speech probability per 512-sample chunk of 16 kHz mono audio in [-1, 1]:
    // ceil(n / 512) values, the last chunk zero-padded. Each chunk also sees the 64 samples
    // before it (zeros before the start). The recurrent state starts from zero on every call,
    // so one call is one recording. Safe to call from several threads at once.
    std::vector<float> speech_probabilities(const float* samples, int64_t n) const;

    struct Weights;  // defined in the source file

private:
    friend class SileroVadStream;
    std::shared_ptr<const Weights> weights_;
};

// The same probabilities for one recording fed in pieces of any size as it is decoded: bit for
// bit what one speech_probabilities call over the whole would give, holding only the samples
// of the block of chunks being filled. Computes on the calling thread.
class SileroVadStream {
public:
    explicit SileroVadStream(const SileroVad& vad);
    ~SileroVadStream();
    SileroVadStream(const SileroVadStream&) = delete;
    SileroVadStream& operator=(const SileroVadStream&) = delete;

    // Appends n samples; probabilities of the chunks completed so far become available.
    void push(const float* samples, int64_t n);
    // Appends n zeros.
    void push_zeros(int64_t n);
    // Ends the recording (its last chunk zero-padded) and returns every probability,
    // ceil(samples / 512) of them. The stream is spent afterwards.
    std::vector<float> finish();

    struct State;  // defined in the source file

private:
    void run_ready_blocks(bool at_end);

    std::shared_ptr<const SileroVad::Weights> weights_;
    std::unique_ptr<State> state_;
    std::vector<float> pending_;  // samples from pending_start_ on
    int64_t pending_start_ = 0;   // recording position of pending_[0] (may be before 0: zeros)
    int64_t received_ = 0;        // samples pushed so far
    int64_t next_chunk_ = 0;      // first chunk not yet computed
    std::vector<float> probs_;
};

}  // namespace olvadin::speech::vad
