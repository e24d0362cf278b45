#include "platform/module.h"

#include <dlfcn.h>

#include "platform/os_error.h"

namespace olvadin::platform {

Module::Module(const std::filesystem::path& file) : handle_(::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
        const char* why = ::dlerror();
        throw OsError(std::make_error_code(std::errc::io_error), why ? why : "dlopen");
    }
}

void* Module::symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace olvadin::platform
