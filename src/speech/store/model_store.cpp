#include "speech/store/model_store.h"

#include <cstdlib>

namespace olvadin::speech {

std::filesystem::path default_model_folder() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
        return std::filesystem::path(xdg) / "olvadin" / "models";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : ".") / ".cache" / "olvadin" / "models";
}

ModelStore::ModelStore(StoreOptions options)
    : options_(std::move(options)),
      folder_(options_.folder.empty() ? default_model_folder() : options_.folder) {}

}  // namespace olvadin::speech
