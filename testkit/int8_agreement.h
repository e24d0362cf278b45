// How closely the int8 network follows float32 on decoder steps: both are fed the same token
// sequence (teacher forcing) and, at every step, their most likely next token is compared.
// Random weights produce many near ties that any rounding flips, so the agreement is also
// counted on the steps where float32 clearly preferred its choice; a flip there is a fault.
// Shared by olvadin-engine --compare-int8 and the int8 fidelity test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/tensor/tensor.h"

namespace olvadin::speech {

class Tokenizer;
class WhisperNet;

// The steps whose float32 top-1 leads its runner-up by at least min_margin logits.
struct AgreementBand {
    double min_margin = 0;  // logits
    int64_t steps = 0;      // steps in the band
    int64_t agree = 0;      // of which int8 chose the same token
};

// One step where the two networks chose differently.
struct Int8Flip {
    std::string where;        // the run or window the step belongs to
    int64_t row = 0;          // forced-pass row: the position that predicts token row + 1
    int float32_token = 0;    // float32's top-1
    int int8_token = 0;       // int8's top-1
    double float32_margin = 0;  // float32's top-1 logit minus its runner-up's
    double float32_gap = 0;     // float32's logit of its top-1 minus its logit of int8's choice
    double int8_gap = 0;        // int8's logit of its top-1 minus its logit of float32's choice
};

struct Int8Agreement {
    int64_t steps = 0;  // steps compared
    int64_t agree = 0;  // steps where both chose the same token
    std::vector<AgreementBand> bands = {{0.5}, {1.0}};
    double max_logit_error = 0;  // largest |int8 - float32| over every logit of the compared rows
    std::vector<Int8Flip> flips;  // every disagreement, in the order met
    int windows = 0;              // recording windows compared (compare_int8_on_recording)

    // The band of that margin; throws ComputeError when it is not counted.
    const AgreementBand& band(double min_margin) const;
    // Disagreements whose float32 margin is at least min_margin.
    std::vector<Int8Flip> flips_at(double min_margin) const;
    // Adds another comparison's counts (bands must match).
    void merge(const Int8Agreement& other);
};

// Compares rows [first_row, end_row) of two logits matrices (rows, n_vocab), choosing among
// ids [0, candidates) only, and adds them to `into`. The logits error covers every id.
void tally_int8_agreement(const nn::Tensor& float32_logits, const nn::Tensor& int8_logits, int64_t first_row,
                          int64_t end_row, int64_t candidates, const std::string& where, Int8Agreement& into);

// Encodes `window` (n_mels, 2 * n_audio_ctx) with each network, runs each one's forced pass over
// `sequence` and tallies rows [first_row, end_row) (end_row -1: every row to the end).
void compare_int8_forced(const WhisperNet& float32, const WhisperNet& int8, const nn::Tensor& window,
                         const std::vector<int>& sequence, int64_t first_row, int64_t end_row,
                         int64_t candidates, const std::string& where, Int8Agreement& into);

// `prompt` followed by `steps` tokens chosen greedily by `net` among ids [0, candidates)
// (with candidates = eot no special or timestamp token can come, so the run never ends early).
// features: the window's encoder output from net.encode().
std::vector<int> greedy_decode(const WhisperNet& net, const nn::Tensor& features, const std::vector<int>& prompt,
                               int64_t candidates, int steps);

struct Int8RecordingOptions {
    std::vector<int64_t> seek_frames = {0, 3000};  // first mel frame of each window (3000 = 30 s)
    int steps = 224;                               // tokens decoded per window (the loop's limit)
    std::string language = "ja";                   // prompt: sot, language, transcribe, notimestamps
};

// The measure of olvadin-engine --compare-int8: for each window of the recording (mel_window
// with zero padding, as the long-form loop cuts them) that starts inside its content, float32
// decodes greedily among text tokens (below eot), then both networks are forced over that
// sequence and compared at every decoded step, among text tokens.
// mel: the whole recording's log-mel (n_mels, frames); content_frames: frames of real audio.
// Throws ComputeError for a language the model lacks or more steps than the text context holds.
Int8Agreement compare_int8_on_recording(const WhisperNet& float32, const WhisperNet& int8, const Tokenizer& tokenizer,
                                        const nn::Tensor& mel, int64_t content_frames,
                                        const Int8RecordingOptions& options = {});

// The figures for people, one line each: overall agreement, each band, the logits error.
std::string describe(const Int8Agreement& agreement);
// One line per flip.
std::string describe(const std::vector<Int8Flip>& flips);

}  // namespace olvadin::speech
