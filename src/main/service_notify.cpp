#include "src/main/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace burrow {

bool service_manager_listens() {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  return socket_name != nullptr && socket_name[0] != '\0';
}

bool notify_service_manager(std::string_view state) {
  if (!service_manager_listens()) return false;
  const std::string name = std::getenv("NOTIFY_SOCKET");
  if ((name[0] != '/' && name[0] != '@') || name.size() > sizeof(sockaddr_un{}.sun_path)) {
    return false;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  // An abstract name is exactly as long as it is; a path ends at its NUL.
  const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + name.size() +
                                     (name[0] == '/' && name.size() < sizeof address.sun_path));
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
  return sent == ssize_t(state.size());
}

}  // namespace burrow
