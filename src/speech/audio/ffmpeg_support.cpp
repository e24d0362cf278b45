#include "platform/thread_exit.h"
#include "speech/audio/ffmpeg_support.h"

#include <cstdarg>
#include <mutex>

#include "speech/errors.h"
#include "speech/text/utf8.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

namespace olvadin::speech::audio {
namespace {

thread_local platform::ThreadOwned<std::string> t_last_logged_error_owned;
std::string& last_logged_error() { return t_last_logged_error_owned.get(); }

void keep_log_errors(void* avcl, int level, const char* fmt, va_list vl) {
    if (level > AV_LOG_ERROR) return;
    char line[512] = {};
    int print_prefix = 0;  // no "[demuxer @ 0x...]" prefix
    av_log_format_line2(avcl, level, fmt, vl, line, sizeof line, &print_prefix);
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (!text.empty()) last_logged_error() = std::move(text);
}

}  // namespace

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(err, buf, sizeof buf) < 0) return "FFmpeg error " + std::to_string(err);
    return buf;
}

std::string ffmpeg_reason(int err) {
    std::string reason = av_error_text(err);
    if (!last_logged_error().empty() && last_logged_error() != reason)
        reason += ": " + last_logged_error();
    return reason;
}

// FFmpeg's own log lines would reach the user's terminal for every damaged frame; our errors
// carry the reason instead.
void start_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback(keep_log_errors);
    });
    last_logged_error().clear();
}

std::string utf8(const std::filesystem::path& p) { return utf8_string(p); }

void fail(const std::string& what, const std::filesystem::path& path, const std::string& why) {
    std::string msg = what + ": " + utf8(path);
    if (!why.empty()) msg += " (" + why + ")";
    throw AudioError(msg);
}

}  // namespace olvadin::speech::audio
