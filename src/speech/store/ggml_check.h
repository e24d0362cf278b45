// A quick structural check of a downloaded ggml Whisper file, for files whose checksum is not
// published. It walks the layout with seeks only (no tensor data is read), so it stays cheap
// for multi-gigabyte files. Internal to the model store.
#pragma once

#include <filesystem>
#include <string>

namespace olvadin::speech::store_detail {

// Empty when the file is a complete ggml Whisper file: the magic, plausible hyper-parameters,
// the mel filters and vocabulary inside the file, the expected number of tensor records
// (11 + 15 per encoder layer + 24 per decoder layer) of known types, and their data ending
// exactly at the end of the file. Otherwise what is wrong, in Japanese.
std::string ggml_whisper_structure_problem(const std::filesystem::path& path);

}  // namespace olvadin::speech::store_detail
