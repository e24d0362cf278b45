#include "platform/thread_exit.h"
#include "speech/nn/ops/int8_matmul.h"

#include "speech/errors.h"
#include "speech/nn/ops/int8_rows.h"
#include "speech/nn/ops/kernels.h"
#include "speech/tensor/large_pages.h"
#include "speech/nn/ops/onednn.h"
#include "speech/tensor/threads.h"

#include "speech/isa.h"

#include <algorithm>
#include <optional>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace olvadin::speech::nn {

const dnnl::engine& cpu_engine() {
    // The instruction-set cap reaches oneDNN before its first primitive.
    static const dnnl::engine engine = ((void)cpu_isa(), dnnl::engine(dnnl::engine::kind::cpu, 0));
    return engine;
}

dnnl::stream& thread_stream() {
    thread_local platform::ThreadOwned<std::optional<dnnl::stream>> stream;
    std::optional<dnnl::stream>& s = stream.get();
    if (!s) s.emplace(cpu_engine());
    return *s;
}

namespace {

dnnl::matmul::primitive_desc with_own_scratchpad(const dnnl::matmul::desc& desc) {
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return dnnl::matmul::primitive_desc(desc, attr, cpu_engine());
}

}  // namespace

SharedMatmul::SharedMatmul(const dnnl::matmul::desc& desc) {
    const dnnl::matmul::primitive_desc pd = with_own_scratchpad(desc);
    primitive_ = dnnl::matmul(pd);
    scratch_desc_ = pd.scratchpad_desc();
}

void SharedMatmul::execute(std::unordered_map<int, dnnl::memory> args) const {
    thread_local platform::ThreadOwned<GrowingBuffer<unsigned char>> scratch_owned;
    GrowingBuffer<unsigned char>& scratch = scratch_owned.get();
    args.emplace(DNNL_ARG_SCRATCHPAD,
                 dnnl::memory(scratch_desc_, cpu_engine(), scratch.get(std::max<size_t>(1, scratch_desc_.get_size()))));
    primitive_.execute(thread_stream(), args);
    thread_stream().wait();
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
const SharedMatmul& primitive_for(int64_t rows, int64_t k, int64_t n, const dnnl::memory::desc& weights) {
    static std::mutex mutex;
    static std::map<std::tuple<int64_t, int64_t, int64_t>, SharedMatmul> primitives;
    std::lock_guard lock(mutex);
    auto key = std::make_tuple(rows, k, n);
    auto it = primitives.find(key);
    if (it == primitives.end()) {
        const dnnl::memory::desc src({rows, k}, dt::u8, tag::ab);
        const dnnl::memory::desc dst({rows, n}, dt::s32, tag::ab);
        it = primitives.emplace(key, SharedMatmul(dnnl::matmul::desc(src, weights, dst))).first;
    }
    return it->second;
}

// Rows at a time through a product packed in several slices: their sums need a buffer of
// their own, and wide products (the vocabulary over a forced pass) would otherwise need one
// as large as their output.
constexpr int64_t kSlicedChunkRows = 64;

// Up to this many rows (a decoder step's hypotheses) go through our own product; more through
// the library's.
constexpr int64_t kOwnProductRows = 16;

}  // namespace

Int8Form int8_form() {
    const Isa ours = cpu_isa();  // first: it caps oneDNN before oneDNN reads the CPU
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    auto has = [isa](dnnl::cpu_isa want) {
        const auto bits = static_cast<unsigned>(want);
        return (isa & bits) == bits;
    };
    // VNNI on both sides: our level says which encoding our kernels may use (an AVX-512 CPU
    // need not have AVX-VNNI, see Isa).
    if (has_vnni(ours) && (has(dnnl::cpu_isa::avx512_core_vnni) || has(dnnl::cpu_isa::avx2_vnni)))
        return Int8Form::vnni;
    if (ours >= Isa::avx2 && has(dnnl::cpu_isa::avx2)) return Int8Form::seven_bit;
    return Int8Form::none;
}

const char* int8_form_name(Int8Form form) {
    switch (form) {
        case Int8Form::vnni: return "int8-vnni";
        case Int8Form::seven_bit: return "int8-avx2";
        case Int8Form::none: break;
    }
    return "float32";
}

bool bf16_kernels_available() {
    (void)cpu_isa();
    const auto isa = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto bits = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
    return (isa & bits) == bits;
}

struct Int8Matmul::Impl {
    // Output columns [first, first + n) packed in the kernel's layout (s8).
    struct Slice {
        int64_t first = 0, n = 0;
        dnnl::memory::desc desc;
        std::shared_ptr<void> packed;
        dnnl::memory weights;  // over `packed`
    };
    int64_t k = 0, n = 0;
    // The inputs' largest code: 255 with VNNI; without it 127, where the CPU's products would
    // saturate above it, or 254 for layers with exact 8-bit inputs (see Rows and halves).
    float levels = 255.0f;
    // The weights kept row by row, (out, in), for the library's products and our own few-row
    // one alike (CPUs without VNNI, and AVX-VNNI's, where the library keeps its weights
    // unblocked too); else in the library's blocked layout.
    bool plain = false;
    // Which of our own few-row products a step's rows take (see int8_rows.h).
    enum class Rows {
        none,          // the library's products (blocked weights not in the layout ours reads)
        blocked_vnni,  // AVX-512 VNNI over the library's blocked layout
        avx_vnni,      // AVX-VNNI over the plain rows
        signed_x,      // AVX2, 8-bit inputs (codes 0..254 less 127) on the weights' signs
        seven_bit,     // AVX2, 7-bit inputs
    } rows_form = Rows::none;
    // Without VNNI, for layers with exact inputs: the library's products of many rows (which
    // saturate beyond 7-bit inputs) run twice, on each code's upper seven bits and on its
    // lowest bit, and are added (2 * upper + lowest): the same sums as our own few-row product.
    bool halves = false;
    std::vector<Slice> slices;
    std::vector<float> scale;      // per output channel
    std::vector<int32_t> col_sum;  // per output channel: sum of its int8 weights
    std::vector<float> bias;       // per output channel (zeros when none)
    // (out, in) plain int8 copy for dequantize_row, only when a packed layout cannot be read
    // element by element
    std::shared_ptr<void> rows;
};

namespace {

std::shared_ptr<void> allocate(WeightArena* arena, size_t bytes) {
    if (arena) return arena->allocate(bytes);
    return {allocate_large(bytes), LargeDeleter()};
}

// One weight row to int8 over its largest magnitude; also the sum of its codes. A function of
// its own, with pointers that alias nothing, so that both passes stay in vector registers:
// written inline, every byte stored could alias the loop's other data, and the compiler read
// it all again per element.
[[gnu::always_inline]] static inline void quantize_weight_row_body(const float* __restrict row, int64_t k,
                                                                   int8_t* __restrict q, float& scale_out,
                                                                   int32_t& sum_out) {
    float amax = 0.0f;
#pragma omp simd reduction(max : amax)
    for (int64_t i = 0; i < k; ++i) {
        const float a = std::fabs(row[i]);
        amax = a > amax ? a : amax;
    }
    const float s = amax > 0.0f ? amax / 127.0f : 1.0f;
    const float inv = 1.0f / s;
    int32_t sum = 0;
    // Adding and taking away 1.5 * 2^23 rounds to the nearest integer, ties to even, as
    // nearbyint does, but in vector registers rather than a library call per weight. The codes
    // go through a block of 32-bit integers: converted, narrowed and summed in one loop, the
    // compiler kept them in quarter-width registers under masks.
    constexpr float kRound = 12582912.0f;
    constexpr int64_t kBlock = 64;
    for (int64_t i0 = 0; i0 < k; i0 += kBlock) {
        const int64_t n = std::min(kBlock, k - i0);
        int32_t code[kBlock];
        // Clamped by value, not by std::min/max, whose references kept this loop scalar.
#pragma omp simd
        for (int64_t i = 0; i < n; ++i) {
            float v = row[i0 + i] * inv;
            v = v < -127.0f ? -127.0f : v;
            v = v > 127.0f ? 127.0f : v;
            code[i] = static_cast<int32_t>((v + kRound) - kRound);
        }
#pragma omp simd reduction(+ : sum)
        for (int64_t i = 0; i < n; ++i) {
            q[i0 + i] = static_cast<int8_t>(code[i]);
            sum += code[i];
        }
    }
    scale_out = s;
    sum_out = sum;
}
OLVADIN_ISA_KERNEL(void, quantize_weight_row,
                   (const float* __restrict row, int64_t k, int8_t* __restrict q, float& scale_out, int32_t& sum_out),
                   (row, k, q, scale_out, sum_out))

}  // namespace

float quantize_row_int8(const float* row, int64_t k, int8_t* q) {
    float scale = 1.0f;
    int32_t sum = 0;
    quantize_weight_row(row, k, q, scale, sum);
    return scale;
}

namespace {

// Symmetric per-channel quantization of rows [first, first + count) of the stacked blocks into
// q (zero stays exact, no weight zero point).
void quantize_rows(const std::vector<WeightRows>& blocks, int64_t first, int64_t count, int64_t k,
                   float* values, int8_t* q, float* scale, int32_t* col_sum) {
    // Read the rows of each block that overlaps the range, then scale them as the float
    // layers do (one float product per value).
    int64_t offset = 0;
    for (const WeightRows& b : blocks) {
        const int64_t lo = std::max(first, offset), hi = std::min(first + count, offset + b.rows());
        if (lo < hi) {
            float* dst = values + (lo - first) * k;
            b.data.read((lo - offset) * k, (hi - lo) * k, dst);
            if (b.scale != 1.0) {
                const float s = static_cast<float>(b.scale);
                for (int64_t i = 0; i < (hi - lo) * k; ++i) dst[i] *= s;
            }
        }
        offset += b.rows();
    }
    for (int64_t r = 0; r < count; ++r) quantize_weight_row(values + r * k, k, q + r * k, scale[r], col_sum[r]);
}

// One input row to u8 codes 0..levels over its own range [lo, hi] (which holds 0, so 0 stays
// exact); code c stands for (c - zero) * scale. A function of its own, as quantize_weight_row is.
[[gnu::always_inline]] static inline void quantize_input_row_body(const float* __restrict row, int64_t k, float levels,
                                                                  uint8_t* __restrict q, float& scale_out,
                                                                  int32_t& zero_out) {
    float lo = 0.0f, hi = 0.0f;
#pragma omp simd reduction(min : lo) reduction(max : hi)
    for (int64_t i = 0; i < k; ++i) {
        lo = row[i] < lo ? row[i] : lo;
        hi = row[i] > hi ? row[i] : hi;
    }
    const float scale = hi > lo ? (hi - lo) / levels : 1.0f;
    const float inv = 1.0f / scale;
    const float zero = std::nearbyint(-lo * inv);
#pragma omp simd
    for (int64_t i = 0; i < k; ++i)
        q[i] = static_cast<uint8_t>(static_cast<int32_t>(std::min(std::max(row[i] * inv + zero + 0.5f, 0.0f), levels)));
    scale_out = scale;
    zero_out = static_cast<int32_t>(zero);
}
OLVADIN_ISA_KERNEL(void, quantize_input_row,
                   (const float* __restrict row, int64_t k, float levels, uint8_t* __restrict q, float& scale_out,
                    int32_t& zero_out),
                   (row, k, levels, q, scale_out, zero_out))

// One output row from its integer sums: y = (sum - zero * col_sum) * (row_scale * scale) + bias.
// The sums may lie exactly where y goes (one slice writes them into the output). Element j is
// read before it is written, so vectors of them may be too; `omp simd` says so to the compiler,
// which would otherwise copy each block of sums aside first (a `rep movs` per 64 sums, a third
// of the time here).
[[gnu::always_inline]] static inline void finish_row_body(const int32_t* sums, int64_t n, float row_scale, int32_t zero,
                                                          const int32_t* __restrict col_sum,
                                                          const float* __restrict scale, const float* __restrict bias,
                                                          float* y) {
#pragma omp simd
    for (int64_t j = 0; j < n; ++j)
        y[j] = static_cast<float>(sums[j] - zero * col_sum[j]) * (row_scale * scale[j]) + bias[j];
}
OLVADIN_ISA_KERNEL(void, finish_row,
                   (const int32_t* sums, int64_t n, float row_scale, int32_t zero, const int32_t* __restrict col_sum,
                    const float* __restrict scale, const float* __restrict bias, float* y),
                   (sums, n, row_scale, zero, col_sum, scale, bias, y))

// Whether a (k, n) slice is in the VNNI layout that int8_rows_product_vnni() reads: 64 x 64
// blocks, inside each groups of four k values per column, a column block's k blocks in a row.
bool in_vnni_rows_layout(const dnnl::memory::desc& desc, int64_t k) {
    const dnnl_memory_desc_t& d = desc.data;
    if (d.format_kind != dnnl_blocked || d.ndims != 2 || d.offset0 != 0 || d.extra.flags != dnnl_memory_extra_flag_none ||
        k % 64 != 0)
        return false;
    const dnnl_blocking_desc_t& b = d.format_desc.blocking;
    return b.inner_nblks == 3 && b.inner_idxs[0] == 0 && b.inner_blks[0] == 16 && b.inner_idxs[1] == 1 &&
           b.inner_blks[1] == 64 && b.inner_idxs[2] == 0 && b.inner_blks[2] == 4 && b.strides[0] == 64 * 64 &&
           b.strides[1] == k * 64;
}

// Whether element (i, j) of a matrix in this layout can be found by blocked_offset().
bool readable_by_element(const dnnl::memory::desc& desc) {
    return desc.data.format_kind == dnnl_blocked && desc.data.extra.flags == dnnl_memory_extra_flag_none &&
           desc.data.ndims == 2;
}

// The position, in elements, of element (i, j) in a 2-d blocked layout: the outer block
// indices by their strides, then the inner blocks, listed from the outermost, as digits.
int64_t blocked_offset(const dnnl::memory::desc& desc, int64_t i, int64_t j) {
    const dnnl_blocking_desc_t& blocking = desc.data.format_desc.blocking;
    int64_t rest[2] = {i, j};
    int64_t block[2] = {1, 1};
    for (int b = 0; b < blocking.inner_nblks; ++b) block[blocking.inner_idxs[b]] *= blocking.inner_blks[b];
    int64_t offset = desc.data.offset0;
    for (int d = 0; d < 2; ++d) {
        offset += rest[d] / block[d] * blocking.strides[d];
        rest[d] %= block[d];
    }
    int64_t inner = 0;
    for (int b = 0; b < blocking.inner_nblks; ++b) {
        const int d = blocking.inner_idxs[b];
        block[d] /= blocking.inner_blks[b];
        inner = inner * blocking.inner_blks[b] + rest[d] / block[d];
        rest[d] %= block[d];
    }
    return offset + inner;
}

}  // namespace

Int8Matmul::Int8Matmul(const std::vector<WeightRows>& blocks, const Tensor& bias_in, WeightArena* arena,
                       int parts, bool keep_rows, bool exact_inputs)
    : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    if (blocks.empty()) throw ComputeError("int8 の層に重みがありません。");
    m.k = blocks.front().cols();
    if (int8_form() == Int8Form::seven_bit) {
        m.plain = true;
        m.levels = exact_inputs ? 254.0f : 127.0f;
        m.rows_form = exact_inputs ? Impl::Rows::signed_x : Impl::Rows::seven_bit;
        m.halves = exact_inputs;
    } else if (vex_vnni(cpu_isa())) {
        // oneDNN's int8 products at avx2_vnni (gemm) take plain weights, in any order; rows of
        // the weights are what our own AVX-VNNI product reads in order.
        m.plain = true;
        m.rows_form = Impl::Rows::avx_vnni;
    }
    for (const WeightRows& b : blocks) {
        if (b.cols() != m.k) throw ComputeError("int8 の層に重ねる重みの幅が揃っていません。");
        m.n += b.rows();
    }
    m.scale.resize(m.n);
    m.col_sum.resize(m.n);
    m.bias.assign(m.n, 0.0f);
    if (bias_in.defined()) {
        if (bias_in.numel() != m.n)
            throw ComputeError("int8 の層のバイアスの形 " + shape_text(bias_in.shape()) + " が出力数 " +
                               std::to_string(m.n) + " と合いません。");
        const Tensor b = bias_in.to(DType::f32);
        std::copy(b.data<float>(), b.data<float>() + m.n, m.bias.begin());
    }
    const size_t plain_bytes = static_cast<size_t>(m.n * m.k);
    // Only needed while the layer is built: the arena's scratch, which its network lets go
    // once built, or else a buffer of the layer's own.
    LargeBuffer<int8_t> own_plain;
    int8_t* plain_rows = arena ? static_cast<int8_t*>(arena->scratch(plain_bytes))
                               : (own_plain = make_large<int8_t>(plain_bytes)).get();
    // Blocks of rows in parallel; each decodes its rows into its own small float buffer.
    constexpr int64_t kRowsPerTask = 32;
    parallel_for(0, (m.n + kRowsPerTask - 1) / kRowsPerTask, 1, [&](int64_t begin, int64_t end) {
        thread_local platform::ThreadOwned<std::vector<float>> values_owned;
        std::vector<float>& values = values_owned.get();
        values.resize(static_cast<size_t>(kRowsPerTask * m.k));
        for (int64_t t = begin; t < end; ++t) {
            const int64_t first = t * kRowsPerTask, count = std::min(kRowsPerTask, m.n - first);
            quantize_rows(blocks, first, count, m.k, values.data(), plain_rows + first * m.k,
                          m.scale.data() + first, m.col_sum.data() + first);
        }
    });
    // Slices of whole 64-column groups, none narrower than kMinSlice: below that the
    // hand-over costs more than the product.
    constexpr int64_t kMinSlice = 256;
    const int64_t count = std::clamp<int64_t>(m.n / kMinSlice, 1, std::max(1, parts));
    const int64_t width = (m.n + count - 1) / count;
    std::shared_ptr<void> plain_kept;
    if (m.plain) {
        plain_kept = allocate(arena, plain_bytes);
        std::memcpy(plain_kept.get(), plain_rows, plain_bytes);
    }
    for (int64_t first = 0; first < m.n;) {
        Impl::Slice s;
        s.first = first;
        s.n = std::min(m.n - first, (width + 63) / 64 * 64);
        // (out, in) row-major is the (in, out) matrix in column-major order.
        const dnnl::memory::desc plain_desc({m.k, s.n}, dt::s8, tag::ba);
        if (m.plain) {
            s.desc = plain_desc;
            s.packed = std::shared_ptr<void>(plain_kept, static_cast<int8_t*>(plain_kept.get()) + first * m.k);
            s.weights = dnnl::memory(s.desc, cpu_engine(), s.packed.get());
        } else {
            s.desc = blocked_weights(m.k, s.n);
            s.packed = allocate(arena, s.desc.get_size());
            s.weights = dnnl::memory(s.desc, cpu_engine(), s.packed.get());
            dnnl::memory plain(plain_desc, cpu_engine(), plain_rows + first * m.k);
            dnnl::reorder(plain, s.weights).execute(thread_stream(), plain, s.weights);
        }
        first += s.n;
        m.slices.push_back(std::move(s));
    }
    // The 512-bit form only at the AVX-512 VNNI levels (oneDNN's own choice of layout there).
    if (!m.plain && cpu_isa() >= Isa::avx512_vnni &&
        std::all_of(m.slices.begin(), m.slices.end(),
                    [&](const Impl::Slice& s) { return in_vnni_rows_layout(s.desc, m.k); }))
        m.rows_form = Impl::Rows::blocked_vnni;
    thread_stream().wait();
    // dequantize_row() reads the packed slices where their layout allows, as every layout the
    // kernels pick today does; a plain copy is the fallback.
    const bool readable = std::all_of(m.slices.begin(), m.slices.end(),
                                      [](const Impl::Slice& s) { return readable_by_element(s.desc); });
    if (keep_rows && !readable) {
        m.rows = allocate(arena, plain_bytes);
        std::memcpy(m.rows.get(), plain_rows, plain_bytes);
    }
}

Int8Matmul::~Int8Matmul() = default;
Int8Matmul::Int8Matmul(Int8Matmul&&) noexcept = default;
Int8Matmul& Int8Matmul::operator=(Int8Matmul&&) noexcept = default;

int64_t Int8Matmul::in_features() const { return impl_->k; }
int64_t Int8Matmul::out_features() const { return impl_->n; }

void Int8Matmul::dequantize_row(int64_t r, float* out) const {
    const Impl& m = *impl_;
    if (r < 0 || r >= m.n) throw ComputeError("int8 の重みの行 " + std::to_string(r) + " は範囲外です。");
    if (m.rows) {
        const int8_t* q = static_cast<const int8_t*>(m.rows.get()) + r * m.k;
        for (int64_t i = 0; i < m.k; ++i) out[i] = q[i] * m.scale[r];
        return;
    }
    // Output channel r is column r - first of its slice's (in, out) matrix.
    auto slice = std::find_if(m.slices.begin(), m.slices.end(),
                              [r](const Impl::Slice& s) { return r < s.first + s.n; });
    if (!readable_by_element(slice->desc)) throw ComputeError("int8 の重みの行を読み出せません。");
    const auto* packed = static_cast<const int8_t*>(slice->packed.get());
    for (int64_t i = 0; i < m.k; ++i) out[i] = packed[blocked_offset(slice->desc, i, r - slice->first)] * m.scale[r];
}

Tensor Int8Matmul::operator()(const Tensor& x_in, Activation then) const {
    const Impl& m = *impl_;
    if (x_in.dim() < 1 || x_in.size(-1) != m.k)
        throw ComputeError("int8 の層への入力の形 " + shape_text(x_in.shape()) + " の最後の次元が " +
                           std::to_string(m.k) + " ではありません。");
    const Tensor x = x_in.to(DType::f32);
    const int64_t rows = x.numel() / m.k;
    // A few rows (a decoder step) take our own product, the long passes (encoder, prompt) the
    // library's; both over the same weights and inputs, so each row's sums are the same. The
    // library's kernels read the weights of a few rows at half the memory's rate.
    const bool own = m.rows_form != Impl::Rows::none && rows <= kOwnProductRows;
    const bool halves = m.halves && !own;
    const int64_t padded = own ? rows : row_bucket(rows);
    Shape out_shape = x.shape();
    out_shape.back() = m.n;
    if (rows == 0) return Tensor::empty(out_shape);
    // With the padding rows, which a single-slice product writes too; they are cut off at
    // the end.
    Tensor out = Tensor::empty({padded, m.n});

    // Scratch reused across calls on one thread.
    thread_local platform::ThreadOwned<GrowingBuffer<uint8_t>> src_buffer_owned;
    GrowingBuffer<uint8_t>& src_buffer = src_buffer_owned.get();
    thread_local platform::ThreadOwned<GrowingBuffer<float>> row_scale_owned;
    GrowingBuffer<float>& row_scale = row_scale_owned.get();
    thread_local platform::ThreadOwned<GrowingBuffer<int32_t>> row_zero_owned;
    GrowingBuffer<int32_t>& row_zero = row_zero_owned.get();
    uint8_t* q = src_buffer.get(static_cast<size_t>(padded * m.k));
    float* sx = row_scale.get(static_cast<size_t>(rows));
    int32_t* zx = row_zero.get(static_cast<size_t>(rows));
    std::fill(q + rows * m.k, q + padded * m.k, uint8_t{0});

    // Asymmetric per-row quantization of the input to u8: each token gets its own range.
    const float* xs = x.data<float>();
    const bool signed_x = own && m.rows_form == Impl::Rows::signed_x;
    parallel_for(0, rows, 16, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            quantize_input_row(xs + r * m.k, m.k, m.levels, q + r * m.k, sx[r], zx[r]);
            if (signed_x) {
                // Codes 0..254 as -127..127: the sums lack 127 times the weights' sum, which
                // the zero point takes instead.
                uint8_t* row = q + r * m.k;
                for (int64_t i = 0; i < m.k; ++i) row[i] = static_cast<uint8_t>(row[i] - 127);
                zx[r] -= 127;
            }
        }
    });
    // Two products of 7-bit codes: the upper seven bits in q, the lowest in `lowest`.
    thread_local platform::ThreadOwned<GrowingBuffer<uint8_t>> lowest_owned;
    uint8_t* lowest = halves ? lowest_owned.get().get(static_cast<size_t>(padded * m.k)) : nullptr;
    if (halves)
        for (int64_t i = 0; i < padded * m.k; ++i) {
            lowest[i] = q[i] & 1;
            q[i] >>= 1;
        }

    // y = sx * sw * (acc - zx * sum(w)) + bias. One slice writes its int32 sums straight into
    // the output, where they turn into floats in place (kernels only take an output whose rows
    // are exactly the slice's width); several slices go through a bounded buffer, slice-major.
    float* ys = out.data<float>();
    const bool direct = m.slices.size() == 1;
    const int64_t chunk = direct ? padded : std::min(padded, kSlicedChunkRows);
    thread_local platform::ThreadOwned<GrowingBuffer<int32_t>> acc_buffer_owned;
    GrowingBuffer<int32_t>& acc_buffer = acc_buffer_owned.get();
    int32_t* acc = direct ? nullptr : acc_buffer.get(static_cast<size_t>(chunk * m.n));
    thread_local platform::ThreadOwned<GrowingBuffer<int32_t>> lowest_sums_owned;
    int32_t* lowest_sums = halves ? lowest_sums_owned.get().get(static_cast<size_t>(chunk * m.n)) : nullptr;
    for (int64_t r0 = 0; r0 < padded; r0 += chunk) {
        const int64_t c = std::min(chunk, padded - r0);
        const int64_t live = std::clamp<int64_t>(rows - r0, 0, c);
        const dnnl::memory::desc src_desc({c, m.k}, dt::u8, tag::ab);
        run_shared(static_cast<int>(m.slices.size()), [&](int index) {
            const Impl::Slice& s = m.slices[static_cast<size_t>(index)];
            int32_t* a = direct ? reinterpret_cast<int32_t*>(ys + r0 * m.n) : acc + c * s.first;
            const auto* w = static_cast<const int8_t*>(s.packed.get());
            const uint8_t* x_rows = q + r0 * m.k;
            if (own) {
                switch (m.rows_form) {
                    case Impl::Rows::blocked_vnni: int8_rows_product_vnni(x_rows, c, m.k, w, s.n, a, s.n); break;
                    case Impl::Rows::avx_vnni: int8_rows_product_avx_vnni(x_rows, c, m.k, w, s.n, a, s.n); break;
                    case Impl::Rows::signed_x:
                        int8_rows_product_signed(reinterpret_cast<const int8_t*>(x_rows), c, m.k, w, s.n, a, s.n);
                        break;
                    case Impl::Rows::seven_bit: int8_rows_product(x_rows, c, m.k, w, s.n, a, s.n); break;
                    case Impl::Rows::none: break;
                }
            } else {
                const SharedMatmul& product = primitive_for(c, m.k, s.n, s.desc);
                const dnnl::memory::desc dst_desc({c, s.n}, dt::s32, tag::ab);
                dnnl::memory src(src_desc, cpu_engine(), q + r0 * m.k);
                dnnl::memory dst(dst_desc, cpu_engine(), a);
                product.execute({{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, s.weights}, {DNNL_ARG_DST, dst}});
                if (halves) {
                    int32_t* b = lowest_sums + c * s.first;
                    dnnl::memory src_lowest(src_desc, cpu_engine(), lowest + r0 * m.k);
                    dnnl::memory dst_lowest(dst_desc, cpu_engine(), b);
                    product.execute(
                        {{DNNL_ARG_SRC, src_lowest}, {DNNL_ARG_WEIGHTS, s.weights}, {DNNL_ARG_DST, dst_lowest}});
                    for (int64_t i = 0; i < live * s.n; ++i) a[i] = 2 * a[i] + b[i];
                }
            }
            parallel_for(0, live, 16, [&](int64_t begin, int64_t end) {
                for (int64_t r = begin; r < end; ++r) {
                    float* y = ys + (r0 + r) * m.n + s.first;
                    finish_row(a + r * s.n, s.n, sx[r0 + r], zx[r0 + r], m.col_sum.data() + s.first,
                               m.scale.data() + s.first, m.bias.data() + s.first, y);
                    if (then == Activation::gelu) gelu(y, s.n);
                }
            });
        });
    }
    return (rows == padded ? out : out.rows(0, rows)).reshape(out_shape);
}

}  // namespace olvadin::speech::nn
