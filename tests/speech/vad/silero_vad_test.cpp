#include "speech/vad/silero_vad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <omp.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "fixtures.h"
#include "platform/process.h"
#include "vad_reference.h"
#include "speech/errors.h"
#include "speech/text/utf8.h"
#include "speech/vad/speech_regions.h"

namespace olvadin::speech::vad {
namespace {

using olvadin::testing::fixture;
using ::testing::HasSubstr;

std::vector<char> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t le32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The test clip is 16-bit PCM mono at 16 kHz; walks the RIFF chunks to its "data" chunk.
std::vector<float> read_pcm16_wav(const std::filesystem::path& path) {
    const std::vector<char> bytes = read_bytes(path);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) || std::memcmp(bytes.data() + 8, "WAVE", 4))
        throw std::runtime_error("not a WAV file: " + path.string());
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint32_t size = le32(bytes.data() + pos + 4);
        if (std::memcmp(bytes.data() + pos, "data", 4) == 0) {
            const size_t count = std::min<size_t>(size, bytes.size() - pos - 8) / 2;
            std::vector<float> out(count);
            for (size_t i = 0; i < count; ++i) {
                int16_t s;
                std::memcpy(&s, bytes.data() + pos + 8 + 2 * i, 2);
                out[i] = static_cast<float>(s) / 32768.0f;
            }
            return out;
        }
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error("no data chunk in " + path.string());
}

class SileroVadReference : public ::testing::TestWithParam<std::string> {};

// Every chunk of the test clip matches the reference module, and the regions found from our
// probabilities are the reference regions for each parameter set.
TEST_P(SileroVadReference, MatchesReferenceProbabilitiesAndRegions) {
    OLVADIN_REQUIRE_FIXTURES();
    const nlohmann::json ref = vad_reference();
    const nlohmann::json& model = ref["models"][GetParam()];
    const std::vector<float> audio = read_pcm16_wav(fixture("engine-facts/vad_test_ja_16k.wav"));
    ASSERT_EQ(audio.size(), ref["wav_num_samples"].get<size_t>());

    const SileroVad vad(fixture("engine-facts/" + model["jit_file"].get<std::string>()));
    const std::vector<float> probs = vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size()));
    const std::vector<double> expected = model["probs"];
    ASSERT_EQ(probs.size(), expected.size());
    double worst = 0.0;
    for (size_t i = 0; i < probs.size(); ++i) {
        // The reference's float32 sums differ from exact ones in the last bits, which the 6.x
        // network turns into about 1e-5 here; the regions below are compared exactly.
        EXPECT_NEAR(probs[i], expected[i], 5e-5) << "chunk " << i;
        worst = std::max(worst, std::abs(probs[i] - expected[i]));
    }
    char worst_text[32];
    std::snprintf(worst_text, sizeof worst_text, "%.3g", worst);
    RecordProperty("max_abs_difference", worst_text);

    for (const auto& [name, set] : model["get_speech_timestamps"].items()) {
        std::vector<SpeechRegion> want;
        for (const auto& seg : set["segments_samples"]) want.push_back({seg[0], seg[1]});
        EXPECT_EQ(find_speech_regions(probs, static_cast<int64_t>(audio.size()), params_from_json(set["params"])),
                  want)
            << name;
    }

    // The state starts over on every call.
    EXPECT_EQ(vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size())), probs);
}

// Threads of this process, from the system's own count.
int process_threads() { return olvadin::platform::thread_count(); }

// A caller that runs OpenMP with two threads gets the same numbers and keeps its setting: the
// VAD runs on the calling thread alone, starts no threads and sets no thread count.
TEST(SileroVad, LeavesTheCallersThreadSettingAlone) {
    OLVADIN_REQUIRE_FIXTURES();
    const SileroVad vad(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    const std::vector<float> audio = read_pcm16_wav(fixture("engine-facts/vad_test_ja_16k.wav"));
    const int before = omp_get_max_threads();
    const int threads_before = process_threads();
    const std::vector<float> one = vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size()));
    EXPECT_EQ(process_threads(), threads_before);
    EXPECT_EQ(omp_get_max_threads(), before);
    omp_set_num_threads(2);
    const std::vector<float> two = vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size()));
    EXPECT_EQ(omp_get_max_threads(), 2);
    omp_set_num_threads(before);
    EXPECT_EQ(two, one);
}

INSTANTIATE_TEST_SUITE_P(Versions, SileroVadReference, ::testing::Values("v6.2.1", "v5.1.2"),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name)
                                 if (c == '.') c = '_';
                             return name;
                         });

// Silence, a partial chunk and nothing at all: the right number of probabilities, no speech.
TEST(SileroVad, SilenceAndShortInputsGiveNoSpeech) {
    OLVADIN_REQUIRE_FIXTURES();
    const SileroVad vad(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    const struct {
        int64_t num_samples;
        size_t num_probs;
    } cases[] = {{0, 0}, {1, 1}, {300, 1}, {512, 1}, {513, 2}, {3 * 16000, 94}};
    for (const auto& c : cases) {
        const std::vector<float> zeros(static_cast<size_t>(c.num_samples), 0.0f);
        const std::vector<float> probs = vad.speech_probabilities(zeros.data(), c.num_samples);
        ASSERT_EQ(probs.size(), c.num_probs) << c.num_samples;
        for (float p : probs) EXPECT_LT(p, 0.5f) << c.num_samples;
        EXPECT_TRUE(find_speech_regions(probs, c.num_samples).empty()) << c.num_samples;
        EXPECT_TRUE(find_speech_regions(probs, c.num_samples, SpeechRegionParams::transcription()).empty())
            << c.num_samples;
    }
    EXPECT_TRUE(vad.speech_probabilities(nullptr, 0).empty());
}

// Fed in pieces as a decoder hands them out (of any size, across chunk and block borders, with
// silence given as a count), the stream gives one call's probabilities bit for bit.
TEST(SileroVad, StreamInPiecesEqualsOneCall) {
    OLVADIN_REQUIRE_FIXTURES();
    const SileroVad vad(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    std::vector<float> audio = read_pcm16_wav(fixture("engine-facts/vad_test_ja_16k.wav"));
    audio.insert(audio.begin() + 40000, 20000, 0.0f);  // a silent stretch fed as push_zeros
    audio.resize(audio.size() / 512 * 512 - 300);       // ending inside a chunk
    const std::vector<float> whole = vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size()));
    for (const int64_t piece : {int64_t{1} << 40, int64_t{16384}, int64_t{4097}, int64_t{511}}) {
        SCOPED_TRACE(piece);
        SileroVadStream stream(vad);
        for (int64_t at = 0; at < static_cast<int64_t>(audio.size());) {
            if (at == 40000) {
                stream.push_zeros(20000);
                at += 20000;
                continue;
            }
            const int64_t n = std::min({piece, static_cast<int64_t>(audio.size()) - at, at < 40000 ? 40000 - at : piece});
            stream.push(audio.data() + at, n);
            at += n;
        }
        EXPECT_EQ(stream.finish(), whole);
    }
}

// A speech chunk's probability depends on the chunk and the 64 samples before it, not on how
// much audio follows: a prefix cut at a chunk border gives the same leading probabilities.
TEST(SileroVad, PrefixGivesSameLeadingProbabilities) {
    OLVADIN_REQUIRE_FIXTURES();
    const SileroVad vad(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    const std::vector<float> audio = read_pcm16_wav(fixture("engine-facts/vad_test_ja_16k.wav"));
    const std::vector<float> full = vad.speech_probabilities(audio.data(), static_cast<int64_t>(audio.size()));
    const std::vector<float> prefix = vad.speech_probabilities(audio.data(), 70 * 512);
    ASSERT_EQ(prefix.size(), 70u);
    for (size_t i = 0; i < prefix.size(); ++i) EXPECT_NEAR(prefix[i], full[i], 1e-6) << "chunk " << i;
}

TEST(SileroVad, BadModelFilesNameTheFile) {
    OLVADIN_REQUIRE_FIXTURES();
    olvadin::testing::ScratchDir dir;
    const std::vector<char> jit = read_bytes(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    const auto write = [&](const std::string& name, const char* data, size_t size) {
        std::ofstream(dir / name, std::ios::binary).write(data, static_cast<std::streamsize>(size));
        return dir / name;
    };
    const std::string text = "not a model\n";
    const struct {
        std::filesystem::path file;
        std::string message_part;
    } cases[] = {
        {dir / "missing.jit", "見つかりません"},
        {dir.path(), "見つかりません"},
        {write("empty.jit", "", 0), "読み込めません"},
        {write("text.jit", text.data(), text.size()), "読み込めません"},
        {write("truncated.jit", jit.data(), jit.size() / 2), "読み込めません"},
        // The same weights in another container format.
        {fixture("engine-facts/silero_vad_v6.2.1_16k.safetensors"), "読み込めません"},
    };
    for (const auto& c : cases) {
        try {
            SileroVad vad(c.file);
            ADD_FAILURE() << "no error for " << c.file;
        } catch (const ModelFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.file.string()));
            EXPECT_THAT(e.what(), HasSubstr(c.message_part)) << e.what();
        }
    }
}

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;
// libzip takes file names as UTF-8 on every system.
using speech::utf8_string;

// The folder of the archive's members ("VADr_v6_10_25_noths_re/") and its data.pkl.
std::pair<std::string, std::string> folder_and_table(const std::filesystem::path& jit) {
    int error = 0;
    const ZipHandle z(zip_open(utf8_string(jit).c_str(), ZIP_RDONLY, &error));
    if (!z) throw std::runtime_error("cannot open " + jit.string());
    const std::string first = zip_get_name(z.get(), 0, 0);
    const std::string folder = first.substr(0, first.find('/') + 1);
    zip_stat_t st;
    if (zip_stat(z.get(), (folder + "data.pkl").c_str(), 0, &st) != 0) throw std::runtime_error("no data.pkl");
    std::string pickle(st.size, '\0');
    zip_file_t* f = zip_fopen(z.get(), (folder + "data.pkl").c_str(), 0);
    const zip_int64_t n = f ? zip_fread(f, pickle.data(), st.size) : -1;
    if (f) zip_fclose(f);
    if (n != static_cast<zip_int64_t>(st.size)) throw std::runtime_error("cannot read data.pkl");
    return {folder, pickle};
}

// Rewrites one member of a zip in place with libzip: replaced by `content`, or removed.
void rewrite_member(const std::filesystem::path& jit, const std::string& member,
                    const std::optional<std::string>& content) {
    int error = 0;
    ZipHandle z(zip_open(utf8_string(jit).c_str(), 0, &error));
    ASSERT_TRUE(z) << "libzip error " << error;
    const zip_int64_t index = zip_name_locate(z.get(), member.c_str(), 0);
    ASSERT_GE(index, 0) << member;
    if (content) {
        // libzip reads the buffer at zip_close, which comes before `content` goes away.
        zip_source_t* source = zip_source_buffer(z.get(), content->data(), content->size(), 0);
        ASSERT_TRUE(source);
        if (zip_file_replace(z.get(), static_cast<zip_uint64_t>(index), source, 0) != 0) {
            zip_source_free(source);
            FAIL() << zip_strerror(z.get());
        }
    } else {
        ASSERT_EQ(zip_delete(z.get(), static_cast<zip_uint64_t>(index)), 0) << zip_strerror(z.get());
    }
    ASSERT_EQ(zip_close(z.get()), 0) << zip_strerror(z.get());
    z.release();  // zip_close freed it
}

// `from` replaced by `to` in `text`, which must hold it exactly once.
std::string replaced_once(const std::string& text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos)
        throw std::runtime_error("pattern not found exactly once");
    return text.substr(0, at) + to + text.substr(at + from.size());
}

// A damaged archive is refused with the damaged-model message, which says what is wrong. Each
// case is a copy of the real model with one member of its zip rewritten.
TEST(SileroVad, DamagedArchivesAreRefused) {
    OLVADIN_REQUIRE_FIXTURES();
    olvadin::testing::ScratchDir dir;
    const auto [folder, pickle] = folder_and_table(fixture("engine-facts/silero_vad_v6.2.1.jit"));
    std::string unknown_opcode = pickle;
    unknown_opcode[2] = 'i';  // INST, which would construct any class by name
    const struct {
        std::string name;
        std::string member;                  // inside the archive's folder
        std::optional<std::string> content;  // nullopt: the member is removed
        std::string message_part;
    } cases[] = {
        {"truncated-table", "data.pkl", pickle.substr(0, pickle.size() / 2), "途中で終わっています"},
        {"unknown-opcode", "data.pkl", unknown_opcode, "読めない命令 0x69"},
        {"unknown-global", "data.pkl", replaced_once(pickle, "ctorch._utils\n_rebuild_tensor_v2\n", "cos\nsystem\n"),
         "知らない名前 os.system"},
        {"storage-missing", "data/3", std::nullopt, "data/3 がアーカイブにありません"},
        // The STFT basis [258, 1, 256] with its first stride 256 made 257: its last element
        // would lie 257 floats past the end of its storage.
        {"extent-beyond-storage", "data.pkl",
         replaced_once(pickle, std::string("(M\x00\x01K\x00K\x01t", 9), std::string("(M\x01\x01K\x00K\x01t", 9)),
         "最後の要素の位置 66304 がストレージ data/2 の 66048 要素を超えています"},
        {"storage-shorter-than-stated", "data/4", std::string(100, '\0'), "data/4 は 100 バイトですが"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path jit = olvadin::testing::copy_fixture("engine-facts/silero_vad_v6.2.1.jit",
                                                                         dir.path(), c.name + ".jit");
        rewrite_member(jit, folder + c.member, c.content);
        try {
            SileroVad vad(jit);
            ADD_FAILURE() << "no error";
        } catch (const ModelFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr(jit.string()));
            EXPECT_THAT(e.what(), HasSubstr("読み込めません"));
            EXPECT_THAT(e.what(), HasSubstr(c.message_part));
        }
    }
}

}  // namespace
}  // namespace olvadin::speech::vad
