// The long-form loop: a whole recording turned into segments one 30 s window at a time, as the
// reader asks for them. It sees a loaded model only through the small view below.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "speech/tensor/tensor.h"

#include "speech/transcription.h"

namespace olvadin::speech {

class Tokenizer;
class WhisperNet;
namespace vad {
class SileroVad;
}

// What the loop needs of a loaded model. Every reference must outlive the streams made from it.
struct ModelView {
    const WhisperNet& net;
    const Tokenizer& tokenizer;
    const nn::Tensor& mel_filters;                // (n_mels, 201) of the model file
    const std::vector<std::pair<int, int>>& heads;   // alignment heads as (layer, head)
    // The voice-activity model for TranscribeOptions::vad_model_path ("" = the shipped one).
    std::function<const vad::SileroVad&(const std::string& path_override)> vad;
    std::filesystem::path model_file;  // where the weights came from: part of a journal's key
};

// Decodes the audio (and runs the voice filter when asked) now; windows are decoded as the
// stream is read. With options.journal_folder set, each window is journaled as it is made and
// a journal left by an interrupted run of the same file is taken up (journal.h). Throws
// AudioError for audio that cannot be decoded and ComputeError for options the model cannot
// serve.
std::unique_ptr<SegmentStream> transcribe_long_form(const ModelView& model,
                                                    const std::string& audio_path,
                                                    const TranscribeOptions& options);

}  // namespace olvadin::speech
