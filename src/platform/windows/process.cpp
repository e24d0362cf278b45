#include "platform/process.h"

#include "platform/windows/win32.h"
// The process status calls as kernel32 exports them (K32...), so no psapi library is needed.
#ifndef PSAPI_VERSION
#define PSAPI_VERSION 2
#endif
#include <psapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cwctype>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os_error.h"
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

namespace {

// Processors of the groups the process runs in. A process spanning several processor groups
// (more than 64 logical processors, or any Windows 11 process there) has no one affinity mask:
// the system gives zero masks and names the groups instead.
int affinity_cpus(HANDLE self) {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (GetProcessAffinityMask(self, &process_mask, &system_mask) && process_mask != 0)
        return std::popcount(static_cast<uint64_t>(process_mask));
    USHORT count = 0;
    GetProcessGroupAffinity(self, &count, nullptr);  // fails, telling how many groups there are
    std::vector<USHORT> groups(std::max<USHORT>(count, 1));
    count = static_cast<USHORT>(groups.size());
    int cpus = 0;
    if (GetProcessGroupAffinity(self, &count, groups.data()))
        for (USHORT i = 0; i < count; ++i) cpus += static_cast<int>(GetActiveProcessorCount(groups[i]));
    if (cpus == 0) cpus = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    return cpus;
}

// The processors' worth of time a job object's rate cap leaves the process, rounded up; 0
// without a cap (or outside a job). The rate is in hundredths of a percent of every processor
// of the machine. Only the process's own job is asked; a job it is nested in may be tighter.
int job_rate_cpus() {
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) ||
        !(rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE))
        return 0;
    // The minimum and maximum rate share the field, the maximum in its upper half; MinGW's
    // headers name neither the flag nor the halves.
    constexpr DWORD kMinMaxRate = 0x10;
    DWORD share = 0;
    if (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) share = rate.CpuRate;
    else if (rate.ControlFlags & kMinMaxRate) share = HIWORD(rate.CpuRate);
    if (share == 0) return 0;
    const uint64_t processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return static_cast<int>(std::max<uint64_t>(1, (share * processors + 9999) / 10000));
}

}  // namespace

int usable_cpus() {
    int cpus = affinity_cpus(GetCurrentProcess());
    if (const int capped = job_rate_cpus(); capped > 0) cpus = std::min(cpus, capped);
    return std::max(1, cpus);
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
    TerminateProcess(GetCurrentProcess(), kKilledExitCode);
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

namespace olvadin::platform {

bool set_environment(const char* name, const std::optional<std::string>& value) {
    const std::wstring wide_name = windows::wide_of(name);
    const std::wstring wide_value = value ? windows::wide_of(*value) : std::wstring();
    // The C runtime keeps a copy of its own, which std::getenv reads; _wputenv_s with an empty
    // value removes the variable there, and the process's own block is set to match.
    if (_wputenv_s(wide_name.c_str(), wide_value.c_str()) != 0) return false;
    return SetEnvironmentVariableW(wide_name.c_str(), value ? wide_value.c_str() : nullptr) != 0 ||
           (!value && GetLastError() == ERROR_ENVVAR_NOT_FOUND);
}

bool limit_file_size(std::optional<uint64_t>) {
    return false;  // Windows has no cap on the size of a process's files
}

namespace {

// One argument as CommandLineToArgvW and the C runtime split it again: quoted when it holds
// white space or a quote, with the backslashes before a quote doubled.
void append_argument(std::wstring& line, std::wstring_view argument) {
    if (!line.empty()) line += L' ';
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, L'\\');
    line += L'"';
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(b[i])) return false;
    return true;
}

// This process's environment with `added` set on top: names compare without case, as Windows
// compares them.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& added) {
    std::vector<std::pair<std::wstring, std::wstring>> wide_added;
    for (const auto& [name, value] : added) wide_added.emplace_back(windows::wide_of(name), windows::wide_of(value));
    std::wstring block;
    if (wchar_t* current = GetEnvironmentStringsW()) {
        for (const wchar_t* entry = current; *entry; entry += std::wcslen(entry) + 1) {
            const std::wstring_view text(entry);
            // Entries such as "=C:=C:\\folder" start with '=': the name runs to the next one.
            const std::wstring_view name = text.substr(0, text.find(L'=', 1));
            bool replaced = false;
            for (const auto& [added_name, value] : wide_added) replaced = replaced || same_name(added_name, name);
            if (!replaced) block.append(text).push_back(L'\0');
        }
        FreeEnvironmentStringsW(current);
    }
    for (const auto& [name, value] : wide_added) block.append(name).append(L"=").append(value).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle) {}
    ~Handle() {
        if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

[[noreturn]] void fail(const char* what, const fs::path& subject) {
    const std::error_code code = last_error();
    throw OsError(code, std::string(what) + " " + windows::utf8_of(subject.native()) + ": " + error_text(code));
}

// A handle the new process inherits as a standard stream.
HANDLE inheritable(const fs::path& file, bool output) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE h = CreateFileW(file.c_str(), output ? GENERIC_WRITE : GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                 output ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail("cannot open", file);
    return h;
}

}  // namespace

bool ProcessEnd::killed() const { return static_cast<unsigned>(exit_code) == kKilledExitCode; }

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const ProcessLaunch& launch)
    : program_(program) {
    std::wstring line;
    append_argument(line, program.native());
    for (const std::string& argument : arguments) append_argument(line, windows::wide_of(argument));
    std::wstring environment = environment_block(launch.environment);

    const Handle input(inheritable(L"NUL", false));
    const Handle output(launch.output_file.empty() ? INVALID_HANDLE_VALUE : inheritable(launch.output_file, true));
    const Handle error(launch.error_file.empty() ? INVALID_HANDLE_VALUE : inheritable(launch.error_file, true));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.h;
    startup.hStdOutput = launch.output_file.empty() ? GetStdHandle(STD_OUTPUT_HANDLE) : output.h;
    startup.hStdError = launch.error_file.empty() ? GetStdHandle(STD_ERROR_HANDLE) : error.h;

    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        environment.data(),
                        launch.working_folder.empty() ? nullptr : launch.working_folder.c_str(), &startup,
                        &started))
        fail("cannot start", program);
    CloseHandle(started.hThread);
    handle_ = reinterpret_cast<intptr_t>(started.hProcess);
}

void ChildProcess::release() noexcept {
    if (handle_ == -1) return;
    kill();
    const auto process = reinterpret_cast<HANDLE>(handle_);
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    handle_ = -1;
}

void ChildProcess::kill() {
    // Fails harmlessly (access denied) once the process has ended; the handle keeps its id
    // from passing to another process until it is closed.
    if (handle_ != -1) TerminateProcess(reinterpret_cast<HANDLE>(handle_), kKilledExitCode);
}

ProcessEnd ChildProcess::wait() {
    if (handle_ == -1) return end_;
    const auto process = reinterpret_cast<HANDLE>(handle_);
    DWORD code = 0;
    if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process, &code))
        fail("lost track of", program_);
    CloseHandle(process);
    handle_ = -1;
    end_.exit_code = static_cast<int>(code);
    return end_;
}

}  // namespace olvadin::platform
