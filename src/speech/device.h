// Where the network runs and in which number format: parsed once from the user's words when a
// model is loaded, then passed on as enums.
#pragma once

#include <string>
#include <string_view>

namespace olvadin::speech {

enum class Device { cpu, cuda };
enum class ComputeType { int8, float16, float32 };

// "cpu" or "cuda"; throws ComputeError naming the accepted values otherwise.
Device parse_device(std::string_view name);
// "int8", "float16" or "float32"; throws ComputeError naming the accepted values otherwise.
ComputeType parse_compute_type(std::string_view name);

const char* device_name(Device device);
const char* compute_type_name(ComputeType type);

// How a loaded network computes on this CPU, for reports and benchmarks.
struct ComputeForms {
    std::string isa;        // our kernels' and oneDNN's instruction set, after OLVADIN_MAX_ISA
    std::string linear;     // the linear layers: "int8-vnni", "int8-avx2" (no VNNI: 7-bit inputs in the
                            // encoder, 8-bit in the decoder) or "float32"
    std::string attention;  // the attention products of the encoder and multi-token passes: "bf16" or "float32"
    std::string audio_kv;   // the decoder's audio keys/values: "int8-vnni" (keys scored by
                            // 8-bit products), "int8", "bf16" or "float32"
    std::string cache;      // the self-attention cache: "bf16" or "float32"
    int threads = 1;          // OpenMP threads of the encoder's passes and the audio keys/values
    int decoder_threads = 1;  // threads sharing a decoder step
};

// True when this engine can run the network on a CUDA device. Builds without a CUDA backend
// (every build today) answer false without loading anything.
bool cuda_available();

}  // namespace olvadin::speech
