#include "speech/store/model_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <random>
#include <system_error>

#include "platform/process.h"
#include "speech/errors.h"
#include "speech/model/checkpoints.h"
#include "speech/model/ggml_file.h"
#include "speech/store/http_download.h"
#include "speech/text/utf8.h"

namespace olvadin::speech {

namespace fs = std::filesystem;
using store_detail::Digest;

namespace {

bool is_valid_name(const std::string& name) {
    if (name.empty() || name.size() > 100 || name.front() == '.') return false;
    if (name.find("..") != std::string::npos) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return std::isalnum(u) || c == '.' || c == '_' || c == '-';
    });
}

bool has_separator(const std::string& value) {
    return value.find('/') != std::string::npos || value.find('\\') != std::string::npos;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The canonical model name for a user's name; refuses anything that could leave the folder or
// change the meaning of the download URL.
std::string resolve_name(const std::string& name) {
    const std::string resolved(resolve_checkpoint_alias(name));
    if (!is_valid_name(resolved))
        throw DownloadError(
            "モデル名「" + name +
            "」は使えません (使えるのは英数字と . _ - だけで、先頭の . と .. は不可)。"
            "tiny, base, small, medium, large-v3 などのモデル名か、"
            "モデルファイルのパスを指定してください。");
    return resolved;
}

// Unique per process and call, so two downloads of the same file never share a .part file.
std::string unique_suffix() {
    static std::atomic<uint64_t> counter{0};
    std::random_device random;
    const uint64_t value = (uint64_t{random()} << 32) ^ random() ^ (counter++ << 48);
    static const char digits[] = "0123456789abcdef";
    std::string hex(16, '0');
    for (int i = 0; i < 16; ++i) hex[i] = digits[(value >> (60 - 4 * i)) & 0xf];
    return hex;
}

// Removes the .part file unless the download was moved into place.
class PartFile {
public:
    explicit PartFile(fs::path path) : path_(std::move(path)) {}
    ~PartFile() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove(path_, ec);  // best effort while unwinding; the real error is already thrown
    }
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// What a finished download must satisfy.
struct Check {
    Digest digest = Digest::none;
    std::string expected_hex;  // with a digest
    bool ggml_structure = false;
};

// A process killed mid-download leaves its .part file behind; since the names are unique,
// nothing would ever reuse or remove it. A part untouched for a day belongs to no live download.
void remove_stale_parts(const fs::path& folder, const std::string& file) {
    const auto cutoff = fs::file_time_type::clock::now() - std::chrono::hours(24);
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() <= file.size() + 6 || name.compare(0, file.size() + 1, file + ".") != 0 ||
            !ends_with(name, ".part"))
            continue;
        std::error_code stat_error;
        const auto written = fs::last_write_time(it->path(), stat_error);
        if (!stat_error && written < cutoff) fs::remove(it->path(), stat_error);  // best effort
    }
}

// A file without a published checksum must at least be a complete Whisper file that the
// engine's own reader accepts: every record inside the file, the last one ending exactly at its
// end, and every tensor its hyper-parameters call for. The mapping is released on return, before
// the file is renamed (Windows cannot rename a mapped file).
std::string whisper_structure_problem(const fs::path& file) {
    try {
        ModelFile::open(file).check_whisper_tensors();
    } catch (const ModelFileError& error) {
        return error.what();
    }
    return {};
}

std::string place_by_hand(const fs::path& folder) {
    return "ファイルを手動で " + utf8_string(folder) + " に置いてください。";
}

fs::path fetch(const std::string& url, const fs::path& destination, const Check& check,
               const StoreOptions& options, const DownloadProgress& progress) {
    const fs::path folder = destination.parent_path();
    const std::string file = destination.filename().string();

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw DownloadError("モデルの保存先フォルダ " + utf8_string(folder) +
                            " を作成できません (" + ec.message() +
                            ")。書き込めるフォルダを指定するか、" + place_by_hand(folder));

    remove_stale_parts(folder, file);
    PartFile part(folder / (file + "." + unique_suffix() + ".part"));
    store_detail::TransferRequest request;
    request.url = url;
    request.destination = part.path();
    request.digest = check.digest;
    request.connect_timeout_s = options.connect_timeout_s;
    request.low_speed_bytes_per_s = options.low_speed_bytes_per_s;
    request.low_speed_time_s = options.low_speed_time_s;

    store_detail::TransferResult result;
    try {
        result = store_detail::download_to_file(request, progress);
    } catch (const store_detail::TransferFailure& failure) {
        const std::string hint = failure.http_status == 404 ? "モデル名が正しいか確認するか、"
                                                            : "ネットワークに接続するか、";
        throw DownloadError("モデル " + file + " をダウンロードできません (" + failure.what() +
                            ")。" + hint + place_by_hand(folder));
    }

    std::string problem;
    if (check.digest != Digest::none && result.digest_hex != lower(check.expected_hex)) {
        problem = std::string(check.digest == Digest::sha1 ? "SHA-1" : "SHA-256") +
                  " が期待値と一致しません: 期待 " + lower(check.expected_hex) + "、実際 " +
                  result.digest_hex + "、" + std::to_string(result.bytes) + " バイト";
    } else if (check.ggml_structure) {
        problem = whisper_structure_problem(part.path());
    }
    if (!problem.empty())
        throw DownloadError("ダウンロードしたモデル " + file + " が正しくありません (" + problem +
                            ")。もう一度試すか、正しい" + place_by_hand(folder));

    // rename replaces atomically, so a concurrent download of the same file at worst
    // replaces one verified copy with another.
    fs::rename(part.path(), destination, ec);
    if (ec) {
        // Windows refuses to replace a file another process has open: that process finished
        // the same download first, and its copy is as good as ours.
        if (fs::is_regular_file(destination)) return destination;
        throw DownloadError("ダウンロードしたモデルを " + utf8_string(destination) +
                            " に置けません (" + ec.message() + ")。" + place_by_hand(folder));
    }
    part.release();
    return destination;
}

}  // namespace

const std::map<std::string, std::string>& published_whisper_sha1() {
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> sums;
        for (const Checkpoint& checkpoint : released_checkpoints())
            for (const CheckpointFile& file : checkpoint.files)
                sums.emplace(file.name, file.sha1);
        return sums;
    }();
    return table;
}

std::optional<fs::path> user_cache_folder() {
    std::optional<fs::path> base = platform::user_cache_base();
    if (!base) return std::nullopt;
    return *base / "olvadin";
}

fs::path default_model_folder() {
    if (std::optional<fs::path> cache = user_cache_folder()) return *cache / "models";
#ifdef _WIN32
    throw DownloadError(
        "モデルの保存先フォルダを決められません (環境変数 LOCALAPPDATA も USERPROFILE "
        "もありません)。"
        "モデルファイルのパスを直接指定してください。");
#else
    throw DownloadError(
        "モデルの保存先フォルダを決められません (環境変数 XDG_CACHE_HOME も HOME "
        "もありません)。"
        "モデルファイルのパスを直接指定してください。");
#endif
}

ModelStore::ModelStore(StoreOptions options)
    : options_(std::move(options)),
      folder_(options_.folder.empty() ? default_model_folder() : options_.folder) {}

fs::path ModelStore::whisper_file(const std::string& name) const {
    return folder_ / ("ggml-" + resolve_name(name) + ".bin");
}

std::string ModelStore::whisper_url(const std::string& name) const {
    const std::string& base =
        ends_with(name, "-tdrz") ? options_.tdrz_base_url : options_.whisper_base_url;
    return without_trailing_slash(base) + "/ggml-" + name + ".bin";
}

const std::map<std::string, std::string>& ModelStore::sha1_table() const {
    return options_.whisper_sha1 ? *options_.whisper_sha1 : published_whisper_sha1();
}

fs::path ModelStore::whisper_model(const std::string& name_or_path,
                                   const DownloadProgress& progress) const {
    std::error_code ec;
    const fs::path as_path = utf8_path(name_or_path);
    if (!name_or_path.empty() && (fs::is_regular_file(as_path, ec) || fs::is_directory(as_path, ec))) return as_path;
    if (has_separator(name_or_path) || ends_with(name_or_path, ".bin"))
        throw DownloadError("モデルファイル " + name_or_path +
                            " が見つかりません。パスを確認するか、tiny, base, small, medium, "
                            "large-v3 などのモデル名を指定してください。");

    // A name that passed resolve_name is also safe inside a URL path.
    const std::string name = resolve_name(name_or_path);
    const fs::path file = folder_ / ("ggml-" + name + ".bin");
    if (fs::is_regular_file(file, ec)) {
        // A released file of the wrong size is as good as missing. One of the right size is
        // not hashed here (a second per start); loading it checks its structure instead.
        const uint64_t expected = published_bytes(name);
        const uint64_t actual = fs::file_size(file, ec);
        if (expected == 0 || ec || actual == expected) return file;
        return replace_damaged_whisper_model(
            name,
            "大きさが " + std::to_string(actual) + " バイトで、正しい " + std::to_string(expected) +
                " バイトと違います",
            progress);
    }

    Check check;
    if (const auto known = sha1_table().find(name); known != sha1_table().end()) {
        check.digest = Digest::sha1;
        check.expected_hex = known->second;
    } else {
        check.ggml_structure = true;
    }
    return fetch(whisper_url(name), file, check, options_, progress);
}

uint64_t ModelStore::published_bytes(const std::string& name) const {
    if (options_.whisper_bytes) {
        const auto it = options_.whisper_bytes->find(name);
        return it == options_.whisper_bytes->end() ? 0 : it->second;
    }
    for (const Checkpoint& checkpoint : released_checkpoints())
        for (const CheckpointFile& file : checkpoint.files)
            if (file.name == name) return file.bytes;
    return 0;
}

bool ModelStore::is_released_name(const std::string& name_or_path) const {
    std::error_code ec;
    if (name_or_path.empty() || fs::is_regular_file(utf8_path(name_or_path), ec) ||
        has_separator(name_or_path) || ends_with(name_or_path, ".bin"))
        return false;
    const std::string name(resolve_checkpoint_alias(name_or_path));
    return is_valid_name(name) && sha1_table().count(name) != 0;
}

fs::path ModelStore::replace_damaged_whisper_model(const std::string& name_in,
                                                   const std::string& reason,
                                                   const DownloadProgress& progress) const {
    const std::string name = resolve_name(name_in);
    const auto known = sha1_table().find(name);
    if (known == sha1_table().end())
        throw DownloadError("モデル " + name + " は公開されたモデルではないため、取り直せません (" +
                            reason + ")");
    const fs::path file = whisper_file(name);
    const fs::path aside = folder_ / (file.filename().string() + ".damaged");
    const std::string url = whisper_url(name);
    const std::string damaged = "モデルファイル " + utf8_string(file) + " は壊れています (" + reason + ")。";
    const std::string good_copy = "正しいファイルを " + url + " から入手して " +
                                  utf8_string(folder_) + " に置いてください。";

    // Kept rather than deleted: it may be the user's only copy, and it shows what went wrong.
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec && fs::exists(file))
        throw DownloadError(damaged + "別の名前 (" + utf8_string(aside) + ") に移せません (" +
                            ec.message() + ")。壊れたファイルを削除するか、" + good_copy);
    if (options_.notice)
        options_.notice(damaged + utf8_string(aside) + " に移して、もう一度ダウンロードします。");

    Check check;
    check.digest = Digest::sha1;
    check.expected_hex = known->second;
    try {
        return fetch(url, file, check, options_, progress);
    } catch (const DownloadError& e) {
        throw DownloadError(damaged + "壊れたファイルは " + utf8_string(aside) + " に移しました。" +
                            good_copy + " (" + e.what() + ")");
    }
}

fs::path ModelStore::vad_model(const DownloadProgress& progress) const {
    const fs::path file = folder_ / kVadFileName;
    std::error_code ec;
    // Damaged weights still load and would quietly drop speech, so a file already in place is
    // hashed too; at about 2 MB that costs milliseconds.
    const bool present = fs::is_regular_file(file, ec);
    if (present && store_detail::file_digest_hex(file, Digest::sha256) == kVadSha256) return file;
    Check check;
    check.digest = Digest::sha256;
    check.expected_hex = kVadSha256;
    try {
        return fetch(options_.vad_url, file, check, options_, progress);
    } catch (const DownloadError& e) {
        if (!present) throw;
        throw DownloadError("音声区間検出モデル " + utf8_string(file) +
                            " が壊れているか別の版です (SHA-256 が一致しません)。" + e.what());
    }
}

}  // namespace olvadin::speech
