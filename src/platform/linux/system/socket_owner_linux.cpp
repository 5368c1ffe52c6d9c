// The owner of a local TCP socket: one exact query to the kernel's socket diagnostics
// (NETLINK_SOCK_DIAG); only where the diagnostics cannot be used at all, the /proc/net/tcp and
// tcp6 tables read through.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

constexpr unsigned kTimeWaitTimer = 3;  // idiag_timer of a time-wait socket

// What the diagnostics said about one socket.
struct DiagAnswer {
  enum Kind {
    Owner,        // a live socket with these ends, owned by `uid`
    NoOwner,      // the kernel answered: no such socket, or only one that names no owner
    NotFound,     // "no such socket" (ENOENT), which is also what a kernel without TCP diagnostics says
    Unavailable,  // no answer to go by: the query could not be made or failed otherwise
  } kind;
  std::uint32_t uid = 0;
};

// The address of `end` as the diagnostics hold it for a socket of `family`: four bytes for
// AF_INET, sixteen (an IPv4 end in its mapped form) for AF_INET6. False when `end` has no form
// in that family.
bool address_in(int family, const TcpEnd& end, __be32 out[4]) {
  std::memset(out, 0, 16);
  if (family == AF_INET) {
    if (!end.is_ipv4()) return false;
    std::memcpy(out, end.address.data() + 12, 4);
    return true;
  }
  if (family == AF_INET6) {
    std::memcpy(out, end.address.data(), 16);
    return true;
  }
  return false;
}

// Whether the reply `d` is the socket whose ends are `local` and `remote`, compared in the family
// the reply comes in: a dual-stack socket connected to an IPv4 address is answered as AF_INET6
// with its ends in the mapped form.
bool same_ends(const inet_diag_msg& d, const TcpEnd& local, const TcpEnd& remote) {
  if (d.id.idiag_sport != htons(local.port) || d.id.idiag_dport != htons(remote.port)) return false;
  __be32 src[4], dst[4];
  if (!address_in(d.idiag_family, local, src) || !address_in(d.idiag_family, remote, dst)) return false;
  const std::size_t bytes = d.idiag_family == AF_INET ? 4 : 16;
  return std::memcmp(d.id.idiag_src, src, bytes) == 0 && std::memcmp(d.id.idiag_dst, dst, bytes) == 0;
}

DiagAnswer ask_sock_diag(SocketDiagnostics use, const TcpEnd& local, const TcpEnd& remote) {
  if (use == SocketDiagnostics::Refused) return {DiagAnswer::Unavailable};
  if (use == SocketDiagnostics::Unanswered) return {DiagAnswer::NotFound};
  Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (fd.get() < 0) return {DiagAnswer::Unavailable};
  const int family = local.is_ipv4() && remote.is_ipv4() ? AF_INET : AF_INET6;

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;  // one socket, looked up by its four values
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<__u8>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  address_in(family, local, msg.req.id.idiag_src);
  address_in(family, remote, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof msg))
    return {DiagAnswer::Unavailable};

  // The kernel answers while handling the request: the reply is queued when sendto returns, so
  // this read never waits.
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (n <= 0) return {DiagAnswer::Unavailable};
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  int left = static_cast<int>(n);
  bool answered = false;
  for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {DiagAnswer::Unavailable};
      const int error = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (error == 0) continue;
      return {error == -ENOENT ? DiagAnswer::NotFound : DiagAnswer::Unavailable};
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
    answered = true;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The kernel's lookup may fall back to a listener on the same port: check every value. A
    // time-wait socket, or one no longer held by any process (inode 0), is listed with uid 0
    // whoever made it: it names no owner.
    if (!live_state(d->idiag_state) || d->idiag_timer == kTimeWaitTimer || d->idiag_inode == 0) continue;
    if (!same_ends(*d, local, remote)) continue;
    return {DiagAnswer::Owner, d->idiag_uid};
  }
  return {answered ? DiagAnswer::NoOwner : DiagAnswer::Unavailable};
}

std::optional<std::string> read_table(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  explicit SystemSocketOwner(SystemSocketOwnerOptions options) : options_(std::move(options)) {}

  std::optional<std::uint32_t> owner_of(const TcpEnd& local, const TcpEnd& remote) override {
    const auto use = options_.socket_diagnostics;
    const auto answer = ask_sock_diag(use, local, remote);
    switch (answer.kind) {
      case DiagAnswer::Owner:
        works_.store(true, std::memory_order_relaxed);
        return answer.uid;
      case DiagAnswer::NoOwner:
        works_.store(true, std::memory_order_relaxed);
        return std::nullopt;
      case DiagAnswer::NotFound:
        // Final, once the diagnostics are known to answer for TCP: a kernel without them says
        // the same. The peer's socket, which the caller holds, tells the two apart.
        if (works_.load(std::memory_order_relaxed)) return std::nullopt;
        if (const auto k = ask_sock_diag(use, remote, local).kind; k == DiagAnswer::Owner || k == DiagAnswer::NoOwner) {
          works_.store(true, std::memory_order_relaxed);
          return std::nullopt;
        }
        break;
      case DiagAnswer::Unavailable:
        break;
    }
    // The diagnostics cannot be used at all: without the tables nobody, this user included, would
    // ever be found.
    return from_tables(local, remote);
  }

 private:
  // The tables hold each socket in its own family's table: an IPv4 socket in tcp, an IPv6 one
  // (a dual-stack socket connected to an IPv4 address included, in the mapped form) in tcp6.
  std::optional<std::uint32_t> from_tables(const TcpEnd& local, const TcpEnd& remote) const {
    if (local.is_ipv4() && remote.is_ipv4()) {
      if (auto t = read_table(options_.tcp_table)) {
        if (auto uid = owner_in_proc_net_tcp(*t, false, local, remote)) return uid;
      }
    }
    if (auto t = read_table(options_.tcp6_table)) return owner_in_proc_net_tcp(*t, true, local, remote);
    return std::nullopt;
  }

  const SystemSocketOwnerOptions options_;
  std::atomic<bool> works_{false};  // the diagnostics answered for a TCP socket once
};

}  // namespace

std::shared_ptr<SocketOwner> make_system_socket_owner(SystemSocketOwnerOptions options) {
  return std::make_shared<SystemSocketOwner>(std::move(options));
}

}  // namespace platform
