// The window as it opens: texts, initial state, placement and behaviour on resizing.
#include <QFrame>
#include <QRadioButton>
#include <QScrollBar>

#include "window_fixture.h"

namespace olvadin::testing {
namespace {

// The widget's rectangle in the coordinates of root, which must be one of its ancestors. QRect's
// right() and bottom() name the last pixel inside, which is why the tests below add or subtract 1.
QRect in_window(QWidget* root, QWidget* w) {
    return QRect(w->mapTo(root, QPoint(0, 0)), w->size());
}

// Lets pending layout and resize events run; geometry read before that may still be the old one.
void settle() { QCoreApplication::processEvents(); }

TEST_F(WindowTest, OpensInItsInitialState) {
    EXPECT_EQ(root->windowTitle().toStdString(), "Olvadin v1.0.0");
    EXPECT_EQ(root->size(), QSize(800, 600));
    EXPECT_FALSE(app->start_btn->isEnabled());
    EXPECT_EQ(app->model_var.get(), "small");
    EXPECT_TRUE(child<QRadioButton>("model_small")->isChecked());
    EXPECT_FALSE(child<QRadioButton>("model_tiny")->isChecked());
    EXPECT_FALSE(child<QRadioButton>("model_medium")->isChecked());
    EXPECT_EQ(status_text(), "");
    EXPECT_TRUE(app->result_text->isReadOnly());
    EXPECT_EQ(view_text(), "");
    EXPECT_EQ(app->file_label->text().toStdString(),
              "音声ファイルをクリックして選択 (mp3/wav/m4a/ogg/flac)");
    EXPECT_EQ(app->file_label->palette().color(QPalette::WindowText), QColor("#64748B"));
    EXPECT_EQ(app->file_label->cursor().shape(), Qt::PointingHandCursor);
    // Idle: a still, determinate, empty bar.
    EXPECT_FALSE(app->progress->running());
    // A Qt progress bar whose minimum and maximum are both 0 shows a busy animation, so the
    // maximum has to be positive here.
    EXPECT_GT(app->progress->maximum(), 0);
    EXPECT_EQ(app->progress->width(), 400);
    EXPECT_FALSE(app->transcriber);
    EXPECT_FALSE(app->result);
    EXPECT_FALSE(app->current_file);
}

// No file has been chosen, so the button is disabled and a press must leave no trace: no run, no
// status, no model loaded. Typed keys must not reach the read-only view either.
TEST_F(WindowTest, DisabledStartAndTypingDoNothing) {
    press_start();
    EXPECT_FALSE(app->running());
    EXPECT_EQ(status_text(), "");
    EXPECT_TRUE(engine.loads().empty());

    app->result_text->setFocus();
    QTest::keyClicks(app->result_text, "abc");
    EXPECT_EQ(view_text(), "");
}

TEST_F(WindowTest, RadioButtonsSetTheAccuracyValue) {
    // Starts away from the initial "small", so that the first click has to change the value.
    const struct {
        const char* button;
        const char* value;
    } cases[] = {{"model_tiny", "tiny"}, {"model_medium", "medium"}, {"model_small", "small"},
                 {"model_small", "small"}};  // a second click keeps the choice
    for (const auto& c : cases) {
        QTest::mouseClick(child<QRadioButton>(c.button), Qt::LeftButton);
        EXPECT_EQ(app->model_var.get(), c.value) << c.button;
        // Counting the checked buttons catches both a group left with none and one where the
        // former choice stays on.
        int checked = 0;
        for (const char* name : {"model_tiny", "model_small", "model_medium"})
            checked += child<QRadioButton>(name)->isChecked() ? 1 : 0;
        EXPECT_EQ(checked, 1) << c.button;
        EXPECT_TRUE(child<QRadioButton>(c.button)->isChecked());
    }
    // Choosing a level only stores the value; it must not load a model.
    EXPECT_TRUE(engine.loads().empty());
    EXPECT_TRUE(dialogs->boxes.empty());
}

TEST_F(WindowTest, ControlsFollowTheirPackingOrder) {
    settle();
    // Header: title left of the subtitle, both inside the bar.
    QWidget* title = child("title");
    QWidget* subtitle = child("subtitle");
    EXPECT_EQ(in_window(root.get(), title).left(), 20);
    EXPECT_LT(in_window(root.get(), title).right(), in_window(root.get(), subtitle).left());

    // Accuracy row from the left: caption, then the three levels.
    std::vector<int> xs;
    for (const char* name : {"model_caption", "model_tiny", "model_small", "model_medium"})
        xs.push_back(in_window(root.get(), child(name)).left());
    // is_sorted accepts equal neighbours and adjacent_find rules them out, so together they demand
    // strictly rising positions.
    EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end()) &&
                std::adjacent_find(xs.begin(), xs.end()) == xs.end());
    EXPECT_EQ(xs.front(), in_window(root.get(), child("model_frame")).left());

    // Result bar: title at the left end; Word, Markdown, TXT from left to right, TXT last.
    QWidget* bar = child("btn_bar");
    const QRect bar_rect = in_window(root.get(), bar);
    const QRect word = in_window(root.get(), child("export_docx"));
    const QRect md = in_window(root.get(), child("export_md"));
    const QRect txt = in_window(root.get(), child("export_txt"));
    EXPECT_EQ(in_window(root.get(), child("result_title")).left(), bar_rect.left());
    EXPECT_LT(word.right(), md.left());
    EXPECT_LT(md.right(), txt.left());
    // Both edges are last pixels inside, so their difference is the gap itself and needs no
    // correction by 1.
    EXPECT_EQ(bar_rect.right() - txt.right(), 2);  // its own right margin
    // If md ends at pixel 700, pixels 701 to 704 stay free and txt starts at 705.
    EXPECT_EQ(md.right() + 4 + 1, txt.left());      // neighbours' margins add up
    for (const char* name : {"export_txt", "export_md", "export_docx"})
        EXPECT_TRUE(child(name)->isEnabled()) << name;

    // The text view fills the card below the bar, with its scrollbar at its right edge.
    const QRect view = in_window(root.get(), app->result_text);
    EXPECT_EQ(view.top(), bar_rect.bottom() + 1);
    EXPECT_EQ(view.width(), bar_rect.width());
    QScrollBar* scroll = app->result_text->verticalScrollBar();
    // The view is empty here, so the vertical scrollbar must show even when there is nothing to
    // scroll.
    EXPECT_TRUE(scroll->isVisible());
    EXPECT_EQ(in_window(root.get(), scroll).right(), view.right());
    EXPECT_FALSE(app->result_text->horizontalScrollBar()->isVisible());
}

TEST_F(WindowTest, LayoutKeepsHeaderAndMarginsAtEverySize) {
    // Begins with the opening size, then changes width alone, height alone, and both, once below
    // the opening size and once above it.
    const QSize sizes[] = {{800, 600}, {1200, 600}, {800, 900}, {500, 450}, {1400, 1000}};
    int fixed_rows_bottom = -1;
    for (const QSize& size : sizes) {
        root->resize(size);
        settle();
        const QRect header = in_window(root.get(), child("header"));
        EXPECT_EQ(header, QRect(0, 0, size.width(), 60)) << size.width() << "x" << size.height();

        const QRect card = in_window(root.get(), child("file_frame"));
        // The card is as high as its label with 30 px above and below the text.
        const int frame_px = child<QFrame>("file_frame")->frameWidth();
        // The label fills the card up to the frame line on either side, so the 30 px margins
        // belong to the label's own height.
        EXPECT_EQ(card.height(), app->file_label->height() + 2 * frame_px);
        EXPECT_GE(app->file_label->height(), 60 + app->file_label->fontMetrics().height());
        EXPECT_EQ(card.left(), 20);
        // The header takes rows 0 to 59, which leaves 15 px between it and the card.
        EXPECT_EQ(card.top(), 75);
        EXPECT_EQ(card.width(), size.width() - 40);

        const QRect result = in_window(root.get(), child("result_frame"));
        EXPECT_EQ(result.width(), size.width() - 40);
        // At height 600 the last row is 599, so the card must end at row 576 and leave 23 rows
        // free.
        EXPECT_EQ(size.height() - 1 - result.bottom(), 23);

        // Centred at their natural size (rounding may leave one pixel).
        for (QWidget* w : {static_cast<QWidget*>(app->start_btn), static_cast<QWidget*>(app->progress)}) {
            const QRect r = in_window(root.get(), w);
            // The sum is twice the widget's centre. A 400 px bar in an 800 px window spans 200 to
            // 599, which gives exactly 800; an odd remainder shifts the sum by 1.
            EXPECT_LE(std::abs((r.left() + r.right() + 1) - size.width()), 1)
                << w->objectName().toStdString() << " at width " << size.width();
        }
        EXPECT_EQ(app->progress->width(), 400);

        // Only the result card takes a change of height.
        const int progress_bottom = in_window(root.get(), app->progress).bottom();
        // The first size sets the reference, with -1 meaning not yet set; each later size must
        // give the same bottom edge.
        if (fixed_rows_bottom < 0) fixed_rows_bottom = progress_bottom;
        EXPECT_EQ(progress_bottom, fixed_rows_bottom);
        // The 1 steps past the last row of the bar, then 3 and 8 px of spacing follow: a bar
        // ending at row 300 puts the card at 312.
        EXPECT_EQ(result.top(), progress_bottom + 1 + 3 + 8);
    }
}

TEST_F(WindowTest, LongLinesWrapInsteadOfScrollingSideways) {
    // Mixes text that can break at spaces with 600 characters that have none, so wrapping must
    // also work inside an unspaced run.
    app->result_text->setPlainText(QString("word ").repeated(400) + QString("会議").repeated(300));
    settle();
    // A maximum of 0 means there is nothing to scroll sideways; the vertical check below proves
    // that the text really did overflow the view.
    EXPECT_EQ(app->result_text->horizontalScrollBar()->maximum(), 0);
    EXPECT_GT(app->result_text->verticalScrollBar()->maximum(), 0);
}

}  // namespace
}  // namespace olvadin::testing
