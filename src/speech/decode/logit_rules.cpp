#include "speech/decode/logit_rules.h"
#include "speech/decode/row_scan.h"
#include "speech/decode/sum_exp.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/errors.h"
#include "speech/text/tokenizer.h"

namespace olvadin::speech {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

void ban_range(std::span<float> row, int begin, int end) {
    begin = std::max(begin, 0);
    end = std::min<int>(end, static_cast<int>(row.size()));
    for (int i = begin; i < end; ++i) row[i] = kNegInf;
}

// log(sum(exp(x))) over a range, in double; -inf when every entry is -inf.
double log_sum_exp(std::span<const float> values) {
    const float top = max_value(values.data(), values.size());
    if (top == kNegInf) return -std::numeric_limits<double>::infinity();
    return double(top) + std::log(sum_exp(values.data(), values.size(), top));
}

}  // namespace

const std::vector<int>& non_speech_tokens() {
    // Single-token encodings of quotes, brackets, operators, corner brackets, repeated
    // "<", "(", "[", "{", "-" and music symbols (the first token for the music symbols).
    static const std::vector<int> ids = {
        1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,
        31,    58,    59,    60,    61,    62,    63,    90,    91,    92,    93,    359,
        503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,  1853,  1982,
        2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,
        7273,  9061,  9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635,
        15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435,
        28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
    return ids;
}

LogitRules::LogitRules(const Tokenizer& tokenizer, const LogitRuleOptions& options)
    : timestamps_(options.timestamps),
      eot_(tokenizer.eot()),
      no_timestamps_(tokenizer.no_timestamps()),
      timestamp_begin_(tokenizer.timestamp_begin()),
      max_initial_index_(-1),
      n_vocab_(tokenizer.n_vocab()) {
    if (options.suppress_blank) {
        // The token of a lone space; 220 in both of Whisper's vocabularies.
        if (tokenizer.token_bytes(220) == " ") blank_.push_back(220);
        blank_.push_back(eot_);
    }
    if (options.suppress_non_speech) {
        // The symbol ids belong to the multilingual vocabulary only.
        if (tokenizer.multilingual())
            for (int id : non_speech_tokens())
                if (id < n_vocab_) suppress_.push_back(id);
        for (int id : {tokenizer.transcribe(), tokenizer.translate(), tokenizer.sot(),
                       tokenizer.startofprev(), tokenizer.startoflm(), tokenizer.no_speech()})
            suppress_.push_back(id);
        std::sort(suppress_.begin(), suppress_.end());
        suppress_.erase(std::unique(suppress_.begin(), suppress_.end()), suppress_.end());
    }
    if (options.max_initial_timestamp_s >= 0)
        // 0.02 s per timestamp step; rounded (ref: whisper/decoding.py
        // DecodingTask._get_logit_filters(), max_initial_timestamp_index).
        max_initial_index_ = static_cast<int>(std::nearbyint(options.max_initial_timestamp_s / 0.02));
}

void LogitRules::apply(std::span<float> row, std::span<const int> sampled) const {
    if (static_cast<int>(row.size()) != n_vocab_)
        throw ComputeError("ロジットの長さが " + std::to_string(row.size()) + " です（語彙数 " +
                           std::to_string(n_vocab_) + " が必要です）。");
    const bool first_step = sampled.empty();
    if (first_step)
        for (int id : blank_) row[id] = kNegInf;
    for (int id : suppress_) row[id] = kNegInf;
    if (!timestamps_) return;

    const int n = static_cast<int>(row.size());
    row[no_timestamps_] = kNegInf;

    // Timestamps come in pairs (start, end), except a lone one right before eot.
    const size_t count = sampled.size();
    const bool last_was_timestamp = count >= 1 && sampled[count - 1] >= timestamp_begin_;
    const bool penultimate_was_timestamp = count < 2 || sampled[count - 2] >= timestamp_begin_;
    if (last_was_timestamp) {
        if (penultimate_was_timestamp)
            ban_range(row, timestamp_begin_, n);  // a pair just closed: text or eot next
        else
            ban_range(row, 0, eot_);  // a pair is open: a timestamp or eot next
    }
    // Timestamps never go back; a new opening one must be later than the last one, while a
    // closing one may repeat the opening one.
    int last_timestamp = -1;
    for (size_t i = count; i-- > 0;)
        if (sampled[i] >= timestamp_begin_) {
            last_timestamp = sampled[i];
            break;
        }
    if (last_timestamp >= 0) {
        const int limit = (last_was_timestamp && !penultimate_was_timestamp) ? last_timestamp
                                                                               : last_timestamp + 1;
        ban_range(row, timestamp_begin_, limit);
    }
    if (first_step) {
        ban_range(row, 0, timestamp_begin_);  // the first token is a timestamp
        if (max_initial_index_ >= 0) ban_range(row, timestamp_begin_ + max_initial_index_ + 1, n);
    }
    // When all timestamps together are more probable than the best single other token, a
    // timestamp it is. The log-softmax normaliser cancels out of this comparison.
    const double timestamp_mass = log_sum_exp(row.subspan(timestamp_begin_));
    const float best_text = max_value(row.data(), static_cast<size_t>(timestamp_begin_));
    if (timestamp_mass > double(best_text)) ban_range(row, 0, timestamp_begin_);
}

}  // namespace olvadin::speech
