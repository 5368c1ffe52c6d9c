// This computer stands still while its peer goes on: the test agent (the real endpoint, contact
// noting and watchdog) runs in a network namespace of its own, in a session with this process,
// which is the peer: it sends a heartbeat each second from 127.0.0.2 to the agent's endpoint. The
// agent is stopped with SIGSTOP for 2.5 to 4 s, just before or just after a heartbeat, again and
// again, some of the times with another computer's datagrams arriving ahead of the heartbeats (as
// on a busy LAN, the heartbeats then wait behind them): the session stays every time. Then the
// peer falls silent, and the agent ends the session with "network_timeout", not sooner than 3 s
// after the last heartbeat.
//
// Usage: stall_test <path of session_agent>. Exit 0 pass, 1 fail, 77 skipped (not root, no ip).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "rig.h"

namespace {

using namespace rig;

constexpr const char* kPrefix = "s7stall-";
constexpr const char* kPeer = "127.0.0.2";
constexpr const char* kOther = "127.0.0.3";
constexpr const char* kHeartbeat =
    R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"Heartbeat","evt_data":""},"source_addr":""})";

// A UDP socket bound to `addr` (any port), and the agent's endpoint.
int socket_at(const char* addr) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, addr, &from.sin_addr);
  check(fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0, std::string("bind ") + addr);
  return fd;
}
sockaddr_in agent_endpoint() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(40001);
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  return to;
}

// The peer's heartbeats: one a second on a fixed schedule, from their own thread, until stopped.
class Heartbeats {
 public:
  Heartbeats() : fd_(socket_at(kPeer)) {
    start_ = Clock::now();
    thread_ = std::thread([this] { run(); });
  }
  ~Heartbeats() {
    stop();
    close(fd_);
  }
  // Stops sending; answers when the last heartbeat left.
  Clock::time_point stop() {
    {
      std::lock_guard lk(m_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return last_;
  }
  // The instant of the next heartbeat on the schedule.
  Clock::time_point next() const {
    const auto k = (Clock::now() - start_) / 1s + 1;
    return start_ + k * 1s;
  }
  // The longest time between two heartbeats that left since `since` (this process's own stall).
  Clock::duration longest_gap_since(Clock::time_point since) {
    std::lock_guard lk(m_);
    Clock::duration longest{};
    for (std::size_t i = 1; i < sent_.size(); ++i)
      if (sent_[i] >= since) longest = std::max(longest, sent_[i] - sent_[i - 1]);
    return longest;
  }

 private:
  void run() {
    sockaddr_in to = agent_endpoint();
    std::unique_lock lk(m_);
    for (auto at = start_;; at += 1s) {
      if (cv_.wait_until(lk, at, [this] { return stopping_; })) return;
      (void)sendto(fd_, kHeartbeat, std::strlen(kHeartbeat), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      last_ = Clock::now();
      sent_.push_back(last_);
    }
  }

  int fd_ = -1;
  Clock::time_point start_;
  std::mutex m_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Clock::time_point last_;
  std::vector<Clock::time_point> sent_;
  std::thread thread_;
};

std::function<bool(const json&)> ended() { return rdp_event("PeerDisconnected"); }

void scenario(const std::string& agent_path) {
  remove_stale_namespaces(kPrefix);
  const std::string ns = kPrefix + std::to_string(getpid());
  Namespaces nss;
  must({"ip", "netns", "add", ns});
  nss.names.push_back(ns);
  must({"ip", "-n", ns, "link", "set", "lo", "up"});
  // This thread joins the namespace too: the peer's socket lives there (threads made later inherit it).
  {
    const int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    check(nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0, "enter the namespace");
    close(nsfd);
  }
  const TempDir home("stall");
  Agent agent("A", ns, agent_path, {"HOME=" + home.path.string()});
  try {
    check(agent.wait_for([](const json& j) { return j.contains("ready"); }, 0, 2 * kPatience), "agent starts");
    Heartbeats peer;
    agent.call("rdp_complete_connection", {{"addr", kPeer}});
    const auto in_session = [&] { return agent.call("agent.state")["peer_addr"] == kPeer; };
    check(in_session(), "in a session with the peer");
    std::this_thread::sleep_for(2s);

    // Another computer's datagrams: harmless to the session, but read first.
    const int other = socket_at(kOther);
    const auto other_sends = [&, to = agent_endpoint()] {
      for (int i = 0; i < 2000; ++i)
        (void)sendto(other, kHeartbeat, std::strlen(kHeartbeat), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    struct Trial {
      std::chrono::milliseconds stopped;
      bool before_a_heartbeat;
      bool others_ahead;
    };
    const Trial trials[] = {{2500ms, true, true},  {2500ms, false, false}, {3000ms, true, true}, {3000ms, false, false},
                            {3500ms, true, true},  {3500ms, false, false}, {4000ms, true, true}, {4000ms, false, false},
                            {3500ms, true, false}, {2500ms, true, false}};
    int kept = 0;
    for (std::size_t i = 0, tries = 0; i < std::size(trials); ++tries) {
      check(tries < std::size(trials) + 5, "this process itself stood still too often to judge");
      const Trial& t = trials[i];
      const auto beat = peer.next();
      std::this_thread::sleep_until(t.before_a_heartbeat ? beat - 100ms : beat + 100ms);
      const size_t mark = agent.mark();
      const auto began = Clock::now();
      check(kill(agent.pid(), SIGSTOP) == 0, "stop the agent");
      if (t.others_ahead) other_sends();
      std::this_thread::sleep_until(began + t.stopped);
      kill(agent.pid(), SIGCONT);
      // Its watchdog looks several times after the resumption; an end for its own stall shows now.
      std::this_thread::sleep_for(2500ms);
      const bool stayed = in_session() && agent.count(ended(), mark) == 0;
      if (peer.longest_gap_since(began) > 2s) {
        step("the peer itself stood still during this trial; it is tried again");
        if (!stayed) agent.call("rdp_complete_connection", {{"addr", kPeer}});
        continue;
      }
      step("stopped " + std::to_string(t.stopped.count()) + " ms " +
           (t.before_a_heartbeat ? "just before" : "just after") + " a heartbeat" +
           (t.others_ahead ? ", another computer's datagrams ahead of it" : "") + ": " +
           (stayed ? "the session stayed" : "the session ENDED"));
      if (stayed) ++kept;
      if (!stayed) agent.call("rdp_complete_connection", {{"addr", kPeer}});
      ++i;
    }
    check(kept == static_cast<int>(std::size(trials)),
          "the session stayed in " + std::to_string(kept) + " of " + std::to_string(std::size(trials)) + " trials");

    step("the peer falls silent");
    const size_t mark = agent.mark();
    const auto last = peer.stop();
    check(agent.wait_for(rdp_event("PeerDisconnected", [](const json& d) { return d == "network_timeout"; }), mark,
                         kPatience),
          "the agent ends the session with network_timeout");
    const double after = std::chrono::duration<double>(Clock::now() - last).count();
    check(after >= 3.0, "not sooner than 3 s after the last heartbeat (" + std::to_string(after) + " s)");
    step("ended " + std::to_string(after) + " s after the last heartbeat");
    check(!in_session(), "the agent has no peer any more");
    close(other);
  } catch (...) {
    agent.dump_tail();
    throw;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: stall_test <session_agent>\n";
    return 2;
  }
  const std::string agent_path = argv[1];
  return run_scenario([] { return run({"ip", "-V"}) == 0; }, "ip", [&] { scenario(agent_path); });
}
