// What ChildProcess and run_process do alike on every system; starting, killing and waiting
// are in each side's process.cpp.
#include "platform/process.h"

#include <utility>

namespace olvadin::platform {

ChildProcess::~ChildProcess() { release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : program_(std::move(other.program_)), handle_(std::exchange(other.handle_, -1)), end_(other.end_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        release();
        program_ = std::move(other.program_);
        handle_ = std::exchange(other.handle_, -1);
        end_ = other.end_;
    }
    return *this;
}

int run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                const ProcessLaunch& launch) {
    return ChildProcess(program, arguments, launch).wait().status();
}

}  // namespace olvadin::platform
