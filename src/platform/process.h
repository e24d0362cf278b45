// This process as the system sees it: who it is, where its program lives, how much memory it
// holds, the user's folders, its environment, ending it at once, and running another program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace olvadin::platform {

uint64_t process_id();

// The running program's file; nullopt when the system does not say.
std::optional<std::filesystem::path> executable_path();

// Resident memory now and its peak over this process image's life, in bytes (the working set
// on Windows). 0 when the system does not say.
uint64_t resident_bytes();
uint64_t peak_resident_bytes();

// Resident memory now and its peak of another process of this user, in bytes; false when it
// is gone or the system does not say.
bool memory_of(uint64_t pid, uint64_t& resident, uint64_t& peak);

// CPU time this process has used so far, in seconds.
struct CpuTimes {
    double user_s = 0;
    double system_s = 0;
};
CpuTimes cpu_times();

// Threads of this process now, as the system counts them; -1 when it does not say.
int thread_count();

// CPUs this process may run on, at least 1: those its affinity allows (on Linux the calling
// thread's, which a process started under taskset or in a cpuset shares), fewer when a CPU
// quota grants less time than that (a control group's on Linux, a job object's rate cap on
// Windows), rounded up. Not the machine's cores, which a container or a pinned process may
// have only a few of.
int usable_cpus();

// The file a loaded module whose file name contains `name_part` was loaded from.
std::optional<std::filesystem::path> loaded_module_file(const std::string& name_part);

// Ends the process at once, as a crash or a power cut would: nothing flushed, no handler run.
[[noreturn]] void end_process_now();

// The per-user folder for caches that may be rebuilt: $XDG_CACHE_HOME or ~/.cache on Linux,
// %LOCALAPPDATA% on Windows. nullopt when the environment names none.
std::optional<std::filesystem::path> user_cache_base();

// Whether the standard error stream goes to a terminal (a console window on Windows), where a
// progress line may be redrawn in place.
bool stderr_is_terminal();

// Readies this process's console, where it has one, for UTF-8 text and for a progress line
// redrawn in place (Windows' console otherwise shows the ANSI code page and no escapes).
void prepare_console();

// The program's arguments as UTF-8. Windows hands a narrow main() its arguments in the ANSI
// code page, which cannot hold every file name; the wide command line can.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The value of an environment variable as UTF-8; nullopt when unset.
std::optional<std::string> environment(const char* name);

// Sets an environment variable of this process to a UTF-8 value, or removes it (nullopt); seen
// by environment(), by std::getenv and by processes started afterwards. False when the system
// refuses (a name with '=' in it, say).
bool set_environment(const char* name, const std::optional<std::string>& value);

// Caps the size of every file this process writes, so that a write past `bytes` fails (EFBIG)
// instead of ending the process; nullopt lifts the cap again. For tests that need writes to
// fail part way through. False where the system has no such cap (Windows) or refuses it.
bool limit_file_size(std::optional<uint64_t> bytes);

// How run_process() and ChildProcess start a program.
struct ProcessLaunch {
    std::filesystem::path working_folder;  // empty: this process's
    // Variables set for the new process on top of this process's environment (UTF-8).
    std::vector<std::pair<std::string, std::string>> environment;
    // Files that receive its standard output and error, created or emptied; empty: this
    // process's streams. Its standard input is empty either way.
    std::filesystem::path output_file;
    std::filesystem::path error_file;
};

// On Windows, which has no signals, the exit code of a process ended outright, by
// end_process_now() or ChildProcess::kill(): 137, what a shell reports for SIGKILL.
inline constexpr unsigned kKilledExitCode = 137;

// How a started program ended.
struct ProcessEnd {
    int exit_code = -1;  // the code it exited with; -1 when a signal ended it
    int signal = 0;      // the signal that ended it (POSIX); 0 when it exited, always on Windows
    // Ended outright, as end_process_now() or ChildProcess::kill() end a process: by SIGKILL
    // on POSIX, with kKilledExitCode on Windows.
    bool killed() const;
    // As a shell reports it: the exit code, or 128 + the signal's number.
    int status() const { return signal != 0 ? 128 + signal : exit_code; }
};

// A program started with `arguments` (UTF-8, passed as they are: no shell, no quoting to get
// right), running until it is waited for. One that still runs when the object goes is killed
// and waited for, so that a caller that gives up on it leaves no process behind.
class ChildProcess {
public:
    // Throws OsError when the program cannot be started.
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const ProcessLaunch& launch = {});
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Ends it at once, as end_process_now() would from inside; nothing once it has ended.
    void kill();
    // Waits for it to end; later calls give the same answer. Throws OsError when the system
    // loses track of it.
    ProcessEnd wait();

private:
    void release() noexcept;

    std::filesystem::path program_;
    intptr_t handle_ = -1;  // the process id on POSIX, its handle on Windows; -1 once waited for
    ProcessEnd end_;
};

// Starts `program` as ChildProcess does and waits for it to end. Returns ProcessEnd::status().
int run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                const ProcessLaunch& launch = {});

}  // namespace olvadin::platform
