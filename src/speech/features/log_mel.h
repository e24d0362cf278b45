// Log-mel spectrogram of a 16 kHz recording and the 30 s windows the encoder reads.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "speech/tensor/tensor.h"

namespace olvadin::speech {

inline constexpr int64_t kNFft = 400;                // STFT frame length in samples (25 ms)
inline constexpr int64_t kHopSamples = 160;          // STFT hop in samples (10 ms)
inline constexpr int64_t kNFreqBins = kNFft / 2 + 1; // 201 one-sided frequency bins
inline constexpr int64_t kWindowFrames = 3000;       // frames in one encoder window (30 s)
inline constexpr int64_t kTailPaddingSamples = 480000;  // 30 s of zeros appended to every recording

struct LogMelOptions {
    int64_t chunk_frames = 3000;  // frames per batch of the transform (30 s); bounds its buffers
};

// The log-mel spectrogram of a whole recording, with 30 s of zeros appended as the decoder
// expects: centred periodic-Hann STFT (n_fft 400, hop 160, reflect padding), power spectrum,
// mel filters, log10 floored at 1e-10, values below (global maximum - 8) raised to it, then
// (x + 4) / 4. The maximum is taken over the whole result, so windows of one recording share
// one scale.
// samples: n_samples floats at 16 kHz. filters: (n_mels, 201), float, from the model file.
// Returns (n_mels, (n_samples + 480000) / 160) float32.
// Throws ComputeError for filters of the wrong shape.
nn::Tensor log_mel_spectrogram(const float* samples, int64_t n_samples,
                               const nn::Tensor& filters, const LogMelOptions& options = {});

// What fills a window's columns after the recording's last content frame.
enum class MelTail {
    zeros,     // 0.0, as the long-form transcription loop pads its windows
    computed,  // the spectrogram's own values for the appended silence (the floor)
};

// One encoder window of `mel`: columns [seek_frame, min(seek_frame + n_window_frames,
// content_frames)) followed by the tail (see MelTail). content_frames is the number of frames
// of real audio (n_samples / 160); columns beyond the end of `mel` are 0.0 in either mode.
// mel: (n_mels, n_frames). Returns (n_mels, n_window_frames) float32, a new tensor.
// Throws ComputeError for arguments outside `mel`.
nn::Tensor mel_window(const nn::Tensor& mel, int64_t seek_frame, int64_t content_frames,
                         int64_t n_window_frames = kWindowFrames, MelTail tail = MelTail::zeros);

// Copies samples [from, from + n) of a recording into out, zeros outside it. Successive calls
// start no earlier than the one before, so a reader may let go of what lies before that start.
using SampleReader = std::function<void(int64_t from, int64_t n, float* out)>;

// The log-mel of a recording too long to hold, a stretch of frames at a time from samples read
// on demand: two passes give what log_mel_spectrogram and mel_window give, bit for bit. The
// first (maximum) finds the scale of the whole recording; the second (window) computes the
// encoder windows on that scale in order, keeping the frames the next window shares with the
// last, so that each frame is computed once however little the windows move.
class WindowedLogMel {
public:
    // filters: (n_mels, 201), float, from the model file. Throws ComputeError for another shape.
    explicit WindowedLogMel(const nn::Tensor& filters);

    // The largest log10 mel energy over every frame log_mel_spectrogram computes for a recording
    // of n_samples samples, the appended 30 s of zeros included. Reads the samples front to
    // back, once.
    float maximum(const SampleReader& read, int64_t n_samples) const;

    // mel_window(log_mel_spectrogram(recording), seek_frame, n_samples / 160), given the
    // maximum: columns [seek_frame, min(seek_frame + 3000, n_samples / 160)) of the recording's
    // log-mel, zeros after. Reads only the samples of frames no earlier window computed.
    // seek_frame never decreases from call to call; n_samples may (a recording found shorter).
    // Returns (n_mels, 3000) float32. Throws ComputeError for a seek_frame outside the recording.
    nn::Tensor window(const SampleReader& read, int64_t n_samples, float maximum, int64_t seek_frame);

    int64_t n_mels() const { return n_mels_; }

private:
    // Raw values (log10, before the floor) of frames [first_frame, first_frame + n_frames),
    // into out rows of out_stride floats; returns their maximum.
    float frames(const SampleReader& read, int64_t first_frame, int64_t n_frames, float* out,
                 int64_t out_stride) const;

    nn::Tensor weights_;
    std::vector<int32_t> first_bin_, end_bin_;
    int64_t n_mels_ = 0;
    // Raw frames [cached_from_, cached_to_) of the latest window, frame f in column f % 3000.
    std::vector<float> cache_;
    int64_t cached_from_ = 0, cached_to_ = 0;
    std::vector<float> fresh_;  // frames computed for the current window
};

}  // namespace olvadin::speech
