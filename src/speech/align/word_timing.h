// Word-level timestamps for one 30 s window: from the cross-attention scores of the alignment
// heads (taken in a forced decoder pass over the window's text) to words with start, end and
// probability, and segment times moved to follow their first and last word.
//
// Everything here is plain C++ on float buffers; the network side hands over the scores and
// logits. The arithmetic is kept IEEE-exact on purpose (NaN comparisons decide the path of
// degenerate windows), so this code must not be built with -ffast-math.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace olvadin::speech::align {

// Encoder positions per second (one position covers two 10 ms mel frames).
inline constexpr double kAlignColumnsPerSecond = 50.0;
// Mel frames per second, the unit of a window's seek.
inline constexpr double kMelFramesPerSecond = 100.0;

// Cross-attention scores before the softmax, row-major [heads][rows][columns]: rows are the
// forced tokens (sot, language, task, notimestamps, text..., eot), columns encoder positions.
struct AlignmentScores {
    const float* data = nullptr;  // heads * rows * columns values, not owned
    int heads = 0;                // number of alignment heads stacked
    int rows = 0;                 // forced sequence length, text tokens + 5
    int columns = 0;              // encoder positions present (1500, or already cropped)
};

// A float matrix, row-major.
struct AlignMatrix {
    int rows = 0;              // token rows
    int columns = 0;           // encoder positions
    std::vector<float> values;  // rows * columns

    float at(int r, int c) const { return values[static_cast<size_t>(r) * columns + c]; }
};

// Result of the dynamic time warping over -M.
struct DtwResult {
    std::vector<std::pair<int, int>> path;  // (row, column) from (0, ...) to (rows-1, columns-1);
                                            // column -1 where the path runs down the border
    std::vector<int> jump_frames;           // per row, the column where the path enters it
    float final_cost = 0.0f;                // accumulated cost at the end cell (NaN possible)
};

// One decoded segment of the window, as cut from the timestamp tokens.
struct WindowSegment {
    double start_s = 0.0;     // absolute start from its timestamp token
    double end_s = 0.0;       // absolute end from its timestamp token
    std::vector<int> tokens;  // as decoded, timestamps and specials included
};

// A word inside the alignment, times relative to the window start.
struct WordTiming {
    std::string text;         // UTF-8
    std::vector<int> tokens;  // its text tokens (after punctuation merging: the merged ones)
    double start_s = 0.0;     // window-relative
    double end_s = 0.0;       // window-relative
    double probability = 0.0;  // mean of its tokens' probabilities from the forced pass
};

// A word as it is reported with its segment.
struct Word {
    std::string text;          // UTF-8, may start with a space
    double start_s = 0.0;      // absolute
    double end_s = 0.0;        // absolute
    double probability = 0.0;  // mean token probability
};

// A segment of the window after alignment.
struct AlignedSegment {
    double start_s = 0.0;     // absolute, moved to its words where they are trusted
    double end_s = 0.0;       // absolute
    std::vector<Word> words;  // empty when no word fell into the segment
};

// Punctuation that joins the neighbouring word; substring tests, as the reference does.
struct PunctuationSets {
    std::string prepend = "\"'\u201c\u00bf([{-";                                   // joins the next word
    std::string append = "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";  // joins the previous word
    std::string sentence_end = ".\u3002!\uff01?\uff1f";                            // marks a sentence end
};

struct AlignInput {
    AlignmentScores scores;                         // alignment heads of the forced pass
    int num_frames = 0;                             // real audio mel frames in the window (<= 3000)
    double time_offset_s = 0.0;                     // window start, seek * 0.01 s
    std::vector<WindowSegment> segments;            // the window's segments in order
    std::vector<double> token_probs;                // one per text token (ids < eot), in order
    std::function<std::string(int)> token_bytes;    // raw bytes of an ordinary token id
    std::string language = "ja";                    // decides how tokens are grouped into words
    double last_speech_timestamp_s = 0.0;           // end of speech before this window
    int eot = 50257;                                // end-of-text id; ids at or above it are not text
    PunctuationSets punctuation;                    // merging and sentence-end marks
};

struct WindowAlignment {
    std::vector<AlignedSegment> segments;        // one per input segment, same order
    double last_speech_timestamp_s = 0.0;        // to pass to the next window
    std::optional<double> speech_end_s;          // end of the last word (or last segment); none
                                                 // without segments
    // Intermediate results, kept for diagnostics and tests.
    std::vector<int> jump_frames;                // per matrix row, its first column (-1 possible)
    std::vector<WordTiming> words_raw;           // before any adjustment
    std::vector<WordTiming> words_before_merge;  // after the sentence-end rule
    std::vector<WordTiming> words_after_merge;   // after punctuation merging
    double median_duration_s = 0.0;              // typical word length, at most 0.7 s
    double max_duration_s = 0.0;                 // twice the median
};

// Text tokens of the segments (ids < eot), concatenated in order.
std::vector<int> window_text_tokens(const std::vector<WindowSegment>& segments, int eot = 50257);

// Probability of each text token from the forced pass: softmax of the logits at row 3 + k over
// ids 0..eot-1, read at text_tokens[k]. logits is row-major [rows][n_vocab].
std::vector<double> forced_token_probs(const float* logits, int rows, int n_vocab,
                                       const std::vector<int>& text_tokens, int eot = 50257);

// The alignment matrix M, shape (rows - 4) x (num_frames / 2): crop, softmax per row,
// standardise per head and column over all rows, median filter of width 7 along the
// columns, mean over heads, keep rows 3 .. rows-2.
AlignMatrix alignment_matrix(const AlignmentScores& scores, int num_frames);

// Dynamic time warping that minimises the sum of -M along a monotone path.
DtwResult dtw_on_matrix(const AlignMatrix& m);

// A group of tokens that forms one word, with its decoded text.
struct WordTokens {
    std::string text;         // UTF-8, invalid bytes replaced by U+FFFD
    std::vector<int> tokens;  // consecutive token ids
};

// Groups tokens (the text tokens followed by eot) into words. Languages written without spaces
// (ja, zh, th, lo, my, yue) group the shortest runs that decode to whole characters; others
// also split at spaces and punctuation. The eot group is returned too (normally the last one);
// tokens at the end that never complete a character are dropped.
std::vector<WordTokens> split_into_word_tokens(
    const std::vector<int>& tokens, const std::function<std::string(int)>& token_bytes,
    const std::string& language, int eot = 50257);

// Median filter of width `width` (odd) along a row, mirrored at the ends; NaN sorts last.
// Rows no longer than width / 2 are returned unchanged.
std::vector<float> median_filter_row(const std::vector<float>& row, int width = 7);

// Python-compatible UTF-8 decoding with replacement: one U+FFFD per maximal ill-formed
// subsequence. Returns code points.
std::u32string decode_utf8_replace(const std::string& bytes);

// The whole alignment of one window from the forced pass's scores.
WindowAlignment align_window(const AlignInput& in);

// The same from already known token boundaries (jump_frames, one per text token plus one for
// eot); in.scores and in.num_frames are not used.
WindowAlignment align_window_from_jumps(const AlignInput& in, const std::vector<int>& jump_frames);

// End of the last word of the last segment that has words; the last segment's end when none
// has words; none without segments.
std::optional<double> window_speech_end(const std::vector<AlignedSegment>& segments);

// Where the next window starts, in mel frames, when word timing moves it: only when the
// window's tokens did not end with a lone timestamp and the speech end lies after the window
// start. nullopt means: advance as without word timing.
std::optional<int> next_seek_after_words(const std::vector<AlignedSegment>& segments,
                                         double time_offset_s, bool single_timestamp_ending);

}  // namespace olvadin::speech::align
