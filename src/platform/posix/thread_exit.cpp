#include "platform/thread_exit.h"

#include <utility>
#include <vector>

namespace olvadin::platform {
namespace {

// glibc runs thread_local destructors while the thread's storage is still whole.
struct ExitList {
    std::vector<std::pair<void (*)(void*), void*>> calls;
    ~ExitList() {
        while (!calls.empty()) {
            const auto [fn, arg] = calls.back();
            calls.pop_back();
            fn(arg);
        }
    }
};

}  // namespace

void at_thread_exit(void (*fn)(void*), void* arg) {
    thread_local ExitList list;
    list.calls.emplace_back(fn, arg);
}

}  // namespace olvadin::platform
