#pragma once
// Reading UDP datagrams in batches, with the kernel's receive coalescing where it offers it: a
// run of same-sized datagrams from one sender (what the peer's segmented send or the device's
// GRO made) arrives as one buffer and one trip through the kernel's receive path, and is cut
// back into its datagrams here before QUIC sees them.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zinq::endpoint::detail {

// Asks the kernel to coalesce received datagrams on `fd` (UDP_GRO). False where it refuses
// (kernels without it say ENOPROTOOPT): the socket then takes datagrams one by one, which the
// same receive path reads.
bool enable_receive_coalescing(int fd);

// Tests clear it to bind sockets as a kernel without coalescing would leave them.
extern std::atomic<bool> receive_coalescing_allowed;

// The most datagrams the kernel puts in one coalesced receive.
inline constexpr std::size_t kMaxCoalescedDatagrams = 64;

// The datagram size the kernel reports for a coalesced receive (every one full but the last),
// 0 where the control data carries none: the buffer is one datagram.
std::size_t coalesced_segment_size(const msghdr& hdr);

// Calls `f(data, len)` for each datagram of a receive of `len` bytes cut in `segment`-byte
// pieces, the last one possibly shorter; `segment` 0 (or at least `len`) is one datagram.
template <typename F>
void for_each_datagram(const std::uint8_t* data, std::size_t len, std::size_t segment, F&& f) {
  if (segment == 0 || segment >= len) {
    f(data, len);
    return;
  }
  for (std::size_t at = 0; at < len; at += segment) {
    f(data + at, len - at < segment ? len - at : segment);
  }
}

// One batch receive's bookkeeping: per message its slot, its sender and its control data.
class DatagramBatch {
 public:
  static constexpr std::size_t kMessages = 16;

  // Takes up to `want` (at most kMessages) messages without waiting, message i into
  // slots + i * slot_bytes. Returns how many, 0 when nothing waits, -1 with errno set.
  int receive(int fd, std::uint8_t* slots, std::size_t slot_bytes, std::size_t want);

  [[nodiscard]] const msghdr& header(std::size_t i) const { return msgs_[i].msg_hdr; }
  [[nodiscard]] std::size_t length(std::size_t i) const { return msgs_[i].msg_len; }
  [[nodiscard]] const std::uint8_t* data(std::size_t i) const {
    return static_cast<const std::uint8_t*>(iovs_[i].iov_base);
  }
  // The kernel cut a message short: its slot was smaller than what arrived, or its control
  // data did not fit, so a coalesced buffer's segment size may be lost and it cannot be cut.
  [[nodiscard]] bool truncated(std::size_t i) const {
    return (msgs_[i].msg_hdr.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  }

 private:
  // Room for the segment size (an int) and a little more the kernel might add.
  static constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(int)) * 2;
  std::array<mmsghdr, kMessages> msgs_{};
  std::array<iovec, kMessages> iovs_{};
  std::array<sockaddr_storage, kMessages> names_{};
  alignas(cmsghdr) std::array<std::array<char, kControlBytes>, kMessages> control_{};
};

}  // namespace zinq::endpoint::detail
