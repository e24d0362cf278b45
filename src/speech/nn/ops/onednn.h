// The oneDNN engine and streams the network's own products run on. Internal to the network.
#pragma once

#include <unordered_map>

#include <oneapi/dnnl/dnnl.hpp>

namespace olvadin::speech::nn {

const dnnl::engine& cpu_engine();
// A stream for the calling thread (products run inside OpenMP workers too).
dnnl::stream& thread_stream();

// A matmul primitive that any thread may run, even two at once: its scratch memory is the
// calling thread's, not the library's shared buffer.
class SharedMatmul {
public:
    explicit SharedMatmul(const dnnl::matmul::desc& desc);
    // Runs on the calling thread's stream and waits for the result.
    void execute(std::unordered_map<int, dnnl::memory> args) const;

private:
    dnnl::matmul primitive_;
    dnnl::memory::desc scratch_desc_;
};

}  // namespace olvadin::speech::nn
