#include "speech/store/model_store.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdlib>
#include <random>
#include <system_error>
#include <thread>

#include "platform/files.h"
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

std::string bytes_text(uint64_t bytes) { return std::to_string(bytes) + " バイト"; }

std::string wrong_size(uint64_t actual, uint64_t expected) {
    return "大きさが " + bytes_text(actual) + "で、正しい " + bytes_text(expected) + "と違います";
}

// Size of a regular file; nullopt when there is none.
std::optional<uint64_t> size_of(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    const uint64_t size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    return size;
}

fs::path part_of(const fs::path& file) { return fs::path(file).concat(".part"); }
fs::path aside_of(const fs::path& file) { return fs::path(file).concat(".damaged"); }

// Moves a damaged file of a checkpoint to <file>.damaged, kept rather than deleted since it shows
// what went wrong; `problem` says what is wrong with it, `otherwise` what the user can do when it
// cannot be moved. Returns the line that tells the user about it.
std::string set_aside(const fs::path& path, const std::string& problem, const std::string& otherwise) {
    std::error_code ec;
    fs::rename(path, aside_of(path), ec);
    if (ec)
        throw DownloadError("モデルのファイル " + utf8_string(path) + " は壊れています (" + problem +
                            ")。別の名前に移せません (" + ec.message() + ")。" + otherwise);
    return utf8_string(path) + " (" + problem + ")";
}

// A checkpoint's received bytes of its whole, told forward only: a server that ignores a
// range starts a file over, and the bar must not jump back.
class SumProgress {
public:
    SumProgress(const DownloadProgress& progress, uint64_t total) : progress_(progress), total_(total) {}
    void operator()(uint64_t received) {
        if (!progress_) return;
        received = std::min(received, total_);
        if (told_ && received <= reported_) return;
        told_ = true;
        reported_ = received;
        progress_(received, total_);
    }

private:
    const DownloadProgress& progress_;
    uint64_t total_;
    uint64_t reported_ = 0;
    bool told_ = false;
};

// Brings one file of a checkpoint into place through <file>.part: a part left by a cut
// transfer is resumed, one that cannot be (larger than the file, refused by the server, or
// failing the check once complete) is dropped and the file fetched from its start. A transfer
// that fails leaves the part for next time. `on_bytes` is told the bytes of this file so far.
void fetch_checkpoint_file(const std::string& url, const fs::path& destination, const HubFile& file,
                           const StoreOptions& options, const std::function<void(uint64_t)>& on_bytes) {
    const fs::path folder = destination.parent_path();
    const fs::path part = part_of(destination);
    const auto drop_part = [&] {
        std::error_code ec;
        fs::remove(part, ec);
        if (ec && fs::exists(part))
            throw DownloadError("途中までのファイル " + utf8_string(part) + " を削除できません (" +
                                ec.message() + ")。削除してからもう一度試してください。");
    };
    for (int attempt = 0;; ++attempt) {
        uint64_t have = size_of(part).value_or(0);
        if (have > file.bytes) {
            drop_part();
            have = 0;
        }
        std::string problem;
        store_detail::TransferResult result;
        if (have == file.bytes && have > 0) {
            // Complete, but the process ended before it was moved into place.
            result.bytes = have;
            result.digest_hex = store_detail::file_digest_hex(part, Digest::sha256);
            result.resumed = true;
        } else {
            if (have > 0) on_bytes(have);
            store_detail::TransferRequest request;
            request.url = url;
            request.destination = part;
            request.digest = Digest::sha256;
            request.resume_from = have;
            request.max_bytes = file.bytes;
            request.connect_timeout_s = options.connect_timeout_s;
            request.low_speed_bytes_per_s = options.low_speed_bytes_per_s;
            request.low_speed_time_s = options.low_speed_time_s;
            try {
                result = store_detail::download_to_file(
                    request, [&on_bytes](uint64_t received, uint64_t) { on_bytes(received); });
            } catch (const store_detail::TransferFailure& failure) {
                if (!failure.part_unusable) throw;
                drop_part();
                if (attempt == 0) continue;
                throw;
            }
        }
        if (result.bytes != file.bytes)
            problem = wrong_size(result.bytes, file.bytes);
        else if (result.digest_hex != lower(file.sha256))
            problem = "SHA-256 が期待値と一致しません: 期待 " + lower(file.sha256) + "、実際 " +
                      result.digest_hex;
        if (!problem.empty()) {
            drop_part();
            // The bytes kept from before may be what was wrong: once more from the start.
            if (result.resumed && attempt == 0) continue;
            throw DownloadError("ダウンロードしたモデルのファイル " + utf8_string(destination) +
                                " が正しくありません (" + problem + ")。もう一度試すか、正しいファイルを " +
                                url + " から入手して手動で " + utf8_string(folder) + " に置いてください。");
        }
        std::error_code ec;
        fs::rename(part, destination, ec);
        if (ec)
            throw DownloadError("ダウンロードしたファイルを " + utf8_string(destination) +
                                " に置けません (" + ec.message() + ")。" + place_by_hand(folder));
        on_bytes(file.bytes);
        return;
    }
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

const std::map<std::string, HubCheckpoint>& published_hub_checkpoints() {
    static const std::map<std::string, HubCheckpoint> table = [] {
        std::map<std::string, HubCheckpoint> checkpoints;
        for (const Checkpoint& checkpoint : released_checkpoints()) {
            const PublisherRepo& publisher = checkpoint.publisher;
            if (publisher.repo.empty()) continue;
            HubCheckpoint entry{std::string(publisher.repo), std::string(publisher.revision), {}};
            for (const RepoFile& file : publisher.files)
                entry.files.push_back({std::string(file.name), file.bytes, std::string(file.sha256)});
            checkpoints.emplace(std::string(checkpoint.name), std::move(entry));
        }
        return checkpoints;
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
      folder_(options_.folder.empty() ? default_model_folder() : options_.folder) {
    if (options_.hub_base_url.empty()) {
        const std::optional<std::string> mirror = platform::environment("HF_ENDPOINT");
        options_.hub_base_url = mirror && !mirror->empty() ? *mirror : "https://huggingface.co";
    }
}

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

const std::map<std::string, HubCheckpoint>& ModelStore::hub_table() const {
    return options_.hub_checkpoints ? *options_.hub_checkpoints : published_hub_checkpoints();
}

std::string ModelStore::hub_url(const HubCheckpoint& checkpoint, const std::string& file) const {
    return without_trailing_slash(options_.hub_base_url) + "/" + checkpoint.repo + "/resolve/" +
           checkpoint.revision + "/" + file;
}

std::optional<fs::path> ModelStore::checkpoint_folder(const std::string& name) const {
    const auto found = hub_table().find(resolve_name(name));
    if (found == hub_table().end()) return std::nullopt;
    std::string folder = found->second.repo;
    std::replace(folder.begin(), folder.end(), '/', '-');
    return folder_ / utf8_path(folder);
}

fs::path ModelStore::checkpoint_model(const std::string& name, const HubCheckpoint& checkpoint,
                                      const DownloadProgress& progress) const {
    const fs::path folder = *checkpoint_folder(name);
    const auto complete = [&](const HubFile& file) {
        return size_of(folder / utf8_path(file.name)) == file.bytes;
    };
    // The usual start: everything there, nothing written, no lock taken.
    if (std::all_of(checkpoint.files.begin(), checkpoint.files.end(), complete)) return folder;

    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        throw DownloadError("モデルの保存先フォルダ " + utf8_string(folder) + " を作成できません (" +
                            ec.message() + ")。書き込めるフォルダを指定するか、" + place_by_hand(folder));

    uint64_t total = 0;
    for (const HubFile& file : checkpoint.files) total += file.bytes;
    SumProgress sum(progress, total);
    // What is on disk: the files in place and the parts growing (while another process
    // downloads, that is its progress).
    const auto bytes_on_disk = [&] {
        uint64_t bytes = 0;
        for (const HubFile& file : checkpoint.files) {
            const fs::path path = folder / utf8_path(file.name);
            bytes += complete(file) ? file.bytes
                                    : std::min(size_of(part_of(path)).value_or(0), file.bytes);
        }
        return bytes;
    };

    // One download per checkpoint at a time, across processes: two would write the same .part.
    const fs::path lock_path = folder / ".download.lock";
    platform::File lock = platform::File::open(lock_path, platform::File::Mode::read_write_create, ec);
    if (!lock)
        throw DownloadError("ファイル " + utf8_string(lock_path) + " を作成できません (" + ec.message() +
                            ")。書き込めるフォルダを指定するか、" + place_by_hand(folder));
    while (!lock.try_lock(ec)) {
        if (ec)
            throw DownloadError("ファイル " + utf8_string(lock_path) + " を排他的に開けません (" +
                                ec.message() + ")。");
        sum(bytes_on_disk());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }

    // Files of the wrong size are cut or foreign copies: kept aside, since they show what went wrong.
    std::vector<std::string> damaged;
    for (const HubFile& file : checkpoint.files) {
        const fs::path path = folder / utf8_path(file.name);
        const std::optional<uint64_t> size = size_of(path);
        if (!size || *size == file.bytes) continue;
        damaged.push_back(set_aside(path, wrong_size(*size, file.bytes), "削除してからもう一度試してください。"));
    }
    if (!damaged.empty() && options_.notice) {
        std::string text = "モデルのファイルが壊れています:";
        for (const std::string& line : damaged) text += " " + line;
        options_.notice(text + "。.damaged を付けた名前に移して、もう一度ダウンロードします。");
    }

    uint64_t done = 0;
    for (const HubFile& file : checkpoint.files)
        if (complete(file)) done += file.bytes;
    for (size_t i = 0; i < checkpoint.files.size(); ++i) {
        const HubFile& file = checkpoint.files[i];
        if (complete(file)) continue;
        const std::string url = hub_url(checkpoint, file.name);
        try {
            fetch_checkpoint_file(url, folder / utf8_path(file.name), file, options_,
                                  [&](uint64_t bytes) { sum(done + bytes); });
        } catch (const store_detail::TransferFailure& failure) {
            const bool refused = failure.http_status == 403 || failure.http_status == 404;
            std::string message = "モデル " + name + " のファイル " + file.name +
                                  " をダウンロードできません (" + failure.what() + ")。" +
                                  (refused ? "配布元がこのファイルを出していません。別のモデルを選ぶか、"
                                           : "ネットワークに接続するか、") +
                                  "次のファイルを手動で " + utf8_string(folder) + " に置いてください:";
            for (const HubFile& missing : checkpoint.files)
                if (!complete(missing))
                    message += "\n  " + missing.name + " (" + bytes_text(missing.bytes) + "): " +
                               hub_url(checkpoint, missing.name);
            throw DownloadError(message);
        }
        done += file.bytes;
    }
    sum(total);
    return folder;
}

fs::path ModelStore::whisper_model(const std::string& name_or_path,
                                   const DownloadProgress& progress) const {
    std::error_code ec;
    const fs::path as_path = utf8_path(name_or_path);
    if (!name_or_path.empty() && fs::is_regular_file(as_path, ec)) return as_path;
    // A bare word is a model name even where a folder of that name happens to be.
    if (has_separator(name_or_path) && fs::is_directory(as_path, ec)) return as_path;
    if (has_separator(name_or_path) || ends_with(name_or_path, ".bin"))
        throw DownloadError("モデルファイルまたはモデルのフォルダ " + name_or_path +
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
    // A model of an earlier version stays a ggml file; new ones come from the publisher.
    if (const auto hub = hub_table().find(name); hub != hub_table().end())
        return checkpoint_model(name, hub->second, progress);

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
    return is_valid_name(name) && (sha1_table().count(name) != 0 || hub_table().count(name) != 0);
}

fs::path ModelStore::replace_damaged_whisper_model(const std::string& name_in,
                                                   const std::string& reason,
                                                   const DownloadProgress& progress) const {
    const std::string name = resolve_name(name_in);
    const fs::path file = whisper_file(name);
    const auto hub = hub_table().find(name);
    std::error_code ec;
    if (hub != hub_table().end() && !fs::is_regular_file(file, ec))
        return replace_damaged_checkpoint(name, hub->second, reason, progress);

    const auto known = sha1_table().find(name);
    if (known == sha1_table().end() && hub == hub_table().end())
        throw DownloadError("モデル " + name + " は公開されたモデルではないため、取り直せません (" +
                            reason + ")");
    const fs::path aside = aside_of(file);
    // Where a good copy comes from: the publisher's checkpoint replaces a ggml file of a name it
    // serves, since whisper_model resolves the name to it once the file is out of the way.
    const std::string source =
        hub != hub_table().end()
            ? without_trailing_slash(options_.hub_base_url) + "/" + hub->second.repo
            : whisper_url(name);
    const std::string damaged = "モデルファイル " + utf8_string(file) + " は壊れています (" + reason + ")。";
    const std::string good_copy = "正しいファイルを " + source + " から入手して " +
                                  utf8_string(folder_) + " に置いてください。";

    // Kept rather than deleted: it may be the user's only copy, and it shows what went wrong.
    fs::rename(file, aside, ec);
    if (ec && fs::exists(file))
        throw DownloadError(damaged + "別の名前 (" + utf8_string(aside) + ") に移せません (" +
                            ec.message() + ")。壊れたファイルを削除するか、" + good_copy);
    if (options_.notice)
        options_.notice(damaged + utf8_string(aside) + " に移して、もう一度ダウンロードします。");

    try {
        if (hub != hub_table().end()) return checkpoint_model(name, hub->second, progress);
        Check check;
        check.digest = Digest::sha1;
        check.expected_hex = known->second;
        return fetch(whisper_url(name), file, check, options_, progress);
    } catch (const DownloadError& e) {
        throw DownloadError(damaged + "壊れたファイルは " + utf8_string(aside) + " に移しました。" +
                            good_copy + " (" + e.what() + ")");
    }
}

fs::path ModelStore::replace_damaged_checkpoint(const std::string& name, const HubCheckpoint& checkpoint,
                                                const std::string& reason,
                                                const DownloadProgress& progress) const {
    const fs::path folder = *checkpoint_folder(name);
    // Which file is damaged the engine cannot say; the sums can. Hashing the weights costs
    // seconds, fetching them again minutes.
    std::vector<std::string> damaged;
    bool missing = false;
    for (const HubFile& file : checkpoint.files) {
        const fs::path path = folder / utf8_path(file.name);
        const std::optional<uint64_t> size = size_of(path);
        if (!size) {
            missing = true;  // fetched below in any case
            continue;
        }
        std::string problem;
        if (*size != file.bytes)
            problem = wrong_size(*size, file.bytes);
        else if (store_detail::file_digest_hex(path, Digest::sha256) != lower(file.sha256))
            problem = "SHA-256 が一致しません";
        if (problem.empty()) continue;
        damaged.push_back(set_aside(path, problem, "削除するか、正しいファイルを " + hub_url(checkpoint, file.name) +
                                                       " から入手して置き換えてください。"));
    }
    if (damaged.empty() && !missing)
        throw ModelFileError("モデル " + utf8_string(folder) + " を読み込めません (" + reason +
                             ")。ファイルはどれも配布元のものと一致するため、取り直しても直りません。");

    std::string text = "モデル " + name + " を読み込めません (" + reason + ")。";
    if (!damaged.empty()) {
        text += "壊れたファイル:";
        for (const std::string& line : damaged) text += " " + line;
        text += "。.damaged を付けた名前に移しました。";
    }
    if (options_.notice) options_.notice(text + "もう一度ダウンロードします。");
    try {
        return checkpoint_model(name, checkpoint, progress);
    } catch (const DownloadError& e) {
        throw DownloadError(text + " " + e.what());
    }
}

}  // namespace olvadin::speech
