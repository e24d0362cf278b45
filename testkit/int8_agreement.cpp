#include "testkit/int8_agreement.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "speech/errors.h"
#include "speech/features/log_mel.h"
#include "speech/nn/whisper_net.h"
#include "speech/text/tokenizer.h"

namespace olvadin::speech {
namespace {

struct TopTwo {
    int64_t best = 0;
    float best_value = -std::numeric_limits<float>::infinity();
    float second_value = -std::numeric_limits<float>::infinity();
};

// The largest and second-largest of row[0, n); the lower id wins a tie, as an argmax does.
TopTwo top_two(const float* row, int64_t n) {
    TopTwo t;
    for (int64_t i = 0; i < n; ++i) {
        const float x = row[i];
        if (x > t.best_value) {
            t.second_value = t.best_value;
            t.best_value = x;
            t.best = i;
        } else if (x > t.second_value) {
            t.second_value = x;
        }
    }
    return t;
}

std::string percent(int64_t part, int64_t whole) {
    if (whole == 0) return "no steps";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %% (%lld / %lld steps)", 100.0 * double(part) / double(whole),
                  static_cast<long long>(part), static_cast<long long>(whole));
    return text;
}

}  // namespace

const AgreementBand& Int8Agreement::band(double min_margin) const {
    for (const AgreementBand& b : bands)
        if (b.min_margin == min_margin) return b;
    throw ComputeError("一致率の帯 " + std::to_string(min_margin) + " は数えていません。");
}

std::vector<Int8Flip> Int8Agreement::flips_at(double min_margin) const {
    std::vector<Int8Flip> out;
    for (const Int8Flip& f : flips)
        if (f.float32_margin >= min_margin) out.push_back(f);
    return out;
}

void Int8Agreement::merge(const Int8Agreement& other) {
    if (other.bands.size() != bands.size())
        throw ComputeError("一致率の帯の数が違う結果は合わせられません。");
    steps += other.steps;
    agree += other.agree;
    for (size_t i = 0; i < bands.size(); ++i) {
        if (bands[i].min_margin != other.bands[i].min_margin)
            throw ComputeError("一致率の帯が違う結果は合わせられません。");
        bands[i].steps += other.bands[i].steps;
        bands[i].agree += other.bands[i].agree;
    }
    max_logit_error = std::max(max_logit_error, other.max_logit_error);
    flips.insert(flips.end(), other.flips.begin(), other.flips.end());
    windows += other.windows;
}

void tally_int8_agreement(const nn::Tensor& float32_logits, const nn::Tensor& int8_logits, int64_t first_row,
                          int64_t end_row, int64_t candidates, const std::string& where, Int8Agreement& into) {
    if (float32_logits.dim() != 2 || float32_logits.shape() != int8_logits.shape())
        throw ComputeError("logits の形が合いません: float32 " + nn::shape_text(float32_logits.shape()) + "、int8 " +
                           nn::shape_text(int8_logits.shape()) + "。");
    const int64_t rows = float32_logits.size(0), vocab = float32_logits.size(1);
    if (first_row < 0 || end_row < first_row || end_row > rows || candidates < 2 || candidates > vocab)
        throw ComputeError("比べる範囲（行 " + std::to_string(first_row) + "〜" + std::to_string(end_row) + "、候補 " +
                           std::to_string(candidates) + "）が logits " + nn::shape_text(float32_logits.shape()) +
                           " の外です。");
    const float* f = float32_logits.data<float>();
    const float* q = int8_logits.data<float>();
    for (int64_t r = first_row; r < end_row; ++r) {
        const float* fr = f + r * vocab;
        const float* qr = q + r * vocab;
        for (int64_t i = 0; i < vocab; ++i) {
            const double err = std::fabs(double(fr[i]) - double(qr[i]));
            // A NaN would drop out of std::max unseen; it counts as an unbounded error.
            into.max_logit_error = std::isnan(err) ? std::numeric_limits<double>::infinity()
                                                   : std::max(into.max_logit_error, err);
        }
        const TopTwo ft = top_two(fr, candidates);
        const TopTwo qt = top_two(qr, candidates);
        const double margin = double(ft.best_value) - double(ft.second_value);
        const bool same = ft.best == qt.best;
        ++into.steps;
        into.agree += same;
        for (AgreementBand& b : into.bands) {
            if (margin < b.min_margin) continue;
            ++b.steps;
            b.agree += same;
        }
        if (!same)
            into.flips.push_back({where, r, static_cast<int>(ft.best), static_cast<int>(qt.best), margin,
                                  double(ft.best_value) - double(fr[qt.best]),
                                  double(qt.best_value) - double(qr[ft.best])});
    }
}

namespace {

// float32_features: float32's encoding of window, when the caller already has it.
void compare_forced(const WhisperNet& float32, const WhisperNet& int8, const nn::Tensor& float32_features,
                    const nn::Tensor& window, const std::vector<int>& sequence, int64_t first_row, int64_t end_row,
                    int64_t candidates, const std::string& where, Int8Agreement& into) {
    const nn::Tensor expected = float32.forced_pass(float32_features, sequence, {}).logits;
    // Each network reads its own encoding: the int8 encoder's error is part of what is measured.
    const nn::Tensor got = int8.forced_pass(int8.encode(window), sequence, {}).logits;
    const int64_t rows = expected.size(0);
    tally_int8_agreement(expected, got, first_row, end_row < 0 ? rows : end_row, candidates, where, into);
}

}  // namespace

void compare_int8_forced(const WhisperNet& float32, const WhisperNet& int8, const nn::Tensor& window,
                         const std::vector<int>& sequence, int64_t first_row, int64_t end_row,
                         int64_t candidates, const std::string& where, Int8Agreement& into) {
    compare_forced(float32, int8, float32.encode(window), window, sequence, first_row, end_row, candidates, where,
                   into);
}

std::vector<int> greedy_decode(const WhisperNet& net, const nn::Tensor& features, const std::vector<int>& prompt,
                               int64_t candidates, int steps) {
    const int64_t context = net.hparams().n_text_ctx;
    if (prompt.empty()) throw ComputeError("貪欲デコードのプロンプトが空です。");
    if (candidates < 1 || candidates > net.hparams().n_vocab)
        throw ComputeError("候補 " + std::to_string(candidates) + " 個は語彙 " + std::to_string(net.hparams().n_vocab) +
                           " の外です。");
    if (static_cast<int64_t>(prompt.size()) + steps > context)
        throw ComputeError("プロンプト " + std::to_string(prompt.size()) + " トークンと " + std::to_string(steps) +
                           " ステップはテキスト文脈 " + std::to_string(context) + " に収まりません。");
    std::vector<int> sequence = prompt;
    DecoderState state = net.begin(features, 1);
    std::vector<int64_t> ids(prompt.begin(), prompt.end());
    for (int s = 0; s < steps; ++s) {
        // (1, T, d) -> the last position's hidden state -> (n_vocab) logits.
        const nn::Tensor hidden = net.forward(state, ids);
        const nn::Tensor last = hidden[0][hidden.size(1) - 1];
        const nn::Tensor logits = net.logits(last);
        const int next = static_cast<int>(top_two(logits.data<float>(), candidates).best);
        sequence.push_back(next);
        ids.assign(1, next);
    }
    return sequence;
}

Int8Agreement compare_int8_on_recording(const WhisperNet& float32, const WhisperNet& int8, const Tokenizer& tokenizer,
                                        const nn::Tensor& mel, int64_t content_frames,
                                        const Int8RecordingOptions& options) {
    const std::optional<int> language = tokenizer.language_token(options.language);
    if (!language) throw ComputeError("このモデルは言語 \"" + options.language + "\" を扱えません");
    const std::vector<int> prompt = {tokenizer.sot(), *language, tokenizer.transcribe(), tokenizer.no_timestamps()};
    // Text tokens only: every special and timestamp id comes after eot.
    const int64_t text_tokens = tokenizer.eot();
    const int64_t first_row = static_cast<int64_t>(prompt.size()) - 1;  // predicts the first decoded token

    Int8Agreement result;
    for (const int64_t seek : options.seek_frames) {
        if (seek >= content_frames) continue;  // the recording ends before this window
        const nn::Tensor window = mel_window(mel, seek, content_frames);
        const nn::Tensor features = float32.encode(window);
        const std::vector<int> sequence = greedy_decode(float32, features, prompt, text_tokens, options.steps);
        compare_forced(float32, int8, features, window, sequence, first_row, first_row + options.steps, text_tokens,
                       "window at frame " + std::to_string(seek), result);
        ++result.windows;
    }
    return result;
}

std::string describe(const Int8Agreement& a) {
    std::string out = "int8 vs float32 top-1: " + percent(a.agree, a.steps) + "\n";
    for (const AgreementBand& b : a.bands) {
        char head[96];
        std::snprintf(head, sizeof head, "  float32 top-1 ahead by >= %.1f logit: ", b.min_margin);
        out += head + percent(b.agree, b.steps) + "\n";
    }
    char tail[96];
    std::snprintf(tail, sizeof tail, "  logits max |int8 - float32|: %.4f\n", a.max_logit_error);
    return out + tail;
}

std::string describe(const std::vector<Int8Flip>& flips) {
    std::string out;
    for (const Int8Flip& f : flips) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "  %s, row %lld: float32 %d (ahead by %.4f), int8 %d; float32 prefers its own by %.4f, "
                      "int8 its own by %.4f\n",
                      f.where.c_str(), static_cast<long long>(f.row), f.float32_token, f.float32_margin, f.int8_token,
                      f.float32_gap, f.int8_gap);
        out += line;
    }
    return out;
}

}  // namespace olvadin::speech
