/*
 * Multiplies strided matrix views by describing each operand to oneDNN and running a primitive
 * looked up by those descriptions. The lookup key is built from the fields that the descriptors
 * use, so equal keys mean an interchangeable primitive. Data pointers stay out of the key and are
 * bound anew on every call. The lock covers lookup and creation, not execution, so products can
 * run concurrently.
 */
#include "speech/nn/ops/matmul.h"

#include <map>
#include <mutex>
#include <vector>

#include "speech/errors.h"
#include "speech/nn/ops/onednn.h"

namespace olvadin::speech::nn {
namespace {

dnnl::memory::data_type onednn_type(DType type) {
    switch (type) {
        case DType::f32: return dnnl::memory::data_type::f32;
        case DType::bf16: return dnnl::memory::data_type::bf16;
        case DType::i64:
        case DType::i8: break;
    }
    throw ComputeError(std::string("行列積に ") + dtype_name(type) + " の要素は使えません。");
}

dnnl::memory::desc describe(const MatrixView& m) {
    const auto type = onednn_type(m.type);
    // A single matrix gets a 2-D descriptor, and its batch_stride is ignored.
    if (m.batch == 1) return dnnl::memory::desc({m.rows, m.cols}, type, {m.row_stride, m.col_stride});
    return dnnl::memory::desc({m.batch, m.rows, m.cols}, type, {m.batch_stride, m.row_stride, m.col_stride});
}

void add_to(std::vector<int64_t>& key, const MatrixView& m) {
    // A lone matrix's batch_stride is keyed as 0, so a 2 x 3 view with stride 6 and one with
    // stride 0 share a primitive.
    key.insert(key.end(), {m.rows, m.cols, m.row_stride, m.col_stride, static_cast<int64_t>(m.type), m.batch,
                           m.batch == 1 ? 0 : m.batch_stride});
}

}  // namespace

void matmul(const MatrixView& a, const MatrixView& b, const MatrixView& c) {
    if (a.cols != b.rows || a.rows != c.rows || b.cols != c.cols || a.batch != b.batch || a.batch != c.batch ||
        a.type != b.type || c.type != DType::f32)
        throw ComputeError("行列積の形が合いません: (" + std::to_string(a.rows) + ", " + std::to_string(a.cols) +
                           ") × (" + std::to_string(b.rows) + ", " + std::to_string(b.cols) + ") → (" +
                           std::to_string(c.rows) + ", " + std::to_string(c.cols) + ")。");
    // An empty result has nothing to write, so no primitive is built for it.
    if (c.rows == 0 || c.cols == 0 || c.batch == 0) return;
    // One primitive per shape and layout, kept: the shapes follow the model's dimensions and
    // the row blocks, so they are few.
    static std::mutex mutex;
    static std::map<std::vector<int64_t>, SharedMatmul> primitives;
    std::vector<int64_t> key;
    add_to(key, a);
    add_to(key, b);
    add_to(key, c);
    const SharedMatmul* prim;
    {
        std::lock_guard lock(mutex);
        auto it = primitives.find(key);
        if (it == primitives.end())
            it = primitives.emplace(std::move(key), SharedMatmul(dnnl::matmul::desc(describe(a), describe(b), describe(c))))
                     .first;
        // Map nodes don't move on insertion and none is erased, so this pointer outlives the lock.
        prim = &it->second;
    }
    dnnl::memory ma(describe(a), cpu_engine(), const_cast<void*>(a.data));
    dnnl::memory mb(describe(b), cpu_engine(), const_cast<void*>(b.data));
    dnnl::memory mc(describe(c), cpu_engine(), const_cast<void*>(c.data));
    prim->execute({{DNNL_ARG_SRC, ma}, {DNNL_ARG_WEIGHTS, mb}, {DNNL_ARG_DST, mc}});
}

}  // namespace olvadin::speech::nn
