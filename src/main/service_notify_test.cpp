#include "src/main/service_notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace burrow {
namespace {

// A datagram socket bound where NOTIFY_SOCKET will name it, as the service manager's is.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  }
  ~NotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::string receive() {
    char buffer[512];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    return n < 0 ? "(nothing)" : std::string(buffer, size_t(n));
  }

 private:
  int fd_;
  bool bound_ = false;
};

TEST(ServiceNotify, OneDatagramToAPathOrAnAbstractName) {
  const std::string path = testing::TempDir() + "notify-" + std::to_string(getpid());
  ::unlink(path.c_str());
  for (const std::string& name : {path, "@burrow-notify-" + std::to_string(getpid())}) {
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound()) << name;
    EXPECT_TRUE(service_manager_listens());
    const std::string state = "READY=1\nSTATUS=TCP on 192.168.4.28:21906";
    EXPECT_TRUE(notify_service_manager(state)) << name;
    EXPECT_EQ(manager.receive(), state) << name;
  }
  ::unlink(path.c_str());
}

TEST(ServiceNotify, NothingWithoutASocketToName) {
  for (const char* name : {"", "relative/path", "/nonexistent/burrow/notify"}) {
    ::setenv("NOTIFY_SOCKET", name, 1);
    EXPECT_FALSE(notify_service_manager("READY=1")) << name;
  }
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_FALSE(service_manager_listens());
  EXPECT_FALSE(notify_service_manager("READY=1"));
}

}  // namespace
}  // namespace burrow
