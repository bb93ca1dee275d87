/*
 * Turns on receive coalescing for a socket, reads messages in batches without blocking, and finds
 * the segment size in a message's control data. A batch fills the object's header array, and the
 * size is later read from one of those headers. The next receive overwrites them, so each batch
 * must be used up first.
 */
#include "udp_receive.hpp"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

namespace zinq::endpoint::detail {

std::atomic<bool> receive_coalescing_allowed{true};

bool enable_receive_coalescing(int fd) {
  if (!receive_coalescing_allowed.load(std::memory_order_relaxed)) {
    errno = ENOPROTOOPT;
    return false;
  }
  const int on = 1;
  return ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::size_t coalesced_segment_size(const msghdr& hdr) {
  // CMSG_NXTHDR takes a non-const msghdr; nothing is written through this pointer.
  auto* m = const_cast<msghdr*>(&hdr);
  for (cmsghdr* cm = CMSG_FIRSTHDR(m); cm != nullptr; cm = CMSG_NXTHDR(m, cm)) {
    if (cm->cmsg_level != SOL_UDP || cm->cmsg_type != UDP_GRO) continue;
    if (cm->cmsg_len < CMSG_LEN(sizeof(int))) continue;  // the kernel always writes an int
    int size = 0;
    std::memcpy(&size, CMSG_DATA(cm), sizeof size);
    return size > 0 ? static_cast<std::size_t>(size) : 0;
  }
  return 0;
}

int DatagramBatch::receive(int fd, std::uint8_t* slots, std::size_t slot_bytes,
                           std::size_t want) {
  if (want > kMessages) want = kMessages;
  for (std::size_t i = 0; i < want; ++i) {
    iovs_[i].iov_base = slots + i * slot_bytes;
    iovs_[i].iov_len = slot_bytes;
    // The kernel overwrites the name length, control length and flags, so a header reused as it
    // stands would offer only the previous message's lengths.
    msgs_[i].msg_hdr = msghdr{};
    msgs_[i].msg_hdr.msg_name = &names_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_control = control_[i].data();
    msgs_[i].msg_hdr.msg_controllen = control_[i].size();
  }
  for (;;) {
    const int n = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace zinq::endpoint::detail
