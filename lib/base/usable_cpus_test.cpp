#include "lib/base/usable_cpus.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <thread>

namespace burrow {
namespace {

// Mount lines as the kernel writes them.
constexpr std::string_view kV2Mount =
    "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 "
    "rw,nsdelegate\n";
constexpr std::string_view kV1Mounts =
    "25 22 0:22 / /sys/fs/cgroup rw,nosuid - tmpfs tmpfs ro,mode=755\n"
    "33 25 0:29 / /sys/fs/cgroup/cpuset rw,relatime shared:12 - cgroup cgroup rw,cpuset\n"
    "34 25 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:13 - cgroup cgroup "
    "rw,cpu,cpuacct\n"
    "35 25 0:31 / /sys/fs/cgroup/unified rw,relatime shared:14 - cgroup2 cgroup2 rw\n";
constexpr std::string_view kV1Cpu = "/sys/fs/cgroup/cpu,cpuacct";

struct Case {
  std::string_view name;
  std::string_view self_cgroup;
  std::string mountinfo;
  std::map<std::string, std::string> files;
  unsigned affinity;
  unsigned usable;
};

std::string v1(std::string_view dir, std::string_view file) {
  return std::string(kV1Cpu) + std::string(dir) + "/" + std::string(file);
}

const Case kCases[] = {
    {"v2_no_quota",
     "0::/user.slice/session-2.scope\n",
     std::string(kV2Mount),
     {{"/sys/fs/cgroup/user.slice/session-2.scope/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
     8,
     8},
    {"v2_quota",
     "0::/app\n",
     std::string(kV2Mount),
     {{"/sys/fs/cgroup/app/cpu.max", "200000 100000\n"}},
     8,
     2},
    {"v2_fractional_quota_rounds_up",
     "0::/app\n",
     std::string(kV2Mount),
     {{"/sys/fs/cgroup/app/cpu.max", "150000 100000\n"}},
     8,
     2},
    {"quota_below_one_cpu_is_one",
     "0::/app\n",
     std::string(kV2Mount),
     {{"/sys/fs/cgroup/app/cpu.max", "50000 100000\n"}},
     8,
     1},
    {"affinity_smaller_than_quota",
     "0::/app\n",
     std::string(kV2Mount),
     {{"/sys/fs/cgroup/app/cpu.max", "400000 100000\n"}},
     2,
     2},
    {"parent_quota_limits_the_child",
     "0::/a/b\n",
     std::string(kV2Mount),
     {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
      {"/sys/fs/cgroup/a/cpu.max", "100000 100000"}},
     8,
     1},
    {"child_tighter_than_parent",
     "0::/a/b/\n",
     std::string(kV2Mount),
     {{"/sys/fs/cgroup/a/b/cpu.max", "300000 100000\n"},
      {"/sys/fs/cgroup/a/cpu.max", "600000 100000"}},
     8,
     3},
    {"container_group_at_the_mount_root",
     "0::/\n",
     "1290 1281 0:31 / /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n",
     {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     16,
     1},
    {"container_sees_its_host_path_mounted_as_root",
     "0::/docker/4f2a\n",
     "1290 1281 0:31 /docker/4f2a /sys/fs/cgroup ro - cgroup2 cgroup rw\n",
     {{"/sys/fs/cgroup/cpu.max", "250000 100000\n"}},
     16,
     3},
    {"mounted_elsewhere_with_a_space",
     "0::/app\n",
     "40 23 0:26 / /run/my\\040groups rw - cgroup2 cgroup2 rw\n",
     {{"/run/my groups/app/cpu.max", "100000 50000\n"}},
     8,
     2},
    {"mounted_at_slash",
     "0::/app\n",
     "40 1 0:26 / / rw - cgroup2 cgroup2 rw\n",
     {{"/app/cpu.max", "300000 100000\n"}},
     8,
     3},
    {"group_outside_the_mounted_root",
     "0::/other\n",
     "1290 1281 0:31 /docker/4f2a /sys/fs/cgroup ro - cgroup2 cgroup rw\n",
     {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
     8,
     8},
    {"mounted_root_a_prefix_of_a_name_only",
     "0::/dockerx\n",
     "1290 1281 0:31 /docker /sys/fs/cgroup ro - cgroup2 cgroup rw\n",
     {{"/sys/fs/cgroup/x/cpu.max", "100000 100000\n"}, {"/sys/fs/cgroup/cpu.max", "100000 100000"}},
     8,
     8},
    {"v1_quota",
     "12:pids:/svc\n4:cpu,cpuacct:/svc\n0::/svc\n",
     std::string(kV1Mounts),
     {{v1("/svc", "cpu.cfs_quota_us"), "300000\n"}, {v1("/svc", "cpu.cfs_period_us"), "100000\n"}},
     8,
     3},
    {"v1_no_quota",
     "4:cpu,cpuacct:/svc\n",
     std::string(kV1Mounts),
     {{v1("/svc", "cpu.cfs_quota_us"), "-1\n"}, {v1("/svc", "cpu.cfs_period_us"), "100000\n"}},
     8,
     8},
    {"v1_controllers_in_the_other_order",
     "4:cpuacct,cpu:/svc\n",
     "34 25 0:30 / /cg/cpu rw - cgroup cgroup rw,cpuacct,cpu\n",
     {{"/cg/cpu/svc/cpu.cfs_quota_us", "150000"}, {"/cg/cpu/svc/cpu.cfs_period_us", "100000"}},
     8,
     2},
    {"v1_parent_quota",
     "4:cpu,cpuacct:/a/b\n",
     std::string(kV1Mounts),
     {{v1("/a/b", "cpu.cfs_quota_us"), "-1\n"},
      {v1("/a/b", "cpu.cfs_period_us"), "100000\n"},
      {v1("/a", "cpu.cfs_quota_us"), "20000\n"},
      {v1("/a", "cpu.cfs_period_us"), "100000\n"}},
     8,
     1},
    {"v1_quota_without_its_period_is_none",
     "4:cpu,cpuacct:/svc\n",
     std::string(kV1Mounts),
     {{v1("/svc", "cpu.cfs_quota_us"), "100000\n"}},
     8,
     8},
    {"cpuset_is_not_cpu",
     "3:cpuset:/svc\n",
     std::string(kV1Mounts),
     {{"/sys/fs/cgroup/cpuset/svc/cpu.cfs_quota_us", "100000"},
      {"/sys/fs/cgroup/cpuset/svc/cpu.cfs_period_us", "100000"}},
     8,
     8},
    {"hybrid_v1_cpu_beside_v2",
     "4:cpu,cpuacct:/svc\n0::/svc\n",
     std::string(kV1Mounts),
     {{v1("/svc", "cpu.cfs_quota_us"), "200000\n"},
      {v1("/svc", "cpu.cfs_period_us"), "100000\n"},
      {"/sys/fs/cgroup/unified/svc/cpu.max", "max 100000\n"}},
     8,
     2},
    {"unreadable_quota_files", "0::/app\n", std::string(kV2Mount), {}, 6, 6},
    {"no_cgroup_mounted", "0::/app\n", "", {{"/sys/fs/cgroup/app/cpu.max", "100000 100000"}}, 6, 6},
    {"garbled_files",
     "0::/app\n4:cpu:/app\nnonsense\n",
     std::string(kV2Mount) + "garbage - line\n",
     {{"/sys/fs/cgroup/app/cpu.max", "lots 100000"}, {"/sys/fs/cgroup/cpu.max", "0 100000"}},
     6,
     6},
    {"never_below_one", "", "", {}, 0, 1},
};

class UsableCpus : public testing::TestWithParam<Case> {};

TEST_P(UsableCpus, AffinityCappedByTheQuota) {
  const Case& c = GetParam();
  const ReadFile read = [&c](const std::string& path) -> std::optional<std::string> {
    auto it = c.files.find(path);
    if (it == c.files.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(usable_cpus(c.affinity, cgroup_cpu_limit(c.self_cgroup, c.mountinfo, read)), c.usable);
}

INSTANTIATE_TEST_SUITE_P(Files, UsableCpus, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The calling thread's mask, as taskset narrows it.
TEST(AffinityCpus, CountsTheThreadsMask) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(affinity_cpus(), unsigned(CPU_COUNT(&all)));
  EXPECT_LE(read_usable_cpus(), affinity_cpus());

  unsigned narrowed = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    if (sched_setaffinity(0, sizeof one, &one) == 0) narrowed = read_usable_cpus();
  }).join();
  EXPECT_EQ(narrowed, 1u);
}

}  // namespace
}  // namespace burrow
