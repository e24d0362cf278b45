// The CPU quota of Linux control groups, read from texts and folders handed in, so that tests
// can give it a tree of their own instead of the system's.
#pragma once

#include <optional>
#include <string_view>

namespace olvadin::platform::cgroup {

// CPUs the CPU quotas over this process allow, each quota over its period rounded up, at least
// 1: the tightest of its own group's and those of the groups above it that the mounts show,
// cgroup v2's cpu.max and v1's cpu.cfs_quota_us over cpu.cfs_period_us alike. nullopt when no
// group has a quota. self_cgroup and mountinfo are the texts of /proc/self/cgroup and
// /proc/self/mountinfo; the quota files are read below the mount points that the latter names.
std::optional<int> quota_cpus(std::string_view self_cgroup, std::string_view mountinfo);

}  // namespace olvadin::platform::cgroup
