// Log-mel spectrogram of a 16 kHz recording and the 30 s windows the encoder reads.
#pragma once

#include <cstdint>

#include "speech/nn/tensor.h"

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

}  // namespace olvadin::speech
