#include "speech/nn/int8_matmul.h"

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "speech/nn/onednn.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace olvadin::speech::nn {

const dnnl::engine& cpu_engine() {
    static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    return engine;
}

dnnl::stream& thread_stream() {
    thread_local dnnl::stream stream(cpu_engine());
    return stream;
}

namespace {

using dt = dnnl::memory::data_type;
using tag = dnnl::memory::format_tag;

// Rows are padded up to a bucket so that a long file meets only a bounded set of shapes
// (prompt and forced-pass lengths vary from window to window).
int64_t row_bucket(int64_t rows) { return rows <= 16 ? rows : (rows + 31) / 32 * 32; }

// The weights' layout chosen by the kernel for (in, out); the same for every row count, so
// the weights are reordered once.
dnnl::memory::desc blocked_weights(int64_t k, int64_t n) {
    const dnnl::memory::desc src({64, k}, dt::u8, tag::ab);
    const dnnl::memory::desc dst({64, n}, dt::s32, tag::ab);
    const dnnl::matmul::primitive_desc pd(
        dnnl::matmul::desc(src, dnnl::memory::desc({k, n}, dt::s8, tag::any), dst), cpu_engine());
    return pd.weights_desc();
}

// One primitive per (rows, in, out) shape, shared by every layer of that shape.
const dnnl::matmul& primitive_for(int64_t rows, int64_t k, int64_t n, const dnnl::memory::desc& weights) {
    static std::mutex mutex;
    static std::map<std::tuple<int64_t, int64_t, int64_t>, dnnl::matmul> primitives;
    std::lock_guard lock(mutex);
    auto key = std::make_tuple(rows, k, n);
    auto it = primitives.find(key);
    if (it == primitives.end()) {
        const dnnl::memory::desc src({rows, k}, dt::u8, tag::ab);
        const dnnl::memory::desc dst({rows, n}, dt::s32, tag::ab);
        const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src, weights, dst), cpu_engine());
        it = primitives.emplace(key, dnnl::matmul(pd)).first;
    }
    return it->second;
}

// Scratch reused across calls on one thread, so large products allocate nothing.
template <typename T>
T* scratch(std::vector<T>& buffer, size_t n) {
    if (buffer.size() < n) buffer.resize(n);
    return buffer.data();
}

}  // namespace

bool int8_kernels_available() {
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    auto has = [isa](dnnl::cpu_isa want) {
        const auto bits = static_cast<unsigned>(want);
        return (isa & bits) == bits;
    };
    return has(dnnl::cpu_isa::avx512_core_vnni) || has(dnnl::cpu_isa::avx2_vnni);
}

bool bf16_kernels_available() {
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto bits = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
    return (isa & bits) == bits;
}

struct Int8Matmul::Impl {
    int64_t k = 0, n = 0;
    dnnl::memory::desc weights_desc;
    dnnl::memory weights;          // s8, the kernel's layout
    std::vector<float> scale;      // per output channel
    std::vector<int32_t> col_sum;  // per output channel: sum of its int8 weights
    std::vector<float> bias;       // per output channel (zeros when none)
    std::vector<int8_t> rows;      // (out, in) plain copy, kept for dequantize_row
};

Int8Matmul::Int8Matmul(const at::Tensor& weight_in, const at::Tensor& bias_in, bool keep_rows)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    const at::Tensor w = weight_in.to(at::kFloat).contiguous();
    m.n = w.size(0);
    m.k = w.size(1);
    m.scale.resize(m.n);
    m.col_sum.resize(m.n);
    m.bias.assign(m.n, 0.0f);
    if (bias_in.defined()) {
        const at::Tensor b = bias_in.to(at::kFloat).contiguous();
        std::copy(b.data_ptr<float>(), b.data_ptr<float>() + m.n, m.bias.begin());
    }
    // Symmetric per-channel quantization: zero stays exact, no weight zero point.
    m.rows.resize(static_cast<size_t>(m.n * m.k));
    const float* src = w.data_ptr<float>();
    at::parallel_for(0, m.n, 64, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            const float* row = src + r * m.k;
            float amax = 0.0f;
            for (int64_t i = 0; i < m.k; ++i) amax = std::max(amax, std::fabs(row[i]));
            const float scale = amax > 0.0f ? amax / 127.0f : 1.0f;
            const float inv = 1.0f / scale;
            int8_t* q = m.rows.data() + r * m.k;
            int32_t sum = 0;
            // Adding and taking away 1.5 * 2^23 rounds to the nearest integer, ties to even, as
            // nearbyint does, but in vector registers rather than a library call per weight.
            constexpr float kRound = 12582912.0f;
            for (int64_t i = 0; i < m.k; ++i) {
                const float v = std::clamp(row[i] * inv, -127.0f, 127.0f);
                q[i] = static_cast<int8_t>((v + kRound) - kRound);
                sum += q[i];
            }
            m.scale[r] = scale;
            m.col_sum[r] = sum;
        }
    });
    // (out, in) row-major is the (in, out) matrix in column-major order.
    m.weights_desc = blocked_weights(m.k, m.n);
    m.weights = dnnl::memory(m.weights_desc, cpu_engine());
    dnnl::memory plain(dnnl::memory::desc({m.k, m.n}, dt::s8, tag::ba), cpu_engine(), m.rows.data());
    dnnl::reorder(plain, m.weights).execute(thread_stream(), plain, m.weights);
    thread_stream().wait();
    if (!keep_rows) std::vector<int8_t>().swap(m.rows);
}

Int8Matmul::~Int8Matmul() = default;
Int8Matmul::Int8Matmul(Int8Matmul&&) noexcept = default;
Int8Matmul& Int8Matmul::operator=(Int8Matmul&&) noexcept = default;

int64_t Int8Matmul::in_features() const { return impl_->k; }
int64_t Int8Matmul::out_features() const { return impl_->n; }

void Int8Matmul::dequantize_row(int64_t r, float* out) const {
    const Impl& m = *impl_;
    TORCH_CHECK(!m.rows.empty(), "int8 weights kept without their rows");
    const int8_t* q = m.rows.data() + r * m.k;
    for (int64_t i = 0; i < m.k; ++i) out[i] = q[i] * m.scale[r];
}

at::Tensor Int8Matmul::operator()(const at::Tensor& x_in) const {
    const Impl& m = *impl_;
    const at::Tensor x = x_in.to(at::kFloat).contiguous();
    const int64_t rows = x.numel() / m.k;
    const int64_t padded = row_bucket(rows);
    std::vector<int64_t> out_shape(x.sizes().begin(), x.sizes().end());
    out_shape.back() = m.n;
    at::Tensor out = at::empty(out_shape, at::kFloat);
    if (rows == 0) return out;

    thread_local std::vector<uint8_t> src_buffer;
    thread_local std::vector<int32_t> acc_buffer;
    thread_local std::vector<float> row_scale;
    thread_local std::vector<int32_t> row_zero;
    uint8_t* q = scratch(src_buffer, static_cast<size_t>(padded * m.k));
    int32_t* acc = scratch(acc_buffer, static_cast<size_t>(padded * m.n));
    float* sx = scratch(row_scale, static_cast<size_t>(rows));
    int32_t* zx = scratch(row_zero, static_cast<size_t>(rows));
    std::fill(q + rows * m.k, q + padded * m.k, uint8_t{0});

    // Asymmetric per-row quantization of the input to u8: each token gets its own range.
    const float* xs = x.data_ptr<float>();
    at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            const float* row = xs + r * m.k;
            float lo = 0.0f, hi = 0.0f;
            for (int64_t i = 0; i < m.k; ++i) {
                lo = std::min(lo, row[i]);
                hi = std::max(hi, row[i]);
            }
            const float scale = hi > lo ? (hi - lo) / 255.0f : 1.0f;
            const float inv = 1.0f / scale;
            const float zero = std::nearbyint(-lo * inv);
            uint8_t* qr = q + r * m.k;
            for (int64_t i = 0; i < m.k; ++i)
                qr[i] = static_cast<uint8_t>(
                    static_cast<int32_t>(std::clamp(row[i] * inv + zero + 0.5f, 0.0f, 255.0f)));
            sx[r] = scale;
            zx[r] = static_cast<int32_t>(zero);
        }
    });

    const dnnl::matmul& product = primitive_for(padded, m.k, m.n, m.weights_desc);
    dnnl::memory src(dnnl::memory::desc({padded, m.k}, dt::u8, tag::ab), cpu_engine(), q);
    dnnl::memory dst(dnnl::memory::desc({padded, m.n}, dt::s32, tag::ab), cpu_engine(), acc);
    product.execute(thread_stream(), {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, m.weights}, {DNNL_ARG_DST, dst}});
    thread_stream().wait();

    // y = sx * sw * (acc - zx * sum(w)) + bias
    float* ys = out.data_ptr<float>();
    at::parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            const int32_t* a = acc + r * m.n;
            float* y = ys + r * m.n;
            const float s = sx[r];
            const int32_t z = zx[r];
            for (int64_t j = 0; j < m.n; ++j)
                y[j] = static_cast<float>(a[j] - z * m.col_sum[j]) * (s * m.scale[j]) + m.bias[j];
        }
    });
    return out;
}

}  // namespace olvadin::speech::nn
