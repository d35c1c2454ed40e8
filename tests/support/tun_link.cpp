#include "tests/support/tun_link.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

namespace burrow::testing {
namespace {

std::string errno_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Whether this process may make a network namespace: root is not always enough (a
// container may forbid it). Tried in a throwaway child so this process stays where it is.
bool can_unshare_netns() {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

std::optional<std::string> probe_tun() {
  if (::geteuid() != 0) return "needs root to create network namespaces and TUN devices";
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno_text("cannot open /dev/net/tun");
  ::close(fd);
  if (!can_unshare_netns()) return "cannot create a network namespace here";
  if (!run_command({"ip", "-V"}).ok()) return "the ip command (iproute2) is missing";
  return std::nullopt;
}

// IFNAMSIZ is 16 with the terminator: "bt" + pid (at most 7 digits) + "n" + counter fits.
std::string unique_ifname() {
  static std::atomic<unsigned> counter{0};
  return "bt" + std::to_string(::getpid()) + "n" + std::to_string(counter.fetch_add(1) % 10000);
}

Result<int> open_tun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno_text("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto error = errno_text("TUNSETIFF");
    ::close(fd);
    return fail(error);
  }
  return fd;
}

Status ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_command(argv, std::chrono::seconds(10));
  if (r.ok()) return {};
  std::string line;
  for (const auto& a : argv) line += a + " ";
  return fail(line + "failed: " + r.output);
}

}  // namespace

std::optional<std::string> tun_unavailable_reason() {
  static const std::optional<std::string> reason = probe_tun();
  return reason;
}

// The TUN is created here, in the test's own namespace, and then moved into the link's
// namespace with `ip link set dev X netns NS`. The other way, setns() into the namespace
// around TUNSETIFF, switches the namespace of the calling thread only: every failure path
// would have to switch back, and a missed one would leave the test thread (and every
// socket it opens later) in the wrong namespace while the process's other threads stay
// outside. Moving the device needs no such care; the descriptor stays bound to the device
// wherever it lives. Until the move the device is down and has no address, so it is inert
// in the host namespace, and its unique name keeps it from meeting another test's.
Result<TunLink> TunLink::create(const TunLinkConfig& config) {
  if (auto reason = tun_unavailable_reason()) return fail(*reason);
  auto netns = NetNamespace::create();
  if (!netns) return std::unexpected(netns.error());
  std::string ifname = unique_ifname();
  auto fd = open_tun(ifname);
  if (!fd) return std::unexpected(fd.error());
  // From here on the link owns the namespace and the descriptor, so a failure below
  // removes both.
  TunLink link(std::move(*netns), *fd, ifname, config.mtu);
  const std::string& ns = link.netns_name();
  if (auto s = ip({"link", "set", "dev", ifname, "netns", ns}); !s)
    return std::unexpected(s.error());
  // No link-local address (set before the link is up, or the kernel makes one at once):
  // without one the kernel sends no router solicitations down the link.
  for (std::vector<std::string> args : {std::vector<std::string>{"addrgenmode", "none"},
                                        {"mtu", std::to_string(config.mtu)},
                                        {"txqueuelen", std::to_string(config.queue_length)},
                                        {"up"}}) {
    args.insert(args.begin(), {"-n", ns, "link", "set", "dev", ifname});
    if (auto s = ip(args); !s) return std::unexpected(s.error());
  }
  for (const auto& address : config.kernel_addresses) {
    std::vector<std::string> args{"-n", ns, "addr", "add", address, "dev", ifname};
    if (address.find(':') != std::string::npos) args.push_back("nodad");
    if (auto s = ip(args); !s) return std::unexpected(s.error());
  }
  return link;
}

TunLink::TunLink(TunLink&& other) noexcept
    : netns_(std::move(other.netns_)),
      fd_(std::exchange(other.fd_, -1)),
      ifname_(std::move(other.ifname_)),
      mtu_(other.mtu_) {}

TunLink& TunLink::operator=(TunLink&& other) noexcept {
  if (this != &other) {
    close_fd();
    netns_ = std::move(other.netns_);
    fd_ = std::exchange(other.fd_, -1);
    ifname_ = std::move(other.ifname_);
    mtu_ = other.mtu_;
  }
  return *this;
}

TunLink::~TunLink() {
  close_fd();
}

void TunLink::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status TunLink::write(Bytes packet) {
  ssize_t n = ::write(fd_, packet.data(), packet.size());
  if (n < 0) return fail(errno_text("write to TUN"));
  if (size_t(n) != packet.size()) return fail("short write to TUN");
  return {};
}

std::optional<Packet> TunLink::try_read() {
  uint8_t buf[65536];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return Packet::copy_of(Bytes(buf, size_t(n)));
}

std::optional<Packet> TunLink::read(Duration timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto p = try_read()) return p;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) < 0 && errno != EINTR) return std::nullopt;
  }
}

}  // namespace burrow::testing
