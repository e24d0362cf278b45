// The journal's bytes: a signature, then records of a length, a CRC-32 and a payload. Reading
// trusts nothing: every count and length is checked against what is left, every record
// against its checksum, and every window against the one before it.
#include "speech/run/journal.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>

namespace olvadin::speech::journal_detail {

namespace {

// "OLVJRNL" and a line feed, then the format's version as a little-endian u32.
constexpr char kMagic[8] = {'O', 'L', 'V', 'J', 'R', 'N', 'L', '\n'};
constexpr uint32_t kFormatVersion = 1;
constexpr size_t kSignatureBytes = sizeof kMagic + 4;
// A record: u32 payload length, u32 CRC-32 of the payload, the payload. A window of 30 s holds
// a few kilobytes; these bounds only stop a damaged length from asking for absurd memory.
constexpr size_t kFrameBytes = 8;
constexpr uint32_t kMaxPayloadBytes = 64u << 20;
constexpr char kHeaderKind = 'H';
constexpr char kWindowKind = 'W';
constexpr char kAudioKind = 'A';

class Writer {
public:
    void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    void f64(double v) { u64(std::bit_cast<uint64_t>(v)); }  // exact: every bit comes back
    void bytes(std::string_view s) {
        u32(static_cast<uint32_t>(s.size()));
        out_.append(s);
    }
    std::string& text() { return out_; }

private:
    std::string out_;
};

// Thrown by Reader when a payload does not hold what its kind promises.
struct Malformed {
    std::string what;
};

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}
    uint8_t u8() { return static_cast<uint8_t>(take(1)[0]); }
    uint32_t u32() {
        const std::string_view b = take(4);
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(b[i])} << (8 * i);
        return v;
    }
    uint64_t u64() {
        const std::string_view b = take(8);
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(b[i])} << (8 * i);
        return v;
    }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    double f64() { return std::bit_cast<double>(u64()); }
    std::string bytes() {
        const uint32_t n = u32();
        return std::string(take(n));
    }
    // A count of items of at least `min_item_bytes` each, checked against what is left.
    uint32_t count(size_t min_item_bytes) {
        const uint32_t n = u32();
        if (static_cast<uint64_t>(n) * min_item_bytes > data_.size())
            throw Malformed{"件数が記録の大きさを超えています"};
        return n;
    }
    bool done() const { return data_.empty(); }

private:
    std::string_view take(size_t n) {
        if (n > data_.size()) throw Malformed{"記録が途中で終わっています"};
        const std::string_view out = data_.substr(0, n);
        data_.remove_prefix(n);
        return out;
    }
    std::string_view data_;
};

std::string framed(const std::string& payload) {
    Writer w;
    w.u32(static_cast<uint32_t>(payload.size()));
    w.u32(static_cast<uint32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()))));
    w.text() += payload;
    return std::move(w.text());
}

uint32_t crc_of(std::string_view payload) {
    return static_cast<uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(payload.data()),
                                         static_cast<uInt>(payload.size())));
}

void finite_or_malformed(double v, const char* what) {
    if (!std::isfinite(v)) throw Malformed{std::string(what) + " が数値ではありません"};
}

// Minimum bytes of a serialised segment and word, for bounding counts before reading them.
constexpr size_t kMinSegmentBytes = 8 + 8 + 4 + 4 + 4 + 4 * 8;
constexpr size_t kMinWordBytes = 4 + 3 * 8;

JournalHeader parse_header(std::string_view payload) {
    Reader r(payload);
    if (r.u8() != kHeaderKind) throw Malformed{"先頭の記録が見出しではありません"};
    JournalHeader h;
    for (unsigned char& b : h.key) b = r.u8();
    h.audio_path = r.bytes();
    h.audio_size = r.u64();
    h.audio_mtime_ns = r.i64();
    if (!r.done()) throw Malformed{"見出しの後に余分なデータがあります"};
    return h;
}

struct Progress {
    int64_t seek_frames = 0;
    int64_t windows = 0;
    uint64_t prompt_reset_since = 0;
    uint64_t tokens = 0;
};

// One window record, checked against what came before it: the loop only ever moves forward.
JournalWindow parse_window(std::string_view payload, uint32_t index, int n_vocab, Progress& before) {
    Reader r(payload);
    if (r.u8() != kWindowKind) throw Malformed{"区間の記録ではありません"};
    if (r.u32() != index) throw Malformed{"区間の番号が連続していません"};
    JournalWindow w;
    w.seek_frames = r.i64();
    w.windows = r.i64();
    w.prompt_reset_since = r.u64();
    w.last_speech_timestamp_s = r.f64();
    finite_or_malformed(w.last_speech_timestamp_s, "発話の終わりの時刻");
    // 2^40 frames are 348 years of audio: anything beyond is damage.
    if (w.seek_frames <= before.seek_frames || w.seek_frames > (int64_t{1} << 40))
        throw Malformed{"位置が前に進んでいません"};
    if (w.windows != before.windows + 1) throw Malformed{"区間の数が合いません"};

    uint64_t tokens = before.tokens;
    const uint32_t n_segments = r.count(kMinSegmentBytes);
    for (uint32_t i = 0; i < n_segments; ++i) {
        Segment s;
        s.start_s = r.f64();
        s.end_s = r.f64();
        finite_or_malformed(s.start_s, "区切りの開始時刻");
        finite_or_malformed(s.end_s, "区切りの終了時刻");
        s.text = r.bytes();
        const uint32_t n_tokens = r.count(4);
        s.tokens.reserve(n_tokens);
        for (uint32_t k = 0; k < n_tokens; ++k) {
            const auto id = static_cast<int32_t>(r.u32());
            if (id < 0 || id >= n_vocab) throw Malformed{"トークン番号が範囲外です"};
            s.tokens.push_back(id);
        }
        tokens += n_tokens;
        const uint32_t n_words = r.count(kMinWordBytes);
        s.words.reserve(n_words);
        for (uint32_t k = 0; k < n_words; ++k) {
            Word word;
            word.text = r.bytes();
            word.start_s = r.f64();
            word.end_s = r.f64();
            word.probability = r.f64();
            finite_or_malformed(word.start_s, "単語の開始時刻");
            finite_or_malformed(word.end_s, "単語の終了時刻");
            s.words.push_back(std::move(word));
        }
        s.avg_logprob = r.f64();
        s.compression_ratio = r.f64();
        s.no_speech_prob = r.f64();
        s.temperature = r.f64();
        w.segments.push_back(std::move(s));
    }
    if (!r.done()) throw Malformed{"区間の記録の後に余分なデータがあります"};
    if (w.prompt_reset_since < before.prompt_reset_since || w.prompt_reset_since > tokens)
        throw Malformed{"プロンプトの位置が正しくありません"};
    before = {w.seek_frames, w.windows, w.prompt_reset_since, tokens};
    return w;
}

int64_t count_at_least_zero(Reader& r, const char* what) {
    const int64_t v = r.i64();
    if (v < 0) throw Malformed{std::string(what) + " が負です"};
    return v;
}

// What the readings found, checked so that reading the windows again stays inside the
// recording: stretches in order within it, pieces in order each within a stretch.
AudioFacts parse_audio(std::string_view payload) {
    Reader r(payload);
    if (r.u8() != kAudioKind) throw Malformed{"録音の記録ではありません"};
    AudioFacts f;
    f.length = r.i64();
    if (f.length < 0 || f.length > (int64_t{1} << 47)) throw Malformed{"録音の長さが正しくありません"};
    const uint32_t n_stretches = r.count(16);
    int64_t end = 0;
    for (uint32_t i = 0; i < n_stretches; ++i) {
        SampleSpan s{r.i64(), r.i64()};
        if (s.start < end || s.end <= s.start || s.end > f.length) throw Malformed{"音声の範囲が正しくありません"};
        end = s.end;
        f.stretches.push_back(s);
    }
    const uint32_t n_pieces = r.count(24);
    int64_t joined = 0, original = 0;
    size_t stretch = 0;
    for (uint32_t i = 0; i < n_pieces; ++i) {
        vad::JoinedPiece p;
        p.joined_start_samples = r.i64();
        p.original_start_samples = r.i64();
        p.length_samples = r.i64();
        if (p.joined_start_samples != joined || p.original_start_samples < original || p.length_samples <= 0 ||
            p.length_samples > f.length)
            throw Malformed{"読む区間が正しくありません"};
        while (stretch < f.stretches.size() && f.stretches[stretch].end <= p.original_start_samples) ++stretch;
        if (stretch == f.stretches.size() || p.original_start_samples < f.stretches[stretch].start ||
            p.original_start_samples + p.length_samples > f.stretches[stretch].end)
            throw Malformed{"読む区間が音声の外にあります"};
        joined += p.length_samples;
        original = p.original_start_samples + p.length_samples;
        f.pieces.push_back(p);
    }
    const uint8_t mapped = r.u8();
    if (mapped > 1) throw Malformed{"時刻の対応の印が正しくありません"};
    f.mapped = mapped == 1;
    f.samples = r.i64();
    if (f.samples < 0 || f.samples > joined) throw Malformed{"読むサンプル数が正しくありません"};
    const double maximum = r.f64();
    finite_or_malformed(maximum, "メルの尺度");
    f.mel_maximum = static_cast<float>(maximum);
    if (static_cast<double>(f.mel_maximum) != maximum) throw Malformed{"メルの尺度が正しくありません"};
    AudioDecodeReport& d = f.report;
    d.damaged_packets = count_at_least_zero(r, "壊れたパケットの数");
    d.silence_stretches = count_at_least_zero(r, "無音で埋めた箇所の数");
    d.inserted_silence_samples = count_at_least_zero(r, "無音で埋めたサンプル数");
    d.first_silence_s = r.f64();
    d.non_finite_samples = count_at_least_zero(r, "数値でないサンプルの数");
    d.first_non_finite_s = r.f64();
    d.ignored_timestamp_jumps = count_at_least_zero(r, "無視した時刻の飛びの数");
    d.container_duration_s = r.f64();
    d.read_stopped_s = r.f64();
    d.read_stop_reason = r.bytes();
    if (!r.done()) throw Malformed{"録音の記録の後に余分なデータがあります"};
    return f;
}

bool all_zero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

}  // namespace

std::string header_bytes(const JournalHeader& header) {
    Writer payload;
    payload.u8(kHeaderKind);
    for (const unsigned char b : header.key) payload.u8(b);
    payload.bytes(header.audio_path);
    payload.u64(header.audio_size);
    payload.i64(header.audio_mtime_ns);
    Writer signature;
    signature.text().append(kMagic, sizeof kMagic);
    signature.u32(kFormatVersion);
    return signature.text() + framed(payload.text());
}

std::optional<JournalHeader> read_header(std::string_view bytes) {
    if (bytes.size() < kSignatureBytes + kFrameBytes ||
        bytes.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic))
        return std::nullopt;
    Reader frame(bytes.substr(sizeof kMagic, 4 + kFrameBytes));
    if (frame.u32() != kFormatVersion) return std::nullopt;
    const uint32_t length = frame.u32();
    const uint32_t crc = frame.u32();
    const std::string_view rest = bytes.substr(kSignatureBytes + kFrameBytes);
    if (length == 0 || length > rest.size()) return std::nullopt;
    const std::string_view payload = rest.substr(0, length);
    if (crc_of(payload) != crc) return std::nullopt;
    try {
        return parse_header(payload);
    } catch (const Malformed&) {
        return std::nullopt;
    }
}

std::string window_record(uint32_t index, const JournalWindow& window) {
    Writer w;
    w.u8(kWindowKind);
    w.u32(index);
    w.i64(window.seek_frames);
    w.i64(window.windows);
    w.u64(window.prompt_reset_since);
    w.f64(window.last_speech_timestamp_s);
    w.u32(static_cast<uint32_t>(window.segments.size()));
    for (const Segment& s : window.segments) {
        w.f64(s.start_s);
        w.f64(s.end_s);
        w.bytes(s.text);
        w.u32(static_cast<uint32_t>(s.tokens.size()));
        for (const int id : s.tokens) w.u32(static_cast<uint32_t>(id));
        w.u32(static_cast<uint32_t>(s.words.size()));
        for (const Word& word : s.words) {
            w.bytes(word.text);
            w.f64(word.start_s);
            w.f64(word.end_s);
            w.f64(word.probability);
        }
        w.f64(s.avg_logprob);
        w.f64(s.compression_ratio);
        w.f64(s.no_speech_prob);
        w.f64(s.temperature);
    }
    return framed(w.text());
}

std::string audio_record(const AudioFacts& f) {
    Writer w;
    w.u8(kAudioKind);
    w.i64(f.length);
    w.u32(static_cast<uint32_t>(f.stretches.size()));
    for (const SampleSpan& s : f.stretches) {
        w.i64(s.start);
        w.i64(s.end);
    }
    w.u32(static_cast<uint32_t>(f.pieces.size()));
    for (const vad::JoinedPiece& p : f.pieces) {
        w.i64(p.joined_start_samples);
        w.i64(p.original_start_samples);
        w.i64(p.length_samples);
    }
    w.u8(f.mapped ? 1 : 0);
    w.i64(f.samples);
    w.f64(f.mel_maximum);
    const AudioDecodeReport& d = f.report;
    w.i64(d.damaged_packets);
    w.i64(d.silence_stretches);
    w.i64(d.inserted_silence_samples);
    w.f64(d.first_silence_s);
    w.i64(d.non_finite_samples);
    w.f64(d.first_non_finite_s);
    w.i64(d.ignored_timestamp_jumps);
    w.f64(d.container_duration_s);
    w.f64(d.read_stopped_s);
    w.bytes(d.read_stop_reason);
    return framed(w.text());
}

ReadBack read_journal(std::string_view bytes, const KeyDigest& key, int n_vocab) {
    ReadBack out;
    // A run killed while creating its journal leaves a prefix of the signature: start anew.
    if (bytes.size() < kSignatureBytes) {
        if (bytes.substr(0, std::min(bytes.size(), sizeof kMagic)) !=
            std::string_view(kMagic, std::min(bytes.size(), sizeof kMagic)))
            out.problem = "途中経過のファイルではありません";
        return out;
    }
    if (bytes.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic)) {
        out.problem = "途中経過のファイルではありません";
        return out;
    }
    Reader version(bytes.substr(sizeof kMagic, 4));
    if (const uint32_t v = version.u32(); v != kFormatVersion) {
        out.problem = "形式の版が " + std::to_string(v) + " で、この版の " +
                      std::to_string(kFormatVersion) + " と違います";
        return out;
    }

    uint64_t at = kSignatureBytes;
    Progress progress;
    for (uint32_t index = 0;; ++index) {
        const std::string_view rest = bytes.substr(at);
        if (rest.empty()) break;
        // A record cut short is the end a kill leaves behind; so is a failed check with
        // nothing but zeros after it (a file system may extend the file before the data lands).
        if (rest.size() < kFrameBytes) break;
        Reader frame(rest.substr(0, kFrameBytes));
        const uint32_t length = frame.u32();
        const uint32_t crc = frame.u32();
        if (length == 0 || length > kMaxPayloadBytes) {
            if (all_zero(rest)) break;
            out.problem = std::to_string(index + 1) + " 番目の記録の長さが正しくありません";
            break;
        }
        if (length > rest.size() - kFrameBytes) break;
        const std::string_view payload = rest.substr(kFrameBytes, length);
        if (crc_of(payload) != crc) {
            if (all_zero(rest.substr(kFrameBytes + length))) break;
            out.problem = std::to_string(index + 1) + " 番目の記録の検査値が合いません";
            break;
        }
        try {
            if (index == 0) {
                if (parse_header(payload).key != key) {
                    out.problem = "別の文字起こしの途中経過です";
                    break;
                }
            } else if (payload[0] == kAudioKind) {
                if (index != 1) throw Malformed{"録音の記録が区間の後にあります"};
                out.audio = parse_audio(payload);
            } else {
                const uint32_t window = index - (out.audio ? 2 : 1);
                out.windows.push_back(parse_window(payload, window, n_vocab, progress));
            }
        } catch (const Malformed& m) {
            out.problem = std::to_string(index + 1) + " 番目の記録が正しくありません: " + m.what;
            break;
        }
        at += kFrameBytes + length;
        out.good_bytes = at;
    }
    if (!out.problem.empty()) {
        out.windows.clear();
        out.audio.reset();
        out.good_bytes = 0;
    }
    return out;
}

}  // namespace olvadin::speech::journal_detail
