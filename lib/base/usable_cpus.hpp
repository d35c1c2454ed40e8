#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace burrow {

// How many CPUs this process may keep busy: those its affinity lets it run on (taskset, a
// cpuset), capped by the CPU quota of its cgroup. A container limited to one CPU on a
// large host, or a process pinned to one core, has one, however many the machine has
// online.
//
// The quota is read from the files the kernel shows: the process's group in
// /proc/self/cgroup, where that hierarchy is mounted in /proc/self/mountinfo (inside a
// container the group may be "/" at the mount's root; nothing assumes /sys/fs/cgroup),
// and the group's quota file and those of its ancestors up to the mount, since a parent's
// quota limits its children too.

// A file's text, or nothing where it cannot be read.
using ReadFile = std::function<std::optional<std::string>(const std::string& path)>;

// The CPUs the tightest quota on the process's group and its ancestors allows, rounded
// up (1.5 CPUs is 2; a quota under one CPU is 1), from the texts of /proc/self/cgroup
// and /proc/self/mountinfo and the quota files `read` finds: cgroup v2's cpu.max
// ("max 100000", "150000 100000"), v1's cpu.cfs_quota_us (-1 for none) with
// cpu.cfs_period_us. Nothing where no quota applies or none can be read.
std::optional<unsigned> cgroup_cpu_limit(std::string_view self_cgroup, std::string_view mountinfo,
                                         const ReadFile& read);

// `affinity` CPUs capped by `limit`; at least 1.
unsigned usable_cpus(unsigned affinity, std::optional<unsigned> limit);

// The CPUs in the calling thread's affinity mask, however many the machine has; at least 1.
unsigned affinity_cpus();

// The usable CPUs of this process as it is now, from the real files: read it once, at
// start, on the main thread.
unsigned read_usable_cpus();

}  // namespace burrow
