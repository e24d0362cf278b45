#include "speech/isa.h"

#include "speech/errors.h"

#include <oneapi/dnnl/dnnl.hpp>

#include <cstdlib>
#include <string_view>

namespace olvadin::speech {
namespace {

constexpr const char* kNames[] = {"baseline", "avx2", "avx2_vnni", "avx512", "avx512_vnni", "avx512_bf16"};

bool has_avx_vnni() {
#if defined(__GNUC__) && defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avxvnni");
#else
    return false;
#endif
}

// The highest level this CPU has. A CPU with AVX-512 is at an AVX-512 level whether it has
// AVX-VNNI or not (see Isa): those levels never run VEX-VNNI instructions.
Isa detected() {
#if defined(__GNUC__) && defined(__x86_64__)
    __builtin_cpu_init();
    if (!(__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c")))
        return Isa::baseline;
    if (!(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")))
        return has_avx_vnni() ? Isa::avx2_vnni : Isa::avx2;
    if (!__builtin_cpu_supports("avx512vnni")) return Isa::avx512;
    if (!__builtin_cpu_supports("avx512bf16")) return Isa::avx512_vnni;
    return Isa::avx512_bf16;
#else
    return Isa::baseline;
#endif
}

Isa capped() {
    Isa isa = detected();
    const char* cap = std::getenv("OLVADIN_MAX_ISA");
    if (cap && *cap) {
        int level = -1;
        for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i)
            if (std::string_view(cap) == kNames[i]) level = i;
        if (level < 0)
            throw ComputeError(std::string("環境変数 OLVADIN_MAX_ISA の値 \"") + cap +
                               "\" は使えません（baseline, avx2, avx2_vnni, avx512, avx512_vnni, "
                               "avx512_bf16 のいずれか）。");
        if (static_cast<Isa>(level) < isa) isa = static_cast<Isa>(level);
        // The one level that an AVX-512 CPU may lack although it has a higher one.
        if (isa == Isa::avx2_vnni && !has_avx_vnni()) isa = Isa::avx2;
    }
#if defined(__x86_64__)
    // oneDNN picks its own kernels from the CPU: it gets the same ceiling. Its own environment
    // variable (ONEDNN_MAX_CPU_ISA) still works when ours is unset.
    if (cap && *cap) {
        // oneDNN's avx512_core does not include its avx2_vnni either: capped at avx512, neither
        // side runs 8-bit products that add in 32 bits.
        static constexpr dnnl::cpu_isa kOnednn[] = {dnnl::cpu_isa::sse41,           dnnl::cpu_isa::avx2,
                                                    dnnl::cpu_isa::avx2_vnni,       dnnl::cpu_isa::avx512_core,
                                                    dnnl::cpu_isa::avx512_core_vnni, dnnl::cpu_isa::avx512_core_bf16};
        try {
            dnnl::set_max_cpu_isa(kOnednn[static_cast<int>(isa)]);
        } catch (const dnnl::error& e) {
            throw ComputeError(std::string("oneDNN の命令セットを制限できません: ") + e.what());
        }
    }
#endif
    return isa;
}

}  // namespace

Isa cpu_isa() {
    static const Isa isa = capped();
    return isa;
}

const char* isa_name(Isa isa) { return kNames[static_cast<int>(isa)]; }

}  // namespace olvadin::speech
