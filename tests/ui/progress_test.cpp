// The status line during the analysis: position in the recording, percentage, the estimate of
// what is left, and how often the line may change.
#include <QElapsedTimer>
#include <QRegularExpression>

#include <cmath>
#include <limits>

#include "fake_speech.h"
#include "ui/analysis_status.h"
#include "window_fixture.h"

namespace olvadin::testing {
namespace {

using namespace std::chrono_literals;

TEST(RemainingText, IsCoarseAndNeverSaysNothingIsLeft) {
    const struct {
        double remaining_s;
        const char* text;
    } cases[] = {{0.0, "残り 約10秒"},
                 {-3.0, "残り 約10秒"},
                 {std::numeric_limits<double>::quiet_NaN(), "残り 約10秒"},
                 {4.2, "残り 約10秒"},
                 {30.0, "残り 約30秒"},
                 {30.5, "残り 約40秒"},
                 {50.0, "残り 約50秒"},
                 {50.5, "残り 約1分"},
                 {89.0, "残り 約1分"},
                 {90.0, "残り 約2分"},
                 {240.0, "残り 約4分"},
                 {3569.0, "残り 約59分"},
                 {3570.0, "残り 約1時間"},
                 {3900.0, "残り 約1時間5分"},
                 {7200.0, "残り 約2時間"},
                 {1e12, "残り 約999時間"}};
    for (const auto& c : cases) EXPECT_EQ(ui::remaining_text(c.remaining_s), c.text) << c.remaining_s;
}

TEST(AnalysisProgress, MovesForwardOnlyAndEstimatesFromATenthOn) {
    using Clock = ui::AnalysisProgress::Clock;
    const Clock::time_point t0 = Clock::now();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double processed_s;
        double total_s;
        Clock::duration after;  // since the first report
        const char* text;       // nullptr: nothing new to show
    } reports[] = {
        {0, 0, 0s, nullptr},  // the length is not known yet; the pace is timed from here
        {nan, 1800, 1s, "音声解析中... 0% (0:00:00 / 0:30:00)"},
        {171, 1800, 10s, "音声解析中... 9% (0:02:51 / 0:30:00)"},
        // A tenth in 20 s: the remaining 27 minutes take about three more minutes.
        {180, 1800, 20s, "音声解析中... 10% (0:03:00 / 0:30:00) 残り 約3分"},
        {120, 1800, 21s, nullptr},  // behind what is shown
        {180, 1800, 22s, nullptr},
        {630, 1800, 60s, "音声解析中... 35% (0:10:30 / 0:30:00) 残り 約2分"},
        {1790, 1800, 100s, "音声解析中... 99% (0:29:50 / 0:30:00) 残り 約10秒"},
        {1900, 1800, 101s, "音声解析中... 100% (0:30:00 / 0:30:00)"},  // never past the end
        {2000, 1800, 102s, nullptr},
    };
    ui::AnalysisProgress progress;
    for (const auto& r : reports) {
        const std::optional<std::string> text = progress.update(r.processed_s, r.total_s, t0 + r.after);
        if (r.text == nullptr) {
            EXPECT_FALSE(text) << r.processed_s << ": " << *text;
        } else {
            EXPECT_EQ(text, std::optional<std::string>(r.text)) << r.processed_s;
        }
    }
}

TEST(PacedStatus, ShowsAtMostOneTextPerIntervalAndTheLatestLast) {
    QLabel label;
    ui::PacedStatus paced(&label, 250ms);
    TextRecorder seen(&label);
    QElapsedTimer clock;
    clock.start();
    paced.show(QStringLiteral("a"));
    EXPECT_EQ(label.text(), "a");  // the first one at once
    paced.show(QStringLiteral("b"));
    paced.show(QStringLiteral("c"));
    EXPECT_EQ(label.text(), "a");
    ASSERT_TRUE(wait_until([&] { return label.text() == "c"; }, 2000));
    EXPECT_GE(clock.elapsed(), 249);
    EXPECT_EQ(seen.seen(), (std::vector<std::string>{"", "a", "c"}));

    // A waiting text that is cancelled never shows.
    paced.show(QStringLiteral("d"));
    paced.cancel();
    QTest::qWait(400);
    EXPECT_EQ(label.text(), "c");
    // Once the interval is over, a text shows at once again.
    paced.show(QStringLiteral("e"));
    EXPECT_EQ(label.text(), "e");
    // After a cancel (the end of a run) the next text shows at once, even within the interval:
    // a quick next run must not have its first text wait and be replaced.
    paced.show(QStringLiteral("f"));
    paced.cancel();
    paced.show(QStringLiteral("g"));
    EXPECT_EQ(label.text(), "g");
}

// Half an hour of recording in twelve segments that take a tenth of a second each.
std::vector<speech::Segment> half_hour() {
    std::vector<speech::Segment> segments;
    double start_s = 0;
    for (const double end_s : {60, 120, 200, 400, 600, 800, 1000, 1200, 1400, 1600, 1750, 1800}) {
        segments.push_back(engine_segment(start_s, end_s, "議題"));
        start_s = end_s;
    }
    return segments;
}

TEST_F(WindowTest, StatusFollowsTheAnalysisThroughTheRecording) {
    engine.set_output(half_hour(), 1800.0);
    engine.set_pace(100ms);
    choose("/rec/定例.mp3");
    TextRecorder statuses(app->status);
    QElapsedTimer clock;
    clock.start();
    press_start();
    // The bar goes on showing activity, not an amount.
    ASSERT_TRUE(wait_until([&] { return status_text().starts_with("音声解析中... "); }));
    EXPECT_TRUE(app->progress->running());
    EXPECT_EQ(app->progress->step_interval_ms(), ui::kProgressStepMs);
    ASSERT_TRUE(wait_until([&] { return status_text().find("残り") != std::string::npos; }));
    root->grab().save(QStringLiteral(OLVADIN_UI_TEST_OUTPUT_DIR "/olvadin-analysing.png"));
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    const double took_s = static_cast<double>(clock.elapsed()) / 1000.0;
    EXPECT_TRUE(dialogs->boxes.empty());

    const std::vector<std::string> seen = statuses.seen();
    ASSERT_GE(seen.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 4),
              (std::vector<std::string>{"", "処理中...", "AIモデル読み込み中...", "音声解析中..."}));
    EXPECT_EQ(seen[4], "音声解析中... 0% (0:00:00 / 0:30:00)");
    EXPECT_EQ(seen.back(), "完了 (音声長: 1800秒)");
    // A report still waiting for its turn never covers the outcome.
    QTest::qWait(2 * ui::kAnalysisStatusInterval.count());
    EXPECT_EQ(status_text(), "完了 (音声長: 1800秒)");

    const QRegularExpression shape(QStringLiteral(
        R"(^音声解析中\.\.\. (\d+)% \((\d):(\d\d):(\d\d) / 0:30:00\)( 残り 約(\d+時間)?(\d+分)?(\d+秒)?)?$)"));
    const std::vector<std::string> analysing(seen.begin() + 4, seen.end() - 1);
    int last_percent = -1;
    int last_position_s = -1;
    bool estimated = false;
    for (const std::string& text : analysing) {
        const QRegularExpressionMatch m = shape.match(QString::fromStdString(text));
        ASSERT_TRUE(m.hasMatch()) << text;
        const int percent = m.captured(1).toInt();
        const int position_s =
            m.captured(2).toInt() * 3600 + m.captured(3).toInt() * 60 + m.captured(4).toInt();
        EXPECT_GE(percent, last_percent) << text;
        EXPECT_GT(position_s, last_position_s) << text;
        EXPECT_LE(percent, 100) << text;
        EXPECT_EQ(percent, position_s * 100 / 1800) << text;
        const bool has_estimate = m.hasCaptured(5);
        EXPECT_EQ(has_estimate, percent >= 10 && percent < 100) << text;
        estimated = estimated || has_estimate;
        last_percent = percent;
        last_position_s = position_s;
    }
    EXPECT_TRUE(estimated);
    // Twelve reports in about 1.2 s; the line changes at most four times a second.
    EXPECT_LE(analysing.size(), static_cast<size_t>(took_s / 0.25) + 1) << took_s << " s";
}

}  // namespace
}  // namespace olvadin::testing
