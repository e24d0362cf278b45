// The window's test suites run on Qt's offscreen platform, with one application object.
#include <QApplication>
#include <QStandardPaths>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests start the binary afresh rather than forking a process that runs Qt.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt's file dialogs keep their column widths and history in the user's settings; the tests
    // neither read the user's nor leave theirs there.
    QStandardPaths::setTestModeEnabled(true);
    QApplication application(argc, argv);
    return RUN_ALL_TESTS();
}
