// The long-form loop end to end on the micro model: segments and words against the reference
// runs, the voice filter's time mapping, laziness and the errors a caller sees.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef __linux__
#include <sched.h>
#endif

#include "platform/process.h"
#include "speech/audio/decode.h"
#include "speech/engine/engine.h"
#include "speech/errors.h"
#include "audio_files.h"
#include "expect_throw.h"
#include "fixtures.h"

namespace olvadin::speech {
namespace {

using olvadin::testing::fixture;
using nlohmann::json;

// One float32 model for every test: loading it is the slow part.
WhisperModel& micro_model() {
    static std::unique_ptr<WhisperModel> model =
        WhisperModel::load(fixture("whisper/micro-f16.bin").string(), "cpu", "float32");
    return *model;
}

json read_json(const std::string& relative) {
    std::ifstream in(fixture(relative));
    return json::parse(in);
}

std::vector<Segment> run(const std::string& audio, const TranscribeOptions& options) {
    auto stream = micro_model().transcribe(fixture(audio).string(), options);
    std::vector<Segment> out;
    while (auto s = stream->next()) out.push_back(std::move(*s));
    return out;
}

TranscribeOptions reference_options(int beam, bool words) {
    TranscribeOptions o;
    o.beam_size = beam;
    o.word_timestamps = words;
    o.vad_filter = false;
    o.temperature_fallback = false;
    o.condition_on_previous_text = true;
    return o;
}

struct ReferenceRun {
    const char* json_file;
    const char* run;
    const char* audio;
    int beam;
    bool words;
};

class ReferenceRunTest : public ::testing::TestWithParam<ReferenceRun> {};

TEST_P(ReferenceRunTest, SegmentsAndWordsMatch) {
    OLVADIN_REQUIRE_FIXTURES();
    const ReferenceRun& p = GetParam();
    const json ref = read_json(std::string("whisper/") + p.json_file)[p.run]["segments"];
    const std::vector<Segment> got = run(std::string("whisper/") + p.audio,
                                         reference_options(p.beam, p.words));

    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("segment " + std::to_string(i) + " (window at frame " +
                     std::to_string(ref[i]["seek"].get<int>()) + ")");
        const json& r = ref[i];
        EXPECT_EQ(got[i].tokens, r["tokens"].get<std::vector<int>>());
        EXPECT_EQ(got[i].text, r["text"].get<std::string>());
        EXPECT_NEAR(got[i].start_s, r["start"].get<double>(), 1e-6);
        EXPECT_NEAR(got[i].end_s, r["end"].get<double>(), 1e-6);
        if (!p.words) {
            EXPECT_TRUE(got[i].words.empty());
            continue;
        }
        const json& rw = r["words"];
        ASSERT_EQ(got[i].words.size(), rw.size());
        for (size_t k = 0; k < rw.size(); ++k) {
            SCOPED_TRACE("word " + std::to_string(k));
            EXPECT_EQ(got[i].words[k].text, rw[k]["word"].get<std::string>());
            EXPECT_NEAR(got[i].words[k].start_s, rw[k]["start"].get<double>(), 1e-6);
            EXPECT_NEAR(got[i].words[k].end_s, rw[k]["end"].get<double>(), 1e-6);
            EXPECT_NEAR(got[i].words[k].probability, rw[k]["probability"].get<double>(), 1e-4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ReferenceRunTest,
    ::testing::Values(
        ReferenceRun{"reference.json", "transcribe_40s_beam5", "speech-40s.wav", 5, false},
        ReferenceRun{"reference.json", "transcribe_40s_greedy", "speech-40s.wav", 1, false},
        ReferenceRun{"reference.json", "transcribe_3s_greedy", "speech-3s.wav", 1, false},
        ReferenceRun{"reference-words.json", "transcribe_40s_beam5_words", "speech-40s.wav", 5,
                     true},
        ReferenceRun{"reference-words.json", "transcribe_3s_greedy_words", "speech-3s.wav", 1,
                     true}),
    [](const ::testing::TestParamInfo<ReferenceRun>& info) { return std::string(info.param.run); });

TranscribeOptions filtered_options() {
    TranscribeOptions o = reference_options(5, true);
    o.vad_filter = true;
    o.vad_model_path = fixture("engine-facts/silero_vad_v6.2.1.jit").string();
    return o;
}

TEST(VoiceFilter, SilenceAndNoiseGiveNoSegment) {
    OLVADIN_REQUIRE_FIXTURES();
    for (const char* audio : {"audio/silence-10s.wav", "audio/noise-10s.wav"}) {
        SCOPED_TRACE(audio);
        auto stream = micro_model().transcribe(fixture(audio).string(), filtered_options());
        EXPECT_FALSE(stream->next().has_value());
        EXPECT_NEAR(stream->info().duration_s, 10.0, 0.01);
        EXPECT_EQ(stream->timings().windows, 0);
    }
}

// Times come back on the recording's own timeline: inside the spoken parts (as padded by the
// filter), never deep in the 5.01 s or 8.62 s pauses, and the utterance after the long pause
// near 28 s rather than where it sits in the joined audio (about 8 s earlier).
TEST(VoiceFilter, TimesMapBackToTheRecording) {
    OLVADIN_REQUIRE_FIXTURES();
    struct Span {
        double start_s, end_s;
    };
    const std::vector<Span> utterances = {{0.50, 4.76},   {6.27, 10.09},  {15.10, 19.39},
                                          {28.01, 32.37}, {34.88, 37.67}, {38.68, 42.63}};
    constexpr double kSlack = 0.4 + 0.1;  // the filter's padding plus a frame or two
    // The filter only cuts at silences of 2 s or more, so shorter gaps (1.51 s, 1.01 s and,
    // depending on the voice probabilities, 2.51 s) may stay in the decoded audio.
    constexpr double kKeptGap_s = 3.0;
    std::vector<Span> allowed;
    for (const Span& u : utterances) {
        if (!allowed.empty() && u.start_s - allowed.back().end_s < kKeptGap_s)
            allowed.back().end_s = u.end_s;
        else
            allowed.push_back(u);
    }
    ASSERT_EQ(allowed.size(), 3u);
    auto near_speech = [&](double t) {
        for (const Span& a : allowed)
            if (t >= a.start_s - kSlack && t <= a.end_s + kSlack) return true;
        return false;
    };
    const Span fourth = utterances[3];

    for (const bool words : {false, true}) {
        SCOPED_TRACE(words ? "word timestamps on" : "word timestamps off");
        TranscribeOptions o = filtered_options();
        o.word_timestamps = words;
        const std::vector<Segment> segments = run("audio/meeting-ja.wav", o);
        ASSERT_FALSE(segments.empty());

        bool reaches_fourth = false;
        double previous_end_s = 0;
        for (const Segment& s : segments) {
            SCOPED_TRACE(std::to_string(s.start_s) + " .. " + std::to_string(s.end_s));
            EXPECT_GE(s.start_s, previous_end_s - 1e-9);  // in order, no overlap
            EXPECT_LE(s.start_s, s.end_s);
            previous_end_s = s.end_s;
            if (s.text.empty()) continue;  // emptied segments make no claim about speech
            std::vector<double> times = {s.start_s, s.end_s};
            for (const Word& w : s.words) {
                EXPECT_LE(w.start_s, w.end_s);
                times.push_back(w.start_s);
                times.push_back(w.end_s);
            }
            for (const double t : times) {
                EXPECT_TRUE(near_speech(t)) << t;
                if (t >= fourth.start_s - kSlack && t <= fourth.end_s + kSlack)
                    reaches_fourth = true;
            }
        }
        EXPECT_TRUE(reaches_fourth) << "no time reported in the utterance at 28.01 s";
    }
}

// A window is decoded only when a segment beyond those at hand is asked for.
TEST(LongFormStream, DecodesWindowsOnDemand) {
    OLVADIN_REQUIRE_FIXTURES();
    auto stream = micro_model().transcribe(fixture("whisper/speech-40s.wav").string(),
                                           reference_options(5, false));
    EXPECT_EQ(stream->timings().windows, 0);
    EXPECT_NEAR(stream->info().duration_s, 674096.0 / 16000, 1e-9);

    // The first window of this run holds two segments, the second one one.
    ASSERT_TRUE(stream->next());
    EXPECT_EQ(stream->timings().windows, 1);
    EXPECT_GT(stream->timings().encoder_s, 0.0);
    ASSERT_TRUE(stream->next());
    EXPECT_EQ(stream->timings().windows, 1);
    ASSERT_TRUE(stream->next());
    EXPECT_EQ(stream->timings().windows, 2);
    while (stream->next()) {
    }
    EXPECT_EQ(stream->timings().windows, 3);
    EXPECT_FALSE(stream->next().has_value());  // stays finished
}

// Read window by window, the run gives the same segments, one window per call, each window's
// together, and says how far it has got: further with every window, the whole recording at
// the end.
TEST(LongFormStream, GivesTheSegmentsWindowByWindow) {
    OLVADIN_REQUIRE_FIXTURES();
    const std::vector<Segment> whole = run("whisper/speech-40s.wav", reference_options(5, false));
    auto stream = micro_model().transcribe(fixture("whisper/speech-40s.wav").string(),
                                           reference_options(5, false));
    std::vector<Segment> got;
    std::vector<size_t> per_window;
    double decoded_to_s = 0;
    while (auto w = stream->next_window()) {
        EXPECT_EQ(stream->timings().windows, static_cast<int>(per_window.size()) + 1);
        EXPECT_GT(w->decoded_to_s, decoded_to_s);
        decoded_to_s = w->decoded_to_s;
        per_window.push_back(w->segments.size());
        for (Segment& s : w->segments) got.push_back(std::move(s));
    }
    EXPECT_EQ(per_window.size(), 3u);
    EXPECT_EQ(per_window[0], 2u);  // as DecodesWindowsOnDemand found
    EXPECT_EQ(decoded_to_s, stream->info().duration_s);
    EXPECT_FALSE(stream->next_window());  // stays finished
    ASSERT_EQ(got.size(), whole.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].tokens, whole[i].tokens);
        EXPECT_EQ(got[i].start_s, whole[i].start_s);
    }
}

// The run's work counters. A greedy window costs its prompt pass plus one pass per sampled
// token (the last pass yields the end token); beam search needs at least as many; word
// timing is timed apart from decoding, and only when it runs.
TEST(LongFormStream, CountsDecoderStepsTokensAndAlignTime) {
    OLVADIN_REQUIRE_FIXTURES();
    struct Case {
        const char* audio;
        int beam;
        bool words;
    };
    for (const Case& c : {Case{"whisper/speech-3s.wav", 1, true}, Case{"whisper/speech-40s.wav", 1, false},
                          Case{"whisper/speech-40s.wav", 5, true}}) {
        SCOPED_TRACE(std::string(c.audio) + " beam " + std::to_string(c.beam));
        auto stream = micro_model().transcribe(fixture(c.audio).string(), reference_options(c.beam, c.words));
        while (stream->next()) {
        }
        const Timings& t = stream->timings();
        ASSERT_GT(t.windows, 0);
        EXPECT_GT(t.tokens, 0);
        if (c.beam == 1)
            EXPECT_EQ(t.decoder_steps, t.tokens + t.windows);
        else
            EXPECT_GE(t.decoder_steps, t.tokens + t.windows);
        EXPECT_EQ(t.align_s > 0.0, c.words);
    }
}

TEST(LongFormStream, UndecodableAudioThrowsAudioError) {
    OLVADIN_REQUIRE_FIXTURES();
    for (const char* name : {"audio/does-not-exist.wav", "audio/not-audio.mp3"}) {
        SCOPED_TRACE(name);
        const std::string path = fixture(name).string();
        try {
            micro_model().transcribe(path, reference_options(1, false));
            ADD_FAILURE() << "no exception";
        } catch (const AudioError& e) {
            EXPECT_NE(std::string(e.what()).find(fixture(name).filename().string()),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(LongFormStream, MissingVoiceModelIsModelFileError) {
    OLVADIN_REQUIRE_FIXTURES();
    TranscribeOptions o = filtered_options();
    o.vad_model_path = (fixture("engine-facts") / "no-such-vad.jit").string();
    EXPECT_THROW_WITH_MESSAGE(micro_model().transcribe(fixture("whisper/speech-3s.wav").string(), o), ModelFileError, "no-such-vad.jit");
}

TEST(LongFormStream, EmptyAudioGivesEmptyStream) {
    OLVADIN_REQUIRE_FIXTURES();
    for (const bool vad : {false, true}) {
        TranscribeOptions o = filtered_options();
        o.vad_filter = vad;
        auto stream = micro_model().transcribe(fixture("audio/empty.wav").string(), o);
        EXPECT_FALSE(stream->next().has_value());
        EXPECT_EQ(stream->info().duration_s, 0.0);
        EXPECT_EQ(stream->timings().windows, 0);
    }
}

// One sample that is not a number, two seconds into real speech, used to fail the whole run in
// the int8 encoder's quantisation. It is now silence, and the run says so.
TEST(LongFormStream, NotANumberSampleDoesNotLoseTheRun) {
    OLVADIN_REQUIRE_FIXTURES();
    std::vector<float> samples = decode_audio(fixture("whisper/speech-3s.wav"));
    ASSERT_GT(samples.size(), size_t{2 * kSampleRate});
    samples[2 * kSampleRate] = std::numeric_limits<float>::quiet_NaN();
    olvadin::testing::ScratchDir dir;
    const std::filesystem::path path = dir / "nan-at-2s.wav";
    std::ofstream(path, std::ios::binary) << olvadin::testing::float_wav<float>(kSampleRate, 1, samples);
    static const std::unique_ptr<WhisperModel> int8_model =
        WhisperModel::load(fixture("whisper/micro-f16.bin").string(), "cpu", "int8");
    for (const bool vad : {false, true}) {
        SCOPED_TRACE(vad ? "voice filter on" : "voice filter off");
        TranscribeOptions o = filtered_options();
        o.vad_filter = vad;
        auto stream = int8_model->transcribe(path.string(), o);
        while (stream->next()) {
        }
        EXPECT_EQ(stream->info().audio.non_finite_samples, 1);
        EXPECT_TRUE(stream->info().audio.damaged());
        EXPECT_NEAR(stream->info().duration_s, samples.size() / double(kSampleRate), 1e-9);
    }
}

// Speech in two packets two hours apart: the gap is neither decoded nor held, with or without
// the voice filter, and what is found in the second packet is placed two hours in.
TEST(LongFormStream, GapsAreSkippedAndTimesKept) {
    OLVADIN_REQUIRE_FIXTURES();
    const std::vector<float> speech = decode_audio(fixture("whisper/speech-3s.wav"));
    std::vector<int16_t> pcm(speech.size());
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(speech[i] * 32767.0f);
    constexpr int64_t kApartMs = 2 * 3600 * 1000;
    const double length_s = pcm.size() / double(kSampleRate);
    olvadin::testing::ScratchDir dir;
    const std::filesystem::path path = dir / "two-hours-apart.mkv";
    std::ofstream(path, std::ios::binary)
        << olvadin::testing::matroska_pcm({0, kApartMs}, kApartMs + length_s * 1000, pcm);

    for (const bool vad : {false, true}) {
        SCOPED_TRACE(vad ? "voice filter on" : "voice filter off");
        TranscribeOptions o = filtered_options();
        o.vad_filter = vad;
        auto stream = micro_model().transcribe(path.string(), o);
        std::vector<Segment> segments;
        while (auto s = stream->next()) segments.push_back(std::move(*s));
        EXPECT_NEAR(stream->info().duration_s, kApartMs / 1000.0 + length_s, 1e-3);
        EXPECT_EQ(stream->info().audio.silence_stretches, 1);
        // Only the two packets' 6 s are encoded: a window or two, not 240.
        EXPECT_LE(stream->timings().windows, 2);
        ASSERT_FALSE(segments.empty());
        // A segment may run from one packet into the other, as it may across a pause the
        // filter removed; each time itself lies in a packet.
        constexpr double kSlack = 0.02;
        const auto in_a_packet = [&](double t) {
            return (t >= -kSlack && t <= length_s + kSlack) ||
                   (t >= kApartMs / 1000.0 - kSlack && t <= kApartMs / 1000.0 + length_s + kSlack);
        };
        bool second = false;
        for (const Segment& s : segments) {
            std::vector<double> times = {s.start_s, s.end_s};
            for (const Word& w : s.words) times.insert(times.end(), {w.start_s, w.end_s});
            for (const double t : times) {
                EXPECT_TRUE(in_a_packet(t)) << t;
                second = second || t > length_s + kSlack;
            }
        }
        EXPECT_TRUE(second) << "nothing placed in the second packet";
    }
}

// A file that cannot be read to its end gives the transcript of what was read, whether it was
// cut before the run (the first reading sees it) or while the run went on (a later reading
// does), and the run's report says where reading stopped.
TEST(LongFormStream, FileCutShortGivesTheTranscriptOfWhatWasRead) {
    OLVADIN_REQUIRE_FIXTURES();
    const std::string bytes = olvadin::testing::read_file(fixture("whisper/speech-40s.wav"));
    const std::string cut = bytes.substr(0, 44 + 2 * 20 * kSampleRate);  // 20 s of 42.13
    olvadin::testing::ScratchDir dir;
    const std::filesystem::path path = dir / "cut.wav";
    for (const bool during_run : {false, true}) {
        for (const bool vad : {false, true}) {
            SCOPED_TRACE(std::string(during_run ? "cut during the run" : "cut before") +
                         (vad ? ", voice filter on" : ", voice filter off"));
            std::ofstream(path, std::ios::binary) << (during_run ? bytes : cut);
            TranscribeOptions o = filtered_options();
            o.vad_filter = vad;
            o.word_timestamps = false;
            auto stream = micro_model().transcribe(path.string(), o);
            if (during_run) std::ofstream(path, std::ios::binary) << cut;
            std::vector<Segment> segments;
            while (auto s = stream->next()) segments.push_back(std::move(*s));

            EXPECT_FALSE(segments.empty());
            const AudioDecodeReport& report = stream->info().audio;
            EXPECT_NEAR(report.read_stopped_s, 20.0, 1e-9);
            EXPECT_FALSE(report.read_stop_reason.empty());
            EXPECT_NEAR(stream->info().duration_s, during_run ? 674096.0 / kSampleRate : 20.0, 1e-9);
        }
    }
}

TEST(LongFormStream, RejectsBadOptions) {
    OLVADIN_REQUIRE_FIXTURES();
    TranscribeOptions o = reference_options(0, false);
    EXPECT_THROW(micro_model().transcribe(fixture("whisper/speech-3s.wav").string(), o),
                 ComputeError);
    o = reference_options(1, false);
    o.language = "xx";
    EXPECT_THROW(micro_model().transcribe(fixture("whisper/speech-3s.wav").string(), o),
                 ComputeError);
}

// The engine keeps to the CPUs it is given, and by default to those this process may run on
// (not the machine's cores): the network's threads as it reports them, and the threads the
// process gains while a run goes on, OpenMP's pool and the decoder's team. Each load happens
// on a fresh thread, whose OpenMP pool is its own.
TEST(Engine, KeepsToTheThreadsItIsGiven) {
    OLVADIN_REQUIRE_FIXTURES();
    const int usable = platform::usable_cpus();
    const struct {
        const char* name;
        int asked;
        bool pinned_to_one;  // the loading thread's affinity is one CPU, as under taskset -c 0
        int threads, decoder_threads;
    } cases[] = {
        {"default", 0, false, usable, std::min(4, usable)},
        {"two", 2, false, 2, 2},
        {"six: the decoder's team stays at four", 6, false, 6, 4},
#ifdef __linux__
        {"default on one CPU", 0, true, 1, 1},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::thread run([&] {
#ifdef __linux__
            if (c.pinned_to_one) {
                cpu_set_t set;
                CPU_ZERO(&set);
                ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
                int first = 0;
                while (!CPU_ISSET(first, &set)) ++first;
                CPU_ZERO(&set);
                CPU_SET(first, &set);
                ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
            }
#endif
            const int before = platform::thread_count();
            const std::unique_ptr<WhisperModel> model = WhisperModel::load(
                fixture("whisper/micro-f16.bin").string(), "cpu", "int8", ModelStore(), {}, c.asked);
            EXPECT_EQ(model->compute_forms().threads, c.threads);
            EXPECT_EQ(model->compute_forms().decoder_threads, c.decoder_threads);
            auto stream = model->transcribe(fixture("whisper/speech-3s.wav").string(), filtered_options());
            while (stream->next()) {
            }
            EXPECT_LE(platform::thread_count() - before, (c.threads - 1) + (c.decoder_threads - 1));
        });
        run.join();
    }
}

}  // namespace
}  // namespace olvadin::speech
