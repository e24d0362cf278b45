// Only speech is decoded: the speech regions are put back to back into one shorter recording,
// and times found on that joined recording are mapped back to the original one.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "speech/audio/decode.h"
#include "speech/vad/speech_regions.h"

namespace olvadin::speech::vad {

// One speech region's place on both timelines (16 kHz samples).
struct JoinedPiece {
    // Where the piece starts in the joined audio.
    int64_t joined_start_samples = 0;
    // Where the same samples start in the original audio.
    int64_t original_start_samples = 0;
    // Length of the piece, the same on both timelines.
    int64_t length_samples = 0;

    friend bool operator==(const JoinedPiece&, const JoinedPiece&) = default;
};

// Maps times on the joined audio back to the original audio. A time inside piece k maps to
// piece k's original start plus its offset into the piece. A time exactly on the border between
// two pieces is ambiguous, so the caller says what it is: a start belongs to the later piece
// (map_start), an end to the earlier one (map_end). Times before the first piece or after the
// last are clamped to the first piece's start or the last piece's end. Without any piece (no
// speech found) times are returned unchanged.
class SpeechTimeline {
public:
    SpeechTimeline() = default;
    // Pieces must follow each other without gaps on the joined timeline and must not overlap or
    // go backwards on the original one; std::invalid_argument otherwise.
    explicit SpeechTimeline(std::vector<JoinedPiece> pieces);

    // Original time in seconds of a segment start at joined_s seconds on the joined audio.
    double map_start(double joined_s) const;
    // Original time in seconds of a segment end at joined_s seconds on the joined audio.
    double map_end(double joined_s) const;

    const std::vector<JoinedPiece>& pieces() const { return pieces_; }
    // Length of the joined audio in samples.
    int64_t joined_num_samples() const;

private:
    std::vector<JoinedPiece> pieces_;
};

// The joined speech audio and its way back.
struct JoinedSpeech {
    // The samples of every region, back to back (16 kHz mono).
    std::vector<float> samples;
    // Maps times on `samples` back to the original audio.
    SpeechTimeline timeline;
};

// Joins the regions of audio with n samples. Regions are clipped to the audio and empty ones
// skipped; they must be sorted and must not overlap (touching is fine), std::invalid_argument
// otherwise — find_speech_regions always gives such regions.
JoinedSpeech join_speech(const float* samples, int64_t n, const std::vector<SpeechRegion>& regions);

// The pieces join_speech makes of the regions of audio with n samples, without the samples.
std::vector<JoinedPiece> joined_pieces(int64_t n, const std::vector<SpeechRegion>& regions);

class SileroVad;
class SileroVadStream;

// SileroVad::speech_probabilities over a recording's whole timeline, fed block by block as it is
// decoded: the network runs on each stretch of real audio (from the chunk border at or before
// it, its state fresh), and the chunks of the gaps, silent by construction, get probability 0
// without being computed.
class TimelineSpeechProbabilities {
public:
    explicit TimelineSpeechProbabilities(const SileroVad& vad);
    ~TimelineSpeechProbabilities();

    // Blocks in timeline order, as AudioDecoder gives them.
    void push(const AudioBlock& block);
    // One probability per 512-sample chunk of a timeline of `length` samples.
    std::vector<float> finish(int64_t length);

private:
    void end_stretch();

    const SileroVad& vad_;
    std::unique_ptr<SileroVadStream> stream_;  // the stretch being read
    int64_t stream_from_ = 0;                  // its first chunk's position
    int64_t stream_end_ = 0;                   // where its samples end so far
    std::vector<float> probs_;
};

}  // namespace olvadin::speech::vad
