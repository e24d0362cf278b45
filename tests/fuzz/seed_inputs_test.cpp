// Every seed of the fuzz harnesses' corpora fed once to the harness itself, in the normal build
// on every system: the seeds are inputs that once mattered, and the harnesses' checks (an
// abort) and expected exceptions hold for them wherever the program runs. Each harness is
// compiled here with its LLVMFuzzerTestOneInput renamed (see tests/CMakeLists.txt).
//
// A harness's check ends the process; the last "[ RUN ]" line then names the seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "speech/text/utf8.h"

extern "C" {
int olvadin_fuzz_audio_decode(const uint8_t* data, size_t size);
int olvadin_fuzz_hf_checkpoint(const uint8_t* data, size_t size);
int olvadin_fuzz_journal(const uint8_t* data, size_t size);
int olvadin_fuzz_minutes(const uint8_t* data, size_t size);
int olvadin_fuzz_model_file(const uint8_t* data, size_t size);
int olvadin_fuzz_tokenizer(const uint8_t* data, size_t size);
int olvadin_fuzz_torch_archive(const uint8_t* data, size_t size);
}

namespace {

namespace fs = std::filesystem;

using Entry = int (*)(const uint8_t*, size_t);

struct Harness {
    const char* name;  // its folder under tests/fuzz/corpus
    Entry entry;
};

constexpr Harness kHarnesses[] = {
    {"audio_decode", olvadin_fuzz_audio_decode}, {"hf_checkpoint", olvadin_fuzz_hf_checkpoint},
    {"journal", olvadin_fuzz_journal},
    {"minutes", olvadin_fuzz_minutes},           {"model_file", olvadin_fuzz_model_file},
    {"tokenizer", olvadin_fuzz_tokenizer},       {"torch_archive", olvadin_fuzz_torch_archive},
};

struct Seed {
    const Harness* harness;
    fs::path file;
};

fs::path corpus_folder() { return olvadin::speech::utf8_path(OLVADIN_FUZZ_CORPUS).make_preferred(); }

std::vector<Seed> all_seeds() {
    std::vector<Seed> seeds;
    for (const Harness& harness : kHarnesses) {
        std::vector<fs::path> files;
        std::error_code ec;
        for (auto it = fs::directory_iterator(corpus_folder() / harness.name, ec); !ec && it != fs::directory_iterator();
             it.increment(ec))
            if (it->is_regular_file()) files.push_back(it->path());
        std::sort(files.begin(), files.end());
        for (fs::path& file : files) seeds.push_back({&harness, std::move(file)});
    }
    return seeds;
}

void PrintTo(const Seed& seed, std::ostream* out) { *out << seed.file; }

class FuzzSeed : public ::testing::TestWithParam<Seed> {};

TEST_P(FuzzSeed, PassesTheHarness) {
    const Seed& seed = GetParam();
    const std::string bytes = olvadin::testing::read_file(seed.file);
    ASSERT_FALSE(bytes.empty()) << "cannot read " << seed.file;
    // What a harness does not catch itself is a finding; gtest reports its message.
    EXPECT_EQ(seed.harness->entry(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
}

// Every harness has seeds, so a moved corpus cannot pass as an empty one.
TEST(FuzzSeeds, EveryHarnessHasSeeds) {
    const std::vector<Seed> seeds = all_seeds();
    for (const Harness& harness : kHarnesses)
        EXPECT_TRUE(std::any_of(seeds.begin(), seeds.end(), [&](const Seed& s) { return s.harness == &harness; }))
            << "no seeds in " << corpus_folder() / harness.name;
}

std::string test_name(const ::testing::TestParamInfo<Seed>& info) {
    std::string name = std::string(info.param.harness->name) + "_" + olvadin::speech::utf8_string(info.param.file.filename());
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Corpus, FuzzSeed, ::testing::ValuesIn(all_seeds()), test_name);

}  // namespace
