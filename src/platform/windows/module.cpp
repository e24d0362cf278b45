#include "platform/module.h"

#include "platform/windows/win32.h"

#include "platform/os_error.h"

namespace olvadin::platform {

Module::Module(const std::filesystem::path& file) {
    // The altered search looks for the module's own DLLs in its folder first, which only
    // means something for a full path.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    const std::filesystem::path& load = ec ? file : absolute;
    // A damaged or foreign file is reported here, not in a dialog box on the user's screen.
    DWORD previous = 0;
    const bool quiet = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous) != 0;
    handle_ = LoadLibraryExW(load.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    const DWORD error = GetLastError();
    if (quiet) SetThreadErrorMode(previous, nullptr);
    if (handle_ == nullptr) {
        SetLastError(error);
        const std::error_code code = last_error();
        std::string text = error_text(code);
        // Windows says "module not found" both for the file and for a DLL it needs.
        if (error == ERROR_MOD_NOT_FOUND && GetFileAttributesW(load.c_str()) != INVALID_FILE_ATTRIBUTES)
            text += " (この DLL が必要とする別の DLL が見つかりません)";
        throw OsError(code, text);
    }
}

void* Module::symbol(const char* name) const {
    const FARPROC address = GetProcAddress(static_cast<HMODULE>(handle_), name);
    // A function's address as data, through the generic function pointer type.
    return reinterpret_cast<void*>(reinterpret_cast<void (*)()>(address));
}

}  // namespace olvadin::platform
