// The instruction sets the engine's own kernels are built for, and the one knob that caps them
// together with oneDNN's (environment variable OLVADIN_MAX_ISA), so that a machine with a newer
// CPU runs, tests and measures every path that older CPUs take.
#pragma once

#include <string>

namespace olvadin::speech {

// In order: each level has everything of the one before.
enum class Isa {
    baseline,     // x86-64's SSE2 (or any other processor)
    avx2,         // AVX2 with FMA and F16C
    avx512,       // AVX-512 F, BW, VL and DQ
    avx512_vnni,  // and VNNI (8-bit products without saturation)
    avx512_bf16,  // and BF16 (native bf16 products)
};

// This CPU's level, lowered to OLVADIN_MAX_ISA when that is set. Fixed for the process; the
// first call also caps oneDNN, so it comes before any oneDNN primitive is made (the engine
// asks for it first). Throws ComputeError when the variable holds an unknown name.
Isa cpu_isa();

// "baseline", "avx2", "avx512", "avx512_vnni" or "avx512_bf16": the names OLVADIN_MAX_ISA takes.
const char* isa_name(Isa isa);

// The three builds of one kernel that the engine keeps; chosen by cpu_isa().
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
