#pragma once
// A plain reader of a UDP socket, the yardstick the endpoint is measured against under a flood:
// recvmmsg in batches, nothing looked at before the caller but what the kernel hands over.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <string_view>
#include <vector>

namespace testsupport {

// Reads `fd` until `stop`, handing `take` each datagram (up to `cap` bytes) with its IPv4 sender;
// when nothing waits, waits up to `idle_ms` for more.
template <class Take>
void read_udp_plainly(int fd, std::size_t cap, int idle_ms, const std::atomic<bool>& stop, Take take) {
  constexpr unsigned kBatch = 64;
  std::vector<char> storage(kBatch * cap);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<sockaddr_in> from(kBatch);
  while (!stop.load()) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {storage.data() + i * cap, cap};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, idle_ms);
      continue;
    }
    for (int i = 0; i < n; ++i) take(from[i], std::string_view(storage.data() + i * cap, msgs[i].msg_len));
  }
}

}  // namespace testsupport
