#include "platform/thread_exit.h"
#include "speech/decode/window_decoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <span>

#include "speech/decode/logit_rules.h"
#include "speech/decode/row_scan.h"
#include "speech/decode/sum_exp.h"
#include "speech/decode/segments.h"
#include "speech/text/utf8.h"
#include "speech/errors.h"
#include "speech/nn/whisper_net.h"
#include "speech/text/tokenizer.h"

namespace olvadin::speech {
namespace {

using Sequence = std::vector<int>;

struct Candidate {
    Sequence tokens;        // sampled tokens without the final eot
    float sum_logprob = 0;  // float32 sums (ref: whisper/decoding.py BeamSearchDecoder.update())
};

// log(sum(exp(row))) in double.
double log_sum_exp(std::span<const float> row) {
    const float top = max_value(row.data(), row.size());
    if (!std::isfinite(top)) return top;
    return double(top) + std::log(sum_exp(row.data(), row.size(), top));
}

float log_prob(std::span<const float> row, double lse, int id) {
    return static_cast<float>(double(row[id]) - lse);
}

int arg_max(std::span<const float> row) {
    return static_cast<int>(std::max_element(row.begin(), row.end()) - row.begin());
}

// The k largest entries, best first; ties keep the lower id first.
std::vector<int> top_k(std::span<const float> row, int k) {
    std::vector<int> best;
    best.reserve(k + 1);
    const size_t n = row.size();
    for (size_t i = 0; i < n; ++i) {
        // Once k are held, only an entry above the k-th can enter: skip to the next one.
        if (static_cast<int>(best.size()) == k && (i = first_above(row.data(), i, n, row[best.back()])) == n) break;
        const int id = static_cast<int>(i);
        auto pos = std::upper_bound(best.begin(), best.end(), id,
                                    [&](int a, int b) { return row[a] > row[b]; });
        best.insert(pos, id);
        if (static_cast<int>(best.size()) > k) best.pop_back();
    }
    return best;
}

// Draws from softmax(row / temperature).
int sample(std::span<const float> row, double temperature, std::mt19937_64& rng) {
    const float top = max_value(row.data(), row.size());
    // The weights once, vectorised, then summed and walked in the same order, so the walk
    // uses up exactly the total the draw was taken from.
    thread_local platform::ThreadOwned<std::vector<double>> weights_owned;
    std::vector<double>& weights = weights_owned.get();
    weights.resize(row.size());
    exp_scaled(row.data(), row.size(), top, 1.0 / temperature, weights.data());
    double total = 0;
    for (double w : weights) total += w;
    double u = std::uniform_real_distribution<double>(0.0, total)(rng);
    int last_possible = 0;
    for (int i = 0; i < static_cast<int>(row.size()); ++i) {
        const double w = weights[static_cast<size_t>(i)];
        if (w <= 0) continue;
        last_possible = i;
        if (u < w) return i;
        u -= w;
    }
    return last_possible;  // rounding left a sliver at the end
}

// Text of a decode as the reference builds it (ref: whisper/decoding.py DecodingTask.run()):
// every token below the timestamps (special tokens spelled out), bytes joined, then white
// space stripped at both ends.
std::string result_text(const Tokenizer& tokenizer, const Sequence& tokens) {
    std::string bytes;
    for (int id : tokens)
        if (id < tokenizer.timestamp_begin()) bytes += tokenizer.token_bytes(id);
    return strip_whitespace(utf8_replace_invalid(bytes));
}

}  // namespace

std::vector<int> initial_tokens(const Tokenizer& tokenizer, const DecodeOptions& options,
                                int n_text_ctx) {
    std::vector<int> tokens;
    if (!options.previous_tokens.empty()) {
        tokens.push_back(tokenizer.startofprev());
        const size_t keep = static_cast<size_t>(std::max(n_text_ctx / 2 - 1, 0));
        const size_t skip = options.previous_tokens.size() > keep ? options.previous_tokens.size() - keep : 0;
        tokens.insert(tokens.end(), options.previous_tokens.begin() + skip, options.previous_tokens.end());
    }
    tokens.push_back(tokenizer.sot());
    if (tokenizer.multilingual()) {
        const std::optional<int> language = tokenizer.language_token(options.language);
        if (!language)
            throw ComputeError("言語コード \"" + options.language +
                               "\" はこのモデルにありません（例: \"ja\"、\"en\"）。");
        tokens.push_back(*language);
        tokens.push_back(tokenizer.transcribe());
    }
    if (options.without_timestamps) tokens.push_back(tokenizer.no_timestamps());
    return tokens;
}

DecodeResult decode_window(const WhisperNet& net, const Tokenizer& tokenizer,
                           const nn::Tensor& audio_features, const DecodeOptions& options) {
    const HParams& hp = net.hparams();
    const int n_ctx = hp.n_text_ctx;
    const int n_vocab = hp.n_vocab;
    if (tokenizer.n_vocab() != n_vocab)
        throw ComputeError("トークナイザの語彙数 " + std::to_string(tokenizer.n_vocab()) +
                           " がモデルの語彙数 " + std::to_string(n_vocab) + " と一致しません。");
    if (options.beam_size < 1 || options.best_of < 1 || !(options.patience > 0) ||
        !(options.temperature >= 0))
        throw ComputeError("デコード設定が不正です: beam_size と best_of は 1 以上、patience は正、"
                           "temperature は 0 以上である必要があります。");

    const std::vector<int> prompt = initial_tokens(tokenizer, options, n_ctx);
    const int sample_begin = static_cast<int>(prompt.size());
    if (sample_begin >= n_ctx)
        throw ComputeError("プロンプトが長すぎます: " + std::to_string(sample_begin) +
                           " トークン（上限 " + std::to_string(n_ctx - 1) + "）。");
    const int sot_index = static_cast<int>(
        std::find(prompt.begin(), prompt.end(), tokenizer.sot()) - prompt.begin());
    const int sample_len = options.sample_len > 0 ? options.sample_len : n_ctx / 2;
    const int eot = tokenizer.eot();

    enum class Mode { greedy, beam, sampling };
    const Mode mode = options.temperature > 0 ? Mode::sampling
                      : options.beam_size > 1 ? Mode::beam
                                              : Mode::greedy;
    const int n_group = mode == Mode::sampling ? options.best_of
                        : mode == Mode::beam   ? options.beam_size
                                               : 1;
    const size_t max_candidates =
        static_cast<size_t>(std::max(1.0, std::round(options.beam_size * options.patience)));

    LogitRuleOptions rule_options;
    rule_options.suppress_blank = options.suppress_blank;
    rule_options.suppress_non_speech = options.suppress_non_speech;
    rule_options.timestamps = !options.without_timestamps;
    rule_options.max_initial_timestamp_s = options.max_initial_timestamp_s;
    const LogitRules rules(tokenizer, rule_options);

    DecodeResult result;
    result.temperature = options.temperature;
    std::vector<Sequence> sequences(n_group);
    std::vector<float> sums(n_group, 0.0f);
    std::vector<Candidate> finished;  // beam search only, in the order they finished
    std::mt19937_64 rng(options.seed);

    nn::Tensor logits;  // (batch, n_vocab) float32
    DecoderState state = net.begin(audio_features, n_group);
    try {
        // The prompt once, then copied to every hypothesis.
        std::vector<int64_t> prompt_ids(prompt.begin(), prompt.end());
        const nn::Tensor hidden = net.forward(state, std::span<const int64_t>(prompt_ids))[0];  // (tokens, d)
        ++result.decoder_steps;
        // Only two rows' logits are wanted: the start of transcript's and the last prompt token's.
        const int64_t d = hidden.size(1);
        nn::Tensor rows = nn::Tensor::empty({2, d});
        rows[0].copy_from(hidden[sot_index]);
        rows[1].copy_from(hidden[sample_begin - 1]);
        const nn::Tensor first = net.logits(rows);
        std::span<const float> sot_row(first[0].data<float>(), n_vocab);
        result.no_speech_prob = std::exp(double(sot_row[tokenizer.no_speech()]) - log_sum_exp(sot_row));
        logits = nn::Tensor::empty({n_group, n_vocab});
        for (int k = 0; k < n_group; ++k) logits[k].copy_from(first[1]);
        if (n_group > 1) state.reorder(std::vector<int64_t>(n_group, 0));
    } catch (...) {
        rethrow_as_compute_error("デコードの開始に失敗しました");
    }

    std::vector<int64_t> next_input(n_group);
    for (int step = 0; step < sample_len; ++step) {
        const int batch = static_cast<int>(sequences.size());
        if (step > 0) {
            try {
                for (int k = 0; k < batch; ++k) next_input[k] = sequences[k].back();
                const nn::Tensor hidden = net.forward(state, std::span<const int64_t>(next_input.data(), batch));
                logits = net.logits(hidden.reshape({batch, hidden.size(2)}));
                ++result.decoder_steps;
            } catch (...) {
                rethrow_as_compute_error("デコーダの計算に失敗しました");
            }
        }
        float* data = logits.data<float>();
        auto row_of = [&](int k) { return std::span<float>(data + int64_t(k) * n_vocab, n_vocab); };
        for (int k = 0; k < batch; ++k) rules.apply(row_of(k), sequences[k]);

        bool completed = true;
        if (mode != Mode::beam) {
            for (int k = 0; k < batch; ++k) {
                const std::span<float> row = row_of(k);
                const bool done = !sequences[k].empty() && sequences[k].back() == eot;
                int next = eot;
                if (!done) {
                    next = mode == Mode::greedy ? arg_max(row) : sample(row, options.temperature, rng);
                    sums[k] += log_prob(row, log_sum_exp(row), next);
                }
                sequences[k].push_back(next);
                completed = completed && next == eot;
            }
        } else {
            // Each beam proposes its beam_size + 1 best continuations; proposals are keyed
            // by their whole sequence, so identical beams collapse (the later beam is kept
            // as the source; ref: whisper/decoding.py BeamSearchDecoder.update()).
            struct Proposal {
                Sequence tokens;
                float score;
                int source;
            };
            std::vector<Proposal> proposals;
            for (int k = 0; k < batch; ++k) {
                const std::span<float> row = row_of(k);
                const double lse = log_sum_exp(row);
                for (int id : top_k(row, options.beam_size + 1)) {
                    const float score = sums[k] + log_prob(row, lse, id);
                    Sequence tokens = sequences[k];
                    tokens.push_back(id);
                    auto same = std::find_if(proposals.begin(), proposals.end(),
                                             [&](const Proposal& p) { return p.tokens == tokens; });
                    if (same != proposals.end()) {
                        same->score = score;
                        same->source = k;
                    } else {
                        proposals.push_back({std::move(tokens), score, k});
                    }
                }
            }
            std::stable_sort(proposals.begin(), proposals.end(),
                             [](const Proposal& a, const Proposal& b) { return a.score > b.score; });
            std::vector<Sequence> kept;
            std::vector<float> kept_sums;
            std::vector<int64_t> sources;
            std::vector<Candidate> newly_finished;
            for (Proposal& p : proposals) {
                if (p.tokens.back() == eot) {
                    p.tokens.pop_back();
                    newly_finished.push_back({std::move(p.tokens), p.score});
                } else {
                    kept.push_back(std::move(p.tokens));
                    kept_sums.push_back(p.score);
                    sources.push_back(p.source);
                    if (static_cast<int>(kept.size()) == options.beam_size) break;
                }
            }
            for (Candidate& c : newly_finished) {
                if (finished.size() >= max_candidates) break;
                finished.push_back(std::move(c));
            }
            completed = finished.size() >= max_candidates;
            sequences = std::move(kept);
            sums = std::move(kept_sums);
            if (!completed) state.reorder(sources);
        }
        if (completed || sample_begin + static_cast<int>(sequences.front().size()) > n_ctx) break;
    }

    std::vector<Candidate> candidates;
    if (mode == Mode::beam) {
        candidates = std::move(finished);
        if (static_cast<int>(candidates.size()) < options.beam_size) {
            // Too few finished: the best unfinished beams count as finished here.
            std::vector<int> order(sequences.size());
            for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
            std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return sums[a] > sums[b]; });
            for (int j : order) {
                candidates.push_back({sequences[j], sums[j]});
                if (static_cast<int>(candidates.size()) >= options.beam_size) break;
            }
        }
    } else {
        for (size_t k = 0; k < sequences.size(); ++k) {
            Sequence tokens = sequences[k];
            tokens.erase(std::find(tokens.begin(), tokens.end(), eot), tokens.end());
            candidates.push_back({std::move(tokens), sums[k]});
        }
    }
    // The winner has the best log-probability per token.
    size_t best = 0;
    double best_score = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < candidates.size(); ++i) {
        const double length = std::max<size_t>(candidates[i].tokens.size(), 1);
        const double score = double(candidates[i].sum_logprob) / length;
        if (i == 0 || score > best_score) {
            best = i;
            best_score = score;
        }
    }
    Candidate& winner = candidates[best];
    result.tokens = std::move(winner.tokens);
    result.sum_logprob = winner.sum_logprob;
    result.avg_logprob = result.sum_logprob / double(result.tokens.size() + 1);
    result.text = result_text(tokenizer, result.tokens);
    result.compression_ratio = compression_ratio(result.text);
    return result;
}

}  // namespace olvadin::speech
