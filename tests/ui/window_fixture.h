// A shown window with a fake engine, fake dialogs and a recording Word writer.
#pragma once

#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/minutes.h"
#include "fake_engine.h"
#include "fixtures.h"
#include "speech/text/utf8.h"
#include "ui/app.h"

namespace olvadin::testing {

// Two segments of a 5.08 s clip, as the engine would give them.
inline std::vector<speech::Segment> two_segments() {
    speech::Segment a;
    a.start_s = 0.0;
    a.end_s = 2.4;
    a.text = " 本日の会議を始めます。";
    speech::Segment b;
    b.start_s = 2.4;
    b.end_s = 5.0;
    b.text = "予算について話します。 ";
    return {a, b};
}

inline const char* const kTwoSegmentsText = "[0:00:00] 本日の会議を始めます。\n[0:00:02] 予算について話します。";

// What a minutes file of `text` holds on this system: CR LF on Windows.
inline std::string as_saved(std::string_view text) {
    return core::with_line_ending(text, core::native_line_ending());
}

class WindowTest : public ::testing::Test {
protected:
    struct DocxCall {
        core::Transcript transcript;
        std::string path;
    };

    void SetUp() override {
        engine.set_output(two_segments(), 5.08);
        root = std::make_unique<QWidget>();
        ui::AppServices services;
        services.dialogs = dialogs;
        services.engine = engine.access();
        services.write_docx = [this](const core::Transcript& t, const std::string& path) {
            if (!docx_failure.empty()) throw std::runtime_error(docx_failure);
            docx_calls.push_back({t, path});
            std::ofstream(speech::utf8_path(path), std::ios::binary) << "docx:" << t.full_text;
        };
        app = std::make_unique<ui::OlvadinApp>(root.get(), std::move(services));
        root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));
    }

    void TearDown() override {
        engine.release();
        if (app) {
            EXPECT_TRUE(wait_until([&] { return !app->running(); }));
        }
        app.reset();
        root.reset();
    }

    // Answers the open dialog with `path` (nullopt: cancel) and presses the file card.
    void choose(const std::optional<std::string>& path) {
        dialogs->open_answers.push_back(path);
        QTest::mouseClick(app->file_label, Qt::LeftButton);
    }

    void press_start() { QTest::mouseClick(app->start_btn, Qt::LeftButton); }

    // Starts a run and waits until its outcome has been handled.
    void run_to_end() {
        press_start();
        ASSERT_TRUE(app->running());
        ASSERT_TRUE(wait_until([&] { return !app->running(); }));
    }

    template <typename T = QWidget>
    T* child(const char* name) {
        T* widget = root->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }

    std::string status_text() const { return app->status->text().toStdString(); }
    std::string view_text() const { return app->result_text->toPlainText().toStdString(); }

    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    FakeEngine engine;
    std::unique_ptr<QWidget> root;
    std::unique_ptr<ui::OlvadinApp> app;
    std::vector<DocxCall> docx_calls;
    std::string docx_failure;  // non-empty: the Word writer throws this
};

}  // namespace olvadin::testing
