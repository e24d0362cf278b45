// The voice-activity model that ships with the program: found from a program of the build tree,
// and refused with a message naming the file when it is missing or damaged.
#include "speech/store/shipped_vad.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "platform/digest.h"
#include "platform/process.h"
#include "speech/errors.h"
#include "speech/text/utf8.h"

namespace olvadin::speech {
namespace {

namespace fs = std::filesystem;
using olvadin::testing::ScratchDir;
using olvadin::testing::read_file;
using ::testing::HasSubstr;

const std::string kReinstall = "インストールが壊れています。Olvadin を入れ直してください。";

void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string sha256_hex(const std::string& bytes) {
    platform::Hasher hasher(platform::HashKind::sha256);
    hasher.add(bytes.data(), bytes.size());
    return platform::hex(hasher.finish());
}

// This suite is a program of the build tree: it looks where an installation would hold the file,
// relative to itself, then in the build tree, and finds the build tree's copy.
TEST(ShippedVad, AProgramOfTheBuildTreeFindsTheBuildTreesCopy) {
    const std::optional<fs::path> self = platform::executable_path();
    ASSERT_TRUE(self);
    const std::vector<fs::path> places = shipped_vad_places();
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0], (self->parent_path() / OLVADIN_VADDIR_FROM_BINDIR / kVadFileName).lexically_normal());
    EXPECT_EQ(places[1].filename(), kVadFileName);

    const fs::path found = shipped_vad_model();
    EXPECT_TRUE(fs::equivalent(found, places[1])) << found;
    EXPECT_EQ(sha256_hex(read_file(found)), kVadSha256);
    EXPECT_EQ(shipped_vad_model(), found);
}

// The first file found is the one used: a damaged installed copy is reported, not passed over
// for another. Without any, the message names every place looked at.
TEST(ShippedVad, MissingOrDamagedCopiesAreNamedAsABrokenInstallation) {
    const std::string good = read_file(shipped_vad_model());
    ASSERT_FALSE(good.empty());
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x01;
    ScratchDir scratch;
    const fs::path installed = scratch / "インストール先" / kVadFileName;
    const fs::path other = scratch / "other" / kVadFileName;
    write_file(other, good);

    EXPECT_EQ(checked_vad_model({installed, other}), other) << "a missing place is skipped";

    const struct {
        const char* label;
        std::optional<std::string> installed;  // nullopt: no file there
        std::vector<std::string> expected;
    } cases[] = {
        {"missing", std::nullopt,
         {utf8_string(installed) + " が見つかりません (ほかに探した場所: " + utf8_string(scratch / "none") + ")"}},
        {"one byte changed", flipped,
         {utf8_string(installed) + " が壊れています", "SHA-256", std::string("期待 ") + kVadSha256,
          "実際 " + sha256_hex(flipped), std::to_string(good.size()) + " バイト"}},
        {"empty", std::string(), {utf8_string(installed) + " が壊れています", "、0 バイト"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(installed);
        if (c.installed) write_file(installed, *c.installed);
        const std::vector<fs::path> places =
            c.installed ? std::vector<fs::path>{installed, other} : std::vector<fs::path>{installed, scratch / "none"};
        try {
            checked_vad_model(places);
            ADD_FAILURE() << "no exception";
        } catch (const ModelFileError& e) {
            EXPECT_THAT(e.what(), HasSubstr("音声区間検出モデル "));
            for (const std::string& part : c.expected) EXPECT_THAT(e.what(), HasSubstr(part));
            EXPECT_THAT(e.what(), HasSubstr(kReinstall));
        }
    }
}

}  // namespace
}  // namespace olvadin::speech
