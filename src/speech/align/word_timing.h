// Word-level timestamps for one 30 s window: from the cross-attention scores of the alignment
// heads (taken in a forced decoder pass over the window's text) to words with start, end and
// probability, and segment times moved to follow their first and last word
// (ref: whisper/timing.py find_alignment() and add_word_timestamps()).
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

#include "speech/align/dtw.h"
#include "speech/decode/segments.h"
#include "speech/transcription.h"

namespace olvadin::speech::align {

// Encoder positions per second (one position covers two 10 ms mel frames).
inline constexpr double kAlignColumnsPerSecond = 50.0;
// Mel frames per second, the unit of a window's seek.
inline constexpr double kMelFramesPerSecond = 100.0;

// A word inside the alignment, times relative to the window start.
struct WordTiming {
    std::string text;         // UTF-8
    std::vector<int> tokens;  // its text tokens (after punctuation merging: the merged ones)
    double start_s = 0.0;     // window-relative
    double end_s = 0.0;       // window-relative
    double probability = 0.0;  // mean of its tokens' probabilities from the forced pass
};

// A segment of the window after alignment.
struct AlignedSegment {
    double start_s = 0.0;     // absolute, moved to its words where they are trusted
    double end_s = 0.0;       // absolute
    std::vector<Word> words;  // absolute times; empty when no word fell into the segment
};

// Punctuation that joins the neighbouring word; substring tests
// (ref: whisper/timing.py merge_punctuations()).
struct PunctuationSets {
    std::string prepend = "\"'\u201c\u00bf([{-";                                   // joins the next word
    std::string append = "\"'.\u3002,\uff0c!\uff01?\uff1f:\uff1a\u201d)]}\u3001";  // joins the previous word
    std::string sentence_end = ".\u3002!\uff01?\uff1f";                            // marks a sentence end
};

struct AlignInput {
    AlignmentScores scores;                         // alignment heads of the forced pass
    int num_frames = 0;                             // real audio mel frames in the window (<= 3000)
    double time_offset_s = 0.0;                     // window start, seek * 0.01 s
    std::vector<WindowSegment> segments;            // the window's segments in order, as cut
                                                    // by split_window (text is not read)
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
// The same for one row of logits: softmax over ids 0..eot-1, read at id.
double forced_token_prob(const float* row, int id, int eot = 50257);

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
