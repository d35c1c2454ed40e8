#include "lib/base/usable_cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <vector>

namespace burrow {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

std::optional<int64_t> parse_int(std::string_view s) {
  s = trim(s);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// CPUs a quota of `quota` in every `period` allows, rounded up; nothing for no quota.
std::optional<unsigned> cpus_of(std::optional<int64_t> quota, std::optional<int64_t> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return unsigned(std::min<int64_t>((*quota + *period - 1) / *period, UINT32_MAX));
}

enum class Version { v1, v2 };

// The process's group in a hierarchy that holds the CPU controller.
struct Group {
  Version version;
  std::string_view path;
};

// Lines "0::/path" (v2) and "N:cpu,cpuacct:/path" (v1, the controllers in any order).
std::vector<Group> cpu_groups(std::string_view self_cgroup) {
  std::vector<Group> groups;
  for (std::string_view line : split(self_cgroup, '\n')) {
    const size_t first = line.find(':');
    const size_t second = line.find(':', first == line.npos ? first : first + 1);
    if (second == line.npos) continue;
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = trim(line.substr(second + 1));
    if (line.substr(0, first) == "0" && controllers.empty()) {
      groups.push_back({Version::v2, path});
    } else if (std::ranges::count(split(controllers, ','), "cpu") > 0) {
      groups.push_back({Version::v1, path});
    }
  }
  return groups;
}

// The kernel writes a space, tab, newline or backslash in a mounted path as \ooo.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '7'; };
    if (s[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A line of mountinfo: "36 35 98:0 /root /mount/point rw,relatime shared:1 - cgroup2
// cgroup2 rw", with any number of optional fields before the "-".
struct Mount {
  std::string root;
  std::string point;
  std::string_view type;
  std::string_view options;  // the super block's, where v1 names its controllers
};

std::optional<Mount> parse_mount(std::string_view line) {
  const std::vector<std::string_view> fields = split(trim(line), ' ');
  const auto dash = std::ranges::find(fields, "-");
  if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 4) return std::nullopt;
  return Mount{unescape(fields[3]), unescape(fields[4]), dash[1], dash[3]};
}

bool mounts(const Mount& m, Version version) {
  if (version == Version::v2) return m.type == "cgroup2";
  return m.type == "cgroup" && std::ranges::count(split(m.options, ','), "cpu") > 0;
}

// Where `path` of the hierarchy lies under the mount, if the mount shows it: its root
// must be `path` or one of its ancestors.
std::optional<std::string> directory_of(const Mount& m, std::string_view path) {
  std::string_view root = m.root == "/" ? "" : std::string_view(m.root);
  if (!path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  return (m.point == "/" && !rest.empty() ? "" : m.point) + std::string(rest);
}

std::optional<unsigned> quota_in(const std::string& dir, Version version, const ReadFile& read) {
  if (version == Version::v2) {
    const std::optional<std::string> max = read(dir + "/cpu.max");
    if (!max) return std::nullopt;
    const std::vector<std::string_view> fields = split(trim(*max), ' ');
    if (fields.size() != 2) return std::nullopt;  // "max 100000" fails to parse: none
    return cpus_of(parse_int(fields[0]), parse_int(fields[1]));
  }
  const std::optional<std::string> quota = read(dir + "/cpu.cfs_quota_us");
  const std::optional<std::string> period = read(dir + "/cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return cpus_of(parse_int(*quota), parse_int(*period));
}

std::optional<unsigned> tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The group's own quota and its ancestors' up to the mount point.
std::optional<unsigned> limit_from(std::string dir, const std::string& point, Version version,
                                   const ReadFile& read) {
  std::optional<unsigned> limit;
  for (;;) {
    limit = tighter(limit, quota_in(dir, version, read));
    if (dir.size() <= point.size()) return limit;
    dir.resize(std::max(dir.rfind('/'), point.size()));
  }
}

std::optional<std::string> read_whole(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

std::optional<unsigned> cgroup_cpu_limit(std::string_view self_cgroup, std::string_view mountinfo,
                                         const ReadFile& read) {
  std::optional<unsigned> limit;
  for (const Group& group : cpu_groups(self_cgroup)) {
    for (std::string_view line : split(mountinfo, '\n')) {
      const std::optional<Mount> m = parse_mount(line);
      if (!m || !mounts(*m, group.version)) continue;
      const std::optional<std::string> dir = directory_of(*m, group.path);
      if (!dir) continue;
      limit = tighter(limit, limit_from(*dir, m->point, group.version, read));
      break;  // the same hierarchy mounted again shows the same files
    }
  }
  return limit;
}

unsigned usable_cpus(unsigned affinity, std::optional<unsigned> limit) {
  return std::max(1u, limit ? std::min(affinity, *limit) : affinity);
}

unsigned affinity_cpus() {
  // The mask is as large as the kernel's, which may exceed cpu_set_t's 1024 CPUs: the
  // call fails with EINVAL until it is.
  for (size_t cpus = CPU_SETSIZE; cpus <= (size_t{1} << 22); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) return 1;
    const size_t size = CPU_ALLOC_SIZE(cpus);
    const int got = sched_getaffinity(0, size, set);
    const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (got == 0) return unsigned(std::max(count, 1));
    if (errno != EINVAL) return 1;
  }
  return 1;
}

unsigned read_usable_cpus() {
  const std::optional<std::string> self_cgroup = read_whole("/proc/self/cgroup");
  const std::optional<std::string> mountinfo = read_whole("/proc/self/mountinfo");
  if (!self_cgroup || !mountinfo) return usable_cpus(affinity_cpus(), std::nullopt);
  return usable_cpus(affinity_cpus(), cgroup_cpu_limit(*self_cgroup, *mountinfo, read_whole));
}

}  // namespace burrow
