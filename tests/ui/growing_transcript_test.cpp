// The transcript in the text view while a run goes on: each window's lines at the end as soon
// as the window is decoded, the status line moving with every window, the reader's place kept,
// and what a resumed or a failed run shows.
#include <QGlyphRun>
#include <QImage>
#include <QRawFont>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <set>
#include <utility>

#include "core/transcript.h"
#include "ui/style.h"
#include "window_fixture.h"

namespace olvadin::testing {
namespace {

using namespace std::chrono_literals;

// Three minutes of a meeting in six windows of 30 s. The second and third keep nothing: silence
// the voice filter let through, a window that went through every temperature of the fallback.
struct Meeting {
    std::vector<speech::Segment> segments;
    std::vector<FakeWindow> windows;
    double duration_s = 179.0;
};

Meeting meeting() {
    Meeting m;
    const struct {
        double start_s, end_s;
        const char* text;
    } spoken[] = {
        {0.0, 6.2, "皆さん、おはようございます。"},
        {6.2, 13.8, "それでは定例会議を始めます。"},
        {13.8, 21.5, "まず先週の議事録を確認します。"},
        {21.5, 29.0, "特に修正はありませんでした。"},
        {91.0, 98.4, "次に来月の予算について話します。"},
        {98.4, 106.9, "広告費を一割増やす案が出ています。"},
        {106.9, 118.2, "営業部からの意見をお願いします。"},
        {120.5, 131.0, "展示会の準備を考えると妥当だと思います。"},
        {131.0, 140.3, "ただし効果の測り方を決めておきたいです。"},
        {140.3, 149.6, "では測定方法は来週までにまとめます。"},
        {150.2, 163.7, "最後に次回の日程ですが、"},
        {163.7, 178.1, "来週の木曜日十時からでお願いします。"},
    };
    for (const auto& s : spoken) m.segments.push_back(engine_segment(s.start_s, s.end_s, s.text));
    m.windows = {{4, 30}, {0, 60}, {0, 90}, {3, 120}, {3, 150}, {2, 179}};
    return m;
}

// The first `n` lines of the transcript of `segments`, as full_text writes them.
std::string first_lines(const std::vector<speech::Segment>& segments, size_t n) {
    std::vector<core::Segment> lines;
    for (size_t i = 0; i < n && i < segments.size(); ++i)
        lines.push_back(core::make_segment(segments[i].start_s, segments[i].end_s, segments[i].text));
    return core::build_full_text(lines);
}

// `count` short segments, one second each from `from_s`.
std::vector<speech::Segment> numbered(int count, double from_s = 0) {
    std::vector<speech::Segment> segments;
    for (int i = 0; i < count; ++i)
        segments.push_back(engine_segment(from_s + i, from_s + i + 1, "発言 " + std::to_string(i + 1)));
    return segments;
}

// The families and pixel sizes that a line of the view is drawn in: its text laid out as the
// view lays it out, each fragment in its own format's font over the view's.
std::set<std::pair<std::string, int>> drawn_fonts(const QTextBlock& block) {
    const QFont base = block.document()->defaultFont();
    QList<QTextLayout::FormatRange> ranges;
    for (QTextBlock::iterator it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        QTextLayout::FormatRange range;
        range.start = fragment.position() - block.position();
        range.length = fragment.length();
        range.format = fragment.charFormat();
        range.format.setFont(range.format.font().resolve(base));
        ranges.push_back(range);
    }
    QTextLayout layout(block.text(), base);
    layout.setFormats(ranges);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    std::set<std::pair<std::string, int>> fonts;
    for (const QGlyphRun& run : layout.glyphRuns())
        fonts.emplace(ui::family_of(run.rawFont()).toStdString(), qRound(run.rawFont().pixelSize()));
    return fonts;
}

std::string listed(const std::set<std::pair<std::string, int>>& fonts) {
    std::string text;
    for (const auto& [family, pixels] : fonts) text += family + " " + std::to_string(pixels) + "px; ";
    return text;
}

// Notes the text view's line count before every event the application handles, so that every
// state of the view that lives through an event is seen, in order, without repeats.
class LineCountRecorder : public QObject {
public:
    explicit LineCountRecorder(const QPlainTextEdit* view) : view_(view) {
        note();
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~LineCountRecorder() override { QCoreApplication::instance()->removeEventFilter(this); }
    bool eventFilter(QObject*, QEvent*) override {
        note();
        return false;
    }
    std::vector<int> seen() {
        note();
        return seen_;
    }

private:
    void note() {
        const int lines = view_->document()->isEmpty() ? 0 : view_->document()->blockCount();
        if (seen_.empty() || seen_.back() != lines) seen_.push_back(lines);
    }
    const QPlainTextEdit* view_;
    std::vector<int> seen_;
};

class GrowingTranscriptTest : public WindowTest {
protected:
    int view_lines() const {
        return app->result_text->document()->isEmpty() ? 0 : app->result_text->document()->blockCount();
    }
    QScrollBar* scrollbar() const { return app->result_text->verticalScrollBar(); }
    // The line at the top of the view.
    int top_line() const { return app->result_text->cursorForPosition(QPoint(4, 4)).blockNumber(); }
};

TEST_F(GrowingTranscriptTest, EveryWindowMovesTheStatusAndShowsItsLines) {
    const Meeting m = meeting();
    engine.set_output(m.segments, m.duration_s);
    engine.set_windows(m.windows);
    engine.set_pace(20ms);
    engine.allow_windows(0);
    choose("/rec/定例.m4a");
    TextRecorder statuses(app->status);
    press_start();
    ASSERT_TRUE(wait_until([&] { return status_text() == "音声解析中... 0% (0:00:00 / 0:02:59)"; }));
    EXPECT_EQ(view_text(), "");

    // Windows without segments move the line as far as any other; from a tenth on the pace of
    // the windows gives an estimate.
    const struct {
        const char* status;
        size_t lines;
    } steps[] = {{"音声解析中... 16% (0:00:30 / 0:02:59) 残り 約", 4},
                 {"音声解析中... 33% (0:01:00 / 0:02:59) 残り 約", 4},
                 {"音声解析中... 50% (0:01:30 / 0:02:59) 残り 約", 4},
                 {"音声解析中... 67% (0:02:00 / 0:02:59) 残り 約", 7},
                 {"音声解析中... 83% (0:02:30 / 0:02:59) 残り 約", 10}};
    int windows = 0;
    for (const auto& step : steps) {
        engine.allow_windows(++windows);
        ASSERT_TRUE(wait_until([&] { return status_text().starts_with(step.status); }))
            << "after window " << windows << ": " << status_text();
        EXPECT_TRUE(app->running());
        EXPECT_EQ(view_text(), first_lines(m.segments, step.lines)) << "after window " << windows;
        if (windows == 4) {
            root->resize(800, 600);
            QCoreApplication::processEvents();
            const QString path = QStringLiteral(OLVADIN_UI_TEST_OUTPUT_DIR "/olvadin-transcribing.png");
            ASSERT_TRUE(root->grab().save(path));
            EXPECT_EQ(QImage(path).size(), QSize(800, 600));
        }
    }
    engine.allow_windows(-1);
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    EXPECT_EQ(status_text(), "完了 (音声長: 179秒)");
    ASSERT_TRUE(app->result);
    EXPECT_EQ(view_text(), app->result->full_text);
    EXPECT_EQ(view_text(), first_lines(m.segments, m.segments.size()));
    EXPECT_TRUE(app->result_text->isReadOnly());
    EXPECT_TRUE(dialogs->boxes.empty());
    // The line never went back.
    int last_percent = -1;
    for (const std::string& text : statuses.seen()) {
        const size_t percent_at = text.find('%');
        if (!text.starts_with("音声解析中... ") || percent_at == std::string::npos) continue;
        const int percent = std::stoi(text.substr(std::string("音声解析中... ").size()));
        EXPECT_GE(percent, last_percent) << text;
        last_percent = percent;
    }
}

// Every line is drawn in one font, timestamps included, whether its text begins with kanji or
// with kana: the toolkit gives the digits and brackets the script of what follows them, and
// with a Latin family asked for would draw them in that family before kanji and in the
// Japanese one before kana.
TEST_F(GrowingTranscriptTest, EveryLineIsDrawnInOneFont) {
    const Meeting m = meeting();
    engine.set_output(m.segments, m.duration_s);
    engine.set_windows(m.windows);
    choose("/rec/定例.m4a");
    run_to_end();
    const QTextDocument* document = app->result_text->document();
    ASSERT_EQ(document->blockCount(), static_cast<int>(m.segments.size()));
    std::set<std::pair<std::string, int>> all;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        const std::set<std::pair<std::string, int>> fonts = drawn_fonts(block);
        EXPECT_EQ(fonts.size(), 1u) << block.text().toStdString() << ": " << listed(fonts);
        all.insert(fonts.begin(), fonts.end());
    }
    EXPECT_EQ(all.size(), 1u) << listed(all);
}

// However many segments a window gives, the view takes them in one insertion, and the
// completion, which finds them all shown, adds nothing.
TEST_F(GrowingTranscriptTest, ABurstOfSegmentsComesInOneInsertion) {
    std::vector<speech::Segment> segments = numbered(300);
    for (speech::Segment& s : numbered(200, 400)) segments.push_back(std::move(s));
    engine.set_output(segments, 600.0);
    engine.set_windows({{300, 300}, {0, 400}, {200, 600}});
    choose("/rec/a.mp3");
    LineCountRecorder lines(app->result_text);
    run_to_end();
    EXPECT_EQ(lines.seen(), (std::vector<int>{0, 300, 500}));
    EXPECT_EQ(view_text(), app->result->full_text);
}

// The view follows the newest line; a reader who scrolled up keeps their place while lines
// come in and when the run completes; back at the bottom, it follows again.
TEST_F(GrowingTranscriptTest, ScrolledUpViewKeepsItsPlace) {
    engine.set_output(numbered(160), 160.0);
    engine.set_windows({{40, 40}, {40, 80}, {40, 120}, {40, 160}});
    engine.allow_windows(1);
    choose("/rec/a.mp3");
    press_start();
    ASSERT_TRUE(wait_until([&] { return view_lines() == 40; }));
    ASSERT_GT(scrollbar()->maximum(), 10) << "the test needs more lines than the view shows";
    EXPECT_EQ(scrollbar()->value(), scrollbar()->maximum());

    scrollbar()->setValue(3);
    const int top = top_line();
    engine.allow_windows(2);
    ASSERT_TRUE(wait_until([&] { return view_lines() == 80; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(scrollbar()->value(), 3);
    EXPECT_EQ(top_line(), top);

    scrollbar()->setValue(scrollbar()->maximum());
    engine.allow_windows(3);
    ASSERT_TRUE(wait_until([&] { return view_lines() == 120; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(scrollbar()->value(), scrollbar()->maximum());
    EXPECT_GT(top_line(), 40);

    scrollbar()->setValue(10);
    engine.allow_windows(-1);
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(view_text(), app->result->full_text);
    EXPECT_EQ(scrollbar()->value(), 10);
}

// A run taken up from its journal shows the interrupted run's lines at once, in one insertion,
// and its status starts where it took up the work.
TEST_F(GrowingTranscriptTest, ResumedRunShowsTheJournaledLinesAtOnce) {
    const Meeting m = meeting();
    engine.set_output(m.segments, m.duration_s);
    speech::JournalReport journal;
    journal.windows_resumed = 3;
    journal.resumed_at_s = 90;
    engine.set_journal(journal);
    // The engine gives the journaled windows' segments as its first window, without decoding.
    engine.set_windows({{4, 90}, {3, 120}, {3, 150}, {2, 179}});
    engine.set_pace(20ms);
    engine.allow_windows(1);
    choose("/rec/定例.m4a");
    LineCountRecorder lines(app->result_text);
    press_start();
    ASSERT_TRUE(wait_until([&] { return view_lines() == 4; }));
    EXPECT_EQ(view_text(), first_lines(m.segments, 4));
    EXPECT_TRUE(wait_until([&] { return status_text() == "音声解析中... 50% (0:01:30 / 0:02:59)"; }))
        << status_text();
    engine.allow_windows(-1);
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    EXPECT_EQ(view_text(), app->result->full_text);
    EXPECT_EQ(lines.seen(), (std::vector<int>{0, 4, 7, 10, 12}));
}

// The lines a failed run showed stay until the next run starts; the exports write the last
// successful transcript, during the run and after its failure, never the view.
TEST_F(GrowingTranscriptTest, FailedRunLeavesItsLinesAndTheLastTranscript) {
    choose("/rec/a.mp3");
    run_to_end();
    const core::Transcript earlier = *app->result;

    const Meeting m = meeting();
    engine.set_output(m.segments, m.duration_s);
    engine.set_windows(m.windows);
    engine.fail_at_segment(7);  // the fifth window breaks off
    engine.allow_windows(4);
    ScratchDir scratch;
    press_start();
    ASSERT_TRUE(wait_until([&] { return view_lines() == 7; }));
    dialogs->save_answers.push_back(speech::utf8_string(scratch / "during.txt"));
    QTest::mouseClick(child("export_txt"), Qt::LeftButton);
    EXPECT_EQ(read_file(scratch / "during.txt"), as_saved(earlier.full_text));
    dialogs->boxes.clear();

    engine.allow_windows(-1);
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].title, "エラー");
    EXPECT_EQ(status_text(), "エラー");
    EXPECT_EQ(view_text(), first_lines(m.segments, 7));
    ASSERT_TRUE(app->result);
    EXPECT_EQ(app->result->full_text, earlier.full_text);
    dialogs->save_answers.push_back(speech::utf8_string(scratch / "after.txt"));
    QTest::mouseClick(child("export_txt"), Qt::LeftButton);
    EXPECT_EQ(read_file(scratch / "after.txt"), as_saved(earlier.full_text));

    // The next run starts with an empty view.
    engine.hold();
    press_start();
    EXPECT_EQ(view_text(), "");
    engine.release();
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    EXPECT_EQ(view_text(), app->result->full_text);
}

}  // namespace
}  // namespace olvadin::testing
