// The released Whisper weights on real speech: the publisher's checkpoints, downloaded once
// through our own store into a folder that outlives the run, transcribe the Japanese meeting of
// the shared fixtures. What random weights cannot show is checked here: the words come out
// right (character error rate within a bound measured on these files), the voice filter keeps
// silence and noise out, and the minutes and a Word file hold the real text.
//
// Skipped, saying why, only when huggingface.co cannot be reached; any other failure to get the
// model (a wrong digest, a damaged file) fails.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cer.h"
#include "core/transcriber.h"
#include "fixtures.h"
#include "platform/process.h"
#include "real_models.h"
#include "speech/engine/engine.h"
#include "speech/errors.h"
#include "speech/model/ggml_file.h"
#include "speech/store/model_store.h"
#include "speech/text/utf8.h"
#ifdef OLVADIN_REAL_MODEL_WORD
#include "docx_reader.h"
#include "ui/docx/word_export.h"
#endif

namespace olvadin {
namespace {

namespace fs = std::filesystem;
using testing::character_error_rate;
using testing::fixture;
using testing::read_file;
using testing::ScratchDir;

// Measured on the clean meeting (NFKC-style folding, punctuation, symbols and spaces removed):
// tiny int8 14.6 % natively (AVX-512), 12.6 % on the AVX2 path, float32 12.0 %; small int8 2.4 %,
// float32 2.8 %. The bounds leave room for the other instruction-set paths' near ties, not for
// a broken front end, tokenizer or decoder (those give 50 % and more).
constexpr double kTinyCerBound = 0.20;
constexpr double kSmallCerBound = 0.06;

std::string reference_text() {
    const auto ref = nlohmann::json::parse(read_file(fixture("speech-ja/reference.json")));
    std::string text;
    for (const auto& u : ref["utterances"]) text += u["text"].get<std::string>();
    return text;
}

struct Transcribed {
    std::vector<speech::Segment> segments;
    std::string text;
};

Transcribed transcribe(speech::WhisperModel& model, const std::string& audio) {
    speech::TranscribeOptions options;  // beam 5, word timestamps, voice filter, fallback
    options.language = "ja";
    auto stream = model.transcribe(fixture(audio).string(), options);
    Transcribed run;
    while (auto s = stream->next()) {
        run.text += s->text;
        run.segments.push_back(std::move(*s));
    }
    return run;
}

speech::WhisperModel& loaded(const std::string& name, const fs::path& path) {
    static std::map<std::string, std::unique_ptr<speech::WhisperModel>> models;
    auto& m = models[name];
    if (!m) m = speech::WhisperModel::load(speech::utf8_string(path), "cpu", "int8");
    return *m;
}

TEST(RealModel, TinyTranscribesTheMeeting) {
    OLVADIN_REQUIRE_REAL_MODEL("tiny", path);
    const Transcribed run = transcribe(loaded("tiny", *path), "speech-ja/meeting-ojt.flac");
    const double cer = character_error_rate(reference_text(), run.text);
    RecordProperty("cer_percent", std::to_string(cer * 100));
    EXPECT_LE(cer, kTinyCerBound) << run.text;
    ASSERT_FALSE(run.segments.empty());
    // The first utterance starts at 0.80 s; the twelve seconds of silence from 94.7 s hold none.
    EXPECT_NEAR(run.segments.front().start_s, 0.8, 1.0);
    for (size_t i = 0; i < run.segments.size(); ++i) {
        const auto& s = run.segments[i];
        EXPECT_LE(s.start_s, s.end_s) << i;
        if (i > 0) {
            EXPECT_GE(s.start_s, run.segments[i - 1].start_s) << i;
        }
        EXPECT_FALSE(s.start_s > 96.0 && s.start_s < 106.0) << "segment in the silence at " << s.start_s;
    }
    EXPECT_LE(run.segments.back().end_s, 185.7);
}

TEST(RealModel, TinyVocabularyIsTheReferenceVocabulary) {
    OLVADIN_REQUIRE_REAL_MODEL("tiny", path);
    // The fixture's ggml model carries the reference implementation's multilingual vocabulary.
    const speech::ModelFile hf = speech::ModelFile::open(*path);
    const speech::ModelFile ggml = speech::ModelFile::open(fixture("whisper/micro-f16.bin"));
    EXPECT_EQ(hf.vocabulary(), ggml.vocabulary());
    EXPECT_EQ(hf.hparams().n_vocab, ggml.hparams().n_vocab);
    EXPECT_FALSE(hf.alignment_heads().empty());
}

TEST(RealModel, SilenceAndNoiseGiveNoSegments) {
    OLVADIN_REQUIRE_REAL_MODEL("tiny", path);
    for (const char* audio : {"audio/silence-10s.wav", "audio/noise-10s.wav"}) {
        SCOPED_TRACE(audio);
        const Transcribed run = transcribe(loaded("tiny", *path), audio);
        EXPECT_TRUE(run.segments.empty()) << run.text;
    }
}

TEST(RealModel, SmallTranscribesTheMeeting) {
    if (!std::getenv("OLVADIN_REAL_SMALL")) GTEST_SKIP() << "set OLVADIN_REAL_SMALL=1 to run the small model too";
    OLVADIN_REQUIRE_REAL_MODEL("small", path);
    const Transcribed run = transcribe(loaded("small", *path), "speech-ja/meeting-ojt.flac");
    const double cer = character_error_rate(reference_text(), run.text);
    RecordProperty("cer_percent", std::to_string(cer * 100));
    EXPECT_LE(cer, kSmallCerBound) << run.text;
}

// olvadin-cli as a user runs it with a model of their own: the minutes in the working folder.
TEST(RealModel, CliWritesMinutesOfTheRealText) {
    OLVADIN_REQUIRE_REAL_MODEL("tiny", path);
    ScratchDir cwd, cache, io;
    platform::ProcessLaunch launch;
    launch.working_folder = cwd.path();
#ifdef _WIN32
    launch.environment = {{"LOCALAPPDATA", speech::utf8_string(cache.path())}};
#else
    launch.environment = {{"XDG_CACHE_HOME", speech::utf8_string(cache.path())}};
#endif
    launch.output_file = io / "out";
    launch.error_file = io / "err";
    const int status = platform::run_process(
        OLVADIN_CLI, {"--model", speech::utf8_string(*path), speech::utf8_string(fixture("speech-ja/meeting-ojt.flac"))},
        launch);
    ASSERT_EQ(status, 0) << read_file(io / "err");
    const std::string md = read_file(cwd / "meeting-ojt_議事録.md");
    const std::string txt = read_file(cwd / "meeting-ojt_議事録.txt");
    EXPECT_EQ(md.rfind("# 議事録", 0), 0u);
    EXPECT_NE(txt.find("よろしくお願いします"), std::string::npos) << txt;
    // The text file is "[H:MM:SS] text" lines; the times fold away as digits and symbols would
    // not, so they are cut before comparing.
    std::string spoken;
    for (size_t at = 0; at < txt.size();) {
        size_t end = txt.find('\n', at);
        if (end == std::string::npos) end = txt.size();
        const std::string line = txt.substr(at, end - at);
        const size_t close = line.find("] ");
        spoken += close == std::string::npos ? line : line.substr(close + 2);
        at = end + 1;
    }
    EXPECT_LE(character_error_rate(reference_text(), spoken), kTinyCerBound);
}

#ifdef OLVADIN_REAL_MODEL_WORD
TEST(RealModel, WordMinutesHoldTheRealText) {
    OLVADIN_REQUIRE_REAL_MODEL("tiny", path);
    core::Transcriber transcriber(speech::utf8_string(*path), "cpu", "int8");
    const core::Transcript t = transcriber.transcribe(fixture("speech-ja/meeting-ojt.flac").string());
    ASSERT_FALSE(t.segments.empty());
    ScratchDir dir;
    const fs::path file = dir / "会議_議事録.docx";
    ui::save_docx(t, speech::utf8_string(file));
    const auto paragraphs = testing::read_paragraphs(testing::read_document_xml(file));
    ASSERT_EQ(paragraphs.size(), t.segments.size() + 1);
    std::string text;
    for (size_t i = 1; i < paragraphs.size(); ++i)
        for (const auto& run : paragraphs[i].runs) text += run.text;
    EXPECT_NE(text.find(t.segments[0].text), std::string::npos);
    EXPECT_NE(text.find("お疲れ"), std::string::npos) << text;
}
#endif

}  // namespace
}  // namespace olvadin
