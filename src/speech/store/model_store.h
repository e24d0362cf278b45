// Where model files live and how a missing one is fetched: a model size name resolves to
// ggml-<name>.bin in the user's cache folder, the voice-activity model to
// silero_vad_v6.2.1.jit beside it; a missing file is downloaded to a .part file, checked, and
// renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace olvadin::speech {

// Bytes received so far and the expected total (0 when the server does not say).
using DownloadProgress = std::function<void(uint64_t received_bytes, uint64_t total_bytes)>;

struct StoreOptions {
    std::filesystem::path folder;  // empty: default_model_folder()
    // Whisper files are fetched from whisper_base_url + "/ggml-<name>.bin".
    std::string whisper_base_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
    // The voice-activity model file.
    std::string vad_url =
        "https://github.com/snakers4/silero-vad/raw/v6.2.1/src/silero_vad/data/silero_vad.jit";
    long connect_timeout_s = 15;  // give up quickly when offline
};

// $XDG_CACHE_HOME/olvadin/models, else ~/.cache/olvadin/models (%LOCALAPPDATA% on Windows).
std::filesystem::path default_model_folder();

class ModelStore {
public:
    explicit ModelStore(StoreOptions options = {});

    const std::filesystem::path& folder() const { return folder_; }

    // A path to an existing file is used as it is; a model size name resolves to
    // ggml-<name>.bin in the folder and is downloaded when missing. Throws DownloadError
    // (message names the file and the folder where it can be placed by hand).
    std::filesystem::path whisper_model(const std::string& name_or_path,
                                        const DownloadProgress& progress = {}) const;

    // The voice-activity model, downloaded when missing and checked by SHA-256.
    std::filesystem::path vad_model(const DownloadProgress& progress = {}) const;

private:
    StoreOptions options_;
    std::filesystem::path folder_;
};

}  // namespace olvadin::speech
