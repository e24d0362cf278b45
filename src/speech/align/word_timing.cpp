#include "speech/align/word_timing.h"

#include "speech/text/tokenizer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "speech/errors.h"

#if defined(__FAST_MATH__)
#error "word timing depends on IEEE NaN and infinity behaviour; build without -ffast-math"
#endif

namespace olvadin::speech::align {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kEotText = "<|endoftext|>";
// Prompt rows before the first text-predicting row: sot, language, task.
constexpr int kPromptRows = 3;
constexpr int kMedianWidth = 7;

std::string to_utf8(std::u32string_view cps) {
    std::string out;
    out.reserve(cps.size());
    for (char32_t c : cps) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Whitespace as Python's str.isspace() sees it (U+3000 included).
bool is_python_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string python_strip(const std::string& text) {
    const std::u32string cps = decode_utf8_replace(text);
    size_t begin = 0, end = cps.size();
    while (begin < end && is_python_space(cps[begin])) ++begin;
    while (end > begin && is_python_space(cps[end - 1])) --end;
    return to_utf8(std::u32string_view(cps).substr(begin, end - begin));
}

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

// NaN is ordered above every number, as the tensor library's sort does.
bool nan_last_less(float a, float b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// A key whose integer order is the float order, every NaN mapped above +infinity. Zero of
// either sign maps to one key, as the two compare equal.
int32_t order_key(float x) {
    if (std::isnan(x)) return std::numeric_limits<int32_t>::max();
    if (x == 0.0f) x = 0.0f;
    const auto bits = std::bit_cast<int32_t>(x);
    return bits >= 0 ? bits : bits ^ 0x7FFFFFFF;
}

float from_order_key(int32_t key) {
    if (key == std::numeric_limits<int32_t>::max()) return std::numeric_limits<float>::quiet_NaN();
    return std::bit_cast<float>(key >= 0 ? key : key ^ 0x7FFFFFFF);
}

// Sorting network for seven values (16 compare-exchanges).
void sort7(int32_t* v) {
    static constexpr int kPairs[16][2] = {{0, 6}, {2, 3}, {4, 5}, {0, 2}, {1, 4}, {3, 6},
                                          {0, 1}, {2, 5}, {3, 4}, {1, 2}, {4, 6}, {2, 3},
                                          {4, 5}, {1, 2}, {3, 4}, {5, 6}};
    for (const auto& p : kPairs) {
        const int32_t a = v[p[0]], b = v[p[1]];
        v[p[0]] = std::min(a, b);
        v[p[1]] = std::max(a, b);
    }
}

void check_scores(const AlignmentScores& s, int num_frames) {
    if (s.data == nullptr || s.heads <= 0 || s.rows < 5 || s.columns < 0)
        throw ComputeError("単語タイムスタンプ: アラインメントヘッドの注意スコアが不正です（ヘッド数 " +
                           std::to_string(s.heads) + "、行数 " + std::to_string(s.rows) +
                           "。ヘッド 1 以上、行 5 以上が必要です）");
    if (num_frames < 0 || num_frames / 2 > s.columns)
        throw ComputeError("単語タイムスタンプ: 注意スコアの列が足りません（" +
                           std::to_string(num_frames) + " フレームには " +
                           std::to_string(std::max(0, num_frames / 2)) + " 列が必要、実際は " +
                           std::to_string(s.columns) + " 列）");
}

}  // namespace

std::u32string decode_utf8_replace(const std::string& bytes) {
    // The tokenizer's replacement already makes the text well formed; read its code points.
    const std::string text = utf8_replace_invalid(bytes);
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<uint8_t>(text[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        out += cp;
        i += static_cast<size_t>(length);
    }
    return out;
}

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
    for (int k = 0; k < n; ++k) {
        const int id = text_tokens[k];
        if (id < 0 || id >= eot)
            throw ComputeError("単語タイムスタンプ: テキストトークン " + std::to_string(id) +
                               " が通常トークンの範囲（0〜" + std::to_string(eot - 1) + "）外です");
        const float* row = logits + static_cast<size_t>(kPromptRows + k) * n_vocab;
        const float top = *std::max_element(row, row + eot);
        double sum = 0.0;
        for (int v = 0; v < eot; ++v) sum += std::exp(static_cast<double>(row[v]) - top);
        probs[k] = std::exp(static_cast<double>(row[id]) - top) / sum;
    }
    return probs;
}

std::vector<float> median_filter_row(const std::vector<float>& row, int width) {
    const int c = static_cast<int>(row.size());
    const int pad = width / 2;
    if (width < 1 || c <= pad) return row;
    // Integer keys in the order of the floats with every NaN above all numbers, so the
    // window can be sorted with branch-free min/max; this runs for every cell of every head.
    // The row is mirrored once into a padded copy.
    std::vector<int32_t> padded(static_cast<size_t>(c) + 2 * pad);
    for (int k = -pad; k < c + pad; ++k) {
        int src = k < 0 ? -k : k;                    // mirror without repeating the edge
        if (src >= c) src = 2 * (c - 1) - src;
        padded[k + pad] = order_key(row[src]);
    }
    std::vector<float> out(c);
    std::vector<int32_t> window(width);
    for (int j = 0; j < c; ++j) {
        const int32_t* at = padded.data() + j;
        if (width == 7) {
            int32_t w7[7] = {at[0], at[1], at[2], at[3], at[4], at[5], at[6]};
            sort7(w7);
            out[j] = from_order_key(w7[3]);
            continue;
        }
        window.assign(at, at + width);
        std::sort(window.begin(), window.end());
        out[j] = from_order_key(window[pad]);
    }
    return out;
}

AlignMatrix alignment_matrix(const AlignmentScores& s, int num_frames) {
    check_scores(s, num_frames);
    const int rows = s.rows;
    const int cols = num_frames / 2;
    const float nan = std::numeric_limits<float>::quiet_NaN();

    AlignMatrix m;
    m.rows = rows - kPromptRows - 1;
    m.columns = cols;
    std::vector<double> sum(static_cast<size_t>(m.rows) * cols, 0.0);

    std::vector<float> w(static_cast<size_t>(rows) * cols);
    std::vector<float> row_buf(cols);
    std::vector<double> exps(cols);
    for (int h = 0; h < s.heads; ++h) {
        const float* head = s.data + static_cast<size_t>(h) * rows * s.columns;
        // Softmax of each row over the columns that saw audio.
        for (int r = 0; r < rows; ++r) {
            const float* in = head + static_cast<size_t>(r) * s.columns;
            float* out = w.data() + static_cast<size_t>(r) * cols;
            if (cols == 0) continue;
            const float top = *std::max_element(in, in + cols, nan_last_less);
            double total = 0.0;
            for (int c = 0; c < cols; ++c) {
                exps[c] = std::exp(static_cast<double>(in[c]) - top);
                total += exps[c];
            }
            for (int c = 0; c < cols; ++c) out[c] = static_cast<float>(exps[c] / total);
        }
        // Standardise each column over all rows (population deviation).
        for (int c = 0; c < cols; ++c) {
            double mean = 0.0;
            for (int r = 0; r < rows; ++r) mean += w[static_cast<size_t>(r) * cols + c];
            mean /= rows;
            double var = 0.0;
            for (int r = 0; r < rows; ++r) {
                const double d = w[static_cast<size_t>(r) * cols + c] - mean;
                var += d * d;
            }
            const double sd = std::sqrt(var / rows);
            for (int r = 0; r < rows; ++r) {
                float& x = w[static_cast<size_t>(r) * cols + c];
                x = sd == 0.0 ? nan : static_cast<float>((x - mean) / sd);
            }
        }
        // Median filter along the columns, then accumulate the text rows.
        for (int r = 0; r < m.rows; ++r) {
            const float* src = w.data() + static_cast<size_t>(r + kPromptRows) * cols;
            row_buf.assign(src, src + cols);
            const std::vector<float> filtered = median_filter_row(row_buf, kMedianWidth);
            double* acc = sum.data() + static_cast<size_t>(r) * cols;
            for (int c = 0; c < cols; ++c) acc[c] += filtered[c];
        }
    }
    m.values.resize(sum.size());
    for (size_t i = 0; i < sum.size(); ++i) m.values[i] = static_cast<float>(sum[i] / s.heads);
    return m;
}

DtwResult dtw_on_matrix(const AlignMatrix& m) {
    const int n = m.rows;
    const int c = m.columns;
    if (n < 0 || c < 0 || m.values.size() != static_cast<size_t>(n) * static_cast<size_t>(c))
        throw ComputeError("単語タイムスタンプ: アラインメント行列の大きさが不正です（" +
                           std::to_string(n) + " 行 × " + std::to_string(c) + " 列に対して値が " +
                           std::to_string(m.values.size()) + " 個）");
    const size_t stride = static_cast<size_t>(c) + 1;
    const float inf = std::numeric_limits<float>::infinity();
    enum Step : uint8_t { kDiagonal, kDown, kRight };

    // Accumulated cost in float32, as the reference keeps it; each sum is done in double.
    std::vector<float> cost((static_cast<size_t>(n) + 1) * stride, inf);
    std::vector<uint8_t> trace((static_cast<size_t>(n) + 1) * stride, kRight);
    cost[0] = 0.0f;
    for (int j = 1; j <= c; ++j) {
        for (int i = 1; i <= n; ++i) {
            const float a = cost[(i - 1) * stride + (j - 1)];
            const float b = cost[(i - 1) * stride + j];
            const float l = cost[i * stride + (j - 1)];
            float best;
            Step step;
            // Ties and NaN comparisons fall through to "right", as in the reference.
            if (a < b && a < l) {
                best = a;
                step = kDiagonal;
            } else if (b < a && b < l) {
                best = b;
                step = kDown;
            } else {
                best = l;
                step = kRight;
            }
            const double x = -static_cast<double>(m.at(i - 1, j - 1));
            cost[i * stride + j] = static_cast<float>(x + static_cast<double>(best));
            trace[i * stride + j] = step;
        }
    }

    DtwResult result;
    result.final_cost = cost[n * stride + c];
    int i = n, j = c;
    while (i > 0 || j > 0) {
        result.path.emplace_back(i - 1, j - 1);
        if (i == 0) {
            --j;
        } else if (j == 0) {
            --i;
        } else {
            switch (trace[i * stride + j]) {
                case kDiagonal: --i; --j; break;
                case kDown: --i; break;
                default: --j; break;
            }
        }
    }
    std::reverse(result.path.begin(), result.path.end());
    for (size_t k = 0; k < result.path.size(); ++k)
        if (k == 0 || result.path[k].first != result.path[k - 1].first)
            result.jump_frames.push_back(result.path[k].second);
    return result;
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
            groups.push_back({to_utf8(decoded), current});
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
    check_scores(in.scores, in.num_frames);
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
