// A file dragged from a file manager onto the window: taken like a choice in the open dialog.
#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <fstream>

#include "window_fixture.h"

namespace olvadin::testing {
namespace {

struct DropOutcome {
    bool entered = false;  // the drag was accepted on entering
    bool dropped = false;  // the drop was accepted
};

// What a file manager sends: the drag enters `target` with `urls`, then drops there. The
// events go through the application, so a child that takes no drops passes them upwards.
DropOutcome drag_and_drop(QWidget* target, const QList<QUrl>& urls) {
    QMimeData data;
    data.setUrls(urls);
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return {enter.isAccepted(), drop.isAccepted()};
}

class WindowDropTest : public WindowTest {
protected:
    QUrl make_file(const std::string& name) {
        const std::filesystem::path path = scratch / name;
        std::ofstream(path) << "x";
        return QUrl::fromLocalFile(QString::fromStdString(speech::utf8_string(path)));
    }
    ScratchDir scratch;
};

TEST_F(WindowDropTest, DroppedFileIsTakenLikeAChosenOne) {
    const QUrl first = make_file("定例.会議.m4a");
    const QUrl second = make_file("b.wav");
    const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(speech::utf8_string(scratch.path())));
    // Onto the text view, which takes no drops itself: the window takes it.
    const DropOutcome outcome =
        drag_and_drop(app->result_text->viewport(), {folder, first, second});
    EXPECT_TRUE(outcome.entered);
    EXPECT_TRUE(outcome.dropped);
    EXPECT_EQ(app->current_file, first.toLocalFile().toStdString());
    EXPECT_EQ(app->file_label->text().toStdString(), "定例.会議.m4a");
    EXPECT_EQ(app->file_label->palette().color(QPalette::WindowText), QColor(ui::ACCENT));
    EXPECT_TRUE(app->start_btn->isEnabled());
    EXPECT_TRUE(dialogs->open_calls.empty());  // no dialog on the way

    run_to_end();
    EXPECT_EQ(engine.transcribed(), std::vector<std::string>{first.toLocalFile().toStdString()});
}

TEST_F(WindowDropTest, DragsWithoutAFileAreRefused) {
    const QList<QUrl> refused[] = {
        {QUrl::fromLocalFile(QString::fromStdString(speech::utf8_string(scratch.path())))},  // a folder
        {QUrl(QStringLiteral("https://example.com/meeting.mp3"))},               // not a file
        {QUrl::fromLocalFile(QString::fromStdString(speech::utf8_string(scratch / "gone.mp3")))},
        {},
    };
    for (const QList<QUrl>& urls : refused) {
        const DropOutcome outcome = drag_and_drop(root.get(), urls);
        EXPECT_FALSE(outcome.entered) << urls.size();
        EXPECT_FALSE(outcome.dropped) << urls.size();
    }
    EXPECT_FALSE(app->current_file);
    EXPECT_FALSE(app->start_btn->isEnabled());
    EXPECT_EQ(app->file_label->text().toStdString(),
              "音声ファイルをクリックして選択 (mp3/wav/m4a/ogg/flac)");

    // The click on the card is still the open dialog.
    choose("/rec/a.wav");
    EXPECT_EQ(dialogs->open_calls.size(), 1u);
    EXPECT_EQ(app->current_file, "/rec/a.wav");
}

TEST_F(WindowDropTest, DropDuringARunWaitsForItsEnd) {
    choose("/rec/first.mp3");
    engine.hold();
    press_start();
    ASSERT_TRUE(wait_until([&] { return status_text() == "音声解析中..."; }));
    const QUrl next = make_file("next.mp3");
    drag_and_drop(root.get(), {next});
    EXPECT_EQ(app->current_file, next.toLocalFile().toStdString());
    EXPECT_EQ(app->file_label->text().toStdString(), "next.mp3");
    EXPECT_FALSE(app->start_btn->isEnabled());
    engine.release();
    ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    EXPECT_TRUE(app->start_btn->isEnabled());
    EXPECT_EQ(engine.transcribed(), std::vector<std::string>{"/rec/first.mp3"});
}

}  // namespace
}  // namespace olvadin::testing
