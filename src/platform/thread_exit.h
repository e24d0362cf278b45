// Per-thread objects that are cleaned up when their thread ends. A `thread_local` object with a
// destructor is not safe on every system: MinGW's emulated thread-local storage may free the
// object's memory before its destructor runs when a thread exits. ThreadOwned keeps only a
// pointer in thread-local storage and has the system call back at thread exit instead.
#pragma once

namespace olvadin::platform {

// Runs fn(arg) when the calling thread ends; in the order registered, reversed.
void at_thread_exit(void (*fn)(void*), void* arg);

// Declare as `thread_local ThreadOwned<T> name;` and use name.get(): a T made on first use
// on each thread and destroyed when that thread ends.
template <typename T>
class ThreadOwned {
public:
    T& get() {
        if (!object_) {
            object_ = new T();
            at_thread_exit([](void* p) { delete static_cast<T*>(p); }, object_);
        }
        return *object_;
    }

private:
    T* object_ = nullptr;  // trivially destructible on purpose
};

}  // namespace olvadin::platform
