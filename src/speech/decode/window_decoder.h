// Decoding of one 30 s window from its encoder output: greedy search, beam search, or
// sampling at a temperature, with the reference decoder's logit rules
// (ref: whisper/decoding.py DecodingTask).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "speech/tensor/tensor.h"

namespace olvadin::speech {

class Tokenizer;
class WhisperNet;

struct DecodeOptions {
    std::string language = "ja";           // language code; its token follows sot in the prompt
    bool without_timestamps = false;       // end the prompt with notimestamps; no timestamp rules
    int beam_size = 5;                     // hypotheses kept at temperature 0; 1 = greedy
    double patience = 1.0;                 // finished hypotheses wanted = round(beam_size * patience)
    double temperature = 0.0;              // > 0 samples from softmax(logits / temperature)
    int best_of = 5;                       // independent samples at temperature > 0
    uint64_t seed = 0;                     // seed of the sampling generator
    bool suppress_blank = true;            // ban " " and eot at the first sampled step
    bool suppress_non_speech = true;       // ban non-speech symbols and the task specials
    double max_initial_timestamp_s = 1.0;  // latest first timestamp; negative = no limit
    int sample_len = 0;                    // most sampled tokens; 0 = n_text_ctx / 2
    std::vector<int> previous_tokens;      // earlier text, sent after startofprev (last n_text_ctx/2 - 1)
};

struct DecodeResult {
    std::vector<int> tokens;       // sampled tokens without the prompt and the final eot
    std::string text;              // UTF-8 text of the ordinary tokens, outer white space removed
    double sum_logprob = 0;        // log-probability of the tokens and the final eot
    double avg_logprob = 0;        // sum_logprob / (tokens + 1)
    double no_speech_prob = 0;     // probability of the no-speech token at the sot position
    double temperature = 0;        // temperature the window was decoded at
    double compression_ratio = 0;  // of text; see compression_ratio()
    int decoder_steps = 0;         // decoder passes over all hypotheses, the prompt's included
};

// The prompt: [startofprev, previous tokens...] when there are previous tokens, then sot,
// the language, transcribe, and notimestamps when timestamps are off. Throws ComputeError
// for a language the model does not know.
std::vector<int> initial_tokens(const Tokenizer& tokenizer, const DecodeOptions& options,
                                int n_text_ctx);

// audio_features: the window's encoder output, (n_audio_ctx, d) or (1, n_audio_ctx, d).
// Runs the decoder and the search in the calling thread (which gets its own inference guard).
// Throws ComputeError for bad options or a failure inside the tensor library.
DecodeResult decode_window(const WhisperNet& net, const Tokenizer& tokenizer,
                           const nn::Tensor& audio_features, const DecodeOptions& options);

}  // namespace olvadin::speech
