// The engine's one tensor: a shape, an element type and 64-byte-aligned contiguous storage,
// shared by copies. Views (reshape, leading rows, one leading index) share the storage; no
// strides, no devices, no gradients: every kernel of the network reads plain row-major memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace olvadin::speech::nn {

enum class DType : uint8_t { f32, bf16, i64, i8 };

size_t element_size(DType type);
const char* dtype_name(DType type);

using Shape = std::vector<int64_t>;

// "(a, b, c)", for error messages.
std::string shape_text(std::span<const int64_t> shape);
int64_t element_count(std::span<const int64_t> shape);

// bf16 <-> float32, rounding to nearest even as the hardware does.
uint16_t to_bf16(float x);
float from_bf16(uint16_t x);

class Tensor {
public:
    Tensor() = default;  // undefined: holds nothing

    // Uninitialised storage, 64-byte aligned. Throws std::bad_alloc.
    static Tensor empty(Shape shape, DType type = DType::f32);
    static Tensor zeros(Shape shape, DType type = DType::f32);
    // A float32 tensor holding `values` (their count must match the shape).
    static Tensor of(Shape shape, std::span<const float> values);
    // A view of memory the tensor does not own; owner (if any) keeps it alive.
    static Tensor wrap(void* data, Shape shape, DType type, std::shared_ptr<void> owner = {});

    bool defined() const { return data_ != nullptr || !shape_.empty(); }
    DType dtype() const { return type_; }
    const Shape& shape() const { return shape_; }
    int dim() const { return static_cast<int>(shape_.size()); }
    // Size of dimension i; a negative i counts from the end.
    int64_t size(int i) const;
    int64_t numel() const { return element_count(shape_); }
    size_t nbytes() const { return static_cast<size_t>(numel()) * element_size(type_); }

    void* raw() const { return data_; }
    // The elements; throws ComputeError when T is not the element type.
    template <typename T>
    T* data() const;

    // The same storage seen with another shape of as many elements; one -1 is inferred.
    Tensor reshape(Shape shape) const;
    // Rows [begin, begin + count) of the leading dimension, sharing the storage.
    Tensor rows(int64_t begin, int64_t count) const;
    // Index i of the leading dimension, one dimension less, sharing the storage.
    Tensor operator[](int64_t i) const;

    // A copy with storage of its own.
    Tensor clone() const;
    // A copy converted to another element type (float32 <-> bf16); the tensor itself when the
    // type already matches.
    Tensor to(DType type) const;
    // Copies src's elements here (same element count and type).
    void copy_from(const Tensor& src) const;

    // True when both look at the same memory with the same shape and type.
    bool same_as(const Tensor& other) const {
        return data_ == other.data_ && shape_ == other.shape_ && type_ == other.type_;
    }
    // Tensors (and views) sharing this one's storage, this one included; 0 when undefined.
    long storage_users() const { return owner_.use_count(); }

private:
    std::shared_ptr<void> owner_;
    void* data_ = nullptr;
    Shape shape_;
    DType type_ = DType::f32;
};

template <typename T>
constexpr DType dtype_of();
template <>
constexpr DType dtype_of<float>() { return DType::f32; }
template <>
constexpr DType dtype_of<uint16_t>() { return DType::bf16; }
template <>
constexpr DType dtype_of<int64_t>() { return DType::i64; }
template <>
constexpr DType dtype_of<int8_t>() { return DType::i8; }

// Gives back to the system the large blocks that freed tensors left for reuse (see tensor.cpp):
// for the moments when a phase with other shapes begins, as a window's decoding does.
void release_cached_storage();

[[noreturn]] void throw_wrong_dtype(DType held, DType wanted);

template <typename T>
T* Tensor::data() const {
    if (type_ != dtype_of<std::remove_const_t<T>>()) throw_wrong_dtype(type_, dtype_of<std::remove_const_t<T>>());
    return static_cast<T*>(data_);
}

}  // namespace olvadin::speech::nn
