#include "speech/store/ggml_check.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace olvadin::speech::store_detail {

namespace {

constexpr uint32_t kMagic = 0x67676d6c;
constexpr int32_t kMaxDims = 4;
constexpr int32_t kMaxNameBytes = 4096;
// No dimension of any Whisper tensor comes near these; with both limits the size arithmetic
// cannot overflow.
constexpr int64_t kMaxExtent = int64_t{1} << 20;
constexpr uint64_t kMaxElements = uint64_t{1} << 40;

struct Problem : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads through a small window that is refilled only when a read leaves it, so walking the
// tens of thousands of short vocabulary records costs a few dozen system calls, and skipping a
// tensor's data costs nothing.
class Walker {
public:
    Walker(const std::filesystem::path& path, uint64_t size)
        : in_(path, std::ios::binary), size_(size) {
        if (!in_) throw Problem("ファイルを開けません");
    }

    uint64_t position() const { return pos_; }
    uint64_t remaining() const { return size_ - pos_; }

    int32_t read_i32(const std::string& field) {
        if (remaining() < 4)
            throw Problem(field + " の位置 (" + std::to_string(pos_) +
                          " バイト目) でファイルが終わっています");
        if (pos_ < window_start_ || pos_ + 4 > window_start_ + window_.size()) refill(field);
        const auto* b =
            reinterpret_cast<const unsigned char*>(window_.data() + (pos_ - window_start_));
        pos_ += 4;
        return static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                                    uint32_t{b[3]} << 24);
    }

    void skip(uint64_t bytes, const std::string& field) {
        if (bytes > remaining())
            throw Problem(field + " に " + std::to_string(bytes) + " バイト必要ですが、残りは " +
                          std::to_string(remaining()) + " バイトです");
        pos_ += bytes;
    }

private:
    static constexpr uint64_t kWindowBytes = 16 * 1024;

    void refill(const std::string& field) {
        window_.resize(static_cast<size_t>(std::min(kWindowBytes, remaining())));
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(pos_));
        in_.read(window_.data(), static_cast<std::streamsize>(window_.size()));
        if (!in_) throw Problem(field + " を読めません (" + std::to_string(pos_) + " バイト目)");
        window_start_ = pos_;
    }

    std::ifstream in_;
    uint64_t size_ = 0;
    uint64_t pos_ = 0;
    std::vector<char> window_;
    uint64_t window_start_ = 0;
};

int32_t require_range(int32_t value, int32_t low, int32_t high, const std::string& field) {
    if (value < low || value > high)
        throw Problem(field + " が " + std::to_string(value) + " です (" + std::to_string(low) +
                      "〜" + std::to_string(high) + " のはず)");
    return value;
}

// Bytes of tensor data, or a Problem for a type this engine does not read.
uint64_t data_bytes(int32_t type, uint64_t elements, int64_t row, const std::string& tensor) {
    uint64_t block_bytes = 0;
    switch (type) {
        case 0:
            return elements * 4;  // f32
        case 1:
            return elements * 2;  // f16
        case 6:
            block_bytes = 22;
            break;  // q5_0
        case 7:
            block_bytes = 24;
            break;  // q5_1
        case 8:
            block_bytes = 34;
            break;  // q8_0
        default:
            throw Problem("テンソル " + tensor + " の型 " + std::to_string(type) +
                          " には対応していません (0, 1, 6, 7, 8 のいずれか)");
    }
    if (row % 32 != 0)
        throw Problem("テンソル " + tensor + " の行の長さ " + std::to_string(row) +
                      " が 32 の倍数ではありません");
    return elements / 32 * block_bytes;
}

void walk(const std::filesystem::path& path, uint64_t size) {
    Walker w(path, size);
    const auto magic = static_cast<uint32_t>(w.read_i32("先頭の識別子"));
    if (magic != kMagic)
        throw Problem("ggml Whisper 形式のファイルではありません (先頭の識別子が違います)");

    const int32_t n_vocab = require_range(w.read_i32("n_vocab"), 1, 1 << 20, "n_vocab");
    w.read_i32("n_audio_ctx");
    w.read_i32("n_audio_state");
    w.read_i32("n_audio_head");
    const int32_t n_audio_layer =
        require_range(w.read_i32("n_audio_layer"), 1, 256, "n_audio_layer");
    w.read_i32("n_text_ctx");
    w.read_i32("n_text_state");
    w.read_i32("n_text_head");
    const int32_t n_text_layer = require_range(w.read_i32("n_text_layer"), 1, 256, "n_text_layer");
    w.read_i32("n_mels");
    w.read_i32("ftype");

    const int32_t n_mel =
        require_range(w.read_i32("メルフィルタの行数"), 1, 1024, "メルフィルタの行数");
    const int32_t n_fft =
        require_range(w.read_i32("メルフィルタの列数"), 1, 4096, "メルフィルタの列数");
    w.skip(uint64_t{4} * static_cast<uint64_t>(n_mel) * static_cast<uint64_t>(n_fft),
           "メルフィルタ");

    const int32_t n_tokens = require_range(w.read_i32("語彙の数"), 0, n_vocab, "語彙の数");
    for (int32_t i = 0; i < n_tokens; ++i) {
        const std::string field = "語彙 " + std::to_string(i);
        const int32_t length = w.read_i32(field + " の長さ");
        if (length < 0) throw Problem(field + " の長さが負です");
        w.skip(static_cast<uint64_t>(length), field);
    }

    const int64_t expected_tensors = 11 + 15 * int64_t{n_audio_layer} + 24 * int64_t{n_text_layer};
    int64_t tensors = 0;
    while (w.remaining() > 0) {
        const std::string field = "テンソル記録 " + std::to_string(tensors) + " (" +
                                  std::to_string(w.position()) + " バイト目)";
        const int32_t n_dims =
            require_range(w.read_i32(field + " の次元数"), 1, kMaxDims, field + " の次元数");
        const int32_t name_bytes = require_range(w.read_i32(field + " の名前の長さ"), 1,
                                                 kMaxNameBytes, field + " の名前の長さ");
        const int32_t type = w.read_i32(field + " の型");
        uint64_t elements = 1;
        int64_t row = 0;
        for (int32_t d = 0; d < n_dims; ++d) {
            const int64_t extent = w.read_i32(field + " の大きさ");
            if (extent < 1 || extent > kMaxExtent)
                throw Problem(field + " の大きさ " + std::to_string(extent) + " が不正です");
            if (d == 0) row = extent;
            elements *= static_cast<uint64_t>(extent);
            if (elements > kMaxElements) throw Problem(field + " の要素数が大きすぎます");
        }
        w.skip(static_cast<uint64_t>(name_bytes), field + " の名前");
        w.skip(data_bytes(type, elements, row, field), field + " のデータ");
        ++tensors;
    }
    if (tensors != expected_tensors)
        throw Problem("テンソルが " + std::to_string(tensors) + " 個です (" +
                      std::to_string(expected_tensors) + " 個のはず)");
}

}  // namespace

std::string ggml_whisper_structure_problem(const std::filesystem::path& path) {
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return "ファイルの大きさを調べられません: " + ec.message();
    try {
        walk(path, size);
    } catch (const Problem& problem) {
        return problem.what();
    }
    return {};
}

}  // namespace olvadin::speech::store_detail
