// The instruction-set cap: it lowers our kernels' choice and oneDNN's together, and refuses a
// name it does not know. The cap is read once per process, so each case runs in a fresh one
// (a death test in the threadsafe style starts the program again).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <oneapi/dnnl/dnnl.hpp>

#include "platform/process.h"
#include "speech/errors.h"
#include "speech/isa.h"
#include "speech/nn/ops/int8_matmul.h"

namespace olvadin::speech {
namespace {

// Runs check() in a new process with OLVADIN_MAX_ISA set to cap; its exit code is the result.
void in_fresh_process(const char* cap, int (*check)(), int expected_code, const char* expected_error) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            platform::set_environment("OLVADIN_MAX_ISA", cap);
            int code = 0;
            try {
                code = check();
            } catch (const ComputeError& e) {
                std::fprintf(stderr, "%s\n", e.what());
                code = 9;
            }
            std::exit(code);
        },
        ::testing::ExitedWithCode(expected_code), expected_error);
}

int capped_at_avx2() {
    if (cpu_isa() > Isa::avx2) return 1;
    const auto onednn = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
    if ((onednn & avx512) == avx512) return 2;  // oneDNN would still use AVX-512
    return nn::int8_form() == nn::Int8Form::vnni ? 3 : 0;
}

// Capped at avx2_vnni: that level where the CPU has AVX-VNNI (else avx2), oneDNN without
// AVX-512, and the int8 layers on VNNI exactly where the level has it.
int capped_at_avx2_vnni() {
    const Isa isa = cpu_isa();
    if (isa != (__builtin_cpu_supports("avxvnni") ? Isa::avx2_vnni : Isa::avx2)) return 1;
    const auto onednn = static_cast<unsigned>(dnnl::get_effective_cpu_isa());
    const auto avx512 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
    if ((onednn & avx512) == avx512) return 2;
    return (nn::int8_form() == nn::Int8Form::vnni) == has_vnni(isa) ? 0 : 3;
}

// Capped at avx512: no VNNI on either side, whatever the CPU has (the AVX-VNNI of a newer one
// included).
int capped_at_avx512() {
    if (cpu_isa() > Isa::avx512 || has_vnni(cpu_isa())) return 1;
    return nn::int8_form() == nn::Int8Form::vnni ? 3 : 0;
}

int isa_of_unknown_cap() {
    (void)cpu_isa();
    return 0;
}

TEST(IsaCap, LowersOurKernelsAndOneDnnTogether) {
    // Asked of the processor, not of cpu_isa(): that would fix the uncapped answer before the
    // case (which runs this body again in its own process) sets the cap.
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this CPU has no AVX2 to cap at";
    in_fresh_process("avx2", capped_at_avx2, 0, "");
}

TEST(IsaCap, AvxVnniLevel) {
    if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "this CPU has no AVX2 to cap at";
    in_fresh_process("avx2_vnni", capped_at_avx2_vnni, 0, "");
}

TEST(IsaCap, Avx512LevelHasNoVnni) {
    if (!__builtin_cpu_supports("avx512bw")) GTEST_SKIP() << "this CPU has no AVX-512 to cap at";
    in_fresh_process("avx512", capped_at_avx512, 0, "");
}

TEST(IsaCap, LadderOfVnni) {
    EXPECT_FALSE(has_vnni(Isa::avx2));
    EXPECT_TRUE(has_vnni(Isa::avx2_vnni));
    EXPECT_FALSE(has_vnni(Isa::avx512));  // Skylake-X: AVX-512 without any VNNI
    EXPECT_TRUE(has_vnni(Isa::avx512_vnni));
    EXPECT_TRUE(has_vnni(Isa::avx512_bf16));
    EXPECT_TRUE(vex_vnni(Isa::avx2_vnni));
    EXPECT_FALSE(vex_vnni(Isa::avx512_vnni));  // Ice Lake, Zen 4: no AVX-VNNI
    EXPECT_STREQ(isa_name(Isa::avx2_vnni), "avx2_vnni");
}

TEST(IsaCap, RefusesAnUnknownName) {
    in_fresh_process("avx3", isa_of_unknown_cap, 9, "OLVADIN_MAX_ISA の値 \"avx3\" は使えません");
    in_fresh_process("avx3", isa_of_unknown_cap, 9, "avx2, avx2_vnni, avx512");
}

}  // namespace
}  // namespace olvadin::speech
