// Where model files live and how a missing one is fetched. A model size name resolves to
// ggml-<name>.bin in the user's cache folder when that file is there (a model of an earlier
// version), else to the folder of the publisher's checkpoint, openai-whisper-<name>/ beside it,
// in Hugging Face's transformers layout; names the publisher does not serve to us keep their
// ggml file. A missing file is downloaded to a .part file, checked, and renamed into place. The
// voice-activity model ships with the program instead (shipped_vad.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace olvadin::speech {

// Bytes received so far and the expected total (0 when the server does not say); for a
// checkpoint of several files, the sum over all of them, what was already there included.
// Called on the downloading thread; throwing from it cancels the download (the exception
// propagates out of whisper_model; a ggml file leaves nothing on disk, a
// checkpoint's file keeps its .part to resume from).
using DownloadProgress = std::function<void(uint64_t received_bytes, uint64_t total_bytes)>;

// One file of a checkpoint in the transformers layout.
struct HubFile {
    std::string name;    // "config.json", "model.safetensors", ...
    uint64_t bytes = 0;  // exact size
    std::string sha256;  // lower-case hex
};

// A checkpoint as its publisher's repository on the model hub holds it.
struct HubCheckpoint {
    std::string repo;            // "openai/whisper-small"; also names the folder (openai-whisper-small)
    std::string revision;        // the commit its files are fetched at
    std::vector<HubFile> files;  // every file the engine reads
};

struct StoreOptions {
    std::filesystem::path folder;  // empty: default_model_folder()
    // A checkpoint's files are fetched from hub_base_url + "/<repo>/resolve/<revision>/<file>".
    // Empty: the variable HF_ENDPOINT (a mirror an office keeps), else https://huggingface.co.
    std::string hub_base_url;
    // Model name -> the publisher's checkpoint. Unset: the checkpoint table's. Names without an
    // entry are ggml files.
    std::optional<std::map<std::string, HubCheckpoint>> hub_checkpoints;
    // Ggml files are fetched from whisper_base_url + "/ggml-<name>.bin".
    std::string whisper_base_url = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
    // The speaker-turn variant (names ending in "-tdrz") is published in another repository.
    std::string tdrz_base_url =
        "https://huggingface.co/akashmjn/tinydiarize-whisper.cpp/resolve/main";
    long connect_timeout_s = 15;  // give up quickly when offline
    // A transfer slower than low_speed_bytes_per_s for low_speed_time_s seconds is abandoned,
    // so a stalled server cannot hang the program.
    long low_speed_bytes_per_s = 1024;
    long low_speed_time_s = 60;
    // Model name -> expected SHA-1 (lower-case hex) of ggml-<name>.bin. Unset: the checksums
    // published for the official files. Names without an entry get the structural check.
    std::optional<std::map<std::string, std::string>> whisper_sha1;
    // Model name -> exact size in bytes of ggml-<name>.bin. Unset: the sizes in the checkpoint
    // table. A file in the folder whose size differs is damaged and fetched again.
    std::optional<std::map<std::string, uint64_t>> whisper_bytes;
    // Told, in a sentence for the user, when a damaged model file is set aside and fetched
    // again. Unset: nothing is told (the download's progress still shows).
    std::function<void(const std::string&)> notice;
};

// $XDG_CACHE_HOME/olvadin, else ~/.cache/olvadin (%LOCALAPPDATA%\olvadin on Windows): where
// the engine keeps what outlives a run (models, journals of runs). nullopt when there is no
// home folder to put it in.
std::optional<std::filesystem::path> user_cache_folder();

// user_cache_folder() / "models". Throws DownloadError when no home folder can be found.
std::filesystem::path default_model_folder();

// The published SHA-1 of the official ggml-<name>.bin files, by name.
const std::map<std::string, std::string>& published_whisper_sha1();

// The publisher's checkpoints served to us, by model name (aliases not included).
const std::map<std::string, HubCheckpoint>& published_hub_checkpoints();

class ModelStore {
public:
    // Throws DownloadError when options.folder is empty and no default folder can be found.
    explicit ModelStore(StoreOptions options = {});

    const std::filesystem::path& folder() const { return folder_; }

    // The file a model name maps to in the folder (ggml-<name>.bin), whether or not it exists.
    // Throws DownloadError for a name that could escape the folder or the URL ("../x", "a/b").
    std::filesystem::path whisper_file(const std::string& name) const;

    // The folder a publisher's checkpoint of that name is kept in, whether or not it exists;
    // nullopt for a name the publisher does not serve to us.
    std::optional<std::filesystem::path> checkpoint_folder(const std::string& name) const;

    // A path (UTF-8) to an existing file is used as it is, and so is one to an existing folder
    // when it has a path separator in it (a bare word is a model name). A model size name
    // resolves to ggml-<name>.bin in the folder when that file is there; else, for a checkpoint
    // the publisher serves, to its folder once every file of it is there (the missing ones
    // downloaded, a cut one resumed, each checked by size and SHA-256); else to ggml-<name>.bin,
    // downloaded and checked (published SHA-1, else the structure of a complete ggml Whisper
    // file). Throws DownloadError (the message names every missing file, the folder where they
    // can be placed by hand and the URL each comes from).
    std::filesystem::path whisper_model(const std::string& name_or_path,
                                        const DownloadProgress& progress = {}) const;

    // True when name_or_path names a released checkpoint (a ggml file with a published
    // checksum, or the publisher's files) that whisper_model resolves in the folder, not a path
    // given by the caller.
    bool is_released_name(const std::string& name_or_path) const;

    // For a released checkpoint that failed to load although present (a download cut short, a
    // full disk, a copy by hand). A ggml file is set aside as ggml-<name>.bin.damaged and the
    // name resolved again: the publisher's checkpoint where it is served, else the ggml file
    // downloaded again (checked by SHA-1). In a checkpoint's folder, each file whose size or
    // SHA-256 is wrong is set aside as <file>.damaged and downloaded again; when every file is
    // right, downloading cannot help and ModelFileError says so. Tells why through
    // StoreOptions::notice. Offline, the DownloadError says what is damaged, where it was set
    // aside and where a good copy comes from. `reason` says what was wrong with it.
    std::filesystem::path replace_damaged_whisper_model(const std::string& name,
                                                        const std::string& reason,
                                                        const DownloadProgress& progress = {}) const;

private:
    std::string whisper_url(const std::string& name) const;
    std::string hub_url(const HubCheckpoint& checkpoint, const std::string& file) const;
    const std::map<std::string, std::string>& sha1_table() const;
    const std::map<std::string, HubCheckpoint>& hub_table() const;
    // The checkpoint's folder with every file in place, fetching what is missing.
    std::filesystem::path checkpoint_model(const std::string& name, const HubCheckpoint& checkpoint,
                                           const DownloadProgress& progress) const;
    std::filesystem::path replace_damaged_checkpoint(const std::string& name,
                                                     const HubCheckpoint& checkpoint,
                                                     const std::string& reason,
                                                     const DownloadProgress& progress) const;
    // Exact size of a released file, 0 when not known.
    uint64_t published_bytes(const std::string& name) const;

    StoreOptions options_;
    std::filesystem::path folder_;
};

}  // namespace olvadin::speech
