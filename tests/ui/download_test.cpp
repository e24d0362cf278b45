// A first run that has to download its model: the status line follows the download, and a
// download that breaks off ends the run like any other failure.
#include <gmock/gmock.h>

#include <QImage>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "loopback_http_server.h"
#include "platform/digest.h"
#include "speech/store/http_download.h"
#include "window_fixture.h"

namespace olvadin::testing {
namespace {

using namespace std::chrono_literals;

TEST(WindowDownload, StatusLineFollowsTheDownloadAndABrokenOneIsAnError) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir models;
    const std::string model = read_file(fixture("whisper/micro-f16.bin"));

    LoopbackHttpServer server;
    // Breaks off a third of the way in: the first run must fail.
    server.set("/ggml-small.bin", HttpReply::dropped(model, model.size() / 3));

    auto dialogs = std::make_shared<FakeDialogs>();
    QWidget root;
    ui::AppServices services;
    services.dialogs = dialogs;  // the real engine, with a store on the test server
    services.model_store.folder = models.path();
    services.model_store.whisper_base_url = server.base_url();
    services.model_store.whisper_sha1.emplace();  // the micro model has no published sum
    services.model_store.hub_checkpoints.emplace();  // "small" as a ggml file, as before
    ui::OlvadinApp app(&root, services);
    root.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));

    dialogs->open_answers.push_back(speech::utf8_string(fixture("audio/a.b.c.mp3")));
    QTest::mouseClick(app.file_label, Qt::LeftButton);
    QTest::mouseClick(app.start_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app.running(); }, 60000));
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].title, "エラー");
    EXPECT_NE(dialogs->boxes[0].message.find("ggml-small.bin"), std::string::npos)
        << dialogs->boxes[0].message;
    EXPECT_EQ(app.status->text().toStdString(), "エラー");
    EXPECT_FALSE(app.transcriber);
    dialogs->boxes.clear();

    // A slow, whole body: about two seconds in 64 pieces.
    server.set("/ggml-small.bin", HttpReply::paced(model, model.size() / 64 + 1, 30ms));
    TextRecorder statuses(app.status);
    const auto started = std::chrono::steady_clock::now();
    QTest::mouseClick(app.start_btn, Qt::LeftButton);
    const QRegularExpression part(QStringLiteral(R"(^AIモデル読み込み中\.\.\. ([0-9]|[1-9][0-9])% )"));
    ASSERT_TRUE(wait_until([&] { return part.match(app.status->text()).hasMatch(); }, 60000))
        << app.status->text().toStdString();
    root.grab().save(QStringLiteral(OLVADIN_UI_TEST_OUTPUT_DIR "/olvadin-downloading.png"));
    ASSERT_TRUE(wait_until([&] { return !app.running(); }, 300000));
    const double took_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(dialogs->boxes.empty()) << dialogs->boxes[0].message;

    const std::vector<std::string> seen = statuses.seen();
    ASSERT_GE(seen.size(), 6u);
    EXPECT_EQ(seen[0], "エラー");
    EXPECT_EQ(seen[1], "処理中...");
    EXPECT_EQ(seen[2], "AIモデル読み込み中...");
    EXPECT_EQ(seen.back(), "完了 (音声長: 5秒)");
    // After the download the analysis, which may tell how far it has got.
    const auto analysing = std::find(seen.begin(), seen.end(), "音声解析中...");
    ASSERT_NE(analysing, seen.end());
    for (auto it = analysing + 1; it != seen.end() - 1; ++it)
        EXPECT_TRUE(it->starts_with("音声解析中... ")) << *it;
    // In between only the download, forward, ending complete; thinned out to a few a second.
    const std::vector<std::string> download(seen.begin() + 3, analysing);
    ASSERT_GE(download.size(), 2u);
    const QRegularExpression shape(
        QStringLiteral(R"(^AIモデル読み込み中\.\.\. (\d+)% \((\d+\.\d) / 8\.2 MB\)$)"));
    int last_percent = -1;
    for (const std::string& text : download) {
        const auto m = shape.match(QString::fromStdString(text));
        ASSERT_TRUE(m.hasMatch()) << text;
        EXPECT_GT(m.captured(1).toInt(), last_percent) << text;
        last_percent = m.captured(1).toInt();
    }
    EXPECT_EQ(download.back(), "AIモデル読み込み中... 100% (8.2 / 8.2 MB)");
    EXPECT_LE(download.size(), static_cast<size_t>(took_s / 0.25) + 2) << took_s << " s";
}

// A cut copy of the model left in the folder is set aside and fetched again; the window says
// why in a box instead of failing on every start.
TEST(WindowDownload, ADamagedModelIsFetchedAgainAndTheUserIsTold) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir models;
    const std::string model = read_file(fixture("whisper/micro-f16.bin"));
    std::ofstream(models.path() / "ggml-small.bin", std::ios::binary) << model.substr(0, model.size() / 2);

    LoopbackHttpServer server;
    server.set("/ggml-small.bin", HttpReply::ok(model));
    auto dialogs = std::make_shared<FakeDialogs>();
    QWidget root;
    ui::AppServices services;
    services.dialogs = dialogs;
    services.model_store.folder = models.path();
    services.model_store.whisper_base_url = server.base_url();
    services.model_store.whisper_sha1 = std::map<std::string, std::string>{
        {"small", speech::store_detail::file_digest_hex(fixture("whisper/micro-f16.bin"),
                                                      speech::store_detail::Digest::sha1)}};
    services.model_store.hub_checkpoints.emplace();
    ui::OlvadinApp app(&root, services);

    dialogs->open_answers.push_back(speech::utf8_string(fixture("audio/a.b.c.mp3")));
    QTest::mouseClick(app.file_label, Qt::LeftButton);
    QTest::mouseClick(app.start_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app.running(); }, 120000));
    ASSERT_EQ(dialogs->boxes.size(), 1u);
    EXPECT_EQ(dialogs->boxes[0].kind, "warning");
    EXPECT_THAT(dialogs->boxes[0].message, ::testing::HasSubstr("壊れています"));
    EXPECT_THAT(dialogs->boxes[0].message, ::testing::HasSubstr("ggml-small.bin.damaged"));
    EXPECT_EQ(app.status->text().toStdString(), "完了 (音声長: 5秒)");
    EXPECT_TRUE(std::filesystem::exists(models.path() / "ggml-small.bin.damaged"));
}

// The publisher's checkpoint is several files: the status line shows them as one download,
// forward only, of their sum. The files are made up, so the engine cannot run on them after.
TEST(WindowDownload, StatusLineFollowsACheckpointOfSeveralFilesAsOne) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir models;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"config.json", R"({"d_model": 8})"},
        {"vocab.json", std::string(1'200'000, 'v')},
        {"model.safetensors", std::string(2'000'000, 'w')}};

    LoopbackHttpServer server;
    speech::HubCheckpoint checkpoint{"openai/whisper-small", "main", {}};
    for (const auto& [name, body] : files) {
        platform::Hasher sha256(platform::HashKind::sha256);
        sha256.add(body.data(), body.size());
        checkpoint.files.push_back({name, body.size(), platform::hex(sha256.finish())});
        server.set("/openai/whisper-small/resolve/main/" + name,
                   HttpReply::paced(body, body.size() / 20 + 1, 30ms));
    }

    auto dialogs = std::make_shared<FakeDialogs>();
    QWidget root;
    ui::AppServices services;
    services.dialogs = dialogs;
    services.model_store.folder = models.path();
    services.model_store.hub_base_url = server.base_url();
    services.model_store.hub_checkpoints =
        std::map<std::string, speech::HubCheckpoint>{{"small", checkpoint}};
    ui::OlvadinApp app(&root, services);

    dialogs->open_answers.push_back(speech::utf8_string(fixture("audio/a.b.c.mp3")));
    QTest::mouseClick(app.file_label, Qt::LeftButton);
    TextRecorder statuses(app.status);
    QTest::mouseClick(app.start_btn, Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] { return !app.running(); }, 120000));

    for (const auto& [name, body] : files)
        EXPECT_EQ(read_file(models.path() / "openai-whisper-small" / name), body) << name;
    const std::vector<std::string> seen = statuses.seen();
    const QRegularExpression shape(
        QStringLiteral(R"(^AIモデル読み込み中\.\.\. (\d+)% \((\d+\.\d) / 3\.2 MB\)$)"));
    std::vector<std::string> download;
    for (const std::string& text : seen)
        if (shape.match(QString::fromStdString(text)).hasMatch()) download.push_back(text);
    ASSERT_GE(download.size(), 3u) << "a few a second over about two seconds";
    double last_mb = -1;
    for (const std::string& text : download) {
        const double mb = shape.match(QString::fromStdString(text)).captured(2).toDouble();
        EXPECT_GT(mb, last_mb) << text;
        last_mb = mb;
    }
    EXPECT_EQ(download.back(), "AIモデル読み込み中... 100% (3.2 / 3.2 MB)");
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[1], "処理中...");
    EXPECT_EQ(seen[2], "AIモデル読み込み中...");
    EXPECT_EQ(seen.back(), "エラー");
}

}  // namespace
}  // namespace olvadin::testing
