// The long-form loop (ref: whisper/transcribe.py transcribe()): seek through the mel
// spectrogram one 30 s window at a time, decode each with temperature fallback, cut it into
// segments, time its words, and move on to where the window's text ends.
#include "speech/run/long_form.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <iterator>

#include "speech/align/word_timing.h"
#include "speech/decode/segments.h"
#include "speech/decode/window_decoder.h"
#include "speech/errors.h"
#include "speech/features/log_mel.h"
#include "speech/run/journal.h"
#include "speech/nn/whisper_net.h"
#include "speech/text/tokenizer.h"
#include "speech/text/utf8.h"
#include "speech/run/window_source.h"

namespace olvadin::speech {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Thresholds of the reference loop (ref: whisper/transcribe.py transcribe(), its defaults for
// compression_ratio_threshold, logprob_threshold, no_speech_threshold and temperature).
constexpr double kCompressionRatioThreshold = 2.4;
constexpr double kLogprobThreshold = -1.0;
constexpr double kNoSpeechThreshold = 0.6;
// Above this temperature a window's text no longer conditions the next one
// (ref: whisper/transcribe.py transcribe(), the prompt reset after a window).
constexpr double kPromptResetTemperature = 0.5;
constexpr double kFallbackTemperatures[] = {0.0, 0.2, 0.4, 0.6, 0.8, 1.0};

// Moves a span found on the joined audio back to the recording. A zero-length span exactly on
// the border between two pieces would get its start in the later piece and its end in the
// earlier one; it stays at the later place so that times never run backwards.
void map_span(const vad::SpeechTimeline& timeline, double& start_s, double& end_s) {
    start_s = timeline.map_start(start_s);
    end_s = std::max(start_s, timeline.map_end(end_s));
}

// Probability of each text token in the forced pass over sot, language, task, no-timestamps,
// the text and eot. The logits are taken a few rows at a time: all of them at once would be the
// largest buffer of the whole run (rows x 51865 floats).
std::vector<double> text_token_probs(const WhisperNet& net, const nn::Tensor& hidden,
                                     const std::vector<int>& text, int eot) {
    constexpr int64_t kRowsAtATime = 16;
    std::vector<double> probs;
    probs.reserve(text.size());
    const auto n = static_cast<int64_t>(text.size());
    for (int64_t k0 = 0; k0 < n; k0 += kRowsAtATime) {
        const int64_t rows = std::min(kRowsAtATime, n - k0);
        const nn::Tensor logits = net.logits(hidden.rows(align::kPromptRows + k0, rows));
        for (int64_t r = 0; r < rows; ++r)
            probs.push_back(align::forced_token_prob(logits[r].data<float>(), text[k0 + r], eot));
    }
    return probs;
}

class LongFormStream final : public SegmentStream {
public:
    LongFormStream(ModelView model, const std::string& audio_path,
                   const TranscribeOptions& options);

    std::optional<Segment> next() override;
    std::optional<WindowSegments> next_window() override;
    const RunInfo& info() const override { return info_; }
    const Timings& timings() const override { return timings_; }
    void forget_journal() override;

private:
    // Opens the run's journal: an interrupted run's windows and what its readings found, or a
    // new one.
    RunJournal::Opening open_journal(const std::string& audio_path);
    // Runs one write to the journal; when it fails the run goes on without one, saying so.
    void write_journal(const std::function<void()>& write);
    // Continues after the interrupted run's last complete window.
    void take_up(RunJournal::Opening& opening);
    // Writes down the window just decoded (its segments wait in pending_) and the state after it.
    void journal_window();
    // Decodes the window at seek_ and journals it.
    void decode_and_journal();
    // Where on the recording's timeline the windows decoded so far end.
    double decoded_to_s() const;
    void decode_next_window();
    DecodeResult decode_with_fallback(const nn::Tensor& features, int64_t window_index);
    // Moves the window's segments to their words; returns where the words say the next
    // window starts, if they say so.
    std::optional<int64_t> add_word_timing(const nn::Tensor& features, int window_frames,
                                           double time_offset_s, const WindowSplit& split,
                                           std::vector<Segment>& out);

    ModelView model_;
    TranscribeOptions options_;
    RunInfo info_;
    Timings timings_;
    std::unique_ptr<WindowSource> audio_;  // the windows' log-mel and the way back to the recording
    int64_t seek_ = 0;            // first mel frame of the next window
    int64_t windows_ = 0;         // windows decoded so far
    std::vector<int> all_tokens_;
    size_t prompt_reset_since_ = 0;
    double last_speech_timestamp_s_ = 0.0;
    std::deque<Segment> pending_;
    std::unique_ptr<RunJournal> journal_;  // null: the run is not journaled
};

LongFormStream::LongFormStream(ModelView model, const std::string& audio_path,
                               const TranscribeOptions& options)
    : model_(std::move(model)), options_(options) {
    if (options_.beam_size < 1) throw ComputeError("ビーム幅は 1 以上にしてください");
    if (!model_.tokenizer.language_token(options_.language))
        throw ComputeError("このモデルは言語 \"" + options_.language + "\" を扱えません");

    std::function<const vad::SileroVad&()> load_vad;
    if (options_.vad_filter)
        load_vad = [this]() -> const vad::SileroVad& { return model_.vad(options_.vad_model_path); };
    RunJournal::Opening opening;
    if (!options_.journal_folder.empty()) opening = open_journal(audio_path);
    const std::filesystem::path path = utf8_path(audio_path);
    try {
        // What an interrupted run's readings found spares this one reading the file through.
        if (opening.audio)
            audio_ = std::make_unique<WindowSource>(path, *opening.audio, model_.mel_filters, info_.audio);
        else
            audio_ = std::make_unique<WindowSource>(path, load_vad, model_.mel_filters, info_.audio, timings_);
    } catch (...) {
        // A journal that holds windows is kept for another try; a new one holds nothing.
        if (opening.windows.empty()) forget_journal();
        throw;
    }
    info_.duration_s = audio_->duration_s();
    info_.language = options_.language;
    if (audio_->content_frames() == 0) {  // nothing to decode: the stream is empty
        forget_journal();
        return;
    }
    // A new journal keeps what the readings found, before its first window.
    if (!opening.audio && opening.windows.empty())
        write_journal([this] { journal_->append_audio(audio_->facts()); });
    take_up(opening);
}

void LongFormStream::write_journal(const std::function<void()>& write) {
    if (!journal_) return;
    try {
        write();
    } catch (const JournalError& e) {
        // The run itself goes on; the journal still holds what was written before.
        info_.journal.problems.push_back(std::string(e.what()) + "。これより後の途中経過は残りません。");
        journal_.reset();
    }
}

RunJournal::Opening LongFormStream::open_journal(const std::string& audio_path) {
    JournalSetup setup;
    setup.folder = options_.journal_folder;
    setup.audio_file = utf8_path(audio_path);
    setup.model_file = model_.model_file;
    setup.options = options_;
    setup.forms = model_.net.compute_forms();
    setup.n_vocab = model_.tokenizer.n_vocab();
    RunJournal::Opening opening = RunJournal::open(setup);
    journal_ = std::move(opening.journal);
    info_.journal.problems = std::move(opening.problems);
    return opening;
}

void LongFormStream::take_up(RunJournal::Opening& opening) {
    if (opening.windows.empty()) return;

    // The state after the last complete window, exactly as that run left it; its segments are
    // yielded first, as if they had just been decoded.
    for (JournalWindow& w : opening.windows) {
        for (Segment& s : w.segments) {
            all_tokens_.insert(all_tokens_.end(), s.tokens.begin(), s.tokens.end());
            pending_.push_back(std::move(s));
        }
        seek_ = w.seek_frames;
        windows_ = w.windows;
        prompt_reset_since_ = static_cast<size_t>(w.prompt_reset_since);
        last_speech_timestamp_s_ = w.last_speech_timestamp_s;
    }
    info_.journal.windows_resumed = static_cast<int64_t>(opening.windows.size());
    info_.journal.resumed_at_s = decoded_to_s();
}

double LongFormStream::decoded_to_s() const {
    double at_s = static_cast<double>(std::min(seek_, audio_->content_frames())) * kHopSamples / kSampleRate;
    if (audio_->mapped()) at_s = audio_->timeline().map_end(at_s);
    return std::min(at_s, info_.duration_s);
}

void LongFormStream::journal_window() {
    if (!journal_) return;
    JournalWindow w;
    w.segments.assign(pending_.begin(), pending_.end());
    w.seek_frames = seek_;
    w.windows = windows_;
    w.prompt_reset_since = prompt_reset_since_;
    w.last_speech_timestamp_s = last_speech_timestamp_s_;
    write_journal([&] { journal_->append(w); });
}

void LongFormStream::forget_journal() {
    if (!journal_) return;
    try {
        journal_->remove();
    } catch (const JournalError& e) {
        info_.journal.problems.push_back(std::string(e.what()) + "。");
    }
    journal_.reset();
}

void LongFormStream::decode_and_journal() {
    try {
        decode_next_window();
    } catch (...) {
        rethrow_as_compute_error("音声の認識に失敗しました");
    }
    journal_window();
}

std::optional<Segment> LongFormStream::next() {
    while (pending_.empty() && seek_ < audio_->content_frames()) decode_and_journal();
    if (pending_.empty()) return std::nullopt;
    Segment s = std::move(pending_.front());
    pending_.pop_front();
    return s;
}

std::optional<WindowSegments> LongFormStream::next_window() {
    // Segments at hand (an interrupted run's, or a window's that next() left) come first.
    if (pending_.empty()) {
        if (seek_ >= audio_->content_frames()) return std::nullopt;
        decode_and_journal();
    }
    WindowSegments w;
    w.segments.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
    pending_.clear();
    // After the last window the rest of the recording needs no decoding: silence the voice
    // filter left out, or audio that could not be read.
    w.decoded_to_s = seek_ < audio_->content_frames() ? decoded_to_s() : info_.duration_s;
    return w;
}

DecodeResult LongFormStream::decode_with_fallback(const nn::Tensor& features,
                                                  int64_t window_index) {
    DecodeOptions opts;
    opts.language = options_.language;
    opts.previous_tokens.assign(all_tokens_.begin() + static_cast<std::ptrdiff_t>(prompt_reset_since_),
                                all_tokens_.end());
    DecodeResult result;
    for (const double t : kFallbackTemperatures) {
        opts.temperature = t;
        opts.beam_size = t > 0 ? 1 : options_.beam_size;
        opts.best_of = 5;
        // Repeatable runs: the sampler's seed depends only on the window and the temperature.
        opts.seed = static_cast<uint64_t>(window_index) * 1000 + static_cast<uint64_t>(t * 10);
        result = decode_window(model_.net, model_.tokenizer, features, opts);
        timings_.decoder_steps += result.decoder_steps;
        if (!options_.temperature_fallback) break;
        bool needs_fallback = result.compression_ratio > kCompressionRatioThreshold ||
                              result.avg_logprob < kLogprobThreshold;
        // A silent window is skipped later, not retried.
        if (result.no_speech_prob > kNoSpeechThreshold && result.avg_logprob < kLogprobThreshold)
            needs_fallback = false;
        if (!needs_fallback) break;
    }
    // The temperatures shared one cache; nothing else of this window decodes with it.
    model_.net.release_spare_cache();
    return result;
}

void LongFormStream::decode_next_window() {
    const double time_offset_s = static_cast<double>(seek_) * kHopSamples / kSampleRate;

    // The network sets its own threads: all it was given for the encoder, its decoder setting for steps.
    auto start = Clock::now();
    const std::optional<nn::Tensor> window = audio_->window(seek_);
    if (!window) return;  // the file could not be read this far
    const int window_frames = static_cast<int>(std::min(kWindowFrames, audio_->content_frames() - seek_));
    const nn::Tensor features = model_.net.encode(*window);
    timings_.encoder_s += seconds_since(start);
    ++timings_.windows;

    start = Clock::now();
    const DecodeResult result = decode_with_fallback(features, windows_++);
    timings_.decoder_s += seconds_since(start);
    timings_.tokens += static_cast<int64_t>(result.tokens.size());

    if (result.no_speech_prob > kNoSpeechThreshold && !(result.avg_logprob > kLogprobThreshold)) {
        seek_ += window_frames;  // silence: nothing of this window is kept
        return;
    }

    const WindowSplit split =
        split_window(result.tokens, model_.tokenizer, time_offset_s, window_frames);
    std::vector<Segment> current;
    for (const WindowSegment& ws : split.segments) {
        Segment s;
        s.start_s = ws.start_s;
        s.end_s = ws.end_s;
        s.text = ws.text;
        s.tokens = ws.tokens;
        s.avg_logprob = result.avg_logprob;
        s.compression_ratio = result.compression_ratio;
        s.no_speech_prob = result.no_speech_prob;
        s.temperature = result.temperature;
        current.push_back(std::move(s));
    }

    int64_t next_seek = seek_ + split.seek_advance_frames;
    if (options_.word_timestamps && !current.empty()) {
        start = Clock::now();
        if (const auto words_seek =
                add_word_timing(features, window_frames, time_offset_s, split, current))
            next_seek = *words_seek;
        timings_.align_s += seconds_since(start);
    }
    // A window always moves forward, whatever the timestamps said.
    seek_ = std::max(next_seek, seek_ + 1);

    for (Segment& s : current) {
        if (is_empty_segment(s.start_s, s.end_s, s.text)) {
            s.text.clear();
            s.tokens.clear();
            s.words.clear();
        }
        all_tokens_.insert(all_tokens_.end(), s.tokens.begin(), s.tokens.end());
    }
    if (!options_.condition_on_previous_text || result.temperature > kPromptResetTemperature)
        prompt_reset_since_ = all_tokens_.size();

    for (Segment& s : current) {
        if (audio_->mapped()) {
            map_span(audio_->timeline(), s.start_s, s.end_s);
            for (Word& w : s.words) map_span(audio_->timeline(), w.start_s, w.end_s);
        }
        pending_.push_back(std::move(s));
    }
}

std::optional<int64_t> LongFormStream::add_word_timing(const nn::Tensor& features,
                                                       int window_frames, double time_offset_s,
                                                       const WindowSplit& split,
                                                       std::vector<Segment>& out) {
    const Tokenizer& tok = model_.tokenizer;
    align::AlignInput in;
    in.num_frames = window_frames;
    in.time_offset_s = time_offset_s;
    in.language = options_.language;
    in.last_speech_timestamp_s = last_speech_timestamp_s_;
    in.eot = tok.eot();
    in.token_bytes = [&tok](int id) { return tok.token_bytes(id); };
    in.segments = split.segments;

    const std::vector<int> text = align::window_text_tokens(in.segments, tok.eot());
    nn::Tensor qk;  // (heads, tokens, positions); in.scores points into it
    if (!text.empty()) {
        std::vector<int> forced = {tok.sot(), *tok.language_token(options_.language),
                                   tok.transcribe(), tok.no_timestamps()};
        forced.insert(forced.end(), text.begin(), text.end());
        forced.push_back(tok.eot());
        const ForcedPass pass = model_.net.forced_pass(features, forced, model_.heads, false);
        in.token_probs = text_token_probs(model_.net, pass.hidden, text, tok.eot());
        qk = pass.cross_qk;
        in.scores = {qk.data<float>(), static_cast<int>(qk.size(0)),
                     static_cast<int>(qk.size(1)), static_cast<int>(qk.size(2))};
    }
    align::WindowAlignment wa = align::align_window(in);
    last_speech_timestamp_s_ = wa.last_speech_timestamp_s;
    const std::optional<int> seek =
        align::next_seek_after_words(wa.segments, time_offset_s, split.single_timestamp_ending);
    for (size_t i = 0; i < out.size() && i < wa.segments.size(); ++i) {
        out[i].start_s = wa.segments[i].start_s;
        out[i].end_s = wa.segments[i].end_s;
        out[i].words = std::move(wa.segments[i].words);
    }
    return seek;
}

}  // namespace

std::unique_ptr<SegmentStream> transcribe_long_form(const ModelView& model,
                                                    const std::string& audio_path,
                                                    const TranscribeOptions& options) {
    return std::make_unique<LongFormStream>(model, audio_path, options);
}

}  // namespace olvadin::speech
