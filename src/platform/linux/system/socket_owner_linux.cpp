// The owner of a local TCP socket: one exact query to the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG), else the /proc/net/tcp and tcp6 tables read through.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/socket_owner.h"

namespace platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool live_state(unsigned st) {
  switch (st) {
    case 1:   // ESTABLISHED
    case 2:   // SYN_SENT
    case 4:   // FIN_WAIT1
    case 5:   // FIN_WAIT2
    case 8:   // CLOSE_WAIT
    case 9:   // LAST_ACK
    case 11:  // CLOSING
      return true;
    default:
      return false;
  }
}

void put_address(__be32 out[4], const TcpEnd& end, bool ipv4) {
  if (ipv4)
    std::memcpy(out, end.address.data() + 12, 4);
  else
    std::memcpy(out, end.address.data(), 16);
}

// nullopt: no answer to trust (the query failed or found nothing); the tables are read then.
std::optional<std::uint32_t> ask_sock_diag(const TcpEnd& local, const TcpEnd& remote) {
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return std::nullopt;
  const bool ipv4 = local.is_ipv4() && remote.is_ipv4();

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its four values
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = ipv4 ? AF_INET : AF_INET6;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  put_address(msg.req.id.idiag_src, local, ipv4);
  put_address(msg.req.id.idiag_dst, remote, ipv4);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg))
    return std::nullopt;

  // The kernel answers while handling the request: the reply is queued when sendto returns, so
  // this read never waits.
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  int left = static_cast<int>(n);
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel's lookup may fall back to a listener on the same port: check every value.
    if (!live_state(d->idiag_state) || d->id.idiag_sport != htons(local.port) ||
        d->id.idiag_dport != htons(remote.port))
      continue;
    __be32 src[4]{}, dst[4]{};
    put_address(src, local, ipv4);
    put_address(dst, remote, ipv4);
    const std::size_t bytes = ipv4 ? 4 : 16;
    if (std::memcmp(d->id.idiag_src, src, bytes) != 0 || std::memcmp(d->id.idiag_dst, dst, bytes) != 0) continue;
    return d->idiag_uid;
  }
  return std::nullopt;
}

std::optional<std::string> read_table(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

class SystemSocketOwner : public SocketOwner {
 public:
  std::optional<std::uint32_t> owner_of(const TcpEnd& local, const TcpEnd& remote) override {
    if (auto uid = ask_sock_diag(local, remote)) return uid;
    // An IPv4 connection may belong to an IPv6 socket (an IPv4-mapped address): both tables.
    if (local.is_ipv4()) {
      if (auto t = read_table("/proc/net/tcp")) {
        if (auto uid = owner_in_proc_net_tcp(*t, false, local, remote)) return uid;
      }
    }
    if (auto t = read_table("/proc/net/tcp6")) return owner_in_proc_net_tcp(*t, true, local, remote);
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<SocketOwner> make_system_socket_owner() { return std::make_shared<SystemSocketOwner>(); }

}  // namespace platform
