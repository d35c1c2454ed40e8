#include "lib/base/udp_receive_batch.hpp"

#include <cerrno>

#include "lib/base/udp_offload.hpp"

namespace burrow {

UdpReceiveBatch::UdpReceiveBatch(size_t slots)
    : buf_(new uint8_t[slots * kSlotSize]),
      msgs_(slots),
      iovs_(slots),
      addrs_(slots),
      cmsgs_(slots) {}

size_t UdpReceiveBatch::receive(int fd, int flags) {
  // The kernel writes the lengths back into each header, so every call sets them anew.
  for (size_t k = 0; k < msgs_.size(); ++k) {
    iovs_[k] = {buf_.get() + k * kSlotSize, kSlotSize};
    msghdr& h = msgs_[k].msg_hdr;
    h = {};
    h.msg_name = &addrs_[k];
    h.msg_namelen = sizeof addrs_[k];
    h.msg_iov = &iovs_[k];
    h.msg_iovlen = 1;
    h.msg_control = cmsgs_[k].data();
    h.msg_controllen = cmsgs_[k].size();
  }
  int got;
  do {
    got = ::recvmmsg(fd, msgs_.data(), unsigned(msgs_.size()), flags, nullptr);
  } while (got < 0 && errno == EINTR);
  return got > 0 ? size_t(got) : 0;
}

UdpReceiveBatch::Message UdpReceiveBatch::operator[](size_t k) {
  const msghdr& h = msgs_[k].msg_hdr;
  return {{buf_.get() + k * kSlotSize, msgs_[k].msg_len},
          gro_segment_size(h),
          addrs_[k],
          (h.msg_flags & MSG_TRUNC) != 0};
}

}  // namespace burrow
