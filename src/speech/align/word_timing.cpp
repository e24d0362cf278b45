#include "speech/align/word_timing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "speech/decode/row_scan.h"
#include "speech/decode/sum_exp.h"
#include "speech/errors.h"
#include "speech/text/utf8.h"

#if defined(__FAST_MATH__)
#error "word timing depends on IEEE NaN and infinity behaviour; build without -ffast-math"
#endif

namespace olvadin::speech::align {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kEotText = "<|endoftext|>";

// Python's str.strip on the decoded text; stripping the repaired text gives the same result.
std::string python_strip(const std::string& text) { return strip_whitespace(utf8_replace_invalid(text)); }

// Python's `needle in haystack` for str; on valid UTF-8 a byte search gives the same answer.
bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

bool starts_with_space(const std::string& s) { return !s.empty() && s.front() == ' '; }
bool ends_with_space(const std::string& s) { return !s.empty() && s.back() == ' '; }

// Python's round(x, 2) for values that lie close to a multiple of 0.01.
double round_centiseconds(double x) { return std::nearbyint(x * 100.0) / 100.0; }

bool groups_by_characters(const std::string& language) {
    static const char* const kLanguages[] = {"zh", "ja", "th", "lo", "my", "yue"};
    return std::any_of(std::begin(kLanguages), std::end(kLanguages),
                       [&](const char* code) { return language == code; });
}

}  // namespace

std::vector<int> window_text_tokens(const std::vector<WindowSegment>& segments, int eot) {
    std::vector<int> text;
    for (const auto& seg : segments)
        for (int id : seg.tokens)
            if (id >= 0 && id < eot) text.push_back(id);
    return text;
}

std::vector<double> forced_token_probs(const float* logits, int rows, int n_vocab,
                                       const std::vector<int>& text_tokens, int eot) {
    const int n = static_cast<int>(text_tokens.size());
    if (logits == nullptr || n_vocab < eot || rows < n + kPromptRows + 1)
        throw ComputeError("単語タイムスタンプ: 強制デコードのロジットの形が不正です（" +
                           std::to_string(rows) + " 行 × " + std::to_string(n_vocab) +
                           " 語彙、必要なのは " + std::to_string(n + kPromptRows + 1) +
                           " 行以上 × " + std::to_string(eot) + " 語彙以上）");
    std::vector<double> probs(n);
    for (int k = 0; k < n; ++k)
        probs[k] = forced_token_prob(logits + static_cast<size_t>(kPromptRows + k) * n_vocab, text_tokens[k], eot);
    return probs;
}

double forced_token_prob(const float* row, int id, int eot) {
    if (id < 0 || id >= eot)
        throw ComputeError("単語タイムスタンプ: テキストトークン " + std::to_string(id) +
                           " が通常トークンの範囲（0〜" + std::to_string(eot - 1) + "）外です");
    // The search's vectorised scans: a window's text makes one such row per token.
    const float top = max_value(row, static_cast<size_t>(eot));
    return std::exp(static_cast<double>(row[id]) - top) / sum_exp(row, static_cast<size_t>(eot), top);
}

std::vector<WordTokens> split_into_word_tokens(const std::vector<int>& tokens,
                                               const std::function<std::string(int)>& token_bytes,
                                               const std::string& language, int eot) {
    auto bytes_of = [&](int id) -> std::string {
        if (id == eot) return std::string(kEotText);
        if (!token_bytes)
            throw ComputeError("単語タイムスタンプ: トークンのバイト列を引く関数が設定されていません");
        return token_bytes(id);
    };

    // Shortest runs that decode to whole characters. A run whose first broken character is
    // broken in the full text as well closes anyway, so stray bytes still form a word.
    std::vector<WordTokens> groups;
    std::string all_bytes;
    std::vector<std::string> piece(tokens.size());
    for (size_t k = 0; k < tokens.size(); ++k) {
        piece[k] = bytes_of(tokens[k]);
        all_bytes += piece[k];
    }
    const std::u32string full = decode_utf8_replace(all_bytes);
    size_t offset = 0;
    std::vector<int> current;
    std::string current_bytes;
    for (size_t k = 0; k < tokens.size(); ++k) {
        current.push_back(tokens[k]);
        current_bytes += piece[k];
        const std::u32string decoded = decode_utf8_replace(current_bytes);
        const size_t p = decoded.find(kReplacement);
        const bool whole = p == std::u32string::npos ||
                           (offset + p < full.size() && full[offset + p] == kReplacement);
        if (whole) {
            groups.push_back({encode_utf8(decoded), current});
            offset += decoded.size();
            current.clear();
            current_bytes.clear();
        }
    }
    if (groups_by_characters(language)) return groups;

    // Elsewhere a word starts at a space, a punctuation mark or a special token.
    static const std::string kAsciiPunctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    std::vector<WordTokens> words;
    for (auto& g : groups) {
        const bool special = g.tokens.front() >= eot;
        const bool punctuation = contains(kAsciiPunctuation, python_strip(g.text));
        if (special || starts_with_space(g.text) || punctuation || words.empty()) {
            words.push_back(std::move(g));
        } else {
            words.back().text += g.text;
            words.back().tokens.insert(words.back().tokens.end(), g.tokens.begin(), g.tokens.end());
        }
    }
    return words;
}

std::optional<double> window_speech_end(const std::vector<AlignedSegment>& segments) {
    for (auto seg = segments.rbegin(); seg != segments.rend(); ++seg)
        if (!seg->words.empty()) return seg->words.back().end_s;
    if (segments.empty()) return std::nullopt;
    return segments.back().end_s;
}

std::optional<int> next_seek_after_words(const std::vector<AlignedSegment>& segments,
                                         double time_offset_s, bool single_timestamp_ending) {
    if (single_timestamp_ending) return std::nullopt;
    const std::optional<double> end = window_speech_end(segments);
    if (!end || !(*end > time_offset_s)) return std::nullopt;
    // Halves go to the even frame, like Python's round().
    return static_cast<int>(std::nearbyint(*end * kMelFramesPerSecond));
}

WindowAlignment align_window(const AlignInput& in) {
    const std::vector<int> text = window_text_tokens(in.segments, in.eot);
    if (text.empty()) return align_window_from_jumps(in, {});
    check_alignment_scores(in.scores, in.num_frames);
    if (in.scores.rows != static_cast<int>(text.size()) + 5)
        throw ComputeError("単語タイムスタンプ: 注意スコアの行数 " + std::to_string(in.scores.rows) +
                           " がトークン数と合いません（テキスト " + std::to_string(text.size()) +
                           " トークン + 5 = " + std::to_string(text.size() + 5) + " 行が必要）");
    const AlignMatrix m = alignment_matrix(in.scores, in.num_frames);
    const DtwResult path = dtw_on_matrix(m);
    return align_window_from_jumps(in, path.jump_frames);
}

WindowAlignment align_window_from_jumps(const AlignInput& in, const std::vector<int>& jump_frames) {
    WindowAlignment out;
    out.segments.reserve(in.segments.size());
    for (const auto& seg : in.segments) out.segments.push_back({seg.start_s, seg.end_s, {}});

    const std::vector<int> text = window_text_tokens(in.segments, in.eot);
    const size_t n = text.size();
    auto finish = [&]() {
        out.speech_end_s = window_speech_end(out.segments);
        out.last_speech_timestamp_s = out.speech_end_s.value_or(in.last_speech_timestamp_s);
        return out;
    };
    if (n == 0) return finish();

    if (jump_frames.size() != n + 1)
        throw ComputeError("単語タイムスタンプ: トークン境界の数 " + std::to_string(jump_frames.size()) +
                           " がテキストトークン数 + 1（" + std::to_string(n + 1) + "）と合いません");
    if (in.token_probs.size() != n)
        throw ComputeError("単語タイムスタンプ: トークン確率の数 " + std::to_string(in.token_probs.size()) +
                           " がテキストトークン数 " + std::to_string(n) + " と合いません");
    out.jump_frames = jump_frames;

    // Words from token groups; the final group (eot) marks where the last word ends.
    std::vector<int> with_eot = text;
    with_eot.push_back(in.eot);
    const std::vector<WordTokens> groups =
        split_into_word_tokens(with_eot, in.token_bytes, in.language, in.eot);
    size_t boundary = 0;
    for (size_t k = 0; k + 1 < groups.size(); ++k) {
        const size_t next = boundary + groups[k].tokens.size();
        WordTiming w;
        w.text = groups[k].text;
        w.tokens = groups[k].tokens;
        w.start_s = jump_frames[boundary] / kAlignColumnsPerSecond;
        w.end_s = jump_frames[next] / kAlignColumnsPerSecond;
        double sum = 0.0;
        for (size_t t = boundary; t < next; ++t) sum += in.token_probs[t];
        w.probability = sum / static_cast<double>(next - boundary);
        out.words_raw.push_back(std::move(w));
        boundary = next;
    }

    // Typical word length from the non-zero durations.
    std::vector<double> durations;
    for (const auto& w : out.words_raw)
        if (w.end_s - w.start_s != 0.0) durations.push_back(w.end_s - w.start_s);
    double median = 0.0;
    if (!durations.empty()) {
        std::sort(durations.begin(), durations.end());
        const size_t mid = durations.size() / 2;
        median = durations.size() % 2 ? durations[mid] : (durations[mid - 1] + durations[mid]) / 2.0;
    }
    out.median_duration_s = std::min(0.7, median);
    out.max_duration_s = out.median_duration_s * 2.0;
    const double med = out.median_duration_s;
    const double max_d = out.max_duration_s;

    // A word next to a sentence end that lasts too long is cut to the maximum length.
    std::vector<WordTiming> words = out.words_raw;
    const std::string& marks = in.punctuation.sentence_end;
    if (!durations.empty()) {
        for (size_t k = 1; k < words.size(); ++k) {
            if (words[k].end_s - words[k].start_s <= max_d) continue;
            if (contains(marks, words[k].text))
                words[k].end_s = words[k].start_s + max_d;
            else if (contains(marks, words[k - 1].text))
                words[k].start_s = words[k].end_s - max_d;
        }
    }
    out.words_before_merge = words;

    // Opening punctuation joins the following word, closing punctuation the preceding one.
    if (words.size() >= 2) {
        size_t target = words.size() - 1;
        for (size_t k = words.size() - 1; k-- > 0;) {
            WordTiming& w = words[k];
            if (starts_with_space(w.text) && contains(in.punctuation.prepend, python_strip(w.text))) {
                WordTiming& t = words[target];
                t.text = w.text + t.text;
                t.tokens.insert(t.tokens.begin(), w.tokens.begin(), w.tokens.end());
                w.text.clear();
                w.tokens.clear();
            } else {
                target = k;
            }
        }
        target = 0;
        for (size_t k = 1; k < words.size(); ++k) {
            WordTiming& w = words[k];
            WordTiming& t = words[target];
            if (!ends_with_space(t.text) && contains(in.punctuation.append, w.text)) {
                t.text += w.text;
                t.tokens.insert(t.tokens.end(), w.tokens.begin(), w.tokens.end());
                w.text.clear();
                w.tokens.clear();
            } else {
                target = k;
            }
        }
    }
    out.words_after_merge = words;

    // Hand the words to the segments by token count, then let the words correct the segment
    // times and the segment times correct implausibly long edge words.
    size_t next_word = 0;
    double last_speech = in.last_speech_timestamp_s;
    for (size_t s = 0; s < in.segments.size(); ++s) {
        const size_t wanted = window_text_tokens({in.segments[s]}, in.eot).size();
        AlignedSegment& seg = out.segments[s];
        size_t taken = 0;
        while (next_word < words.size() && taken < wanted) {
            const WordTiming& w = words[next_word++];
            if (!w.text.empty())
                seg.words.push_back({w.text, round_centiseconds(in.time_offset_s + w.start_s),
                                     round_centiseconds(in.time_offset_s + w.end_s),
                                     w.probability});
            taken += w.tokens.size();
        }
        if (seg.words.empty()) continue;

        Word& first = seg.words.front();
        if (first.end_s - last_speech > med * 4.0 &&
            (first.end_s - first.start_s > max_d ||
             (seg.words.size() > 1 && seg.words[1].end_s - first.start_s > max_d * 2.0))) {
            if (seg.words.size() > 1 && seg.words[1].end_s - seg.words[1].start_s > max_d) {
                Word& second = seg.words[1];
                const double cut = std::max(second.end_s / 2.0, second.end_s - max_d);
                first.end_s = cut;
                second.start_s = cut;
            }
            first.start_s = std::max(0.0, first.end_s - max_d);
        }
        if (seg.start_s < first.end_s && seg.start_s - 0.5 > first.start_s)
            first.start_s = std::max(0.0, std::min(first.end_s - med, seg.start_s));
        else
            seg.start_s = first.start_s;

        Word& last = seg.words.back();
        if (seg.end_s > last.start_s && seg.end_s + 0.5 < last.end_s)
            last.end_s = std::max(last.start_s + med, seg.end_s);
        else
            seg.end_s = last.end_s;
        last_speech = seg.end_s;
    }
    return finish();
}

}  // namespace olvadin::speech::align
