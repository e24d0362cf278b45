#include "platform/process.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os_error.h"
#include "platform/posix/cgroup_cpus.h"

extern char** environ;

namespace olvadin::platform {
namespace fs = std::filesystem;

uint64_t process_id() { return static_cast<uint64_t>(::getpid()); }

std::optional<fs::path> executable_path() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return self;
}

uint64_t resident_bytes() {
    // From /proc, so it falls when memory is handed back.
    std::ifstream statm("/proc/self/statm");
    uint64_t total = 0, resident = 0;
    // statm counts in pages, and the total is read only to get past it. With 4096-byte pages, a
    // resident count of 2560 gives 10485760 bytes.
    if (!(statm >> total >> resident)) return 0;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

uint64_t peak_resident_bytes() {
    // Not getrusage(), whose maximum survives exec() and would report the parent's peak in a
    // freshly started measuring process.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // strtoull() skips the padding and stops at the unit, so "VmHWM:    5120 kB" yields 5120 *
        // 1024 = 5242880 bytes.
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return 0;
}

bool memory_of(uint64_t pid, uint64_t& resident, uint64_t& peak) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return false;
    // Set by the VmRSS line alone. A zombie still has a status file but no such line, so it yields
    // false and leaves the caller's values untouched.
    bool any = false;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) resident = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024, any = true;
        if (line.rfind("VmHWM:", 0) == 0) peak = std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return any;
}

CpuTimes cpu_times() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

namespace {

// CPUs in the calling thread's affinity mask. The mask is sized for the machine's possible
// CPUs, which may be more than a fixed cpu_set_t holds: it grows until the system takes it.
int affinity_cpus() {
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        const std::unique_ptr<cpu_set_t, void (*)(cpu_set_t*)> set(CPU_ALLOC(cpus), [](cpu_set_t* s) { CPU_FREE(s); });
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        if (::sched_getaffinity(0, size, set.get()) == 0) return CPU_COUNT_S(size, set.get());
        if (errno != EINVAL) break;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

std::string whole_file(const char* path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int usable_cpus() {
    int cpus = affinity_cpus();
    if (const std::optional<int> quota = cgroup::quota_cpus(whole_file("/proc/self/cgroup"), whole_file("/proc/self/mountinfo")))
        cpus = std::min(cpus, *quota);
    return std::max(1, cpus);
}

std::optional<fs::path> loaded_module_file(const std::string& name_part) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // The path is the last field of a mapping and the first to hold a slash; anonymous memory
        // and entries such as [heap] have none and are passed over.
        const size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(name_part, slash) != std::string::npos)
            return fs::path(line.substr(slash));
    }
    return std::nullopt;
}

void end_process_now() {
    ::kill(::getpid(), SIGKILL);
    std::abort();  // not reached
}

void prepare_console() {}

// A char** is no string, so the braces select the iterator-pair constructor; the null at
// argv[argc] stays outside the range.
std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied, since a later setenv() may invalidate the pointer.
    return std::string(value);
}

bool set_environment(const char* name, const std::optional<std::string>& value) {
    return (value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name)) == 0;
}

bool limit_file_size(std::optional<uint64_t> bytes) {
    // What was in force before the first cap, put back when it is lifted.
    static std::optional<rlimit> saved;
    static void (*saved_handler)(int) = SIG_DFL;
    if (!bytes) {
        if (!saved) return true;
        const bool lifted = ::setrlimit(RLIMIT_FSIZE, &*saved) == 0;
        ::signal(SIGXFSZ, saved_handler);
        saved.reset();
        return lifted;
    }
    rlimit current{};
    if (::getrlimit(RLIMIT_FSIZE, &current) != 0) return false;
    // Only the first cap saves: with 1024 and then 4096 in force, saving again would make 1024 the
    // limit to restore.
    if (!saved) {
        saved = current;
        saved_handler = ::signal(SIGXFSZ, SIG_IGN);  // the write fails rather than the process
    }
    // Only the soft limit moves. Lowering the hard one could not be undone without privileges, and
    // a cap above it is refused.
    current.rlim_cur = static_cast<rlim_t>(*bytes);
    return ::setrlimit(RLIMIT_FSIZE, &current) == 0;
}

namespace {

// Frees the action list on every way out of the constructor below, including when fail() throws.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

[[noreturn]] void fail(const char* what, const fs::path& program, int error) {
    const std::error_code code(error, std::generic_category());
    throw OsError(code, std::string(what) + " " + program.string() + ": " + code.message());
}

}  // namespace

// Tests the signal, not status(): a program that itself exits with 137 has the same status() as
// one ended by SIGKILL (128 + 9), but was not killed.
bool ProcessEnd::killed() const { return signal == SIGKILL; }

ChildProcess::ChildProcess(const fs::path& program, const std::vector<std::string>& arguments,
                           const ProcessLaunch& launch)
    : program_(program) {
    // Everything the child needs is built here: between fork and exec only the system acts.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        // An inherited variable that the launch also sets is dropped, as two entries of one name
        // would leave the child's choice between them open.
        for (const auto& [added, value] : launch.environment) replaced = replaced || added == name;
        if (!replaced) environment.emplace_back(text);
    }
    for (const auto& [name, value] : launch.environment) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Taken only once the vector is complete: growing it would move the strings and leave these
    // pointers dangling.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::string program_text = program.string();
    std::vector<std::string> argument_copies(arguments);
    std::vector<char*> argv{program_text.data()};
    for (std::string& argument : argument_copies) argv.push_back(argument.data());
    argv.push_back(nullptr);

    SpawnActions spawn;
    int error = posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (error == 0 && !launch.output_file.empty())
        error = posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, launch.output_file.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (error == 0 && !launch.error_file.empty())
        error = posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, launch.error_file.c_str(),
                                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child performs the actions in the order added, so relative output and error paths are
    // opened from this process's folder. A relative program path is resolved after the change,
    // from the working folder.
    if (error == 0 && !launch.working_folder.empty())
        error = posix_spawn_file_actions_addchdir_np(&spawn.actions, launch.working_folder.c_str());
    if (error != 0) fail("cannot start", program, error);

    pid_t pid = -1;
    error = posix_spawn(&pid, program_text.c_str(), &spawn.actions, nullptr, argv.data(), envp.data());
    if (error != 0) fail("cannot start", program, error);
    handle_ = pid;
}

void ChildProcess::release() noexcept {
    if (handle_ < 0) return;
    // Killed before the wait, which would otherwise block until the child ended by itself. The
    // wait is still needed to clear the zombie; errors other than EINTR end the loop quietly,
    // since nothing may be thrown here.
    kill();
    int status = 0;
    while (::waitpid(static_cast<pid_t>(handle_), &status, 0) < 0 && errno == EINTR) {
    }
    handle_ = -1;
}

void ChildProcess::kill() {
    // Until it is waited for, its id cannot pass to another process: an ended one is a zombie.
    if (handle_ >= 0) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

ProcessEnd ChildProcess::wait() {
    if (handle_ < 0) return end_;
    const auto pid = static_cast<pid_t>(handle_);
    int status = 0;
    while (::waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) fail("lost track of", program_, errno);
    }
    handle_ = -1;
    // One of the two applies, and the other field keeps its default: exit code 3 gives {3, 0},
    // SIGKILL gives {-1, 9}.
    if (WIFEXITED(status)) end_.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end_.signal = WTERMSIG(status);
    return end_;
}

std::optional<fs::path> user_cache_base() {
    // A relative XDG_CACHE_HOME is invalid and must be ignored.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache && fs::path(cache).is_absolute())
        return fs::path(cache);
    fs::path home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else {
        const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf() returns -1 when the system names no size, hence the fallback.
        std::string buffer(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
        passwd entry{};
        passwd* found = nullptr;
        // A user without an entry is reported as success with a null result. The strings point
        // into buffer, so the folder is copied into home before buffer goes.
        if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
            found->pw_dir && *found->pw_dir)
            home = found->pw_dir;
    }
    if (home.empty()) return std::nullopt;
    return home / ".cache";
}

}  // namespace olvadin::platform
