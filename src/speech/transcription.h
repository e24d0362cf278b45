// The records of a transcription run, shared by the engine, its stages and its callers:
// what is asked for, what comes out, and how long it took. Plain data, no LibTorch.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speech/decode_report.h"

namespace olvadin::speech {

struct TranscribeOptions {
    std::string language = "ja";          // language code of the speech
    int beam_size = 5;                    // 1 = greedy search
    bool word_timestamps = true;          // word-level times; segment times follow the words
    bool vad_filter = true;               // decode only the speech found by the voice filter
    bool temperature_fallback = true;     // retry at 0.2 ... 1.0 when a window decodes badly
    bool condition_on_previous_text = true;  // prompt each window with the text before it
    std::string vad_model_path;           // empty: the voice-activity model shipped with the program
    // Where the run is journaled window by window and taken up again after an interruption
    // (journal.h); empty: neither. Not part of what decides the result.
    std::filesystem::path journal_folder;
};

struct Word {
    std::string text;        // UTF-8, may start with a space
    double start_s = 0;      // on the recording's timeline
    double end_s = 0;
    double probability = 0;  // mean probability of its tokens in the forced pass
};

struct Segment {
    double start_s = 0;              // on the recording's timeline
    double end_s = 0;
    std::string text;                // UTF-8 text of the segment's tokens
    std::vector<int> tokens;         // sampled tokens, timestamps included
    std::vector<Word> words;         // empty unless word timestamps are on
    double avg_logprob = 0;
    double compression_ratio = 0;
    double no_speech_prob = 0;
    double temperature = 0;
};

// What became of the run's journal.
struct JournalReport {
    int64_t windows_resumed = 0;  // windows taken over from an interrupted run; 0: from the start
    double resumed_at_s = 0;      // where on the recording's timeline the run took up the work
    // Sentences for the user, as they happen: a journal set aside, one that cannot be written.
    std::vector<std::string> problems;
};

struct RunInfo {
    double duration_s = 0;   // samples / 16000 of the decoded audio
    std::string language;    // language code used
    AudioDecodeReport audio;  // damage found while decoding (silence filled in, bad samples,
                              // where reading stopped); final once the stream has ended
    JournalReport journal;    // known once the stream is open; problems may grow while it is read
};

struct Timings {
    double load_s = 0;          // model load
    double decode_audio_s = 0;  // reading the file for the voice filter and for the log-mel's scale
                                // (the windows' own reading counts with the encoder)
    double vad_s = 0;           // voice-activity filter
    double encoder_s = 0;       // all encoder passes
    double decoder_s = 0;       // all decoder passes and the search, fallback retries included
    double align_s = 0;         // word timing: the forced decoder pass and the alignment
    int windows = 0;            // 30 s windows encoded so far (grows as the stream is read)
    int64_t decoder_steps = 0;  // decoder passes over all hypotheses (prompts and retries included)
    int64_t tokens = 0;         // tokens sampled in the decodes kept, one decode per window
};

// What one window of a run gave, handed out as soon as it is decoded.
struct WindowSegments {
    std::vector<Segment> segments;  // in order; none for a window that held no speech or text
    double decoded_to_s = 0;        // how far the run has got, on the recording's timeline
};

// Segments of one run, read once from first to last. The next window is decoded only when
// the reader asks for a segment beyond those already decoded.
class SegmentStream {
public:
    virtual ~SegmentStream() = default;
    // The next segment, or nullopt after the last one.
    virtual std::optional<Segment> next() = 0;
    // The segments of the next window, also when it gave none, or nullopt after the last
    // window: for a reader that follows the run while it goes on. A run taken up from its
    // journal gives the interrupted run's segments first, together. Segments already read
    // through next() are not given again. This default serves streams that know no windows:
    // one segment at a time, the run having got to its end.
    virtual std::optional<WindowSegments> next_window() {
        std::optional<Segment> s = next();
        if (!s) return std::nullopt;
        WindowSegments w;
        w.decoded_to_s = s->end_s;
        w.segments.push_back(std::move(*s));
        return w;
    }
    virtual const RunInfo& info() const = 0;
    virtual const Timings& timings() const = 0;
    // Once the whole result is kept elsewhere: removes the run's journal, so that the next run
    // of the file starts afresh. A trouble doing so is added to info().journal.problems.
    virtual void forget_journal() {}
};

}  // namespace olvadin::speech
