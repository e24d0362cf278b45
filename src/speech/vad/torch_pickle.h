// The tensor table of a TorchScript archive (the data.pkl member of a .jit/.pt zip), read by a
// strict pickle reader of our own. It understands only what such a table holds and executes
// nothing: no code from the archive runs and no class is ever constructed. Module objects are
// opaque bags of attributes; the only callables it knows are the handful that rebuild tensors,
// storages, ordered dictionaries and integer lists, and it applies them itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/errors.h"

namespace olvadin::speech::vad {

// A damaged, foreign or implausible archive. The message says what was found where inside the
// archive (member and byte offset); callers add the file's name.
class TorchArchiveError : public ModelFileError {
public:
    using ModelFileError::ModelFileError;
};

// Where a float32 tensor's values lie in its storage. Counts are in elements, not bytes.
struct TensorLocation {
    std::string storage_key;       // the storage is the archive member data/<storage_key>
    int64_t storage_elements = 0;  // float32 values the storage holds
    int64_t offset = 0;            // first element of the tensor in the storage
    std::vector<int64_t> shape;    // sizes, outermost first (PyTorch's order)
    std::vector<int64_t> strides;  // one per size, in elements
};

// Limits of what the reader accepts; real tables are far below them.
inline constexpr int64_t kMaxTensorTableBytes = 1 << 20;          // data.pkl
inline constexpr int64_t kMaxStorageElements = int64_t{1} << 26;  // 256 MiB of float32
inline constexpr int kMaxTensorDims = 8;

// Byte size of the archive's storage member data/<key>, or nullopt when there is none.
using StorageSizes = std::function<std::optional<int64_t>(const std::string& key)>;

// Reads the table: the float32 tensors reachable from the root object through the attributes
// of objects, by dotted attribute path ("_model.stft.forward_basis_buffer"). Every storage a
// tensor names must exist with exactly its stated size, and every tensor must lie inside its
// storage. Throws TorchArchiveError for anything else: an opcode, global name or value shape
// outside what TorchScript writes, a truncated table, nesting deeper than real tables use.
std::map<std::string, TensorLocation> read_tensor_table(std::string_view pickle,
                                                        const StorageSizes& storage_bytes);

// The tensor's values in row-major order of its shape, copied out of the bytes of its storage
// (little-endian float32). Throws TorchArchiveError when the storage is not the size the
// location says.
std::vector<float> gather_tensor(const TensorLocation& tensor, std::string_view storage);

}  // namespace olvadin::speech::vad
