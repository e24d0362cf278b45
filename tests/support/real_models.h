// The publisher's released Whisper checkpoints for the suites that run real weights: fetched
// once through the program's own model store into a folder that outlives the run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace olvadin::testing {

// OLVADIN_TEST_MODELS, else olvadin-test-models in the user's cache folder (beside the
// program's own, not in it).
std::filesystem::path test_model_folder();

// True when huggingface.co answers (a released model can be downloaded).
bool huggingface_reachable();

// The checkpoint (folder or file) of a released name, downloaded the first time; nullopt with
// `why` set when huggingface.co cannot be reached. Any other failure is thrown.
std::optional<std::filesystem::path> real_model(const std::string& name, std::string& why);

}  // namespace olvadin::testing

// Skips the current test, saying why, when the shared fixtures are missing or the model cannot
// be had because the hub is out of reach; declares `path_var`, the model's path.
#define OLVADIN_REQUIRE_REAL_MODEL(name, path_var)                        \
    OLVADIN_REQUIRE_FIXTURES();                                           \
    std::string why_##path_var;                                           \
    const auto path_var = ::olvadin::testing::real_model(name, why_##path_var); \
    if (!path_var) GTEST_SKIP() << why_##path_var
