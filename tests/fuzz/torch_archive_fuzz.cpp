// Any bytes as the tensor table (data.pkl) of a TorchScript archive or, when they start like a
// zip, as a whole archive: the reader either gives tensors whose values all come from inside
// their storages, or throws TorchArchiveError. Any other exception, a crash, a leak or an
// allocation the input's size does not justify is a finding.
//
// Seeds (tests/fuzz/corpus/torch_archive/), written by hand opcode by opcode: module.pkl, a
// root module with a transposed tensor, a submodule holding a tensor at an offset, an integer
// list, booleans and None; module.zip, the same table in an archive folder with its two
// storages and a byteorder member. Inputs that once made a value hold itself, and leak:
// dict-set-into-itself.pkl (found by fuzzing) and tuple-holding-a-list-shared.pkl.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "speech/vad/torch_archive.h"
#include "speech/vad/torch_pickle.h"

namespace {

using namespace olvadin::speech::vad;

int64_t elements_of(const std::vector<int64_t>& shape) {
    int64_t n = 1;
    for (int64_t s : shape) n *= s;
    return n;
}

// In table mode, storage "<n>" (n < 1000) holds 4 * (n + 1) floats, each its own index.
std::optional<int64_t> synthetic_storage_bytes(const std::string& key) {
    if (key.empty() || key.size() > 3) return std::nullopt;
    int64_t n = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return 16 * (n + 1);
}

void check_table(std::string_view pickle) {
    for (const auto& [name, where] : read_tensor_table(pickle, synthetic_storage_bytes)) {
        if (name.empty() || where.shape.size() != where.strides.size()) std::abort();
        std::string storage(static_cast<size_t>(where.storage_elements) * 4, '\0');
        for (int64_t i = 0; i < where.storage_elements; ++i) {
            const float v = static_cast<float>(i);
            std::memcpy(storage.data() + 4 * i, &v, 4);
        }
        const std::vector<float> values = gather_tensor(where, storage);
        if (static_cast<int64_t>(values.size()) != elements_of(where.shape)) std::abort();
        for (float v : values)
            if (v < 0 || v >= static_cast<float>(where.storage_elements) || v != std::floor(v)) std::abort();
    }
}

void check_archive(std::string_view bytes) {
    TorchArchive archive{std::string(bytes)};
    for (const auto& [name, where] : archive.tensors()) {
        const std::unique_ptr<FloatTensor> t = archive.read(name);
        if (!t || t->shape != where.shape) std::abort();
        if (static_cast<int64_t>(t->values.size()) != elements_of(t->shape)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        if (input.starts_with(std::string_view("PK\x03\x04", 4)))
            check_archive(input);
        else
            check_table(input);
    } catch (const TorchArchiveError&) {
    }
    return 0;
}
