// The speech engine's public face: load a Whisper model, transcribe a file into a lazily
// decoded stream of segments (records in transcription.h). Nothing here knows of minutes or
// windows.
#pragma once

#include <memory>
#include <string>

#include "speech/device.h"
#include "speech/store/model_store.h"
#include "speech/transcription.h"

namespace olvadin::speech {

class WhisperModel {
public:
    // name_or_path: "tiny", "base", "small", "medium", "large-v3" (resolved, and downloaded
    // when missing, by the store) or a path to a model file. device: "cpu" or "cuda".
    // compute_type: "int8", "float16" or "float32" (both parsed by device.h before anything
    // is loaded). threads: the CPUs the network's work may use (the encoder's OpenMP threads,
    // and up to 4 of them share each decoder step); 0: every CPU this process may run on
    // (nn::usable_cores()). Throws an Error subclass whose message says what failed and where.
    static std::unique_ptr<WhisperModel> load(const std::string& name_or_path,
                                              const std::string& device,
                                              const std::string& compute_type,
                                              const ModelStore& store = ModelStore(),
                                              const DownloadProgress& progress = {}, int threads = 0);
    virtual ~WhisperModel() = default;

    // Opens the audio and returns the stream of its segments. Throws AudioError for a file
    // that cannot be decoded; decoding failures later surface from next().
    virtual std::unique_ptr<SegmentStream> transcribe(const std::string& audio_path,
                                                      const TranscribeOptions& options = {}) = 0;

    virtual double load_seconds() const = 0;
    virtual ComputeForms compute_forms() const = 0;
};

}  // namespace olvadin::speech
