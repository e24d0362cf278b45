// The instruction sets the engine's own kernels are built for, and the one knob that caps them
// together with oneDNN's (environment variable OLVADIN_MAX_ISA), so that a machine with a newer
// CPU runs, tests and measures every path that older CPUs take.
#pragma once

#include <string>

namespace olvadin::speech {

// In order of what the engine can do with them. Each level has everything of the one before,
// with one exception: avx2_vnni's VEX encoding of the 8-bit products (AVX-VNNI, Intel 12th
// generation Core and later, AMD Zen 5) is not part of AVX-512. Skylake-X has AVX-512 without
// any VNNI, Cascade and Ice Lake and Zen 4 AVX-512 VNNI without AVX-VNNI. Such a CPU is still
// detected at its AVX-512 level, which is faster for everything else; the levels above
// avx2_vnni promise nothing about AVX-VNNI, so kernels never test `>= avx2_vnni`, but ask
// has_vnni() and pick the 256-bit VEX form only at avx2_vnni itself (vex_vnni()). Capped at
// avx2_vnni, a CPU without AVX-VNNI runs at avx2 (see cpu_isa()).
enum class Isa {
    baseline,     // x86-64's SSE2 (or any other processor)
    avx2,         // AVX2 with FMA and F16C
    avx2_vnni,    // and AVX-VNNI: 256-bit 8-bit products that add in 32 bits (VEX vpdpbusd)
    avx512,       // AVX-512 F, BW, VL and DQ (not necessarily AVX-VNNI; no VNNI at all)
    avx512_vnni,  // and AVX-512 VNNI (8-bit products without saturation, 512 bits)
    avx512_bf16,  // and BF16 (native bf16 products)
};

// Whether a level has 8-bit products that add in 32 bits (VNNI in either encoding): avx2_vnni
// and avx512_vnni upwards, not avx512.
constexpr bool has_vnni(Isa isa) { return isa == Isa::avx2_vnni || isa >= Isa::avx512_vnni; }
// Whether the 8-bit products at this level are AVX-VNNI's 256-bit VEX form (else AVX-512's).
constexpr bool vex_vnni(Isa isa) { return isa == Isa::avx2_vnni; }

// This CPU's level, lowered to OLVADIN_MAX_ISA when that is set: to the highest level at or
// below the cap that the CPU has, so a cap of avx2_vnni gives avx2 on a CPU with AVX-512 VNNI
// but no AVX-VNNI. Fixed for the process; the first call also caps oneDNN, so it comes before
// any oneDNN primitive is made (the engine asks for it first). Throws ComputeError when the
// variable holds an unknown name.
Isa cpu_isa();

// "baseline", "avx2", "avx2_vnni", "avx512", "avx512_vnni" or "avx512_bf16": the names
// OLVADIN_MAX_ISA takes.
const char* isa_name(Isa isa);

// The three builds of one kernel that the engine keeps; chosen by cpu_isa(). avx2_vnni takes the
// avx2 build: these kernels have no 8-bit products.
template <class F>
F* pick_by_isa(F* avx512, F* avx2, F* baseline) {
    const Isa isa = cpu_isa();
    return isa >= Isa::avx512 ? avx512 : isa >= Isa::avx2 ? avx2 : baseline;
}

}  // namespace olvadin::speech

// What cpu_isa() requires of an avx512 CPU: without byte and word lanes, the compiler keeps
// loops that store int8 or bf16 scalar.
#define OLVADIN_AVX512 "avx512f,avx512bw,avx512vl,avx512dq"

// Defines RET NAME PARAMS as three builds of BODY (an always_inline function, or template,
// written for no particular instruction set), one per level, and a dispatcher that calls the one
// the CPU (and the cap) allows. ARGS passes PARAMS' names on. The compiler's own per-target
// clones cannot be capped: their choice is made by the loader from the CPU alone.
#define OLVADIN_ISA_KERNEL_OF(BODY, RET, NAME, PARAMS, ARGS)                                       \
    [[gnu::target(OLVADIN_AVX512)]] static RET NAME##_avx512 PARAMS { return BODY ARGS; }          \
    [[gnu::target("avx2,fma,f16c")]] static RET NAME##_avx2 PARAMS { return BODY ARGS; }           \
    static RET NAME##_baseline PARAMS { return BODY ARGS; }                                        \
    RET NAME PARAMS {                                                                              \
        static auto* const chosen = ::olvadin::speech::pick_by_isa(NAME##_avx512, NAME##_avx2,     \
                                                                   NAME##_baseline);               \
        return chosen ARGS;                                                                        \
    }

// The same for a BODY templated on W, the float lanes of one register of the level: 16, 8, 4.
#define OLVADIN_ISA_LANES_KERNEL(BODY, RET, NAME, PARAMS, ARGS)                                    \
    [[gnu::target(OLVADIN_AVX512)]] static RET NAME##_avx512 PARAMS { return BODY<16> ARGS; }      \
    [[gnu::target("avx2,fma,f16c")]] static RET NAME##_avx2 PARAMS { return BODY<8> ARGS; }        \
    static RET NAME##_baseline PARAMS { return BODY<4> ARGS; }                                     \
    RET NAME PARAMS {                                                                              \
        static auto* const chosen = ::olvadin::speech::pick_by_isa(NAME##_avx512, NAME##_avx2,     \
                                                                   NAME##_baseline);               \
        return chosen ARGS;                                                                        \
    }

// The same with NAME_body as the body.
#define OLVADIN_ISA_KERNEL(RET, NAME, PARAMS, ARGS) OLVADIN_ISA_KERNEL_OF(NAME##_body, RET, NAME, PARAMS, ARGS)
