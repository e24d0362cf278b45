// The int8 compute type against float32 on decoder steps: the reference runs' own token
// sequences (previous-text prompt, task prompt, decoded tokens), and float32's greedy decodes
// of the public meeting recording, are fed to both networks, and every step's most likely next
// token is compared.
#include <gtest/gtest.h>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "net_fixtures.h"
#include "speech/audio/decode.h"
#include "speech/features/log_mel.h"

namespace olvadin::speech {
namespace {

using testing::micro_model;
using testing::read_json;

// Largest logit difference seen on these runs is about 0.5 (logits spread with std ~3);
// the bound leaves room for other CPUs' kernels without hiding a broken layer.
constexpr double kMaxLogitError = 0.75;
// The random weights give many near ties (every flip seen had a float32 top-two margin under
// 0.13 against int8 errors up to 0.5), so which few steps flip depends on the CPU's kernels:
// 98.3-98.7 % was seen on these steps with AVX512-VNNI, AVX512-BF16 and AMX. A broken layer
// agrees on far fewer.
constexpr double kMinTop1Agreement = 0.98;

struct ReferenceRun {
    const char* name;
    const char* audio;
};

TEST(Int8Fidelity, Top1AgreesWithFloat32OnReferenceRuns) {
    OLVADIN_REQUIRE_FIXTURES();
    c10::InferenceMode guard;
    const auto& f32 = micro_model();
    const auto& q = micro_model("whisper/micro-f16.bin", "int8");
    const Tokenizer& tok = f32.tokenizer;
    const nlohmann::json& ref = read_json("whisper/reference.json");

    int steps = 0, agree = 0;
    double max_err = 0.0;
    // Compares the two networks on every position of sequence from first_step on.
    auto compare = [&](const at::Tensor& window, const std::vector<int>& sequence, size_t first_step) {
        const at::Tensor expected = f32.net->forced_pass(f32.net->encode(window), sequence, {}).logits;
        const at::Tensor got = q.net->forced_pass(q.net->encode(window), sequence, {}).logits;
        const at::Tensor rows = at::arange(static_cast<int64_t>(first_step), expected.size(0));
        const at::Tensor e = expected.index_select(0, rows), g = got.index_select(0, rows);
        steps += static_cast<int>(rows.numel());
        agree += e.argmax(1).eq(g.argmax(1)).sum().item<int>();
        max_err = std::max(max_err, (e - g).abs().max().item<double>());
    };
    const ReferenceRun runs[] = {{"transcribe_40s_beam5", "speech-40s.wav"},
                                 {"transcribe_40s_greedy", "speech-40s.wav"},
                                 {"transcribe_3s_greedy", "speech-3s.wav"}};
    for (const ReferenceRun& run : runs) {
        SCOPED_TRACE(run.name);
        const std::vector<float> samples = decode_audio(testing::fixture(std::string("whisper/") + run.audio));
        const at::Tensor mel = log_mel_spectrogram(samples.data(), static_cast<int64_t>(samples.size()),
                                                   f32.file.mel_filters());
        const int64_t content = static_cast<int64_t>(samples.size()) / kHopSamples;
        std::vector<int> seeks;
        for (const auto& s : ref[run.name]["segments"])
            if (seeks.empty() || seeks.back() != s["seek"].get<int>()) seeks.push_back(s["seek"].get<int>());
        const auto& windows = ref[run.name]["window_decodes"];
        ASSERT_EQ(seeks.size(), windows.size());
        for (size_t w = 0; w < windows.size(); ++w) {
            std::vector<int> sequence;
            const auto prompt = windows[w]["prompt"].get<std::vector<int>>();
            if (!prompt.empty()) {
                sequence.push_back(tok.startofprev());
                sequence.insert(sequence.end(), prompt.begin(), prompt.end());
            }
            sequence.insert(sequence.end(), {tok.sot(), *tok.language_token("ja"), tok.transcribe()});
            const size_t first_step = sequence.size() - 1;  // this position predicts the first token
            const auto tokens = windows[w]["tokens"].get<std::vector<int>>();
            sequence.insert(sequence.end(), tokens.begin(), tokens.end());

            compare(mel_window(mel, seeks[w], content), sequence, first_step);
        }
    }

    // The public recording, in windows every 15 s, each decoded greedily by float32.
    {
        SCOPED_TRACE("meeting-ja.wav");
        const std::vector<float> samples = decode_audio(testing::fixture("audio/meeting-ja.wav"));
        const at::Tensor mel = log_mel_spectrogram(samples.data(), static_cast<int64_t>(samples.size()),
                                                   f32.file.mel_filters());
        const int64_t content = static_cast<int64_t>(samples.size()) / kHopSamples;
        for (int64_t seek = 0; seek < content; seek += 1500) {
            const at::Tensor window = mel_window(mel, seek, content);
            const at::Tensor audio = f32.net->encode(window);
            std::vector<int> sequence = {tok.sot(), *tok.language_token("ja"), tok.transcribe()};
            const size_t first_step = sequence.size() - 1;
            for (int i = 0; i < 100; ++i) {
                const int next = f32.net->forced_pass(audio, sequence, {}).logits[-1].argmax().item<int>();
                if (next == tok.eot()) break;
                sequence.push_back(next);
            }
            compare(window, sequence, first_step);
        }
    }
    std::printf("int8 vs float32 over %d decoder steps: top-1 agreement %.2f %%, logits max error %.3f\n",
                steps, 100.0 * agree / steps, max_err);
    EXPECT_GE(agree, kMinTop1Agreement * steps);
    EXPECT_LT(max_err, kMaxLogitError);
}

}  // namespace
}  // namespace olvadin::speech
