#include "platform/pages.h"
#include "speech/tensor/tensor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <sstream>

#include "speech/errors.h"
#include "speech/tensor/bf16.h"
#include "speech/tensor/large_pages.h"

namespace olvadin::speech::nn {

size_t element_size(DType type) {
    switch (type) {
        case DType::f32: return 4;
        case DType::bf16: return 2;
        case DType::i64: return 8;
        case DType::i8: return 1;
    }
    return 4;
}

const char* dtype_name(DType type) {
    switch (type) {
        case DType::f32: return "float32";
        case DType::bf16: return "bfloat16";
        case DType::i64: return "int64";
        case DType::i8: return "int8";
    }
    return "?";
}

std::string shape_text(std::span<const int64_t> shape) {
    std::ostringstream out;
    out << "(";
    for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
    out << ")";
    return out.str();
}

int64_t element_count(std::span<const int64_t> shape) {
    int64_t n = 1;
    for (int64_t s : shape) n *= s;
    return n;
}

uint16_t to_bf16(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    if ((bits & 0x7fffffffu) > 0x7f800000u) return static_cast<uint16_t>((bits >> 16) | 0x40);  // quiet NaN
    bits += 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<uint16_t>(bits >> 16);
}

float from_bf16(uint16_t x) {
    const uint32_t bits = uint32_t{x} << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

void throw_wrong_dtype(DType held, DType wanted) {
    throw ComputeError(std::string("テンソルの要素型が ") + dtype_name(held) + " です（期待値は " +
                       dtype_name(wanted) + "）。");
}

namespace {

// Large blocks are kept when freed and handed out again for the same size: an encoder pass
// makes the same few temporaries of several MB in every block, and fresh memory from the
// system costs a page fault per 4 KiB on first touch (about 140 000 per small-model window,
// a second of a window's time where the allocator's own reuse failed). Smaller blocks are
// left to the allocator, which reuses them well.
constexpr size_t kCachedFrom = size_t{256} << 10;
constexpr size_t kCacheGranule = size_t{64} << 10;

// The blocks are mappings of their own rather than the allocator's: once the allocator has
// seen a few freed, it serves blocks of that size from its heap, where the holes they leave
// stay resident (tens of MB more from the second window on). Each window maps its encoder's
// blocks afresh, and on huge pages (those of a whole one at least) that costs a tenth of the
// encoder less (same peak).
bool huge_block(size_t bytes) { return bytes >= (size_t{2} << 20); }

class BlockCache {
public:
    void* take(size_t bytes) {
        {
            std::lock_guard lock(mutex_);
            auto it = free_.find(bytes);
            if (it != free_.end()) {
                void* p = it->second;
                free_.erase(it);
                held_ -= bytes;
                return p;
            }
        }
        void* p = map_pages(bytes, huge_block(bytes));
        if (!p) {
            release_all();  // what the cache holds may be just what is missing
            p = map_pages(bytes, huge_block(bytes));
        }
        if (!p) throw std::bad_alloc();
        return p;
    }
    void give(void* p, size_t bytes) {
        std::lock_guard lock(mutex_);
        free_.emplace(bytes, p);
        held_ += bytes;
    }
    void release_all() {
        std::multimap<size_t, void*> blocks;
        {
            std::lock_guard lock(mutex_);
            blocks.swap(free_);
            held_ = 0;
        }
        for (const auto& [bytes, p] : blocks) unmap_pages(p, bytes, huge_block(bytes));
    }

private:
    std::mutex mutex_;
    std::multimap<size_t, void*> free_;
    size_t held_ = 0;
};

// Never destroyed: tensors may outlive every other static object.
BlockCache& block_cache() {
    static BlockCache* cache = new BlockCache;
    return *cache;
}

std::shared_ptr<void> allocate_storage(size_t bytes) {
    if (bytes < kCachedFrom) {
        // At least one line, so that an empty tensor is still defined and has its own address.
        void* p = platform::allocate_aligned((std::max<size_t>(bytes, 1) + 63) / 64 * 64, 64);
        return std::shared_ptr<void>(p, [](void* q) { platform::free_aligned(q); });
    }
    const size_t rounded = (bytes + kCacheGranule - 1) / kCacheGranule * kCacheGranule;
    void* p = block_cache().take(rounded);
    return std::shared_ptr<void>(p, [rounded](void* q) { block_cache().give(q, rounded); });
}

void check_shape(const Shape& shape) {
    for (int64_t s : shape)
        if (s < 0) throw ComputeError("テンソルの形 " + shape_text(shape) + " に負の次元があります。");
}

}  // namespace

void release_cached_storage() { block_cache().release_all(); }

Tensor Tensor::empty(Shape shape, DType type) {
    check_shape(shape);
    const size_t bytes = static_cast<size_t>(element_count(shape)) * element_size(type);
    Tensor t;
    t.owner_ = allocate_storage(bytes);
    t.data_ = t.owner_.get();
    t.shape_ = std::move(shape);
    t.type_ = type;
    return t;
}

Tensor Tensor::zeros(Shape shape, DType type) {
    Tensor t = empty(std::move(shape), type);
    std::memset(t.data_, 0, t.nbytes());
    return t;
}

Tensor Tensor::of(Shape shape, std::span<const float> values) {
    Tensor t = empty(std::move(shape), DType::f32);
    if (static_cast<size_t>(t.numel()) != values.size())
        throw ComputeError("テンソルの形 " + shape_text(t.shape_) + " と値の数 " + std::to_string(values.size()) +
                           " が合いません。");
    std::memcpy(t.data_, values.data(), t.nbytes());
    return t;
}

Tensor Tensor::wrap(void* data, Shape shape, DType type, std::shared_ptr<void> owner) {
    check_shape(shape);
    Tensor t;
    t.owner_ = std::move(owner);
    t.data_ = data;
    t.shape_ = std::move(shape);
    t.type_ = type;
    return t;
}

int64_t Tensor::size(int i) const {
    const int n = dim();
    const int k = i < 0 ? i + n : i;
    if (k < 0 || k >= n)
        throw ComputeError("テンソル " + shape_text(shape_) + " に次元 " + std::to_string(i) + " はありません。");
    return shape_[static_cast<size_t>(k)];
}

Tensor Tensor::reshape(Shape shape) const {
    int64_t known = 1;
    int inferred = -1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1 && inferred < 0) {
            inferred = static_cast<int>(i);
            continue;
        }
        known *= shape[i];
    }
    if (inferred >= 0 && known > 0) shape[static_cast<size_t>(inferred)] = numel() / known;
    if (element_count(shape) != numel() || (inferred >= 0 && known == 0))
        throw ComputeError("テンソル " + shape_text(shape_) + " を形 " + shape_text(shape) + " に変えられません。");
    check_shape(shape);
    Tensor t = *this;
    t.shape_ = std::move(shape);
    return t;
}

Tensor Tensor::rows(int64_t begin, int64_t count) const {
    if (dim() < 1 || begin < 0 || count < 0 || begin + count > shape_[0])
        throw ComputeError("テンソル " + shape_text(shape_) + " の行 " + std::to_string(begin) + " から " +
                           std::to_string(count) + " 行は範囲外です。");
    Tensor t = *this;
    t.shape_[0] = count;
    const size_t row_bytes = shape_[0] == 0 ? 0 : nbytes() / static_cast<size_t>(shape_[0]);
    t.data_ = static_cast<char*>(data_) + static_cast<size_t>(begin) * row_bytes;
    return t;
}

Tensor Tensor::operator[](int64_t i) const {
    Tensor t = rows(i, 1);
    t.shape_.erase(t.shape_.begin());
    return t;
}

Tensor Tensor::clone() const {
    Tensor t = empty(shape_, type_);
    std::memcpy(t.data_, data_, nbytes());
    return t;
}

Tensor Tensor::to(DType type) const {
    if (type == type_) return *this;
    Tensor t = empty(shape_, type);
    const int64_t n = numel();
    if (type_ == DType::f32 && type == DType::bf16) {
        nn::to_bf16(data<float>(), n, t.data<uint16_t>());
    } else if (type_ == DType::bf16 && type == DType::f32) {
        nn::from_bf16(data<uint16_t>(), n, t.data<float>());
    } else {
        throw ComputeError(std::string("テンソルを ") + dtype_name(type_) + " から " + dtype_name(type) +
                           " に変換できません。");
    }
    return t;
}

void Tensor::copy_from(const Tensor& src) const {
    if (src.numel() != numel() || src.type_ != type_)
        throw ComputeError("テンソル " + shape_text(src.shape_) + " " + dtype_name(src.type_) + " を " +
                           shape_text(shape_) + " " + dtype_name(type_) + " に写せません。");
    if (nbytes()) std::memmove(data_, src.data_, nbytes());
}

}  // namespace olvadin::speech::nn
