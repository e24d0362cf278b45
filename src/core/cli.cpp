#include "core/cli.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>

#include "core/cli_usage.h"
#include "core/failure.h"
#include "speech/text/utf8.h"

namespace olvadin::core {

std::string format_seconds_1dp(double seconds) {
    char buf[64];
    // to_chars with a precision rounds the exact binary value correctly, ties to even.
    const auto r = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed, 1);
    return std::string(buf, r.ptr);
}

std::string audio_damage_note(const speech::AudioDecodeReport& damage) {
    std::string note;
    if (damage.silence_stretches > 0) {
        note += "注意: 音声の壊れた部分 " + std::to_string(damage.silence_stretches) +
                " か所 (合計 " + format_seconds_1dp(damage.inserted_silence_s()) + " 秒) を無音で補いました。最初は " +
                timestamp_text(damage.first_silence_s) + " からです。\n";
    }
    if (damage.non_finite_samples > 0) {
        note += "注意: 数値でないサンプル (NaN・無限大) " +
                std::to_string(damage.non_finite_samples) +
                " 個を無音として扱いました。最初は " + timestamp_text(damage.first_non_finite_s) +
                " 付近です。\n";
    }
    if (damage.read_stopped_s >= 0) {
        note += "注意: 音声ファイルを最後まで読めませんでした (" + damage.read_stop_reason + ")。" +
                timestamp_text(damage.read_stopped_s) + " までの音声を文字起こししました。\n";
    }
    return note;
}

DownloadLine download_line(uint64_t received, uint64_t total) {
    constexpr int width = 40;
    const double mib = static_cast<double>(received) / (1024.0 * 1024.0);
    char text[160];
    if (total == 0) {
        std::snprintf(text, sizeof text, "モデルをダウンロード中: %.1f MiB", mib);
    } else {
        const double fraction = static_cast<double>(std::min(received, total)) / static_cast<double>(total);
        const int filled = static_cast<int>(fraction * width);
        std::snprintf(text, sizeof text, "モデルをダウンロード中: [%.*s%*s] %3d%% (%.1f MiB)", filled,
                      "########################################", width - filled, "",
                      static_cast<int>(fraction * 100), mib);
    }
    return {text, total != 0 && received >= total};
}

namespace {

void keep_minutes_elsewhere(const Transcript& result, const std::string& stem, std::ostream& err) {
    try {
        const auto paths = write_minutes_to_temp(result, stem);
        err << "議事録は次の場所に保存しました:\n";
        for (const auto& path : paths) {
            const std::u8string name = path.u8string();
            err << "  " << std::string(name.begin(), name.end()) << "\n";
        }
    } catch (const ExportError& e) {
        err << "議事録を一時フォルダにも保存できませんでした: " << e.what() << "\n";
    }
}

}  // namespace

int run_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
            const EngineAccess& engine, const TranscribeProgress& progress) {
    const std::optional<CliArguments> arguments = arguments_or_usage(argc, argv, out, err);
    if (!arguments) return 1;
    const std::string& audio_path = arguments->audio_path;
    std::optional<Transcript> result;  // kept for the fallback write
    try {
        out << "処理中: " << audio_path << "\n" << std::flush;
        Transcriber transcriber(arguments->model_path.empty() ? "small" : arguments->model_path, "auto",
                                "auto", engine, arguments->threads);
        speech::AudioDecodeReport damage;
        const auto tell = [&err](const JournalNotice& notice) {
            err << (notice.kind == JournalNotice::Kind::problem ? "注意: " : "") << notice.text
                << "\n" << std::flush;
        };
        // The minutes are written before the run's journal goes: a run killed while writing
        // them is taken up again at its end.
        transcriber.transcribe(audio_path, "ja", progress, &damage, tell, [&](const Transcript& t) {
            result = t;
            err << audio_damage_note(damage);

            out << "\n=== 文字起こし結果 ===\n";
            out << speech::first_characters(result->full_text, 1000) << "\n";
            out << "\n音声長: " << format_seconds_1dp(result->duration) << "秒\n" << std::flush;

            const std::string stem = minutes_stem(audio_path);
            transcriber.export_markdown(*result, stem + "_議事録.md");
            transcriber.export_txt(*result, stem + "_議事録.txt");
            out << "\n出力完了: " << stem << "_議事録.md / .txt\n" << std::flush;
        });
        return 0;
    } catch (...) {
        out << std::flush;
        err << current_error_message() << "\n";
        // Only a write can fail once the transcript exists: minutes of work must not be lost.
        if (result) keep_minutes_elsewhere(*result, minutes_stem(audio_path), err);
        return 1;
    }
}

}  // namespace olvadin::core
