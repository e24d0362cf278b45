/*
 * Finds a released model for a test, downloading it if needed, and tells an unreachable site,
 * where the test can be skipped, from a real failure, which is thrown.
 */
#include "real_models.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include <curl/curl.h>

#include "speech/errors.h"
#include "speech/store/model_store.h"
#include "speech/text/utf8.h"

namespace olvadin::testing {
bool huggingface_reachable() {
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    curl_easy_setopt(curl, CURLOPT_URL, "https://huggingface.co/api/models/openai/whisper-tiny");
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    // Without CURLOPT_FAILONERROR an HTTP error still returns CURLE_OK, so the status is judged
    // separately: 404 counts as reachable, 503 does not.
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    return rc == CURLE_OK && status > 0 && status < 500;
}

std::filesystem::path test_model_folder() {
    // A variable that is set but empty counts as unset.
    if (const char* set = std::getenv("OLVADIN_TEST_MODELS"); set && *set) return speech::utf8_path(set);
#ifdef _WIN32
    const char* base = std::getenv("LOCALAPPDATA");
    return std::filesystem::path(speech::utf8_path(base ? base : ".")) / "olvadin-test-models";
#else
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : ".") / ".cache" / "olvadin-test-models";
#endif
}

std::optional<std::filesystem::path> real_model(const std::string& name, std::string& why) {
    static std::mutex mutex;
    static std::map<std::string, std::filesystem::path> found;
    // Held during the download too, so a second caller waits and then finds the path in the map.
    std::lock_guard lock(mutex);
    if (const auto it = found.find(name); it != found.end()) return it->second;
    speech::StoreOptions options;
    options.folder = test_model_folder();
    std::filesystem::create_directories(options.folder);
    try {
        const std::filesystem::path path = speech::ModelStore(options).whisper_model(name);
        found[name] = path;
        return path;
    } catch (const speech::DownloadError& e) {
        // If the site answers, the download failed for another reason, and hiding that behind a
        // skip would mask a defect.
        if (huggingface_reachable()) throw;
        why = "huggingface.co cannot be reached, so the released model \"" + name +
              "\" cannot be downloaded: " + e.what();
        return std::nullopt;
    }
}

}  // namespace olvadin::testing
