#include "speech/store/shipped_vad.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/digest.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "speech/errors.h"
#include "speech/store/http_download.h"
#include "speech/text/utf8.h"

namespace olvadin::speech {

namespace fs = std::filesystem;

namespace {

const char* const kReinstall = "インストールが壊れています。Olvadin を入れ直してください。";

// Whether `folder` or one of the folders above it is `tree`, by file identity rather than by
// spelling: links, case and the form of a drive (Z:\ under Wine) do not matter.
bool lies_in(const fs::path& folder, const fs::path& tree) {
    std::error_code ec;
    const std::optional<platform::FileFacts> target = platform::facts_of(tree, true, ec);
    if (!target || !target->directory) return false;
    for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
        const std::optional<platform::FileFacts> here = platform::facts_of(at, true, ec);
        if (here && here->id == target->id) return true;
        if (at == at.parent_path()) break;
    }
    return false;
}

// The file's SHA-256 and size; nullopt (and ec) when it cannot be read to the end.
std::optional<std::pair<std::string, uint64_t>> sha256_of(const fs::path& file, std::error_code& ec) {
    platform::Hasher hasher(platform::HashKind::sha256);
    const std::optional<uint64_t> bytes = store_detail::hash_file(file, hasher, ec);
    if (!bytes) return std::nullopt;
    return std::pair{platform::hex(hasher.finish()), *bytes};
}

}  // namespace

std::vector<fs::path> shipped_vad_places() {
    const fs::path built = utf8_path(OLVADIN_VAD_BUILD_PATH);
    const std::optional<fs::path> self = platform::executable_path();
    if (!self) return {built};
    const fs::path folder = self->parent_path();
    std::vector<fs::path> places{
        (folder / OLVADIN_VAD_FROM_BINDIR / kVadFileName).lexically_normal()};
    if (lies_in(folder, utf8_path(OLVADIN_VAD_BUILD_TREE))) places.push_back(built);
    return places;
}

fs::path checked_vad_model(const std::vector<fs::path>& places) {
    for (const fs::path& file : places) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) continue;
        const std::string named = "音声区間検出モデル " + utf8_string(file);
        const auto sum = sha256_of(file, ec);
        if (!sum)
            throw ModelFileError(named + " を読めません (" + platform::error_text(ec) + ")。" + kReinstall);
        // Damaged weights would still load and quietly drop speech.
        if (sum->first != kVadSha256)
            throw ModelFileError(named + " が壊れています (SHA-256 が期待値と一致しません: 期待 " +
                                 kVadSha256 + "、実際 " + sum->first + "、" +
                                 std::to_string(sum->second) + " バイト)。" + kReinstall);
        return file;
    }
    if (places.empty()) throw ModelFileError(std::string("音声区間検出モデル ") + kVadFileName +
                                             " の場所がわかりません。" + kReinstall);
    std::string elsewhere;
    for (size_t i = 1; i < places.size(); ++i)
        elsewhere += (elsewhere.empty() ? " (ほかに探した場所: " : "、") + utf8_string(places[i]);
    if (!elsewhere.empty()) elsewhere += ")";
    throw ModelFileError("音声区間検出モデル " + utf8_string(places.front()) + " が見つかりません" +
                         elsewhere + "。" + kReinstall);
}

fs::path shipped_vad_model() {
    static std::mutex mutex;
    static std::optional<fs::path> checked;
    std::lock_guard lock(mutex);
    // A failure is not kept: the next run looks again, after the user has reinstalled.
    if (!checked) checked = checked_vad_model(shipped_vad_places());
    return *checked;
}

}  // namespace olvadin::speech
