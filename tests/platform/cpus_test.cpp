// How many CPUs this process may use: its affinity mask (checked on a thread pinned as taskset
// would pin it) and Linux's control-group quotas (read from a tree of files made here).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "platform/process.h"

#ifdef __linux__
#include <sched.h>

#include "platform/posix/cgroup_cpus.h"
#endif

namespace olvadin::platform {
namespace {

namespace fs = std::filesystem;

TEST(UsableCpus, AtLeastOneAndNoMoreThanTheMachineHas) {
    const int cpus = usable_cpus();
    EXPECT_GE(cpus, 1);
    EXPECT_LE(cpus, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
}

#ifdef __linux__

// The CPUs of the calling thread's mask, in order.
std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

// A thread pinned to the first `count` allowed CPUs, as taskset -c pins a process (whose
// threads all share the mask), sees only those.
TEST(UsableCpus, FollowsTheAffinityMask) {
    const std::vector<int> allowed = allowed_cpus();
    const int whole = usable_cpus();
    for (const int count : {1, 2}) {
        if (static_cast<int>(allowed.size()) < count) continue;
        int seen = -1;
        std::thread pinned([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < count; ++i) CPU_SET(allowed[i], &set);
            ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
            seen = usable_cpus();
        });
        pinned.join();
        EXPECT_EQ(seen, std::min(count, whole)) << count << " CPUs pinned";
    }
    EXPECT_EQ(usable_cpus(), whole) << "the other threads keep their mask";
}

// One case: quota files below a folder that the mount table names, and the process's groups.
struct QuotaCase {
    const char* name;
    std::map<std::string, std::string> files;  // path below the scratch folder -> content
    std::string self_cgroup;
    std::string mountinfo;  // "@" stands for the scratch folder
    std::optional<int> cpus;
};

TEST(CgroupQuota, TightestQuotaOverTheProcessRoundedUp) {
    const std::string v2_mount = "30 23 0:26 / @/v2 rw,nosuid,nodev shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
    const std::string v1_mounts = "37 36 0:33 / @/cpu rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
                                  "40 36 0:36 / @/memory rw,relatime - cgroup cgroup rw,memory\n";
    const QuotaCase cases[] = {
        {"v2, a parent's quota holds below it",
         {{"v2/cpu.max", "max 100000\n"}, {"v2/a/cpu.max", "250000 100000\n"}, {"v2/a/b/cpu.max", "max 100000\n"}},
         "0::/a/b\n", v2_mount, 3},
        {"v2, the own group's is tighter, half a CPU is one",
         {{"v2/a/cpu.max", "250000 100000\n"}, {"v2/a/b/cpu.max", "50000 100000\n"}},
         "0::/a/b\n", v2_mount, 1},
        {"v2, no quota anywhere", {{"v2/cpu.max", "max 100000\n"}, {"v2/a/cpu.max", "max 100000\n"}}, "0::/a\n",
         v2_mount, std::nullopt},
        {"v2, no cpu controller (no cpu.max)", {{"v2/a/cgroup.procs", ""}}, "0::/a\n", v2_mount, std::nullopt},
        {"v1, cpu with cpuacct, other controllers ignored",
         {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"},
          {"cpu/docker/x/cpu.cfs_quota_us", "150000\n"}, {"cpu/docker/x/cpu.cfs_period_us", "100000\n"},
          {"memory/docker/x/cpu.cfs_quota_us", "10000\n"}, {"memory/docker/x/cpu.cfs_period_us", "100000\n"}},
         "5:memory:/docker/x\n4:cpu,cpuacct:/docker/x\n0::/\n", v1_mounts, 2},
        {"v1, no quota", {{"cpu/x/cpu.cfs_quota_us", "-1\n"}, {"cpu/x/cpu.cfs_period_us", "100000\n"}},
         "4:cpu,cpuacct:/x\n", v1_mounts, std::nullopt},
        {"v1 and v2 both limit: the tighter wins",
         {{"v2/a/cpu.max", "400000 100000\n"}, {"cpu/a/cpu.cfs_quota_us", "300000\n"},
          {"cpu/a/cpu.cfs_period_us", "100000\n"}},
         "4:cpu,cpuacct:/a\n0::/a\n", v2_mount + v1_mounts, 3},
        // A container's mount shows its own group as the root of what it holds.
        {"a mount of the process's own group", {{"c/cpu.max", "200000 100000\n"}}, "0::/system.slice/docker-1.scope\n",
         "31 30 0:27 /system.slice/docker-1.scope @/c rw - cgroup2 cgroup2 rw\n", 2},
        {"a group outside what the mount shows", {{"c/cpu.max", "200000 100000\n"}}, "0::/elsewhere\n",
         "31 30 0:27 /system.slice/docker-1.scope @/c rw - cgroup2 cgroup2 rw\n", std::nullopt},
        {"a mount point with a space, escaped", {{"with space/cpu.max", "100000 50000\n"}}, "0::/\n",
         "30 23 0:26 / @/with\\040space rw - cgroup2 cgroup2 rw\n", 2},
        {"unreadable quota text", {{"v2/cpu.max", "lots 100000\n"}}, "0::/\n", v2_mount, std::nullopt},
        {"nothing but noise", {}, "not a cgroup line\n", "neither a mount line\n", std::nullopt},
    };
    for (const QuotaCase& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::ScratchDir scratch;
        for (const auto& [path, content] : c.files) {
            fs::create_directories((scratch.path() / path).parent_path());
            std::ofstream(scratch.path() / path) << content;
        }
        std::string mountinfo = c.mountinfo;
        for (size_t at = mountinfo.find('@'); at != std::string::npos; at = mountinfo.find('@', at))
            mountinfo.replace(at, 1, scratch.path().string());
        EXPECT_EQ(cgroup::quota_cpus(c.self_cgroup, mountinfo), c.cpus);
    }
}

#endif

}  // namespace
}  // namespace olvadin::platform
