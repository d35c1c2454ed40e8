#include "bench/e2e_load/stream.hpp"

#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/e2e_load/net.hpp"
#include "bench/e2e_load/seeded_stream.hpp"

namespace burrow::e2e_load {
namespace {

constexpr auto kConnectionWait = std::chrono::seconds(30);
constexpr auto kStall = std::chrono::seconds(10);
constexpr size_t kChunk = 256 * 1024;  // a multiple of 8: see SeededStream::fill

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) die("sha256");
  }
  void add(const uint8_t* data, size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex() {
    uint8_t digest[32];
    unsigned size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    std::string text;
    char two[3];
    for (unsigned i = 0; i < size; ++i) {
      std::snprintf(two, sizeof two, "%02x", digest[i]);
      text += two;
    }
    return text;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

// The one connection of a transfer, made or taken as the peer says; an invalid Fd, with
// the reason printed, when it did not come in time.
Fd open_connection(const StreamPeer& peer) {
  if (!peer.listen) {
    Fd fd = connect_within_timeout(peer.address);
    if (!fd.valid()) std::fprintf(stderr, "e2e_load: could not connect\n");
    return fd;
  }
  Fd listener = reuseport_socket(SOCK_STREAM, ntohs(peer.address.sin_port));
  if (!wait_ready(listener.get(), POLLIN, kConnectionWait)) {
    std::fprintf(stderr, "e2e_load: nobody connected\n");
    return Fd();
  }
  return Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
}

void report(uint64_t bytes, Sha256& sha, Clock::time_point start) {
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("bytes %llu sha256 %s mbit_s %.0f\n", (unsigned long long)bytes, sha.hex().c_str(),
              seconds > 0 ? double(bytes) * 8 / seconds / 1e6 : 0.0);
}

// Writes all of `data`, waiting while the socket is full; false when it failed or stalled.
bool send_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n, size -= size_t(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else if (!wait_ready(fd, POLLOUT, kStall)) {
      return false;
    }
  }
  return true;
}

}  // namespace

int run_stream_send(const StreamPeer& peer, uint64_t bytes, uint64_t seed) {
  Fd fd = open_connection(peer);
  if (!fd.valid()) return 1;
  const auto start = Clock::now();
  SeededStream stream(seed);
  Sha256 sha;
  std::vector<uint8_t> chunk(kChunk);
  for (uint64_t sent = 0; sent < bytes;) {
    const size_t size = size_t(std::min<uint64_t>(kChunk, bytes - sent));
    stream.fill(std::span(chunk).first(size));
    sha.add(chunk.data(), size);
    if (!send_all(fd.get(), chunk.data(), size)) {
      std::fprintf(stderr, "e2e_load: sending failed after %llu bytes\n", (unsigned long long)sent);
      return 1;
    }
    sent += size;
  }
  // The end of the stream, then the peer's close: the time covers the delivery.
  ::shutdown(fd.get(), SHUT_WR);
  char rest[4096];
  while (wait_ready(fd.get(), POLLIN, kStall) && ::recv(fd.get(), rest, sizeof rest, 0) > 0) {
  }
  report(bytes, sha, start);
  return 0;
}

int run_stream_receive(const StreamPeer& peer) {
  Fd fd = open_connection(peer);
  if (!fd.valid()) return 1;
  const auto start = Clock::now();
  Sha256 sha;
  std::vector<uint8_t> chunk(kChunk);
  uint64_t received = 0;
  for (;;) {
    const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
    if (n == 0) break;
    if (n > 0) {
      sha.add(chunk.data(), size_t(n));
      received += uint64_t(n);
    } else if ((errno != EAGAIN && errno != EINTR) || !wait_ready(fd.get(), POLLIN, kStall)) {
      std::fprintf(stderr, "e2e_load: receiving failed after %llu bytes\n",
                   (unsigned long long)received);
      report(received, sha, start);
      return 1;
    }
  }
  report(received, sha, start);
  return 0;
}

}  // namespace burrow::e2e_load
