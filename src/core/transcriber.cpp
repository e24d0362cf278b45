#include "core/transcriber.h"

#include <algorithm>

#include "speech/device.h"
#include "speech/run/journal.h"

namespace olvadin::core {

EngineAccess default_engine_access(speech::DownloadProgress progress, speech::StoreOptions store) {
    EngineAccess access;
    access.cuda_available = [] { return speech::cuda_available(); };
    access.load_model = [progress, store](const std::string& name, const std::string& device,
                                          const std::string& compute_type, int threads) {
        return speech::WhisperModel::load(name, device, compute_type, speech::ModelStore(store),
                                          progress, threads);
    };
    return access;
}

std::string resumed_sentence(double resumed_at_s) {
    return "前回中断したところ (" + timestamp_text(resumed_at_s) + ") から文字起こしを再開します。";
}

Transcriber::Transcriber(const std::string& model_size, const std::string& device_,
                         const std::string& compute_type, const EngineAccess& engine, int threads) {
    // The device is settled first; the compute type follows from the settled device.
    std::string settled_device = device_;
    if (device_ == "auto") settled_device = engine.cuda_available() ? "cuda" : "cpu";
    std::string settled_type = compute_type;
    if (compute_type == "auto") settled_type = settled_device == "cuda" ? "float16" : "int8";
    model = engine.load_model(model_size, settled_device, settled_type, threads);
    device = settled_device;
}

Transcript Transcriber::transcribe(const std::string& audio_path, const std::string& language,
                                   const TranscribeProgress& progress,
                                   speech::AudioDecodeReport* audio_damage,
                                   const JournalListener& journal, const KeepTranscript& keep,
                                   const TranscribeSegments& segments) {
    speech::TranscribeOptions options;
    options.language = language;
    options.beam_size = 5;
    options.word_timestamps = true;
    options.vad_filter = true;
    // Without a home folder the model store has failed already, unless given a model path:
    // such a run simply is not journaled.
    options.journal_folder = speech::default_journal_folder().value_or(std::filesystem::path());
    const std::unique_ptr<speech::SegmentStream> stream = model->transcribe(audio_path, options);

    // The stream adds problems as they happen (a journal that cannot be written mid-run).
    size_t problems_told = 0;
    const auto tell_problems = [&] {
        const std::vector<std::string>& problems = stream->info().journal.problems;
        for (; problems_told < problems.size(); ++problems_told)
            if (journal) journal({JournalNotice::Kind::problem, problems[problems_told]});
    };
    tell_problems();
    const speech::JournalReport& resumed = stream->info().journal;
    const double start_s = resumed.windows_resumed > 0 ? resumed.resumed_at_s : 0.0;
    if (resumed.windows_resumed > 0 && journal)
        journal({JournalNotice::Kind::resumed, resumed_sentence(start_s)});

    // The stream knows the recording's length once the audio is decoded, which opening did.
    // The engine may know the recording's length only at the end; until then it says 0.
    double reported_s = -1.0;
    const auto report = [&](double processed_s) {
        const double total_s = stream->info().duration_s;
        if (total_s > 0) processed_s = std::min(processed_s, total_s);
        // Reports only move forward, so the listener never hears the same point twice.
        if (!progress || !(processed_s > reported_s)) return;
        reported_s = processed_s;
        progress(processed_s, total_s, false);
    };
    // A resumed run starts where the interrupted one stopped, so that a listener's pace and
    // estimate count only the work this run does.
    report(start_s);
    Transcript result;
    // Window by window, so that a window without segments still moves the report on.
    while (std::optional<speech::WindowSegments> window = stream->next_window()) {
        const size_t first = result.segments.size();
        for (const speech::Segment& s : window->segments) {
            result.segments.push_back(make_segment(s.start_s, s.end_s, s.text));
            if (result.segments.size() > 1) result.full_text += '\n';
            result.full_text += full_text_line(result.segments.back());
        }
        if (segments && result.segments.size() > first)
            segments(std::span<const Segment>(result.segments).subspan(first));
        report(window->decoded_to_s);
        tell_problems();
    }
    if (progress) progress(stream->info().duration_s, stream->info().duration_s, true);
    // Read after the pass: the engine may settle them only at the end.
    result.duration = stream->info().duration_s;
    result.language = stream->info().language;
    if (audio_damage) *audio_damage = stream->info().audio;
    if (keep) keep(result);
    stream->forget_journal();
    tell_problems();
    return result;
}

}  // namespace olvadin::core
