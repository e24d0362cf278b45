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

// True when this engine can run the network on a CUDA device. Builds without a CUDA backend
// (every build today) answer false without loading anything.
bool cuda_available();

}  // namespace olvadin::speech
