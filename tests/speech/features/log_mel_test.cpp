#include "speech/features/log_mel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <vector>

#include "fixtures.h"
#include "tensor_diff.h"
#include "uniform_values.h"
#include "speech/audio/decode.h"
#include "speech/errors.h"

namespace olvadin::speech {
namespace {

using ::olvadin::testing::fixture;
using ::testing::HasSubstr;
using nn::Tensor;

std::vector<char> read_bytes(const std::filesystem::path& path, int64_t offset, int64_t size) {
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    std::vector<char> bytes(static_cast<size_t>(size));
    in.read(bytes.data(), size);
    if (in.gcount() != size) ADD_FAILURE() << "short read from " << path;
    return bytes;
}

// The mel filter bank stored in the micro model: (80, 201) float32 right after the magic, the
// eleven hyper-parameters, n_mel and n_fft.
Tensor micro_model_filters() {
    const auto path = fixture("whisper/micro-f16.bin");
    const std::vector<char> dims = read_bytes(path, 48, 8);
    int32_t n_mel = 0, n_fft = 0;
    std::memcpy(&n_mel, dims.data(), 4);
    std::memcpy(&n_fft, dims.data() + 4, 4);
    EXPECT_EQ(n_mel, 80);
    EXPECT_EQ(n_fft, 201);
    const std::vector<char> bytes = read_bytes(path, 56, int64_t{80} * 201 * 4);
    Tensor filters = Tensor::empty({80, 201});
    std::memcpy(filters.raw(), bytes.data(), bytes.size());
    return filters;
}

Tensor read_f32(const std::filesystem::path& path, nn::Shape shape) {
    Tensor t = Tensor::empty(std::move(shape));
    const std::vector<char> bytes = read_bytes(path, 0, t.numel() * 4);
    std::memcpy(t.raw(), bytes.data(), bytes.size());
    return t;
}

// Columns [begin, begin + count) of a (rows, columns) float32 tensor, as a new tensor.
Tensor columns(const Tensor& t, int64_t begin, int64_t count) {
    Tensor out = Tensor::empty({t.size(0), count});
    for (int64_t r = 0; r < t.size(0); ++r)
        std::copy_n(t.data<float>() + r * t.size(1) + begin, count, out.data<float>() + r * count);
    return out;
}

// A float32 tensor of the given shape filled with `value`.
Tensor full(nn::Shape shape, float value) {
    Tensor t = Tensor::empty(std::move(shape));
    std::fill_n(t.data<float>(), t.numel(), value);
    return t;
}

using olvadin::testing::max_abs_diff;

TEST(LogMel, FirstWindowMatchesTheReference) {
    OLVADIN_REQUIRE_FIXTURES();
    const std::vector<float> audio = decode_audio(fixture("whisper/speech-3s.wav"));
    ASSERT_EQ(audio.size(), 46544u);
    const Tensor filters = micro_model_filters();

    const Tensor mel = log_mel_spectrogram(audio.data(), static_cast<int64_t>(audio.size()), filters);
    ASSERT_EQ(mel.shape(), (nn::Shape{80, (46544 + 480000) / 160}));
    ASSERT_EQ(mel.dtype(), nn::DType::f32);

    const int64_t content_frames = static_cast<int64_t>(audio.size()) / kHopSamples;  // 290
    const Tensor window = mel_window(mel, 0, content_frames);
    ASSERT_EQ(window.shape(), (nn::Shape{80, 3000}));
    const Tensor reference = read_f32(fixture("whisper/speech-3s.mel.f32"), {80, 3000});
    EXPECT_LE(max_abs_diff(window, reference), 1e-4);

    // Keeping the computed tail: same content frames, then the floor (max - 8 + 4) / 4.
    const Tensor kept = mel_window(mel, 0, content_frames, kWindowFrames, MelTail::computed);
    EXPECT_EQ(max_abs_diff(columns(kept, 0, content_frames), columns(window, 0, content_frames)), 0.0);
    const Tensor tail = columns(kept, content_frames, kWindowFrames - content_frames);
    const auto [low, high] = std::minmax_element(tail.data<float>(), tail.data<float>() + tail.numel());
    EXPECT_NEAR(*low, -0.7650, 5e-4);
    EXPECT_NEAR(*high, -0.7650, 5e-4);
}

TEST(LogMel, ChunkedEqualsOneShot) {
    // Ten minutes whose loudest part is in the first chunk: a per-chunk (or per-thread)
    // maximum would move the floor of the later chunks. Ten minutes is long enough for the
    // chunks to be shared between threads on a machine with several cores.
    std::vector<float> audio(10 * 60 * kSampleRate);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = noise(rng) * (i < size_t{60} * kSampleRate ? 0.3f : 1e-4f);
    // Dense filters: every bin counts.
    const Tensor filters = Tensor::of({80, kNFreqBins}, uniform_values(80 * kNFreqBins, 3, 0.0f, 0.05f));
    const auto n = static_cast<int64_t>(audio.size());

    const Tensor one_shot = log_mel_spectrogram(audio.data(), n, filters, {1'000'000});
    EXPECT_LE(max_abs_diff(log_mel_spectrogram(audio.data(), n, filters, {7777}), one_shot), 1e-6);
    // Tiny chunks exercise the reflection at both ends on a short clip.
    const int64_t short_n = 3 * kSampleRate + 17;
    EXPECT_LE(max_abs_diff(log_mel_spectrogram(audio.data(), short_n, filters, {7}),
                           log_mel_spectrogram(audio.data(), short_n, filters)),
              1e-6);
}

// Windows computed one at a time from samples read on demand are the whole spectrogram's,
// bit for bit: the scale found in a first pass (the loudest part lies in the middle here),
// frames shared between windows reused, reads going forward only and each frame read once.
TEST(WindowedLogMel, EqualsTheWholeSpectrogram) {
    const Tensor filters = Tensor::of({80, kNFreqBins}, uniform_values(80 * kNFreqBins, 5, 0.0f, 0.05f));
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    struct Case {
        int64_t n_samples;
        std::vector<int64_t> seeks;
    };
    const std::vector<Case> cases = {
        {95 * kSampleRate + 37, {0, 1, 2, 40, 2999, 3000, 3001, 3150, 7000, 9490}},  // last one partial
        {5 * kSampleRate / 2, {0, 3, 249}},                                           // one partial window
        {250, {0}},                                                                   // a single frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n_samples);
        std::vector<float> audio(static_cast<size_t>(c.n_samples));
        for (size_t i = 0; i < audio.size(); ++i) {
            const double t = static_cast<double>(i) / c.n_samples;
            audio[i] = t > 0.55 && t < 0.6 ? 0.5f * noise(rng) : t > 0.7 && t < 0.8 ? 0.0f : 1e-3f * noise(rng);
        }
        const Tensor whole = log_mel_spectrogram(audio.data(), c.n_samples, filters);
        const int64_t content = c.n_samples / kHopSamples;

        int64_t last_from = std::numeric_limits<int64_t>::min();
        int64_t samples_read = 0;
        const SampleReader read = [&](int64_t from, int64_t n, float* out) {
            EXPECT_GE(from, last_from) << "a read went back";
            last_from = from;
            samples_read += n;
            for (int64_t i = 0; i < n; ++i)
                out[i] = from + i >= 0 && from + i < c.n_samples ? audio[static_cast<size_t>(from + i)] : 0.0f;
        };
        WindowedLogMel mel(filters);
        const float maximum = mel.maximum(read, c.n_samples);
        last_from = std::numeric_limits<int64_t>::min();
        samples_read = 0;
        for (const int64_t seek : c.seeks) {
            SCOPED_TRACE("seek " + std::to_string(seek));
            const Tensor got = mel.window(read, c.n_samples, maximum, seek);
            const Tensor want = mel_window(whole, seek, content);
            ASSERT_EQ(got.shape(), want.shape());
            EXPECT_EQ(std::memcmp(got.raw(), want.raw(), static_cast<size_t>(want.numel()) * 4), 0);
        }
        // Each window only reads what no earlier one did, plus the 240 samples two neighbouring
        // stretches of frames share.
        EXPECT_LE(samples_read, c.n_samples + static_cast<int64_t>(c.seeks.size()) * 640);
    }
}

TEST(LogMel, EmptyRecordingIsOneWindowOfFloor) {
    const Tensor mel = log_mel_spectrogram(nullptr, 0, full({80, kNFreqBins}, 1.0f));
    ASSERT_EQ(mel.shape(), (nn::Shape{80, 3000}));
    // log10 of the 1e-10 floor everywhere: (-10 + 4) / 4.
    EXPECT_EQ(max_abs_diff(mel, full({80, 3000}, -1.5f)), 0.0);
}

TEST(MelWindow, CopiesContentThenTail) {
    // mel[m][f] = 1 + f + 100 m: 2 mels, 10 frames of which 6 are content; nothing is 0.
    Tensor mel = Tensor::empty({2, 10});
    for (int64_t m = 0; m < 2; ++m)
        for (int64_t f = 0; f < 10; ++f) mel.data<float>()[m * 10 + f] = static_cast<float>(1 + f + 100 * m);
    struct Case {
        int64_t seek, window;
        MelTail tail;
        std::vector<float> row0;  // expected first row; 0 marks a padded column
    };
    const std::vector<Case> cases = {
        {0, 4, MelTail::zeros, {1, 2, 3, 4}},
        {4, 4, MelTail::zeros, {5, 6, 0, 0}},
        {4, 4, MelTail::computed, {5, 6, 7, 8}},
        {8, 4, MelTail::computed, {9, 10, 0, 0}},  // past the spectrogram: zeros in any mode
        {7, 3, MelTail::zeros, {0, 0, 0}},          // seek beyond the content
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("seek " + std::to_string(c.seek) +
                     (c.tail == MelTail::zeros ? " zeros" : " computed"));
        const Tensor w = mel_window(mel, c.seek, 6, c.window, c.tail);
        ASSERT_EQ(w.shape(), (nn::Shape{2, c.window}));
        std::vector<float> row1 = c.row0;
        for (float& v : row1) v = v != 0 ? v + 100 : v;
        const float* values = w.data<float>();
        EXPECT_EQ(std::vector<float>(values, values + c.window), c.row0);
        EXPECT_EQ(std::vector<float>(values + c.window, values + 2 * c.window), row1);
    }
}

TEST(LogMel, RejectsBadArguments) {
    const std::vector<float> audio(1600, 0.0f);
    try {
        log_mel_spectrogram(audio.data(), 1600, full({80, 200}, 1.0f));
        ADD_FAILURE() << "no ComputeError";
    } catch (const ComputeError& e) {
        EXPECT_THAT(e.what(), HasSubstr("(80, 200)"));
        EXPECT_THAT(e.what(), HasSubstr("201"));
    }
    const Tensor mel = Tensor::zeros({80, 100});
    EXPECT_THROW(mel_window(mel, 0, 101), ComputeError);
    EXPECT_THROW(mel_window(mel, -1, 50), ComputeError);
    EXPECT_THROW(mel_window(Tensor::zeros({100}), 0, 50), ComputeError);
}

}  // namespace
}  // namespace olvadin::speech
