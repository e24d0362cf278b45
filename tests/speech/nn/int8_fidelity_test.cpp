// The int8 compute type against float32 on decoder steps: the reference runs' own token
// sequences (previous-text prompt, task prompt, decoded tokens), and float32's greedy text
// decodes of the public meeting recording (the measure of olvadin-engine --compare-int8), are
// fed to both networks, and every step's most likely next token is compared.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "net_fixtures.h"
#include "speech/audio/decode.h"
#include "speech/errors.h"
#include "speech/features/log_mel.h"
#include "speech/nn/ops/int8_matmul.h"
#include "testkit/int8_agreement.h"

namespace olvadin::speech {
namespace {

using testing::micro_model;
using testing::read_json;

// Logits spread with std ~3. Largest differences seen (AVX512-VNNI/BF16): 0.49 on the
// reference runs; 0.72 on the meeting, at one row of its first window and on a non-text id
// (0.68 with the vocabulary product in float32 too, so that row's hidden state carries it), every
// other row under 0.5. A broken layer errs far beyond the bound. Without VNNI the encoder's
// inputs have 7 bits, half the resolution: 0.94 here and 1.002 on another machine when the
// forced passes' inputs had 7 bits too (OLVADIN_MAX_ISA=avx2; oneDNN's AVX2 kernels sum in a
// CPU-dependent order); the decoder's layers now have 8-bit inputs there as well.
double max_logit_error() { return nn::int8_form() == nn::Int8Form::seven_bit ? 1.25 : 0.75; }
// Where float32's top-1 leads its runner-up by a whole logit, int8 must keep it on every step:
// a flip there takes errors far beyond the ones seen. Below that the random weights are full of
// near ties whose flips depend on the CPU's kernels, so the overall rate is only printed.
constexpr double kConfidentMargin = 1.0;

struct ReferenceRun {
    const char* name;
    const char* audio;
};

TEST(Int8Fidelity, KeepsFloat32sConfidentChoices) {
    OLVADIN_REQUIRE_FIXTURES();
    const auto& f32 = micro_model();
    const auto& q = micro_model("whisper/micro-f16.bin", "int8");
    const Tokenizer& tok = f32.tokenizer;
    const nlohmann::json& ref = read_json("whisper/reference.json");

    // The reference decodes choose timestamps and eot too, so every id is a candidate there.
    Int8Agreement reference;
    const ReferenceRun runs[] = {{"transcribe_40s_beam5", "speech-40s.wav"},
                                 {"transcribe_40s_greedy", "speech-40s.wav"},
                                 {"transcribe_3s_greedy", "speech-3s.wav"}};
    for (const ReferenceRun& run : runs) {
        SCOPED_TRACE(run.name);
        const std::vector<float> samples = decode_audio(testing::fixture(std::string("whisper/") + run.audio));
        const nn::Tensor mel = log_mel_spectrogram(samples.data(), static_cast<int64_t>(samples.size()),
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
            const auto first_step = static_cast<int64_t>(sequence.size()) - 1;  // predicts the first token
            const auto tokens = windows[w]["tokens"].get<std::vector<int>>();
            sequence.insert(sequence.end(), tokens.begin(), tokens.end());

            compare_int8_forced(*f32.net, *q.net, mel_window(mel, seeks[w], content), sequence, first_step, -1,
                                tok.n_vocab(), std::string(run.name) + " window " + std::to_string(w), reference);
        }
    }

    const std::vector<float> samples = decode_audio(testing::fixture("audio/meeting-ja.wav"));
    const nn::Tensor mel =
        log_mel_spectrogram(samples.data(), static_cast<int64_t>(samples.size()), f32.file.mel_filters());
    const Int8Agreement meeting = compare_int8_on_recording(*f32.net, *q.net, tok, mel,
                                                            static_cast<int64_t>(samples.size()) / kHopSamples);
    EXPECT_EQ(meeting.windows, 2);  // 45 s: windows at 0 s and 30 s

    std::printf("reference runs, every id a candidate:\n%s", describe(reference).c_str());
    std::printf("meeting-ja.wav, float32's greedy text decodes, text tokens only:\n%s", describe(meeting).c_str());
    Int8Agreement all = reference;
    all.merge(meeting);
    const AgreementBand& confident = all.band(kConfidentMargin);
    EXPECT_LT(all.max_logit_error, max_logit_error());
    // The check means something only if clear choices are common.
    EXPECT_GT(confident.steps, all.steps / 4);
    EXPECT_EQ(confident.agree, confident.steps) << "int8 changed float32's choice where it led by >= "
                                                << kConfidentMargin << ":\n"
                                                << describe(all.flips_at(kConfidentMargin));
}

// The measure itself on hand-made logits: candidates, margin bands (inclusive), rows outside
// the range, the logits error over every id, and what a flip records.
TEST(Int8Agreement, CountsStepsByFloat32Margin) {
    // Four ids, the last one outside the candidates (a special token).
    const nn::Tensor f32 = nn::Tensor::of({4, 4}, std::vector<float>{
                                                      2.0f, 1.0f, 0.0f, 9.0f,  // id 0 by exactly 1.0
                                                      0.0f, 0.5f, 0.0f, 0.0f,  // id 1 by exactly 0.5
                                                      1.0f, 1.0f, 0.0f, 0.0f,  // tie: id 0, margin 0
                                                      0.0f, 0.0f, 5.0f, 0.0f,  // not compared
                                                  });
    const nn::Tensor q = nn::Tensor::of({4, 4}, std::vector<float>{
                                                    1.75f, 1.0f, 0.0f, 9.5f,  // agrees
                                                    0.75f, 0.5f, 0.0f, 0.0f,  // flips to id 0
                                                    1.0f, 1.0f, 0.0f, 0.0f,   // agrees
                                                    5.0f, 0.0f, 0.0f, 0.0f,
                                                });
    Int8Agreement a;
    tally_int8_agreement(f32, q, 0, 3, 3, "hand-made", a);

    EXPECT_EQ(a.steps, 3);
    EXPECT_EQ(a.agree, 2);
    struct Band {
        double margin;
        int64_t steps, agree;
    };
    for (const Band& b : {Band{0.5, 2, 1}, Band{1.0, 1, 1}}) {
        SCOPED_TRACE(b.margin);
        EXPECT_EQ(a.band(b.margin).steps, b.steps);
        EXPECT_EQ(a.band(b.margin).agree, b.agree);
    }
    EXPECT_DOUBLE_EQ(a.max_logit_error, 0.75);
    ASSERT_EQ(a.flips.size(), 1u);
    const Int8Flip& flip = a.flips[0];
    EXPECT_EQ(flip.where, "hand-made");
    EXPECT_EQ(flip.row, 1);
    EXPECT_EQ(flip.float32_token, 1);
    EXPECT_EQ(flip.int8_token, 0);
    EXPECT_DOUBLE_EQ(flip.float32_margin, 0.5);
    EXPECT_DOUBLE_EQ(flip.float32_gap, 0.5);
    EXPECT_DOUBLE_EQ(flip.int8_gap, 0.25);
    EXPECT_EQ(a.flips_at(0.5).size(), 1u);
    EXPECT_TRUE(a.flips_at(1.0).empty());

    EXPECT_THROW(tally_int8_agreement(f32, q, 2, 5, 3, "past the end", a), ComputeError);
}

}  // namespace
}  // namespace olvadin::speech
