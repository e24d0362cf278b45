#include "speech/device.h"

#include <torch/cuda.h>

namespace olvadin::speech {

bool cuda_available() { return torch::cuda::is_available(); }

}  // namespace olvadin::speech
