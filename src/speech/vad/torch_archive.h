// A TorchScript archive (.jit / .pt): a zip whose folder <archive>/ holds the tensor table
// data.pkl and one member data/<key> per storage. Only those members are read; the archive's
// code/ and constants are never looked at, let alone run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "speech/vad/torch_pickle.h"

namespace olvadin::speech::vad {

// A float32 tensor copied out of an archive.
struct FloatTensor {
    std::vector<int64_t> shape;  // outermost first
    std::vector<float> values;   // row-major, as many as the shape's product
};

inline constexpr int64_t kMaxArchiveBytes = int64_t{1} << 30;

class TorchArchive {
public:
    // Reads the whole file and its tensor table. Throws TorchArchiveError when the file cannot
    // be read, is larger than kMaxArchiveBytes, is not a zip, or its table is damaged or foreign.
    static TorchArchive open(const std::filesystem::path& file);

    // The same for the bytes of an archive in memory.
    explicit TorchArchive(std::string bytes);

    TorchArchive(TorchArchive&&) noexcept;
    TorchArchive& operator=(TorchArchive&&) noexcept;
    ~TorchArchive();

    // The tensors the table names, by dotted attribute path from the root module.
    const std::map<std::string, TensorLocation>& tensors() const { return tensors_; }

    // The named tensor's values (shape and row-major float32); nullptr when there is no such
    // tensor. Throws TorchArchiveError when its storage cannot be read whole. Not for use from
    // several threads at once.
    std::unique_ptr<FloatTensor> read(const std::string& name);

private:
    struct Zip;  // the archive's bytes and libzip's handle on them; never moves
    std::unique_ptr<Zip> zip_;
    std::string prefix_;  // "<archive>/"
    std::map<std::string, TensorLocation> tensors_;
};

}  // namespace olvadin::speech::vad
