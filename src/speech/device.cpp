#include "speech/device.h"

#include "speech/errors.h"

namespace olvadin::speech {

Device parse_device(std::string_view name) {
    if (name == "cpu") return Device::cpu;
    if (name == "cuda") return Device::cuda;
    throw ComputeError("デバイス \"" + std::string(name) +
                       "\" は使用できません: \"cpu\" または \"cuda\" を指定してください。");
}

ComputeType parse_compute_type(std::string_view name) {
    if (name == "int8") return ComputeType::int8;
    if (name == "float16") return ComputeType::float16;
    if (name == "float32") return ComputeType::float32;
    throw ComputeError("計算型 \"" + std::string(name) +
                       "\" は使用できません: \"int8\"、\"float16\"、\"float32\" のいずれかを"
                       "指定してください。");
}

const char* device_name(Device device) { return device == Device::cuda ? "cuda" : "cpu"; }

const char* compute_type_name(ComputeType type) {
    switch (type) {
        case ComputeType::int8: return "int8";
        case ComputeType::float16: return "float16";
        case ComputeType::float32: return "float32";
    }
    return "float32";
}

// This engine's network runs on the CPU only. The answer is what this engine can use, not
// whether the machine has a CUDA card: a card it cannot use must not steer "auto" to "cuda",
// where every run would fail.
bool cuda_available() { return false; }

}  // namespace olvadin::speech
