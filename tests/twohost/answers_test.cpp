// Answers to strangers never hold the peer's messages: the test agent (A, 10.216.1.1) is in a
// session with this process (the peer, 10.216.1.2, in a second namespace joined by a veth, sending
// its heartbeats), while pairing requests arrive from 400 addresses of the same subnet that nobody
// holds (forged with a raw socket), fast. A answers each "busy"; every answer waits about 3 s for an
// ARP reply that never comes. Meanwhile A is asked for 16 trust updates to the peer, one every
// 150 ms: each must reach the peer, as it does without the flood. After the flood an honest
// computer (10.216.1.3, next to the peer) asks too and hears "busy": the answers still leave.
//
// Usage: twohost_answers_test <session_agent>. Exit 0 pass, 1 fail, 77 skipped (not root, no ip).
// TWOHOST_PREFIX names the namespaces (default "s17ans").
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>

#include "rig.h"

namespace {

using namespace rig;

constexpr const char* kAgentAddr = "10.216.1.1";
constexpr const char* kPeerAddr = "10.216.1.2";
constexpr const char* kHonestAddr = "10.216.1.3";
constexpr int kForged = 400;  // 10.216.0.10 .. 10.216.0.209 and 10.216.1.10 .. 10.216.1.209
constexpr int kRequestsPerSecond = 20000;
constexpr int kUpdates = 16;
constexpr const char* kHeartbeat =
    R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"Heartbeat","evt_data":""},"source_addr":""})";
constexpr const char* kPairRequest =
    R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestPair","evt_data":{"monitors":[],"os_info":"L",)"
    R"("addr":"","name":"x","device_id":"d","session_id":"s","dir":"Right","trust_uuid":"t","automatic":true}},)"
    R"("source_addr":""})";

constexpr const char* kHonestRequest =
    R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"RequestPair","evt_data":{"monitors":[],"os_info":"L",)"
    R"("addr":"","name":"h","device_id":"h","session_id":"h","dir":"Right","trust_uuid":"h","automatic":false}},)"
    R"("source_addr":""})";

sockaddr_in address_of(const std::string& ip, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// The i-th address nobody holds (the two held ones, 10.216.1.1 and .2, are left out).
in_addr_t forged(int i) {
  const std::uint32_t base = ntohl(inet_addr(i < kForged / 2 ? "10.216.0.10" : "10.216.1.10"));
  return htonl(base + static_cast<std::uint32_t>(i % (kForged / 2)));
}

// Pairing requests from the forged addresses, one IPv4 packet each, built by hand (IPPROTO_RAW).
class Flood {
 public:
  Flood() : fd_(socket(AF_INET, SOCK_RAW, IPPROTO_RAW)) { check(fd_ >= 0, "raw socket"); }
  ~Flood() {
    stop();
    close(fd_);
  }
  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint64_t sent() const { return sent_; }

 private:
  void run() {
    const std::size_t payload = std::strlen(kPairRequest);
    std::vector<char> packet(sizeof(iphdr) + sizeof(udphdr) + payload);
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), kPairRequest, payload);
    ip->ihl = 5;
    ip->version = 4;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    ip->daddr = inet_addr(kAgentAddr);
    udp->source = htons(40001);
    udp->dest = htons(40001);
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload));
    udp->check = 0;  // none: allowed over IPv4
    const sockaddr_in to = address_of(kAgentAddr, 40001);
    // Paced by the millisecond, so a slow moment is made up for and the rate holds on average.
    const auto start = Clock::now();
    std::uint64_t i = 0;
    while (!stopping_) {
      const auto due =
          static_cast<std::uint64_t>(std::chrono::duration<double>(Clock::now() - start).count() * kRequestsPerSecond);
      for (; i < due && !stopping_; ++i) {
        ip->saddr = forged(static_cast<int>(i % kForged));
        if (sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
          ++sent_;
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  int fd_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
};

// The peer's end: its endpoint socket at 10.216.1.2:40001, a heartbeat to A each second, and what
// A sends it, the trust updates noted with their arrival.
class Peer {
 public:
  Peer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in at = address_of(kPeerAddr, 40001);
    check(fd_ >= 0 && bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0, "bind the peer");
    timeval tv{0, 100 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    receiver_ = std::thread([this] { receive(); });
    beats_ = std::thread([this] { beat(); });
  }
  ~Peer() {
    stopping_ = true;
    receiver_.join();
    beats_.join();
    close(fd_);
  }
  std::map<std::string, Clock::time_point> updates() {
    std::lock_guard lk(m_);
    return updates_;
  }

 private:
  void receive() {
    char buf[65536];
    while (!stopping_) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      try {
        const json j = json::parse(std::string(buf, static_cast<std::size_t>(n)));
        const json& m = j.at("evt_data");
        if (m.at("evt_type") != "TrustUpdate") continue;
        std::lock_guard lk(m_);
        updates_.emplace(m.at("evt_data").at("trust_uuid").get<std::string>(), Clock::now());
      } catch (const std::exception&) {
      }
    }
  }
  void beat() {
    const sockaddr_in to = address_of(kAgentAddr, 40001);
    for (auto at = Clock::now(); !stopping_; at += 1s) {
      (void)sendto(fd_, kHeartbeat, std::strlen(kHeartbeat), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      while (!stopping_ && Clock::now() < at + 1s) std::this_thread::sleep_for(20ms);
    }
  }

  int fd_;
  std::atomic<bool> stopping_{false};
  std::thread receiver_, beats_;
  std::mutex m_;
  std::map<std::string, Clock::time_point> updates_;
};

// Neighbour entries in `ns` still waiting for, or given up on, an ARP reply.
int unresolved_neighbours(const std::string& ns) {
  std::string out;
  run({"ip", "-n", ns, "neigh", "show"}, &out);
  int n = 0;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);)
    if (l.find("INCOMPLETE") != std::string::npos || l.find("FAILED") != std::string::npos) ++n;
  return n;
}

// The most any UDP socket in `ns` holds of what it sent and the system has not let go yet (ss's
// skmem "t": an answer waiting for ARP stays counted there).
std::size_t largest_send_queue(const std::string& ns) {
  std::string out;
  run({"ip", "netns", "exec", ns, "ss", "-uamn"}, &out);
  std::size_t most = 0;
  for (std::size_t at = out.find(",t"); at != std::string::npos; at = out.find(",t", at + 1)) {
    if (at + 2 < out.size() && std::isdigit(static_cast<unsigned char>(out[at + 2])))
      most = std::max<std::size_t>(most, std::strtoull(out.c_str() + at + 2, nullptr, 10));
  }
  return most;
}

void scenario(const std::string& agent_path) {
  const char* env_prefix = std::getenv("TWOHOST_PREFIX");
  const std::string prefix = env_prefix && *env_prefix ? env_prefix : "s17ans";
  remove_stale_namespaces(prefix);
  const std::string tag = std::to_string(getpid());
  const std::string nsA = prefix + "a-" + tag, nsB = prefix + "b-" + tag;
  Namespaces nss;
  // A /23: the forged addresses are on the link, so A's answers to them wait for ARP.
  link_two(nss, nsA, nsB, "va" + tag, "vb" + tag, std::string(kAgentAddr) + "/23", std::string(kPeerAddr) + "/23");
  {
    const int nsfd = open(("/var/run/netns/" + nsB).c_str(), O_RDONLY | O_CLOEXEC);
    check(nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0, "enter the peer's namespace");
    close(nsfd);
  }
  const TempDir home("answers");
  Agent agent("A", nsA, agent_path, {"HOME=" + home.path.string()});
  try {
    check(agent.wait_for([](const json& j) { return j.contains("ready"); }, 0, 2 * kPatience), "agent starts");
    Peer peer;
    agent.call("rdp_complete_connection", {{"addr", kPeerAddr}});
    check(agent.call("agent.state")["peer_addr"] == kPeerAddr, "in a session with the peer");
    std::this_thread::sleep_for(1500ms);  // heartbeats both ways: each side knows the other's link address

    Flood flood;
    flood.start();
    std::this_thread::sleep_for(2s);  // the answers' ARP waits pile up
    std::map<std::string, Clock::time_point> asked;
    for (int i = 0; i < kUpdates; ++i) {
      const std::string token = "t-" + std::to_string(i);
      asked[token] = Clock::now();
      agent.write_line(
          json{{"id", 10000 + i}, {"cmd", "rdp_trust_current_peer"}, {"args", {{"trustUuid", token}}}}.dump());
      std::this_thread::sleep_for(150ms);
    }
    const int waiting_arp = unresolved_neighbours(nsA);
    const std::size_t held = largest_send_queue(nsA);
    std::this_thread::sleep_for(1s);
    flood.stop();
    step("flood: " + std::to_string(flood.sent()) + " pairing requests from " + std::to_string(kForged) +
         " addresses nobody holds; " + std::to_string(waiting_arp) + " of them waited for ARP at A");
    check(waiting_arp >= kForged / 4, "A's answers wait for ARP (the rig forges what it claims)");
    step("the most one of A's sockets held unsent: " + std::to_string(held) + " bytes");
    check(held <= 1024 * 1024, "what the answers hold in the system stays small (" + std::to_string(held) + " bytes)");
    check(agent.call("agent.state")["peer_addr"] == kPeerAddr, "the session held through the flood");

    wait_until([&] { return peer.updates().size() == static_cast<std::size_t>(kUpdates); }, 5s);
    const auto got = peer.updates();
    std::string delays;
    for (const auto& [token, at] : asked) {
      const auto it = got.find(token);
      delays +=
          " " +
          (it == got.end()
               ? std::string("lost")
               : std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(it->second - at).count()) + "ms");
    }
    step("trust updates to the peer:" + delays);
    check(got.size() == static_cast<std::size_t>(kUpdates),
          "the peer got " + std::to_string(got.size()) + " of " + std::to_string(kUpdates) + " trust updates");

    // An honest computer's request after the flood: answered once what waits ahead of it has left.
    must({"ip", "-n", nsB, "addr", "add", std::string(kHonestAddr) + "/23", "dev", "vb" + tag});
    const int honest = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in honest_at = address_of(kHonestAddr, 40001);
    check(honest >= 0 && bind(honest, reinterpret_cast<const sockaddr*>(&honest_at), sizeof honest_at) == 0,
          "bind the honest computer");
    timeval tv{0, 200 * 1000};
    setsockopt(honest, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const sockaddr_in agent_at = address_of(kAgentAddr, 40001);
    bool refused_busy = false;
    const auto asked_at = Clock::now();
    for (auto next = Clock::now(); !refused_busy && Clock::now() - asked_at < kPatience;) {
      if (Clock::now() >= next) {
        (void)sendto(honest, kHonestRequest, std::strlen(kHonestRequest), 0,
                     reinterpret_cast<const sockaddr*>(&agent_at), sizeof agent_at);
        next += 1s;
      }
      char buf[65536];
      const ssize_t n = recv(honest, buf, sizeof buf, 0);
      if (n <= 0) continue;
      try {
        const json m = json::parse(std::string(buf, static_cast<std::size_t>(n))).at("evt_data");
        refused_busy = m.at("evt_type") == "RequestReject" && m.at("evt_data").value("reason", "") == "busy";
      } catch (const std::exception&) {
      }
    }
    close(honest);
    step("an honest computer's request after the flood: " +
         std::string(
             refused_busy
                 ? "refused as busy after " +
                       std::to_string(
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked_at).count()) +
                       " ms"
                 : "NO ANSWER"));
    check(refused_busy, "the honest computer hears busy after the flood");
  } catch (...) {
    agent.dump_tail();
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: twohost_answers_test <session_agent>\n";
    return 2;
  }
  const std::string agent_path = argv[1];
  return run_scenario([] { return run({"ip", "-V"}) == 0; }, "ip", [&] { scenario(agent_path); });
}
