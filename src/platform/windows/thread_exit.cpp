#include "platform/thread_exit.h"

#include "platform/windows/win32.h"

#include <cstdlib>
#include <utility>
#include <vector>

namespace olvadin::platform {
namespace {

using ExitList = std::vector<std::pair<void (*)(void*), void*>>;

// Fiber-local storage's callback runs as the thread ends, whatever the thread library did
// with its own storage before; the list lives on the heap, reached only through that slot.
void WINAPI run_list(void* data) {
    auto* list = static_cast<ExitList*>(data);
    if (!list) return;
    while (!list->empty()) {
        const auto [fn, arg] = list->back();
        list->pop_back();
        fn(arg);
    }
    delete list;
}

DWORD slot() {
    static const DWORD index = [] {
        const DWORD i = FlsAlloc(&run_list);
        if (i == FLS_OUT_OF_INDEXES) std::abort();  // no process gets this far without slots
        return i;
    }();
    return index;
}

}  // namespace

void at_thread_exit(void (*fn)(void*), void* arg) {
    auto* list = static_cast<ExitList*>(FlsGetValue(slot()));
    if (!list) {
        list = new ExitList;
        FlsSetValue(slot(), list);
    }
    list->emplace_back(fn, arg);
}

}  // namespace olvadin::platform
