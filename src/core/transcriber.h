// The transcription core: loads a Whisper model once and turns audio files into Transcripts;
// writes the Markdown and plain-text minutes. Prints nothing; catches nothing.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/minutes.h"
#include "core/transcript.h"
#include "speech/engine/engine.h"

namespace olvadin::core {

// How the Transcriber reaches the engine; tests replace parts to observe or to fail.
struct EngineAccess {
    // Whether a CUDA device is usable; asked only when the device is "auto".
    std::function<bool()> cuda_available;
    // Loads a model: size name or path, device, compute type, and the threads its work may
    // use (0: every CPU this process may run on).
    std::function<std::unique_ptr<speech::WhisperModel>(
        const std::string&, const std::string&, const std::string&, int)>
        load_model;
};

// The real engine: LibTorch's CUDA question and the speech engine's loader with a model
// store made from `store` (default: the user's cache folder and the published files).
// `progress` reports a model download, if one is needed.
EngineAccess default_engine_access(speech::DownloadProgress progress = {},
                                   speech::StoreOptions store = {});

// How far a transcription has got: seconds of the recording processed so far, of its whole
// length (0 while the engine does not know it yet). Called on the transcribing thread, with
// `done` set on the last call only, once the engine has read the whole recording.
using TranscribeProgress = std::function<void(double processed_s, double total_s, bool done)>;

// The segments of the transcript as they are made: those of each window once it is decoded,
// in order, never empty; a run that takes up an interrupted one gives that run's segments
// first, together. Called on the transcribing thread, before the progress report of the same
// window.
using TranscribeSegments = std::function<void(std::span<const Segment> added)>;

// What the user should hear of a run's journal (the engine's record of finished windows, from
// which an interrupted run of the same file is taken up again).
struct JournalNotice {
    enum class Kind {
        resumed,  // the run took up an interrupted one's work; `text` says from where
        problem,  // a journal was set aside, or cannot be written
    };
    Kind kind = Kind::resumed;
    std::string text;  // one sentence for the user
};
// Called on the transcribing thread, as soon as each is known.
using JournalListener = std::function<void(const JournalNotice&)>;

// Receives the finished transcript while the run's journal still exists: what it does to keep
// the result (write the minutes) is done before the journal goes, so a run killed meanwhile is
// taken up again at once. An exception from it leaves the journal and goes to the caller.
using KeepTranscript = std::function<void(const Transcript&)>;

// "前回中断したところ (0:32:00) から文字起こしを再開します。"
std::string resumed_sentence(double resumed_at_s);

class Transcriber {
public:
    // threads: the CPUs the engine may use (olvadin-cli --threads, OLVADIN_THREADS); 0: every
    // CPU this process may run on.
    explicit Transcriber(const std::string& model_size = "small",
                         const std::string& device = "auto",
                         const std::string& compute_type = "auto",
                         const EngineAccess& engine = default_engine_access(), int threads = 0);

    // Transcribes the whole file (beam 5, word timestamps, voice-activity filter). `progress`
    // hears of the start (where a resumed run picks up), of each decoded window, whether or
    // not it gave segments, and of the end of the pass; `segments` hears of the segments as
    // they are made. When `audio_damage` is given, it receives what decoding found damaged in
    // the file. The run is journaled in the user's cache folder window by window, and a
    // journal left by an interrupted run of the same file and settings is taken up (`journal`
    // hears of it); the journal is removed once `keep` has returned.
    Transcript transcribe(const std::string& audio_path, const std::string& language = "ja",
                          const TranscribeProgress& progress = {},
                          speech::AudioDecodeReport* audio_damage = nullptr,
                          const JournalListener& journal = {}, const KeepTranscript& keep = {},
                          const TranscribeSegments& segments = {});

    void export_markdown(const Transcript& result, const std::string& output_path) const {
        core::export_markdown(result, output_path);
    }
    void export_txt(const Transcript& result, const std::string& output_path) const {
        core::export_txt(result, output_path);
    }

    std::unique_ptr<speech::WhisperModel> model;  // the loaded speech model
    std::string device;                           // "cuda"/"cpu" when "auto" was asked for
};

}  // namespace olvadin::core
