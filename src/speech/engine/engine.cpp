// Loading a model: the file, the network on its device, the tokenizer, the alignment heads and,
// on first use, the voice-activity model that ships with the program. Transcription itself is
// the long-form loop.
#include "speech/engine/engine.h"

#include <chrono>
#include <mutex>

#include "speech/align/alignment_heads.h"
#include "speech/device.h"
#include "speech/errors.h"
#include "speech/run/long_form.h"
#include "speech/model/ggml_file.h"
#include "speech/nn/whisper_net.h"
#include "speech/store/shipped_vad.h"
#include "speech/tensor/threads.h"
#include "speech/text/tokenizer.h"
#include "speech/text/utf8.h"
#include "speech/vad/silero_vad.h"

namespace olvadin::speech {
namespace {

using Clock = std::chrono::steady_clock;

class WhisperEngine final : public WhisperModel {
public:
    WhisperEngine(const std::filesystem::path& model_path, Device device,
                  ComputeType compute_type, int threads)
        : file_(ModelFile::open(model_path)) {
        const auto start = Clock::now();
        file_.check_whisper_tensors();
        NetOptions net_options;
        net_options.device = device;
        net_options.compute_type = compute_type;
        net_options.num_threads = threads_ = threads;
        net_ = WhisperNet::load(file_, net_options);
        tokenizer_ = std::make_unique<Tokenizer>(file_.vocabulary(), file_.hparams().n_vocab);
        // A checkpoint that names its word-timing heads knows them best; otherwise the table's
        // for its dimensions.
        heads_ = file_.alignment_heads().empty()
                     ? head_pairs(alignment_heads_for(file_.hparams(), utf8_string(model_path.filename())))
                     : file_.alignment_heads();
        load_s_ = std::chrono::duration<double>(Clock::now() - start).count();
    }

    std::unique_ptr<SegmentStream> transcribe(const std::string& audio_path,
                                              const TranscribeOptions& options) override {
        // The stream is mostly read on the thread that asks for it, which need not be the one
        // that loaded the model.
        nn::set_default_threads(threads_);
        const ModelView view{*net_, *tokenizer_, file_.mel_filters(), heads_,
                             [this](const std::string& path) -> const vad::SileroVad& {
                                 return vad(path);
                             },
                             file_.weights_file()};
        return transcribe_long_form(view, audio_path, options);
    }

    double load_seconds() const override { return load_s_; }
    ComputeForms compute_forms() const override { return net_->compute_forms(); }

private:
    // The voice-activity model, loaded on first use and kept: the shipped copy (hashed once per
    // process), or the file a caller names instead.
    const vad::SileroVad& vad(const std::string& path_override) {
        std::lock_guard lock(vad_mutex_);
        if (!vad_ || vad_override_ != path_override) {
            const std::filesystem::path path =
                path_override.empty() ? shipped_vad_model() : utf8_path(path_override);
            vad_ = std::make_unique<vad::SileroVad>(path);
            vad_override_ = path_override;
        }
        return *vad_;
    }

    ModelFile file_;
    std::unique_ptr<WhisperNet> net_;
    std::unique_ptr<Tokenizer> tokenizer_;
    std::vector<std::pair<int, int>> heads_;
    int threads_ = 1;
    double load_s_ = 0;
    std::mutex vad_mutex_;
    std::unique_ptr<vad::SileroVad> vad_;
    std::string vad_override_;  // the path_override the loaded model came from
};

}  // namespace

std::unique_ptr<WhisperModel> WhisperModel::load(const std::string& name_or_path,
                                                 const std::string& device,
                                                 const std::string& compute_type,
                                                 const ModelStore& store,
                                                 const DownloadProgress& progress, int threads) {
    // Names are checked before the store may start a long download.
    const Device parsed_device = parse_device(device);
    const ComputeType parsed_type = parse_compute_type(compute_type);
    // OpenMP's own default is a thread per CPU of the affinity mask, blind to a CPU quota and
    // to the setting: the network sets its count around each pass, and this thread's other
    // parallel work (reading the model file) keeps to the same count.
    if (threads <= 0) threads = nn::usable_cores();
    nn::set_default_threads(threads);
    std::filesystem::path path = store.whisper_model(name_or_path, progress);
    try {
        try {
            return std::make_unique<WhisperEngine>(path, parsed_device, parsed_type, threads);
        } catch (const ModelFileError& e) {
            // A released checkpoint in the folder that does not read is a damaged copy (a cut
            // download, a full disk): fetched again once, rather than failing every start.
            if (!store.is_released_name(name_or_path)) throw;
            path = store.replace_damaged_whisper_model(name_or_path, e.what(), progress);
        }
        return std::make_unique<WhisperEngine>(path, parsed_device, parsed_type, threads);
    } catch (...) {
        rethrow_as_compute_error("モデルを読み込めません: " + utf8_string(path));
    }
}

}  // namespace olvadin::speech
