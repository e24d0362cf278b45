// Device questions answered by LibTorch.
#pragma once

namespace olvadin::speech {

// True when a CUDA device is usable by LibTorch.
bool cuda_available();

}  // namespace olvadin::speech
