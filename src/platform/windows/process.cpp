#include "platform/process.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The process status calls as kernel32 exports them (K32...), so no psapi library is needed.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <vector>

#include "platform/windows/text.h"

namespace olvadin::platform {
namespace fs = std::filesystem;

namespace {

// The file a module was loaded from; empty when the system does not say.
std::wstring module_file(HMODULE module) {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        // Cut short: a long path (beyond MAX_PATH where the system allows those).
        if (buffer.size() >= 32768 * 2) return {};
        buffer.resize(buffer.size() * 2);
    }
}

std::optional<std::wstring> wide_environment(const std::wstring& name) {
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::wstring();  // set, and empty
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // n counts the terminator when the buffer was too small
    }
}

double seconds_of(const FILETIME& t) {
    const uint64_t ticks = (uint64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;
    return static_cast<double>(ticks) / 1e7;  // 100 ns ticks
}

bool memory_counters(HANDLE process, PROCESS_MEMORY_COUNTERS& counters) {
    counters = {};
    counters.cb = sizeof counters;
    return K32GetProcessMemoryInfo(process, &counters, sizeof counters) != 0;
}

}  // namespace

uint64_t process_id() { return GetCurrentProcessId(); }

std::optional<fs::path> executable_path() {
    std::wstring file = module_file(nullptr);
    if (file.empty()) return std::nullopt;
    return fs::path(std::move(file));
}

uint64_t resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters;
    return memory_counters(GetCurrentProcess(), counters) ? counters.WorkingSetSize : 0;
}

uint64_t peak_resident_bytes() {
    PROCESS_MEMORY_COUNTERS counters;
    return memory_counters(GetCurrentProcess(), counters) ? counters.PeakWorkingSetSize : 0;
}

bool memory_of(uint64_t pid, uint64_t& resident, uint64_t& peak) {
    if (pid > MAXDWORD) return false;
    // The documented rights; the limited one alone serves for an elevated process of ours.
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    // A process that has ended lives on as an object while anyone holds a handle to it.
    DWORD exit_code = 0;
    PROCESS_MEMORY_COUNTERS counters;
    const bool ok = GetExitCodeProcess(process, &exit_code) && exit_code == STILL_ACTIVE &&
                    memory_counters(process, counters);
    CloseHandle(process);
    if (!ok) return false;
    resident = counters.WorkingSetSize;
    peak = counters.PeakWorkingSetSize;
    return true;
}

CpuTimes cpu_times() {
    FILETIME created{}, ended{}, kernel{}, user{};
    if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return {};
    return {seconds_of(user), seconds_of(kernel)};
}

int thread_count() {
    // The snapshot holds every thread of the system; ours are those with our process id.
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const DWORD self = GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self) ++count;
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    return count > 0 ? count : -1;
}

std::optional<fs::path> loaded_module_file(const std::string& name_part) {
    const HANDLE self = GetCurrentProcess();
    std::vector<HMODULE> modules(256);
    for (;;) {
        DWORD needed = 0;
        const DWORD bytes = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (!K32EnumProcessModules(self, modules.data(), bytes, &needed)) return std::nullopt;
        if (needed <= bytes) {
            modules.resize(needed / sizeof(HMODULE));
            break;
        }
        modules.resize(needed / sizeof(HMODULE) + 16);  // more may load meanwhile
    }
    // Only the file name, in any case: Windows does not tell names apart by case.
    const std::wstring part = windows::wide_of(name_part);
    for (const HMODULE module : modules) {
        const std::wstring file = module_file(module);
        if (file.empty()) continue;
        const size_t slash = file.find_last_of(L"\\/");
        const size_t start = slash == std::wstring::npos ? 0 : slash + 1;
        const int name_length = static_cast<int>(file.size() - start);
        if (part.empty() || FindStringOrdinal(FIND_FROMSTART, file.c_str() + start, name_length, part.c_str(),
                                              static_cast<int>(part.size()), TRUE) >= 0)
            return fs::path(file);
    }
    return std::nullopt;
}

void end_process_now() {
    // 137 is what a shell reports for a process killed outright elsewhere (128 + SIGKILL).
    TerminateProcess(GetCurrentProcess(), 137);
    std::abort();  // not reached
}

std::optional<fs::path> user_cache_base() {
    // Only an absolute folder: a relative one would land wherever the program was started.
    if (const auto local = wide_environment(L"LOCALAPPDATA"); local && !local->empty()) {
        fs::path folder(*local);
        if (folder.is_absolute()) return folder;
    }
    if (const auto profile = wide_environment(L"USERPROFILE"); profile && !profile->empty()) {
        fs::path folder(*profile);
        if (folder.is_absolute()) return folder / L"AppData" / L"Local";
    }
    return std::nullopt;
}

void prepare_console() {
    // Without a console (a redirected or GUI-started process) these calls fail harmlessly.
    SetConsoleOutputCP(CP_UTF8);
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE h = GetStdHandle(which);
        DWORD mode = 0;
        if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode))
            SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return {argv, argv + argc};
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(windows::utf8_of(wide[i]));
    LocalFree(wide);
    return out;
}

bool stderr_is_terminal() {
    // A console answers for its mode; a pipe or a file does not.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    return error != nullptr && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode) != 0;
}

std::optional<std::string> environment(const char* name) {
    const std::optional<std::wstring> value = wide_environment(windows::wide_of(name));
    if (!value) return std::nullopt;
    return windows::utf8_of(*value);
}

}  // namespace olvadin::platform
