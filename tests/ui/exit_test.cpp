// How the program ends: at once when the window is closed during a run, normally otherwise.
// Each case runs ui::main in a child process of its own.
#include <QApplication>
#include <QTimer>

#include "window_fixture.h"

namespace olvadin::testing {
namespace {

QWidget* main_window() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == QStringLiteral("Olvadin v1.0.0") && w->isVisible()) return w;
    return nullptr;
}

// Starts ui::main with a held engine; once the window is up, `drive` acts on it.
void run_main(bool start_a_run) {
    auto dialogs = std::make_shared<FakeDialogs>();
    dialogs->open_answers.push_back("/rec/slow.mp3");
    FakeEngine engine;
    engine.hold();  // never released: the run would go on forever
    ui::AppServices services;
    services.dialogs = dialogs;
    services.engine = engine.access();
    QTimer::singleShot(0, [start_a_run] {
        QWidget* window = main_window();
        if (!window) std::_Exit(90);
        if (start_a_run) {
            QTest::mouseClick(window->findChild<QLabel*>("file_label"), Qt::LeftButton);
            QTest::mouseClick(window->findChild<QPushButton*>("start_btn"), Qt::LeftButton);
            QLabel* status = window->findChild<QLabel*>("status");
            if (!wait_until([&] { return status->text() == QStringLiteral("音声解析中..."); }))
                std::_Exit(91);
        }
        window->close();
    });
    ui::main(std::move(services));
}

TEST(WindowExitDeathTest, ClosingDuringARunEndsTheProcessWithoutWaiting) {
    // Returning from ui::main would count as a failure: the process must end inside it.
    EXPECT_EXIT(run_main(true), ::testing::ExitedWithCode(0), "");
}

TEST(WindowExitDeathTest, ClosingWithoutARunReturnsFromMain) {
    EXPECT_EXIT(
        {
            run_main(false);
            std::exit(ui::running_workers() == 0 ? 7 : 8);
        },
        ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace olvadin::testing
