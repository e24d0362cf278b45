#include "speech/audio/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "audio_files.h"
#include "fixtures.h"
#include "platform/process.h"
#include "speech/errors.h"

namespace olvadin::speech {
namespace {

namespace fs = std::filesystem;
using ::olvadin::testing::copy_fixture;
using ::olvadin::testing::float_wav;
using ::olvadin::testing::matroska_pcm;
using ::olvadin::testing::fixture;
using ::olvadin::testing::ScratchDir;
using ::testing::HasSubstr;

struct Span {
    double start_s;
    double end_s;
};

// Utterances as the fixtures' README measures them: runs of samples reaching 100/32768,
// split where the signal stays below that for more than 0.8 s; end is one past the last loud
// sample.
std::vector<Span> utterances(const std::vector<float>& audio) {
    constexpr float kThreshold = 100.0f / 32768.0f;
    constexpr size_t kMaxPause = static_cast<size_t>(0.8 * kSampleRate);
    std::vector<Span> spans;
    size_t start = 0, last = 0;
    bool open = false;
    for (size_t i = 0; i < audio.size(); ++i) {
        if (std::fabs(audio[i]) < kThreshold) continue;
        if (open && i - last > kMaxPause) {
            spans.push_back({start / double(kSampleRate), (last + 1) / double(kSampleRate)});
            open = false;
        }
        if (!open) start = i;
        open = true;
        last = i;
    }
    if (open) spans.push_back({start / double(kSampleRate), (last + 1) / double(kSampleRate)});
    return spans;
}

double rms(const std::vector<float>& audio, double from_s, double to_s) {
    const auto a = static_cast<size_t>(from_s * kSampleRate);
    const auto b = std::min(audio.size(), static_cast<size_t>(to_s * kSampleRate));
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double(audio[i]) * audio[i];
    return b > a ? std::sqrt(sum / double(b - a)) : 0.0;
}

std::string utf8(const fs::path& p) {
    const auto s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The meeting's utterances, measured on meeting-ja.wav (the fixtures' README rounds them).
const std::vector<Span> kMeetingUtterances = {
    {0.50, 4.76}, {6.27, 10.09}, {15.10, 19.39}, {28.01, 32.37}, {34.88, 37.67}, {38.68, 42.63}};

struct GoodFile {
    std::string name;
    int64_t min_samples;            // lossy formats may keep the last frame's padding
    int64_t max_samples;
    std::vector<Span> utterances;   // expected utterance boundaries
    double boundary_tolerance_s;    // largest difference the README lists, plus rounding
};

std::ostream& operator<<(std::ostream& os, const GoodFile& f) { return os << f.name; }

class DecodeGoodFile : public ::testing::TestWithParam<GoodFile> {};

TEST_P(DecodeGoodFile, LengthAndUtteranceBoundaries) {
    OLVADIN_REQUIRE_FIXTURES();
    const GoodFile& f = GetParam();
    AudioDecodeReport report;
    const std::vector<float> audio = decode_audio(fixture("audio/" + f.name), report);

    EXPECT_GE(static_cast<int64_t>(audio.size()), f.min_samples);
    EXPECT_LE(static_cast<int64_t>(audio.size()), f.max_samples);
    // An intact file must not look damaged: no skipped packets, no invented silence.
    EXPECT_EQ(report.damaged_packets, 0);
    EXPECT_EQ(report.inserted_silence_samples, 0);
    EXPECT_EQ(report.read_stopped_s, -1.0) << report.read_stop_reason;
    EXPECT_FALSE(report.damaged());
    for (float v : audio) ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;

    const std::vector<Span> found = utterances(audio);
    ASSERT_EQ(found.size(), f.utterances.size());
    for (size_t i = 0; i < found.size(); ++i) {
        SCOPED_TRACE("utterance " + std::to_string(i + 1));
        EXPECT_NEAR(found[i].start_s, f.utterances[i].start_s, f.boundary_tolerance_s);
        EXPECT_NEAR(found[i].end_s, f.utterances[i].end_s, f.boundary_tolerance_s);
    }
}

// README rounding of the wav times is 0.005 s; the other formats add their listed difference.
constexpr int64_t kMeeting = 45 * kSampleRate;
constexpr int64_t kAacFrame = 1024;
INSTANTIATE_TEST_SUITE_P(
    Fixtures, DecodeGoodFile,
    ::testing::Values(
        GoodFile{"meeting-ja.wav", kMeeting, kMeeting, kMeetingUtterances, 0.006},
        GoodFile{"meeting-ja.flac", kMeeting, kMeeting, kMeetingUtterances, 0.006},
        GoodFile{"meeting-ja.mp3", kMeeting - 160, kMeeting + 1200, kMeetingUtterances, 0.032},
        GoodFile{"meeting-ja.m4a", kMeeting - 160, kMeeting + kAacFrame, kMeetingUtterances, 0.059},
        GoodFile{"meeting-ja.mp4", kMeeting - 160, kMeeting + kAacFrame, kMeetingUtterances, 0.059},
        GoodFile{"meeting-ja.ogg", kMeeting - 160, kMeeting + 1200, kMeetingUtterances, 0.040},
        // Left channel speaks first, right later; averaging keeps both, at half level.
        GoodFile{"stereo-44k.wav", 7 * kSampleRate - 2, 7 * kSampleRate + 2,
                 {{0.51, 2.65}, {3.86, 5.91}}, 0.006},
        // 8 kHz sources: the rate doubles exactly.
        GoodFile{"silence-10s.wav", 10 * kSampleRate, 10 * kSampleRate, {}, 0},
        GoodFile{"noise-10s.wav", 10 * kSampleRate, 10 * kSampleRate, {{0.0, 10.0}}, 0.001},
        GoodFile{"定例.会議.mp3", 5 * kSampleRate - 160, 5 * kSampleRate + 1200, {{0.50, 2.97}},
                 0.006},
        GoodFile{"empty.wav", 0, 0, {}, 0}),
    [](const ::testing::TestParamInfo<GoodFile>& info) {
        // Test names must be ASCII: keep the letters and digits of the file name.
        std::string name = "f";
        name += std::to_string(info.index);
        name += '_';
        for (unsigned char c : info.param.name) name += std::isalnum(c) && c < 0x80 ? char(c) : '_';
        return name;
    });

TEST(DecodeAudio, LevelsSurviveDownmixAndResampling) {
    OLVADIN_REQUIRE_FIXTURES();
    // White noise at -40 dBFS RMS stays at that level after 8 -> 16 kHz.
    EXPECT_NEAR(rms(decode_audio(fixture("audio/noise-10s.wav")), 0.5, 9.5), 0.01, 0.001);
    for (float v : decode_audio(fixture("audio/silence-10s.wav"))) ASSERT_EQ(v, 0.0f);

    // 16-bit PCM at the target rate comes through untouched: sample / 32768.
    const std::vector<float> wav = decode_audio(fixture("whisper/speech-3s.wav"));
    ASSERT_EQ(wav.size(), 46544u);
    std::ifstream in(fixture("whisper/speech-3s.wav"), std::ios::binary);
    in.seekg(44);
    std::vector<int16_t> pcm(wav.size());
    in.read(reinterpret_cast<char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
    for (size_t i = 0; i < wav.size(); ++i) ASSERT_EQ(wav[i], pcm[i] / 32768.0f) << i;

    // Each channel of the stereo file is silent while the other speaks, so an average halves
    // the peak that a single channel would show in full.
    const std::vector<float> stereo = decode_audio(fixture("audio/stereo-44k.wav"));
    const double left = rms(stereo, 0.51, 2.65), right = rms(stereo, 3.86, 5.91);
    EXPECT_GT(left, 0.01);
    EXPECT_GT(right, 0.01);
}

TEST(DecodeAudio, NamesThatLookLikeSomethingElse) {
    OLVADIN_REQUIRE_FIXTURES();
    const std::vector<float> reference = decode_audio(fixture("audio/a.b.c.mp3"));
    ASSERT_FALSE(reference.empty());
    ScratchDir dir;
    // A colon could be read as a protocol prefix, a leading dash as an option.
    for (const std::string name : {"定例.会議.mp3", "rtp:会議.mp3", "-i.mp3", "no-extension"}) {
        SCOPED_TRACE(name);
        const fs::path copy = copy_fixture("audio/a.b.c.mp3", dir.path(), name);
        EXPECT_EQ(decode_audio(copy), reference);
    }
}

struct BadFile {
    std::string label;
    std::string relative;   // under the audio fixtures, or an absolute path
    std::string reason;     // part of the message that says what is wrong
};

TEST(DecodeAudio, BadFilesGiveAudioErrorNamingTheFile) {
    OLVADIN_REQUIRE_FIXTURES();
    std::vector<BadFile> cases = {
        {"zero bytes", "zero-bytes.mp3", "空です"},
        {"text renamed .mp3", "not-audio.mp3", "開けません"},
        // FFmpeg's logged detail comes along; the bare error code says only "invalid data".
        {"m4a cut before its index", "truncated.m4a", "moov atom not found"},
        {"video without audio", "video-only.mp4", "音声ストリームがありません"},
        {"missing", "存在しない.wav", "見つかりません"},
        {"folder", ".", "フォルダ"},
    };
#ifndef _WIN32
    cases.push_back({"endless device", "/dev/zero", "通常のファイルではありません"});
#endif
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path path =
            c.relative.starts_with("/") ? fs::path(c.relative) : fixture("audio/" + c.relative);
        try {
            decode_audio(path);
            ADD_FAILURE() << "no AudioError";
        } catch (const AudioError& e) {
            EXPECT_THAT(e.what(), HasSubstr(utf8(path)));
            EXPECT_THAT(e.what(), HasSubstr(c.reason));
        }
    }
}

// Garbage over a few KB in the middle of an encoded file: the rest still decodes, and the
// lost stretch comes back as silence of its own length, so the last utterance keeps its time.
TEST(DecodeAudio, DamagedStretchKeepsTheTimeline) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir;
    for (const std::string name : {"meeting-ja.mp3", "meeting-ja.m4a", "meeting-ja.ogg"}) {
        SCOPED_TRACE(name);
        const fs::path copy = copy_fixture("audio/" + name, dir.path());
        {
            std::fstream io(copy, std::ios::binary | std::ios::in | std::ios::out);
            io.seekp(static_cast<std::streamoff>(fs::file_size(copy) / 2));
            std::mt19937 rng(42);
            std::string garbage(4096, '\0');
            for (char& c : garbage) c = static_cast<char>(rng());
            io.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        }
        AudioDecodeReport report;
        const std::vector<float> audio = decode_audio(copy, report);
        EXPECT_GT(report.inserted_silence_samples, 0);
        EXPECT_NEAR(audio.size() / double(kSampleRate), 45.0, 0.1);

        // The last utterance is where it was, and nothing but silence follows it.
        const std::vector<Span> found = utterances(audio);
        ASSERT_FALSE(found.empty());
        EXPECT_NEAR(found.back().start_s, 38.68, 0.06);
        EXPECT_NEAR(found.back().end_s, 42.63, 0.06);
        EXPECT_GT(rms(audio, 38.7, 42.6), 0.01);
        EXPECT_LT(rms(audio, 37.8, 38.6), 1e-4);
    }
}

// A copy cut short (a copy that did not finish, a recorder that lost power) decodes up to the
// cut, exactly as the whole file does there, and the report says where reading stopped: WAV,
// FLAC and MP3 declare their length in their headers. (An MP4 with its index at the end cannot
// be read at all once cut: see truncated.m4a.)
TEST(DecodeAudio, FileCutShortGivesWhatWasReadAndSaysWhere) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir;
    for (const std::string name : {"meeting-ja.wav", "meeting-ja.flac", "meeting-ja.mp3"}) {
        SCOPED_TRACE(name);
        const std::vector<float> whole = decode_audio(fixture("audio/" + name));
        const std::string bytes = ::olvadin::testing::read_file(fixture("audio/" + name));
        const fs::path cut = dir / ("cut-" + name);
        std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() * 6 / 10);

        AudioDecodeReport report;
        const std::vector<float> audio = decode_audio(cut, report);
        EXPECT_TRUE(report.damaged());
        EXPECT_EQ(report.read_stopped_s, audio.size() / double(kSampleRate));
        EXPECT_THAT(report.read_stop_reason, HasSubstr("途中で切れています"));
        // About 60 % of 45 s, and the same samples as the whole file's up to a frame before.
        EXPECT_NEAR(report.read_stopped_s, 27.0, 3.0);
        const size_t compare = audio.size() > 4096 ? audio.size() - 4096 : 0;
        ASSERT_LE(compare, whole.size());
        EXPECT_TRUE(std::equal(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(compare), whole.begin()));
    }
}

uint32_t ogg_crc(const uint8_t* data, size_t size) {
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc ^= uint32_t{data[i]} << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// One Ogg page in the middle claims a position five hours ahead (with a valid checksum, so the
// demuxer believes it). Filling that "gap" would take gigabytes; it must be ignored instead.
TEST(DecodeAudio, TimestampJumpingHoursAheadIsNotFilled) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir;
    const fs::path copy = copy_fixture("audio/meeting-ja.ogg", dir.path());
    std::vector<uint8_t> bytes(fs::file_size(copy));
    std::fstream io(copy, std::ios::binary | std::ios::in | std::ios::out);
    io.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));

    std::vector<std::pair<size_t, size_t>> pages;  // offset, size
    for (size_t at = 0; at + 27 <= bytes.size();) {
        ASSERT_EQ(std::memcmp(&bytes[at], "OggS", 4), 0) << at;
        const size_t n_segments = bytes[at + 26];
        size_t size = 27 + n_segments;
        for (size_t i = 0; i < n_segments; ++i) size += bytes[at + 27 + i];
        pages.emplace_back(at, size);
        at += size;
    }
    ASSERT_GT(pages.size(), 10u);
    const auto [at, size] = pages[pages.size() / 2];
    int64_t granule = 0;
    std::memcpy(&granule, &bytes[at + 6], 8);
    granule += int64_t{5} * 3600 * kSampleRate;
    std::memcpy(&bytes[at + 6], &granule, 8);
    std::memset(&bytes[at + 22], 0, 4);
    const uint32_t crc = ogg_crc(&bytes[at], size);
    std::memcpy(&bytes[at + 22], &crc, 4);
    io.seekp(0);
    io.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    io.close();

    AudioDecodeReport report;
    const std::vector<float> audio = decode_audio(copy, report);
    EXPECT_GT(report.ignored_timestamp_jumps, 0);
    EXPECT_EQ(report.inserted_silence_samples, 0);
    EXPECT_NEAR(audio.size() / double(kSampleRate), 45.0, 0.1);
    const std::vector<Span> found = utterances(audio);
    ASSERT_EQ(found.size(), kMeetingUtterances.size());
    EXPECT_NEAR(found.back().start_s, 38.68, 0.04);
}

// Seeded random damage of every kind of file: flipped bytes anywhere, a scrambled header, a
// cut at any point. Each copy must decode or fail with AudioError; never crash, hang or
// produce far more audio than any file of this size could hold.
TEST(DecodeAudio, RandomDamageNeverCrashes) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir;
    constexpr size_t kMaxSamples = size_t{3600} * kSampleRate;
    int decoded = 0, refused = 0;
    for (const std::string name : {"meeting-ja.wav", "meeting-ja.flac", "meeting-ja.mp3",
                                   "meeting-ja.m4a", "meeting-ja.ogg", "stereo-44k.wav"}) {
        const std::string original = ::olvadin::testing::read_file(fixture("audio/" + name));
        for (uint32_t seed = 1; seed <= 24; ++seed) {
            std::mt19937 rng(seed);
            std::string bytes = original;
            auto at = [&](size_t limit) { return static_cast<size_t>(rng() % limit); };
            switch (seed % 3) {
                case 0:  // a few bytes anywhere
                    for (int i = 0; i < 16; ++i) bytes[at(bytes.size())] = static_cast<char>(rng());
                    break;
                case 1:  // the header and the first frames
                    for (int i = 0; i < 8; ++i)
                        bytes[at(std::min<size_t>(bytes.size(), 256))] = static_cast<char>(rng());
                    break;
                default:  // cut short
                    bytes.resize(1 + at(bytes.size() - 1));
            }
            const fs::path copy = dir / (std::to_string(seed) + "-" + name);
            std::ofstream(copy, std::ios::binary) << bytes;
            SCOPED_TRACE(copy.filename().string());
            try {
                AudioDecodeReport report;
                const AudioTimeline audio = decode_audio_timeline(copy, report);
                EXPECT_LE(audio.stored_samples(), int64_t{kMaxSamples});
                EXPECT_LE(audio.length(), 24 * int64_t{kMaxSamples});
                ++decoded;
            } catch (const AudioError& e) {
                EXPECT_THAT(e.what(), HasSubstr(utf8(copy)));
                ++refused;
            }
        }
    }
    // Most damage is survivable; a sweep where everything fails would test nothing.
    EXPECT_GT(decoded, refused);
}

// The decoder promises samples in [-1, 1]. One NaN or infinity in a float file used to pass
// the range clamp and sink the whole run in the encoder; it must come out as silence, counted.
TEST(DecodeAudio, SamplesThatAreNotNumbersBecomeSilence) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    ScratchDir dir;
    const struct {
        const char* label;
        float bad;
    } cases[] = {{"nan", kNaN}, {"+inf", kInf}, {"-inf", -kInf}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string bytes = float_wav<float>(kSampleRate, 1, {0.5f, c.bad, -0.25f, 0.125f});
        ASSERT_EQ(bytes.size(), 60u);
        const fs::path path = dir / (std::string(c.label) + ".wav");
        std::ofstream(path, std::ios::binary) << bytes;
        AudioDecodeReport report;
        EXPECT_EQ(decode_audio(path, report), (std::vector<float>{0.5f, 0.0f, -0.25f, 0.125f}));
        EXPECT_EQ(report.non_finite_samples, 1);
        EXPECT_EQ(report.first_non_finite_s, 0.0);
        EXPECT_TRUE(report.damaged());
    }

    // Through the resampler and the downmix: a NaN in one channel of a 44.1 kHz double file
    // must neither reach the output nor blank more than its own neighbourhood.
    std::vector<double> stereo(2 * 44100);
    for (size_t i = 0; i < stereo.size(); ++i) stereo[i] = 0.5 * std::sin(0.01 * double(i / 2));
    stereo[2 * 22050 + 1] = std::numeric_limits<double>::quiet_NaN();
    const fs::path path = dir / "stereo-double.wav";
    std::ofstream(path, std::ios::binary) << float_wav<double>(44100, 2, stereo);
    AudioDecodeReport report;
    const std::vector<float> audio = decode_audio(path, report);
    EXPECT_NEAR(double(audio.size()), kSampleRate, 2);
    for (float v : audio) ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
    EXPECT_EQ(report.non_finite_samples, 1);
    EXPECT_NEAR(report.first_non_finite_s, 0.5, 0.5);
    EXPECT_GT(rms(audio, 0.45, 0.55), 0.1);
}

long peak_rss_kb() {
    return static_cast<long>(platform::peak_resident_bytes() / 1024);
}

// Two packets ten hours apart in a few KB: the second keeps its time, and the silence between
// them costs no memory (filling it with zeros took 2.3 GB).
TEST(DecodeAudio, PacketsHoursApartKeepTheirTimeInLittleMemory) {
    std::vector<int16_t> tone(1600);  // 0.1 s
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(0.3 * double(i)));
    constexpr int64_t kApartMs = 10 * 3600 * 1000;
    const std::string file = matroska_pcm({0, kApartMs}, kApartMs + 100.0, tone);
    ASSERT_LT(file.size(), 8000u);
    ScratchDir dir;
    const fs::path path = dir / "hours-apart.mkv";
    std::ofstream(path, std::ios::binary) << file;

    const long rss_before_kb = peak_rss_kb();
    AudioDecodeReport report;
    const AudioTimeline audio = decode_audio_timeline(path, report);
    EXPECT_LT(peak_rss_kb() - rss_before_kb, 16 * 1024) << "peak memory grew with the gap";

    constexpr int64_t kApart = kApartMs / 1000 * kSampleRate;
    EXPECT_EQ(audio.stored_samples(), 3200);
    EXPECT_EQ(audio.length(), kApart + 1600);
    ASSERT_EQ(audio.stretches().size(), 2u);
    EXPECT_EQ(audio.stretches()[1].start, kApart);
    EXPECT_NEAR(audio.stretches()[1].samples[100], tone[100] / 32768.0f, 1e-6);
    EXPECT_EQ(report.silence_stretches, 1);
    EXPECT_EQ(report.inserted_silence_samples, kApart - 1600);
    EXPECT_DOUBLE_EQ(report.first_silence_s, 0.1);

    // Reading across the gap: the end of the first packet, silence, the start of the second.
    std::vector<float> around(4000);
    audio.read(1000, 2000, around.data());
    EXPECT_EQ(around[599], tone[1599] / 32768.0f);
    EXPECT_EQ(around[600], 0.0f);
    audio.read(kApart - 2000, 4000, around.data());
    EXPECT_EQ(around[1999], 0.0f);
    EXPECT_EQ(around[2001], tone[1] / 32768.0f);
}

// A WAV header claiming a rate of a few hertz would turn each stored sample into thousands of
// 16 kHz samples: a small file would ask for gigabytes.
TEST(DecodeAudio, AbsurdlyLowSampleRateIsRefused) {
    OLVADIN_REQUIRE_FIXTURES();
    ScratchDir dir;
    std::string bytes = ::olvadin::testing::read_file(fixture("audio/meeting-ja.wav"));
    ASSERT_EQ(bytes.compare(12, 4, "fmt "), 0);
    const uint16_t block_align = 2;  // mono 16-bit, as the fixture is
    for (const uint32_t rate : {1u, 100u}) {
        SCOPED_TRACE(rate);
        const uint32_t byte_rate = rate * block_align;
        std::memcpy(&bytes[24], &rate, 4);
        std::memcpy(&bytes[28], &byte_rate, 4);
        const fs::path copy = dir / ("rate-" + std::to_string(rate) + ".wav");
        std::ofstream(copy, std::ios::binary) << bytes;
        try {
            decode_audio(copy);
            ADD_FAILURE() << "no AudioError";
        } catch (const AudioError& e) {
            EXPECT_THAT(e.what(), HasSubstr("サンプリング周波数"));
        }
    }
}

}  // namespace
}  // namespace olvadin::speech
