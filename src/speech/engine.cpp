#include "speech/engine.h"

#include "speech/errors.h"

namespace olvadin::speech {

// Placeholder until the pipeline is assembled: loading fails with a clear message.
std::unique_ptr<WhisperModel> WhisperModel::load(const std::string& name_or_path,
                                                 const std::string&, const std::string&,
                                                 const ModelStore&, const DownloadProgress&) {
    throw ModelFileError("音声認識エンジンはまだ組み込まれていません: " + name_or_path);
}

}  // namespace olvadin::speech
