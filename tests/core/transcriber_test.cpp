#include "core/transcriber.h"

#include <gtest/gtest.h>

#include <sstream>

#include "fake_speech.h"
#include "speech/run/journal.h"

namespace olvadin::core {
namespace {

using testing::FakeModel;
using testing::FakeRun;
using testing::FakeWindow;
using testing::engine_segment;

struct Observed {
    int cuda_questions = 0;
    std::vector<std::string> load_args;
    int threads = -1;
};

EngineAccess observing_access(Observed& seen, bool cuda, std::function<FakeRun()> run = {}) {
    EngineAccess access;
    access.cuda_available = [&seen, cuda] {
        ++seen.cuda_questions;
        return cuda;
    };
    access.load_model = [&seen, run](const std::string& size, const std::string& device,
                                      const std::string& type, int threads) {
        seen.load_args = {size, device, type};
        seen.threads = threads;
        auto model = std::make_unique<FakeModel>();
        model->script = [run](const std::string&, const speech::TranscribeOptions&) {
            return run ? run() : FakeRun{};
        };
        return model;
    };
    return access;
}

TEST(Transcriber, ResolvesDeviceThenComputeType) {
    const struct {
        const char* device;
        const char* type;
        bool cuda;
        bool asked;
        const char* used_device;
        const char* used_type;
    } table[] = {
        {"auto", "auto", true, true, "cuda", "float16"},
        {"auto", "auto", false, true, "cpu", "int8"},
        {"cuda", "auto", true, false, "cuda", "float16"},
        {"cpu", "auto", true, false, "cpu", "int8"},
        {"auto", "int8", true, true, "cuda", "int8"},
        {"cpu", "float16", false, false, "cpu", "float16"},
        {"Auto", "auto", true, false, "Auto", "int8"},  // exact comparison only
    };
    for (const auto& row : table) {
        Observed seen;
        Transcriber t("medium", row.device, row.type, observing_access(seen, row.cuda));
        EXPECT_EQ(seen.cuda_questions, row.asked ? 1 : 0) << row.device << "/" << row.type;
        EXPECT_EQ(seen.load_args,
                  (std::vector<std::string>{"medium", row.used_device, row.used_type}));
        EXPECT_EQ(t.device, row.used_device);
        EXPECT_NE(t.model, nullptr);
        EXPECT_EQ(seen.threads, 0);  // the engine's own choice
    }
    Observed seen;
    Transcriber t("small", "cpu", "auto", observing_access(seen, false), 3);
    EXPECT_EQ(seen.threads, 3);
}

TEST(Transcriber, LoadFailurePassesUnchanged) {
    EngineAccess access;
    access.cuda_available = [] { return false; };
    access.load_model = [](const std::string&, const std::string&, const std::string&, int)
        -> std::unique_ptr<speech::WhisperModel> {
        throw speech::ModelFileError("モデルファイルが壊れています: x.bin");
    };
    try {
        Transcriber t("small", "auto", "auto", access);
        FAIL() << "no error";
    } catch (const speech::ModelFileError& e) {
        EXPECT_STREQ(e.what(), "モデルファイルが壊れています: x.bin");
    }
}

TEST(Transcriber, BuildsTheTranscriptInOnePass) {
    Observed seen;
    speech::TranscribeOptions passed;
    auto access = observing_access(seen, false);
    access.load_model = [&passed](const std::string&, const std::string&, const std::string&, int) {
        auto model = std::make_unique<FakeModel>();
        model->script = [&passed](const std::string& path, const speech::TranscribeOptions& o) {
            passed = o;
            EXPECT_EQ(path, "会議.m4a");
            FakeRun run;
            run.segments = {engine_segment(0.0, 3.2, " おはようございます。"),
                            engine_segment(7.4, 9.9, "\u3000"),
                            engine_segment(86400.5, 86401.0, "翌日")};
            run.duration_s = 754.26;
            run.language = "ja";
            return run;
        };
        return model;
    };
    Transcriber t("small", "auto", "auto", access);
    const Transcript r = t.transcribe("会議.m4a");
    EXPECT_EQ(passed.language, "ja");
    EXPECT_EQ(passed.beam_size, 5);
    EXPECT_TRUE(passed.word_timestamps);
    EXPECT_TRUE(passed.vad_filter);
    EXPECT_EQ(passed.journal_folder, speech::default_journal_folder().value_or(std::filesystem::path()));
    ASSERT_EQ(r.segments.size(), 3u);
    EXPECT_EQ(r.segments[1].text, "");
    EXPECT_EQ(r.segments[2].start, "1 day, 0:00:00");
    EXPECT_DOUBLE_EQ(r.segments[2].start_sec, 86400.5);
    EXPECT_EQ(r.full_text, "[0:00:00] おはようございます。\n[0:00:07] \n[1 day, 0:00:00] 翌日");
    EXPECT_DOUBLE_EQ(r.duration, 754.26);  // read after the pass, when the engine settles it
    EXPECT_EQ(r.language, "ja");
}

TEST(Transcriber, ReportsProgressForwardAndOnceDone) {
    Observed seen;
    Transcriber t("small", "cpu", "auto", observing_access(seen, false, [] {
                      FakeRun run;
                      run.segments = {engine_segment(0.0, 3.2, "a"), engine_segment(1.0, 3.2, "b"),
                                      engine_segment(3.2, 2.0, "c"), engine_segment(7.0, 9.9, "d")};
                      run.duration_s = 12.5;  // settled only when the pass ends
                      return run;
                  }));
    struct Report {
        double processed, total;
        bool done;
        bool operator==(const Report&) const = default;
    };
    std::vector<Report> reports;
    t.transcribe("x.wav", "ja", [&](double processed, double total, bool done) {
        reports.push_back({processed, total, done});
    });
    EXPECT_EQ(reports, (std::vector<Report>{
                           {0.0, 0.0, false}, {3.2, 0.0, false}, {9.9, 0.0, false}, {12.5, 12.5, true}}));

    // A failing pass never says it is done.
    reports.clear();
    Transcriber failing("small", "cpu", "auto", observing_access(seen, false, [] {
                            FakeRun run;
                            run.segments = {engine_segment(0, 1, "a"), engine_segment(1, 2, "b")};
                            run.fail_after = 1;
                            return run;
                        }));
    EXPECT_THROW(failing.transcribe("x.wav", "ja",
                                    [&](double p, double total, bool done) {
                                        reports.push_back({p, total, done});
                                    }),
                 speech::ComputeError);
    EXPECT_EQ(reports, (std::vector<Report>{{0.0, 0.0, false}, {1.0, 0.0, false}}));
}

// A run that takes up an interrupted one: the listener hears of it and of the journal's
// problems first, and the progress starts where the earlier run stopped.
TEST(Transcriber, ResumedRunTellsWhereItPicksUp) {
    Observed seen;
    Transcriber t("small", "cpu", "auto", observing_access(seen, false, [] {
                      FakeRun run;
                      run.segments = {engine_segment(0, 5, "a"), engine_segment(5, 10, "b"),
                                      engine_segment(10, 15, "c"), engine_segment(15, 20, "d")};
                      run.duration_s = 20;
                      run.journal.windows_resumed = 1;
                      run.journal.resumed_at_s = 10.5;
                      run.journal.problems = {"古い途中経過を移しました。"};
                      return run;
                  }));
    std::vector<std::pair<double, bool>> reports;
    std::vector<std::string> told;
    const Transcript r = t.transcribe(
        "x.wav", "ja", [&](double processed, double, bool done) { reports.push_back({processed, done}); },
        nullptr, [&](const JournalNotice& n) {
            told.push_back((n.kind == JournalNotice::Kind::problem ? "problem: " : "resumed: ") + n.text);
        });
    EXPECT_EQ(told, (std::vector<std::string>{
                        "problem: 古い途中経過を移しました。",
                        "resumed: 前回中断したところ (0:00:10) から文字起こしを再開します。"}));
    EXPECT_EQ(reports, (std::vector<std::pair<double, bool>>{
                           {10.5, false}, {15, false}, {20, false}, {20, true}}));
    EXPECT_EQ(r.segments.size(), 4u) << "the earlier run's segments come first";
}

// Each window's segments reach the listener together, before the window's report; a window
// without segments still moves the report on, one that reports less does not move it back,
// and a resumed run's journaled segments come first, at once. A failing window is not heard.
TEST(Transcriber, FollowsTheRunWindowByWindow) {
    const struct Case {
        const char* name;
        std::vector<FakeWindow> windows;
        double resumed_at_s;  // 0: a fresh run
        int fail_after;
        std::vector<std::string> heard;
    } cases[] = {
        {"fresh",
         {{2, 30}, {0, 60}, {0, 55}, {3, 90}, {0, 120}},
         0,
         -1,
         {"at 0", "lines a|b", "at 30", "at 60", "lines c|d|e", "at 90", "at 120", "done 120"}},
        {"resumed",
         {{4, 90}, {1, 120}},
         90,
         -1,
         {"at 90", "lines a|b|c|d", "lines e", "at 120", "done 120"}},
        {"failing", {{2, 30}, {0, 60}, {3, 90}}, 0, 3, {"at 0", "lines a|b", "at 30", "at 60"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Observed seen;
        Transcriber t("small", "cpu", "auto", observing_access(seen, false, [&c] {
                          FakeRun run;
                          for (const char* text : {"a", "b", "c", "d", "e"})
                              run.segments.push_back(engine_segment(0, 1, text));
                          run.windows = c.windows;
                          run.duration_s = 120;
                          run.length_known = true;
                          run.fail_after = c.fail_after;
                          run.journal.windows_resumed = c.resumed_at_s > 0 ? 3 : 0;
                          run.journal.resumed_at_s = c.resumed_at_s;
                          return run;
                      }));
        std::vector<std::string> heard;
        const auto progress = [&](double processed, double, bool done) {
            std::ostringstream line;
            line << (done ? "done " : "at ") << processed;
            heard.push_back(line.str());
        };
        const auto segments = [&](std::span<const Segment> added) {
            std::string line = "lines ";
            for (const Segment& s : added) line += (&s == added.data() ? "" : "|") + s.text;
            heard.push_back(line);
        };
        try {
            const Transcript r = t.transcribe("x.wav", "ja", progress, nullptr, {}, {}, segments);
            EXPECT_EQ(r.full_text, "[0:00:00] a\n[0:00:00] b\n[0:00:00] c\n[0:00:00] d\n[0:00:00] e");
        } catch (const speech::ComputeError&) {
            EXPECT_GE(c.fail_after, 0);
        }
        EXPECT_EQ(heard, c.heard);
    }
}

// The journal goes only after the caller has kept the result; if keeping fails, it stays.
TEST(Transcriber, JournalGoesOnlyOnceTheResultIsKept) {
    Observed seen;
    std::vector<std::string> events;
    Transcriber t("small", "cpu", "auto", observing_access(seen, false, [&events] {
                      FakeRun run;
                      run.segments = {engine_segment(0, 1, "a")};
                      run.on_forget = [&events] { events.push_back("forget"); };
                      return run;
                  }));
    t.transcribe("x.wav", "ja", {}, nullptr, {}, [&](const Transcript& kept) {
        EXPECT_EQ(kept.full_text, "[0:00:00] a");
        events.push_back("keep");
    });
    EXPECT_EQ(events, (std::vector<std::string>{"keep", "forget"}));

    events.clear();
    EXPECT_THROW(t.transcribe("x.wav", "ja", {}, nullptr, {},
                              [](const Transcript&) { throw ExportError("書けません"); }),
                 ExportError);
    EXPECT_TRUE(events.empty());
    t.transcribe("x.wav");
    EXPECT_EQ(events, (std::vector<std::string>{"forget"}));
}

TEST(Transcriber, FailureDuringThePassLeavesTheObjectUsable) {
    Observed seen;
    int calls = 0;
    Transcriber t("small", "cpu", "auto", observing_access(seen, false, [&calls] {
                      FakeRun run;
                      run.segments = {engine_segment(0, 1, "a"), engine_segment(1, 2, "b")};
                      run.fail_after = calls++ == 0 ? 1 : -1;
                      return run;
                  }));
    EXPECT_THROW(t.transcribe("x.wav"), speech::ComputeError);
    EXPECT_EQ(t.transcribe("x.wav").segments.size(), 2u);
}

}  // namespace
}  // namespace olvadin::core
