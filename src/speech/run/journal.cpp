// The journal of a run on disk: naming it by what decides the result, taking it up or setting
// it aside, appending windows synced to disk, and sweeping out journals nobody will take up
// again. The bytes themselves are journal_format.cpp's.
#include "speech/run/journal.h"

#include <dnnl.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "speech/store/model_store.h"
#include "speech/store/shipped_vad.h"
#include "speech/text/utf8.h"

namespace olvadin::speech {

namespace fs = std::filesystem;
using journal_detail::KeyDigest;

namespace {

// Hours of windows take a few megabytes; anything near this is damage.
constexpr uint64_t kMaxJournalBytes = 1ull << 30;

constexpr auto kKeepFor = std::chrono::hours(24 * 30);
constexpr size_t kAudioEndBytes = 1 << 20;  // the first and the last MiB identify a recording

const char* const kJournalSuffix = ".journal";
const char* const kAsideSuffix = ".damaged";
const char* const kModelSumSuffix = ".sum";
const char* const kTempSuffix = ".tmp";

using platform::File;

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::string hex(const unsigned char* data, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0xf];
    }
    return out;
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- SHA-256 ---------------------------------------------------------------------------

class Sha256 {
public:
    Sha256() try : hasher_(platform::HashKind::sha256) {
    } catch (const platform::OsError& e) {
        throw JournalError(std::string("SHA-256 の計算を始められません (") + e.what() + ")");
    }
    void add(const void* data, size_t n) {
        try {
            hasher_.add(data, n);
        } catch (const platform::OsError& e) {
            throw JournalError(std::string("SHA-256 を計算できません (") + e.what() + ")");
        }
    }
    KeyDigest finish() {
        std::vector<unsigned char> sum;
        try {
            sum = hasher_.finish();
        } catch (const platform::OsError& e) {
            throw JournalError(std::string("SHA-256 を計算できません (") + e.what() + ")");
        }
        KeyDigest out{};
        if (sum.size() != out.size()) throw JournalError("SHA-256 を計算できません");
        std::copy(sum.begin(), sum.end(), out.begin());
        return out;
    }

private:
    platform::Hasher hasher_;
};

std::string sha256_hex(std::string_view text) {
    Sha256 sha;
    sha.add(text.data(), text.size());
    const KeyDigest d = sha.finish();
    return hex(d.data(), d.size());
}

// ---- files -----------------------------------------------------------------------------

// The journal's own files: never through a link planted in their place.
File open_own(const fs::path& path, File::Mode mode, std::error_code& ec) { return File::open(path, mode, ec); }

// The user's files (the recording, the models), which may well be links, only ever read.
File open_input(const fs::path& path, std::error_code& ec) { return File::open(path, File::Mode::read, ec); }

void write_all(File& file, std::string_view bytes, const fs::path& path) {
    std::error_code ec;
    if (!file.write_all(bytes, ec))
        throw JournalError("途中経過 " + utf8_string(path) + " に書き込めません (" + error_text(ec) + ")");
}

void sync_file(File& file, const fs::path& path) {
    std::error_code ec;
    if (!file.sync(ec))
        throw JournalError("途中経過 " + utf8_string(path) + " をディスクに書き出せません (" +
                           error_text(ec) + ")");
}

// Makes a new or renamed entry of the folder survive a power cut along with its content.
void sync_folder(const fs::path& folder) {
    std::error_code ec;
    if (!platform::sync_folder(folder, ec))
        throw JournalError("途中経過のフォルダ " + utf8_string(folder) +
                           " をディスクに書き出せません (" + error_text(ec) + ")");
}

// Reads from the current offset to the end, at most `limit` bytes; nullopt when it is longer.
std::optional<std::string> read_rest(File& file, uint64_t limit, const fs::path& path) {
    std::string out;
    char buffer[1 << 16];
    for (;;) {
        std::error_code ec;
        const int64_t n = file.read(buffer, sizeof buffer, ec);
        if (n < 0)
            throw JournalError("途中経過 " + utf8_string(path) + " を読めません (" + error_text(ec) + ")");
        if (n == 0) return out;
        if (out.size() + static_cast<size_t>(n) > limit) return std::nullopt;
        out.append(buffer, static_cast<size_t>(n));
    }
}

// A small file of our own (a model's checksum), read whole; nullopt when it cannot be read or
// is longer than `limit`. Such a file only ever saves work, so not reading it is no failure.
std::optional<std::string> read_small(const fs::path& path, size_t limit) {
    std::error_code ec;
    File file = open_own(path, File::Mode::read_write, ec);
    if (!file) return std::nullopt;
    std::string out(limit + 1, '\0');
    size_t got = 0;
    for (;;) {
        const int64_t n = file.read(out.data() + got, out.size() - got, ec);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<size_t>(n);
        if (got > limit) return std::nullopt;
    }
    out.resize(got);
    return out;
}

// Reads exactly n bytes at `offset`.
void read_at(File& file, char* out, size_t n, uint64_t offset, const fs::path& path) {
    while (n > 0) {
        std::error_code ec;
        const int64_t got = file.read_at(offset, out, n, ec);
        if (got <= 0)
            throw JournalError("ファイル " + utf8_string(path) + " を読めません (" +
                               error_text(got < 0 ? ec : std::make_error_code(std::errc::io_error)) + ")");
        out += got;
        n -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
}

std::string unique_suffix() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()) +
           "-" + std::to_string(platform::process_id());
}

// ---- the test hook ---------------------------------------------------------------------

// Test-only: OLVADIN_TEST_KILL_JOURNAL=<when>:<n> ends the process outright while the n-th
// window record of the journal file (counted from 1) is written: "before" (the window is
// decoded, nothing of it written), "torn" (half of its record written and synced) or "after"
// (the record synced). The resume tests stop runs at exact points with it; it does nothing a
// kill could not do, and nothing at all when unset.
struct KillPoint {
    std::string when;
    uint32_t record = 0;
};

const std::optional<KillPoint>& kill_point() {
    static const std::optional<KillPoint> point = []() -> std::optional<KillPoint> {
        const char* value = std::getenv("OLVADIN_TEST_KILL_JOURNAL");
        if (!value) return std::nullopt;
        const std::string text = value;
        const size_t colon = text.find(':');
        if (colon == std::string::npos) return std::nullopt;
        KillPoint p;
        p.when = text.substr(0, colon);
        p.record = static_cast<uint32_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
        return p;
    }();
    return point;
}

bool kill_here(const char* when, uint32_t record) {
    const auto& point = kill_point();
    return point && point->when == when && point->record == record;
}

[[noreturn]] void die() { platform::end_process_now(); }

// The header of another journal, for the sweep; nullopt when it does not read.
std::optional<journal_detail::JournalHeader> peek_header(File& file) {
    // A header holds a path: 64 KiB is far more than any.
    std::string bytes(64 * 1024, '\0');
    std::error_code ec;
    const int64_t n = file.read_at(0, bytes.data(), bytes.size(), ec);
    if (n <= 0) return std::nullopt;
    bytes.resize(static_cast<size_t>(n));
    return journal_detail::read_header(bytes);
}

// ---- the key ---------------------------------------------------------------------------

std::string field(const char* name, std::string_view value) {
    // Length-prefixed, so no value can imitate another field.
    return std::string(name) + " " + std::to_string(value.size()) + ":" + std::string(value) + "\n";
}

std::string version_text(unsigned v) {
    return std::to_string(v >> 16) + "." + std::to_string((v >> 8) & 0xff) + "." +
           std::to_string(v & 0xff);
}

struct AudioStamp {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
};

std::optional<AudioStamp> stamp_of(const fs::path& file) {
    std::error_code ec;
    const std::optional<platform::FileFacts> facts = platform::facts_of(file, true, ec);
    if (!facts || !facts->regular) return std::nullopt;
    return AudioStamp{facts->size, facts->modified_ns};
}

// Size, modification time and the SHA-256 of the first and the last MiB: reading the whole
// of an hour's recording would cost more than the journal is allowed to.
std::string audio_identity(const fs::path& file, AudioStamp& stamp) {
    std::error_code ec;
    File fd = open_input(file, ec);
    const std::optional<platform::FileFacts> facts = fd ? fd.facts(ec) : std::nullopt;
    if (!facts)
        throw JournalError("音声ファイル " + utf8_string(file) + " を読めません (" + error_text(ec) + ")");
    if (!facts->regular)
        throw JournalError("音声ファイル " + utf8_string(file) + " は通常のファイルではありません");
    stamp = {facts->size, facts->modified_ns};
    const uint64_t head = std::min<uint64_t>(stamp.size, kAudioEndBytes);
    const uint64_t tail = std::min<uint64_t>(stamp.size, kAudioEndBytes);
    std::string bytes(head + tail, '\0');
    read_at(fd, bytes.data(), head, 0, file);
    read_at(fd, bytes.data() + head, tail, stamp.size - tail, file);
    return std::to_string(stamp.size) + " " + std::to_string(stamp.mtime_ns) + " " +
           sha256_hex(bytes);
}

std::string file_sha256_hex(const fs::path& file) {
    std::error_code ec;
    File fd = open_input(file, ec);
    if (!fd)
        throw JournalError("ファイル " + utf8_string(file) + " を読めません (" + error_text(ec) + ")");
    Sha256 sha;
    std::string buffer(4 << 20, '\0');
    for (;;) {
        const int64_t n = fd.read(buffer.data(), buffer.size(), ec);
        if (n < 0)
            throw JournalError("ファイル " + utf8_string(file) + " を読めません (" + error_text(ec) + ")");
        if (n == 0) break;
        sha.add(buffer.data(), static_cast<size_t>(n));
    }
    const KeyDigest d = sha.finish();
    return hex(d.data(), d.size());
}

// The model file's SHA-256. A model is hundreds of megabytes, so its checksum is kept in the
// journal folder, keyed by the file's path and tied to its device, inode, size and change
// times: any write to the file or replacement of it changes one of them, and the sum is
// computed again.
const char* const kModelSumSignature = "olvadin model checksum 1";

std::string model_checksum(const fs::path& model, const fs::path& folder) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(model, ec);
    const fs::path& named = ec ? model : absolute;
    std::error_code stamp_error;
    const auto stamp_text = [&model, &stamp_error]() -> std::optional<std::string> {
        const std::optional<platform::FileFacts> f = platform::facts_of(model, true, stamp_error);
        if (!f) return std::nullopt;
        return std::to_string(f->id.volume) + " " + std::to_string(f->id.index) + " " +
               std::to_string(f->size) + " " + std::to_string(f->modified_ns) + " " +
               std::to_string(f->changed_ns);
    };
    const std::optional<std::string> before = stamp_text();
    if (!before)
        throw JournalError("モデルファイル " + utf8_string(model) + " を読めません (" +
                           error_text(stamp_error) + ")");

    const fs::path memo = folder / (sha256_hex(utf8_string(named)) + kModelSumSuffix);
    const std::string expected_head =
        std::string(kModelSumSignature) + "\n" + utf8_string(named) + "\n" + *before + "\n";
    if (const std::optional<std::string> text = read_small(memo, 64 * 1024)) {
        if (text->size() == expected_head.size() + 65 &&
            text->compare(0, expected_head.size(), expected_head) == 0 && text->back() == '\n') {
            const std::string sum = text->substr(expected_head.size(), 64);
            if (std::all_of(sum.begin(), sum.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
                // Marks the memo as in use, for the sweep's 30 days.
                std::error_code ignored;
                platform::touch(memo, ignored);
                return sum;
            }
        }
    }

    const std::string sum = file_sha256_hex(model);
    // A file that changed while it was read has no one checksum; nothing is memoised then.
    if (stamp_text() != before) return sum;
    // The memo only saves time: when it cannot be written the next run hashes the model again.
    const fs::path temp = memo.string() + "." + unique_suffix() + kTempSuffix;
    {
        File out = open_own(temp, File::Mode::create_new, ec);
        if (!out) return sum;
        if (!out.write_all(expected_head + sum + "\n", ec)) {
            out.close();
            platform::remove_file(temp, ec);
            return sum;
        }
    }
    if (!platform::replace_file(temp, memo, ec)) platform::remove_file(temp, ec);
    return sum;
}

// The header of a new journal. The recording's path is made absolute (and free of "..", links
// resolved), so that the sweep of another process, in another working folder, finds it.
journal_detail::JournalHeader header_of(const KeyDigest& key, const fs::path& audio_file) {
    journal_detail::JournalHeader header;
    header.key = key;
    std::error_code ec;
    const fs::path absolute = fs::weakly_canonical(audio_file, ec);
    header.audio_path = utf8_string(ec ? audio_file : absolute);
    if (const std::optional<AudioStamp> stamp = stamp_of(audio_file)) {
        header.audio_size = stamp->size;
        header.audio_mtime_ns = stamp->mtime_ns;
    }
    return header;
}

// ---- the folder ------------------------------------------------------------------------

void make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (!ec && !platform::make_private_folder(folder, ec) && ec == std::errc::not_a_directory)
        throw JournalError("途中経過のフォルダ " + utf8_string(folder) + " がフォルダではありません");
    if (ec)
        throw JournalError("途中経過のフォルダ " + utf8_string(folder) + " を作れません (" + ec.message() + ")");
}

bool older_than(const platform::FileFacts& facts, std::chrono::system_clock::duration age) {
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(facts.modified_ns)));
    return std::chrono::system_clock::now() - written > age;
}

// Removes a journal no run will take up: older than 30 days, or its recording gone or changed.
// One in use by a live run (locked) is left alone.
void sweep_journal(const fs::path& path, const platform::FileFacts& st) {
    std::error_code ec;
    File fd = open_own(path, File::Mode::read_write, ec);
    // The open file may no longer be the one at `path`: a sweep in another process may have
    // removed it between our open and our lock.
    if (!fd || !fd.try_lock(ec) || !fd.is_at(path)) return;
    bool remove = older_than(st, kKeepFor);
    if (!remove) {
        // A header that does not read stays until its own run sets it aside, or 30 days pass.
        if (const auto header = peek_header(fd)) {
            const std::optional<AudioStamp> now = stamp_of(utf8_path(header->audio_path));
            remove = !now || now->size != header->audio_size || now->mtime_ns != header->audio_mtime_ns;
        }
    }
    if (remove) platform::remove_file(path, ec);
}

// A model checksum whose model file is gone, or unused for 30 days.
void sweep_model_sum(const fs::path& path, const platform::FileFacts& st) {
    bool remove = older_than(st, kKeepFor);
    if (!remove) {
        const std::optional<std::string> text = read_small(path, 64 * 1024);
        if (!text) return;
        const size_t first = text->find('\n');
        const size_t second = first == std::string::npos ? first : text->find('\n', first + 1);
        if (second == std::string::npos) return;
        std::error_code ec;
        remove = !fs::exists(utf8_path(std::string_view(*text).substr(first + 1, second - first - 1)), ec) && !ec;
    }
    std::error_code ec;
    if (remove) platform::remove_file(path, ec);
}

// Housekeeping at the start of a run. Each removal is best effort: what cannot be removed now
// is tried again at the next start, and none of it concerns the run itself.
void sweep(const fs::path& folder, const std::string& own_name) {
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (name == own_name) continue;
        std::error_code facts_error;
        const std::optional<platform::FileFacts> st = platform::facts_of(path, false, facts_error);
        if (!st || !st->regular) continue;
        if (ends_with(name, kJournalSuffix)) {
            sweep_journal(path, *st);
        } else if (ends_with(name, kAsideSuffix)) {
            if (older_than(*st, kKeepFor)) platform::remove_file(path, facts_error);
        } else if (ends_with(name, kModelSumSuffix)) {
            sweep_model_sum(path, *st);
        } else if (ends_with(name, kTempSuffix)) {
            // A memo being written lives for less than a second.
            if (older_than(*st, std::chrono::hours(24))) platform::remove_file(path, facts_error);
        }
    }
}

const char* const kGoesOnWithout =
    "この文字起こしは途中経過を残さずに続けます (中断すると次回は最初からになります)。";

}  // namespace

// ---- journal_detail ----------------------------------------------------------------------

namespace journal_detail {

std::string key_text(const JournalSetup& setup) {
    const TranscribeOptions& o = setup.options;
    AudioStamp stamp;
    std::string key = "olvadin run key\n";
    key += field("engine", OLVADIN_ENGINE_VERSION);
    const dnnl_version_t* dnnl = dnnl_version();
    key += field("libraries", "avformat " + version_text(avformat_version()) + " avcodec " +
                                  version_text(avcodec_version()) + " swresample " +
                                  version_text(swresample_version()) + " avutil " +
                                  version_text(avutil_version()) + " dnnl " +
                                  std::to_string(dnnl->major) + "." + std::to_string(dnnl->minor) +
                                  "." + std::to_string(dnnl->patch));
    key += field("audio", audio_identity(setup.audio_file, stamp));
    key += field("model", model_checksum(setup.model_file, setup.folder));
    // Not the thread counts: every split of the work is over rows, columns or heads that are
    // each computed whole, so the numbers are the same at any count (the network's tests check
    // it bit for bit), and a run stopped and started again with another count goes on.
    key += field("computing", setup.forms.isa + " " + setup.forms.linear + " " +
                                  setup.forms.attention + " " + setup.forms.audio_kv + " " + setup.forms.cache);
    key += field("language", o.language);
    key += field("beam", std::to_string(o.beam_size));
    key += field("words", o.word_timestamps ? "on" : "off");
    key += field("fallback", o.temperature_fallback ? "on" : "off");
    key += field("condition", o.condition_on_previous_text ? "on" : "off");
    // The shipped voice-activity model is checked against its SHA-256 before use. Its field
    // keeps the wording of the days when the store fetched the same bytes, so that a run
    // interrupted before an update is taken up after it.
    key += field("vad", !o.vad_filter                  ? "off"
                        : o.vad_model_path.empty() ? std::string("store ") + kVadSha256
                                                   : file_sha256_hex(utf8_path(o.vad_model_path)));
    return key;
}

KeyDigest key_digest(std::string_view text) {
    Sha256 sha;
    sha.add(text.data(), text.size());
    return sha.finish();
}

}  // namespace journal_detail

// ---- RunJournal --------------------------------------------------------------------------

std::optional<fs::path> default_journal_folder() {
    std::optional<fs::path> cache = user_cache_folder();
    if (!cache) return std::nullopt;
    return *cache / "journal";
}

RunJournal::RunJournal(fs::path path, File file, uint64_t size, uint32_t next_index)
    : path_(std::move(path)), file_(std::move(file)), size_(size), next_index_(next_index) {}

RunJournal::~RunJournal() = default;

// Cuts off whatever part of a record landed, so the file still reads back to the window
// before; if even that fails, the reader ignores a torn end anyway.
void RunJournal::cut_back() noexcept {
    std::error_code ec;
    if (file_.truncate(size_, ec)) file_.seek(size_, ec);
}

RunJournal::Opening RunJournal::open(const JournalSetup& setup) {
    Opening out;
    if (setup.folder.empty()) return out;
    std::string own_name;
    try {
        make_folder(setup.folder);
        const KeyDigest key = journal_detail::key_digest(journal_detail::key_text(setup));
        own_name = hex(key.data(), key.size()) + kJournalSuffix;
        const fs::path path = setup.folder / own_name;
        // Twice at most: once more after a damaged journal was set aside or a sweep elsewhere
        // removed the file between our open and our lock.
        for (int attempt = 0; attempt < 3 && !out.journal; ++attempt) {
            std::error_code ec;
            File fd = open_own(path, File::Mode::read_write_create, ec);
            if (!fd)
                throw JournalError("途中経過 " + utf8_string(path) + " を開けません (" + error_text(ec) + ")");
            if (!fd.try_lock(ec)) {
                if (ec)
                    throw JournalError("途中経過 " + utf8_string(path) + " を使えません (" + error_text(ec) + ")");
                out.problems.push_back(
                    "同じ録音を別の文字起こしが処理中です。" + std::string(kGoesOnWithout));
                break;
            }
            // A sweep elsewhere may have removed the file between our open and our lock.
            if (!fd.is_at(path)) continue;

            const std::optional<std::string> bytes = read_rest(fd, kMaxJournalBytes, path);
            journal_detail::ReadBack back =
                bytes ? journal_detail::read_journal(*bytes, key, setup.n_vocab)
                      : journal_detail::ReadBack{{}, 0, "大きすぎます", {}};
            if (!back.problem.empty()) {
                // Kept rather than deleted: it shows what went wrong, and it is ours to judge.
                const fs::path aside = setup.folder / (hex(key.data(), key.size()) + "." +
                                                       unique_suffix() + kAsideSuffix);
                if (!platform::replace_file(path, aside, ec))
                    throw JournalError("読み取れない途中経過 " + utf8_string(path) +
                                       " を別の名前に移せません (" + error_text(ec) + ")");
                out.problems.push_back("前回の途中経過 " + utf8_string(path) + " を読み取れません (" +
                                       back.problem + ")。" + utf8_string(aside) +
                                       " に移して、最初から文字起こしします。");
                continue;
            }
            const uint64_t size = bytes->size();
            if (back.good_bytes == 0) {
                // New, or cut short before its header was whole.
                if (!fd.truncate(0, ec))
                    throw JournalError("途中経過 " + utf8_string(path) + " を書き直せません (" + error_text(ec) + ")");
                const std::string header = journal_detail::header_bytes(header_of(key, setup.audio_file));
                if (!fd.write_all_at(0, header, ec))
                    throw JournalError("途中経過 " + utf8_string(path) + " に書き込めません (" + error_text(ec) + ")");
                sync_file(fd, path);
                sync_folder(setup.folder);
                back.good_bytes = header.size();
            } else if (back.good_bytes < size) {
                // The torn end goes, so appends follow the last complete window.
                if (!fd.truncate(back.good_bytes, ec))
                    throw JournalError("途中経過 " + utf8_string(path) + " を書き直せません (" + error_text(ec) + ")");
                sync_file(fd, path);
            }
            if (!fd.seek(back.good_bytes, ec))
                throw JournalError("途中経過 " + utf8_string(path) + " を使えません (" + error_text(ec) + ")");
            const auto windows = static_cast<uint32_t>(back.windows.size());
            out.windows = std::move(back.windows);
            out.audio = std::move(back.audio);
            out.journal.reset(new RunJournal(path, std::move(fd), back.good_bytes, windows));
        }
    } catch (const JournalError& e) {
        out.journal.reset();
        out.windows.clear();
        out.audio.reset();
        out.problems.push_back(std::string(e.what()) + "。" + kGoesOnWithout);
    } catch (const std::system_error& e) {
        out.journal.reset();
        out.windows.clear();
        out.audio.reset();
        out.problems.push_back("途中経過を保存できません (" + std::string(e.what()) + ")。" +
                               kGoesOnWithout);
    }
    if (!own_name.empty()) sweep(setup.folder, own_name);
    return out;
}

void RunJournal::append_audio(const AudioFacts& facts) {
    if (next_index_ != 0) throw std::logic_error("RunJournal::append_audio after a window");
    const std::string record = journal_detail::audio_record(facts);
    try {
        write_all(file_, record, path_);
        sync_file(file_, path_);
    } catch (const JournalError&) {
        cut_back();
        throw;
    }
    size_ += record.size();
}

void RunJournal::append(const JournalWindow& window) {
    const uint32_t number = next_index_ + 1;
    if (kill_here("before", number)) die();
    const std::string record = journal_detail::window_record(next_index_, window);
    if (kill_here("torn", number)) {
        write_all(file_, std::string_view(record).substr(0, record.size() / 2), path_);
        sync_file(file_, path_);
        die();
    }
    try {
        write_all(file_, record, path_);
        sync_file(file_, path_);
    } catch (const JournalError&) {
        cut_back();
        throw;
    }
    size_ += record.size();
    ++next_index_;
    if (kill_here("after", number)) die();
}

void RunJournal::remove() {
    std::error_code ec;
    if (!platform::remove_file(path_, ec) && ec != std::errc::no_such_file_or_directory)
        throw JournalError("終わった文字起こしの途中経過 " + utf8_string(path_) +
                           " を削除できません (" + error_text(ec) + ")");
    file_.close();
}

}  // namespace olvadin::speech
