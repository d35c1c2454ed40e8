#pragma once

#include <string_view>

namespace burrow {

// Whether a service manager waits for word from this process: it named its notification
// socket in NOTIFY_SOCKET.
bool service_manager_listens();

// Tells the service manager the service's state ("READY=1\nSTATUS=..."), by its
// notification protocol: one datagram to the AF_UNIX socket that NOTIFY_SOCKET names, a
// path, or an abstract name written with a leading "@". Without NOTIFY_SOCKET it does
// nothing. False when the datagram could not be sent; the service goes on regardless.
bool notify_service_manager(std::string_view state);

}  // namespace burrow
