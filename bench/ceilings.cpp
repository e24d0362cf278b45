#include "ceilings.h"

#include <omp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <oneapi/dnnl/dnnl.hpp>

#include "speech/isa.h"

#include "bench_support.h"

namespace olvadin::bench {
namespace {

using dnnl::memory;

template <typename T>
void fill(const memory& mem, T low, T high) {
    const size_t count = mem.get_desc().get_size() / sizeof(T);
    T* data = static_cast<T*>(mem.get_data_handle());
    std::mt19937 gen(7);
    std::uniform_int_distribution<int> pick(static_cast<int>(low), static_cast<int>(high));
    for (size_t i = 0; i < count; ++i) data[i] = static_cast<T>(pick(gen));
}

// Restores OpenMP's thread count on the way out, so the ceilings do not change what the
// network runs with afterwards.
class OmpThreads {
public:
    explicit OmpThreads(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~OmpThreads() { omp_set_num_threads(saved_); }
    OmpThreads(const OmpThreads&) = delete;
    OmpThreads& operator=(const OmpThreads&) = delete;

private:
    int saved_;
};

}  // namespace

GemmCeiling measure_gemm(bool int8, int64_t m, int64_t k, int64_t n, int threads, int repetitions) {
    const OmpThreads scope(threads);
    (void)olvadin::speech::cpu_isa();  // OLVADIN_MAX_ISA caps these products as it caps the engine's
    dnnl::engine engine(dnnl::engine::kind::cpu, 0);
    dnnl::stream stream(engine);
    const auto src_type = int8 ? memory::data_type::u8 : memory::data_type::f32;
    const auto wei_type = int8 ? memory::data_type::s8 : memory::data_type::f32;

    const memory::desc src_md({m, k}, src_type, memory::format_tag::ab);
    const memory::desc wei_plain_md({k, n}, wei_type, memory::format_tag::ab);
    const memory::desc wei_any_md({k, n}, wei_type, memory::format_tag::any);
    const memory::desc dst_md({m, n}, memory::data_type::f32, memory::format_tag::ab);
    const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(src_md, wei_any_md, dst_md), engine);
    const dnnl::matmul product(pd);

    memory src(src_md, engine), wei_plain(wei_plain_md, engine), dst(dst_md, engine);
    if (int8) {
        fill<uint8_t>(src, 0, 255);
        fill<int8_t>(wei_plain, -127, 127);
    } else {
        fill<float>(src, -2, 2);
        fill<float>(wei_plain, -2, 2);
    }
    // Weights in the layout the kernel wants, reordered once as a loaded layer would be.
    memory wei = wei_plain;
    if (pd.weights_desc() != wei_plain_md) {
        wei = memory(pd.weights_desc(), engine);
        dnnl::reorder(wei_plain, wei).execute(stream, wei_plain, wei);
    }

    GemmCeiling result{m, k, n, 0};
    const int runs = std::max(1, repetitions);
    for (int i = -2; i < runs; ++i) {  // two runs to warm caches and thread pools
        const auto start = Clock::now();
        product.execute(stream, {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wei}, {DNNL_ARG_DST, dst}});
        stream.wait();
        const double s = seconds_since(start);
        if (i >= 0 && (result.seconds == 0 || s < result.seconds)) result.seconds = s;
    }
    return result;
}

double measure_read_bandwidth_gbs(int threads, int repetitions) {
    // 512 MiB: far beyond any cache here, so every pass comes from memory.
    constexpr size_t kWords = (size_t(512) << 20) / sizeof(uint64_t);
    std::unique_ptr<uint64_t[]> buffer(new uint64_t[kWords]);
    for (size_t i = 0; i < kWords; ++i) buffer[i] = i;  // touch every page before timing

    threads = std::max(1, threads);
    std::vector<uint64_t> sums(static_cast<size_t>(threads));
    auto read_slice = [&](int t) {
        const size_t begin = kWords * size_t(t) / size_t(threads);
        const size_t end = kWords * size_t(t + 1) / size_t(threads);
        // Independent accumulators keep several loads in flight, so the loop waits on
        // memory rather than on its own additions.
        uint64_t a[8] = {};
        size_t i = begin;
        for (; i + 8 <= end; i += 8)
            for (int j = 0; j < 8; ++j) a[j] += buffer[i + size_t(j)];
        for (; i < end; ++i) a[0] += buffer[i];
        uint64_t total = 0;
        for (uint64_t x : a) total += x;
        sums[size_t(t)] = total;
    };

    double best = 0;
    for (int r = -1; r < std::max(1, repetitions); ++r) {
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        for (int t = 1; t < threads; ++t) workers.emplace_back(read_slice, t);
        read_slice(0);
        for (std::thread& w : workers) w.join();
        const double s = seconds_since(start);
        if (r >= 0) best = std::max(best, double(kWords * sizeof(uint64_t)) / s / 1e9);
    }
    // The sums must be used, or the reads could be dropped as dead code.
    static volatile uint64_t sink;
    for (uint64_t s : sums) sink = sink ^ s;
    return best;
}

}  // namespace olvadin::bench
