// Two computers on one LAN, built from network namespaces this test creates and deletes itself:
//   A (10.213.1.1) <-veth-> B (10.213.1.2), and a third one C (10.213.2.3) <-veth-> B (10.213.2.2).
// Each runs the test agent with its own HOME. The scenario: discovery both ways, pairing with an
// edge, heartbeats, a stopped peer timed out by the watchdog, a new pairing, messages from the third
// computer ignored, a disconnect reported once per side, discovery running again, and the ends the
// peer's program makes (its interface's reload, its quit) reported with their own reasons.
//
// Usage: twohost_test [--heartbeat-cpu SECONDS] <path of session_agent>. With --heartbeat-cpu the
// two agents are paired and left alone, and their CPU use is printed (a benchmark, not a test). Exit 0 pass, 1 fail, 77
// skipped (not root, no ip).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "rig.h"

namespace {

using namespace rig;

constexpr const char* kPrefix = "s7sess";

std::function<bool(const json&)> discover_of(const std::string& device_id, const std::string& addr) {
  return rdp_event("Discover", [device_id, addr](const json& peer) {
    return peer.is_object() && peer.value("device_id", "") == device_id && peer.value("addr", "") == addr;
  });
}

std::function<bool(const json&)> disconnected(const std::string& reason = "") {
  return rdp_event("PeerDisconnected", [reason](const json& d) { return reason.empty() || d == reason; });
}

std::string datagram(const std::string& kind, const std::string& claimed_source) {
  json inner = {{"evt_type", kind}, {"evt_data", ""}};
  json env;
  env["evt_type"] = "RemoteDesk";
  env["evt_data"] = inner;
  env["source_addr"] = claimed_source;
  return env.dump();
}

// Pairs A with B (A asks, B confirms, A completes). Returns nothing; throws on any missed step.
void pair(Agent& a, Agent& b, const std::string& a_id, const std::string& b_id) {
  size_t mb = b.mark();
  size_t ma = a.mark();
  check(a.call("rdp_connect", {{"addr", "10.213.1.2"}, {"dir", "Left"}}) == true, "A: rdp_connect answers true");
  check(b.wait_for(rdp_event("RequestPair",
                             [&](const json& d) {
                               return d.value("addr", "") == "10.213.1.1" && d.value("dir", "") == "Right" &&
                                      d.value("device_id", "") == a_id;
                             }),
                   mb, kPatience),
        "B receives RequestPair from 10.213.1.1 with the opposite edge Right");
  check(b.count([](const json& j) { return j.value("window", "") == "show" && j.value("label", "") == "pair-confirm"; },
                mb) >= 1,
        "B shows the confirmation window");
  check(b.call("rdp_confirm", {{"addr", "10.213.1.1"}, {"dir", "Right"}, {"deviceId", a_id}, {"deviceName", "A"}}) ==
            true,
        "B: rdp_confirm records the session");
  check(a.wait_for(rdp_event("RequestConfirm",
                             [&](const json& d) {
                               return d.value("addr", "") == "10.213.1.2" && d.value("device_id", "") == b_id;
                             }),
                   ma, kPatience),
        "A hears RequestConfirm from B");
  a.call("rdp_complete_connection", {{"addr", "10.213.1.2"}, {"deviceId", b_id}, {"deviceName", "B"}});
  json sa = a.call("agent.state");
  json sb = b.call("agent.state");
  check(sa["peer_addr"] == "10.213.1.2" && sa["role"] == "Master" && sa["initiator"] == true,
        "A records B as its peer, master, initiator: " + sa.dump());
  check(sb["peer_addr"] == "10.213.1.1" && sb["role"] == "Slave" && sb["dir"] == "Right",
        "B records A as its peer, slave, edge Right: " + sb.dump());
  // A's loop stops discovery right after it reported the confirmation.
  check(wait_until(
            [&] { return a.call("agent.state")["discovery"] == false && b.call("agent.state")["discovery"] == false; },
            kPatience),
        "discovery stops on both sides once paired");
}

// Benchmark mode: two paired agents doing nothing but heartbeats for `seconds`.
void measure_heartbeat_cpu(Agent& a, Agent& b, int seconds) {
  const double a0 = cpu_seconds(a.pid()), b0 = cpu_seconds(b.pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double a1 = cpu_seconds(a.pid()), b1 = cpu_seconds(b.pid());
  check(a.call("agent.state")["peer_addr"] == "10.213.1.2" && b.call("agent.state")["peer_addr"] == "10.213.1.1",
        "still paired after the measurement");
  std::printf("heartbeat-only CPU over %.0f s: A %.3f%%, B %.3f%% of one core\n", wall, 100.0 * (a1 - a0) / wall,
              100.0 * (b1 - b0) / wall);
  std::fflush(stdout);
}

int scenario(const std::string& agent_path, int cpu_seconds_to_measure) {
  const std::string tag = std::to_string(getpid());
  const std::string nsA = std::string(kPrefix) + "a-" + tag;
  const std::string nsB = std::string(kPrefix) + "b-" + tag;
  const std::string nsC = std::string(kPrefix) + "c-" + tag;
  const std::string vA = "s7a" + tag, vB = "s7b" + tag, vBC = "s7d" + tag, vC = "s7c" + tag;

  remove_stale_namespaces(kPrefix);
  Namespaces nss;
  for (const auto& ns : {nsA, nsB, nsC}) {
    must({"ip", "netns", "add", ns});
    nss.names.push_back(ns);
    must({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
  // The veth pairs are created inside the namespaces; nothing is added to this host's own network.
  must({"ip", "-n", nsA, "link", "add", vA, "type", "veth", "peer", "name", vB, "netns", nsB});
  must({"ip", "-n", nsC, "link", "add", vC, "type", "veth", "peer", "name", vBC, "netns", nsB});
  must({"ip", "-n", nsA, "addr", "add", "10.213.1.1/24", "dev", vA});
  must({"ip", "-n", nsB, "addr", "add", "10.213.1.2/24", "dev", vB});
  must({"ip", "-n", nsB, "addr", "add", "10.213.2.2/24", "dev", vBC});
  must({"ip", "-n", nsC, "addr", "add", "10.213.2.3/24", "dev", vC});
  for (auto [ns, dev] : {std::pair{nsA, vA}, {nsB, vB}, {nsB, vBC}, {nsC, vC}})
    must({"ip", "-n", ns, "link", "set", dev, "up"});
  // Limited broadcast needs a default route; each goes through the namespace's own veth.
  must({"ip", "-n", nsA, "route", "add", "default", "dev", vA});
  must({"ip", "-n", nsB, "route", "add", "default", "dev", vB});
  must({"ip", "-n", nsC, "route", "add", "default", "dev", vC});

  const TempDir tmp_dir("twohost");
  const auto& tmp = tmp_dir.path;
  const auto lock_script = write_lock_script(tmp);
  for (const char* h : {"A", "B", "C"}) std::filesystem::create_directories(tmp / h);
  const auto locks = [&](const char* h) { return tmp / (std::string(h) + ".locks"); };
  const auto lock_cmd = [&](const char* h) { return lock_script.string() + " " + locks(h).string(); };

  const auto env = [&](const char* h) {
    return std::vector<std::string>{"HOME=" + (tmp / h).string(), "ORVANTIS_LOCK_COMMAND=" + lock_cmd(h)};
  };
  Agent a("A", nsA, agent_path, env("A"));
  Agent b("B", nsB, agent_path, env("B"));
  Agent c("C", nsC, agent_path, env("C"));
  try {
    for (Agent* x : {&a, &b, &c})
      check(x->wait_for([](const json& j) { return j.contains("ready"); }, 0, 2 * kPatience), "agent starts");
    {
      // The start-up task starts the endpoints before the system-access line, in this order.
      const char* expected[] = {"-------- Mervid Started ---------", "Starting WS server at ",
                                "Starting UDP server at ", "System Access, "};
      auto log = a.log_lines();
      size_t at = 0;
      for (const auto& line : log)
        if (at < std::size(expected) && line.find(expected[at]) != std::string::npos) ++at;
      check(at == std::size(expected), "start-up log lines in order (found " + std::to_string(at) + " of 4)");
    }
    const std::string a_id = a.call("agent.info")["device_id"];
    const std::string b_id = b.call("agent.info")["device_id"];
    check(a_id != b_id, "the two computers have different device ids");
    if (cpu_seconds_to_measure > 0) {
      pair(a, b, a_id, b_id);
      measure_heartbeat_cpu(a, b, cpu_seconds_to_measure);
      return 0;
    }

    step("discovery both ways");
    size_t ma = a.mark(), mb = b.mark();
    check(a.call("switch_rdp_scan", {{"flag", true}}) == true, "A: switch_rdp_scan");
    check(b.call("switch_rdp_scan", {{"flag", true}}) == true, "B: switch_rdp_scan");
    check(a.wait_for(discover_of(b_id, "10.213.1.2"), ma, kPatience), "A discovers B at 10.213.1.2");
    check(b.wait_for(discover_of(a_id, "10.213.1.1"), mb, kPatience), "B discovers A at 10.213.1.1");
    check(a.count(discover_of(a_id, "10.213.1.1"), 0) == 0, "A never reports itself");

    step("switching discovery on again restarts it without losing the port");
    check(a.call("switch_rdp_scan", {{"flag", true}}) == true, "A: switch_rdp_scan again");
    ma = a.mark();
    check(a.call("switch_rdp_scan", {{"flag", true}}) == true, "A: and once more");
    check(a.wait_for(discover_of(b_id, "10.213.1.2"), ma, kPatience), "A's new listener hears B");

    step("pairing: A asks with edge Left, B confirms");
    pair(a, b, a_id, b_id);

    step("heartbeats both ways");
    ma = a.mark();
    mb = b.mark();
    const auto paired_at = Clock::now();
    std::this_thread::sleep_for(2500ms);  // long enough for the watchdog to drop a silent side
    // The pairing's own messages are older than `since`: a younger contact is a heartbeat.
    const long since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - paired_at).count();
    json sa = a.call("agent.state"), sb = b.call("agent.state");
    check(sa["peer_addr"] == "10.213.1.2" && sb["peer_addr"] == "10.213.1.1", "both still paired");
    check(sa["contact_age_ms"].is_number() && sa["contact_age_ms"].get<long>() < since,
          "A hears B's heartbeats: " + sa.dump());
    check(sb["contact_age_ms"].is_number() && sb["contact_age_ms"].get<long>() < since,
          "B hears A's heartbeats: " + sb.dump());
    check(a.count(disconnected(), ma) == 0 && b.count(disconnected(), mb) == 0, "no disconnect while alive");

    step("B stops; A's watchdog drops the session");
    ma = a.mark();
    mb = b.mark();
    check(kill(b.pid(), SIGSTOP) == 0, "stop B");
    const auto stopped_at = Clock::now();
    const bool dropped = a.wait_for(disconnected("network_timeout"), ma, kPatience);
    const double after = std::chrono::duration<double>(Clock::now() - stopped_at).count();
    kill(b.pid(), SIGCONT);
    check(dropped, "A reports PeerDisconnected network_timeout");
    // Never early; how late a busy machine lets it be is not this test's business (the watchdog's
    // 3 s limit is held by the unit tests on the injectable clock).
    check(after >= 2.0, "A drops the silent peer no sooner than 3 s after its last heartbeat (" +
                            std::to_string(after) + " s after the stop)");
    check(a.count(disconnected(), ma) == 1, "A reports it once");
    check(a.call("agent.state")["peer_addr"] == "", "A has no peer any more");
    check(b.wait_for(disconnected(), mb, kPatience), "B, resumed, drops the silent A as well");
    check(wait_until([&] { return b.call("agent.state")["peer_addr"] == ""; }, kPatience), "B has no peer any more");

    step("a new pairing after the resume");
    pair(a, b, a_id, b_id);

    step("a third computer's Disconnect, LockScreen and Heartbeat change nothing");
    ma = a.mark();
    mb = b.mark();
    for (const char* kind : {"Disconnect", "LockScreen", "Heartbeat"})
      check(c.call("agent.send_raw", {{"dest", "10.213.2.2:40001"}, {"text", datagram(kind, "10.213.1.1")}}) == true,
            std::string("C sends ") + kind);
    // The peer's own LockScreen, sent after C's datagrams, is handled after them.
    check(a.call("agent.send_raw", {{"dest", "10.213.1.2:40001"}, {"text", datagram("LockScreen", "")}}) == true,
          "A sends LockScreen");
    check(wait_until([&] { return count_lines(locks("B")) >= 1; }, kPatience), "the peer's LockScreen locks B");
    std::this_thread::sleep_for(300ms);
    check(count_lines(locks("B")) == 1, "C's LockScreen did not lock B");
    check(b.call("agent.state")["peer_addr"] == "10.213.1.1", "C's Disconnect did not end B's session");
    check(b.count(disconnected(), mb) == 0, "B reported no disconnect");

    step("A disconnects; each side reports it once and discovers again");
    ma = a.mark();
    mb = b.mark();
    check(a.call("rdp_disconnect") == true, "A: rdp_disconnect answers true");
    check(a.wait_for(disconnected("local_disconnect"), ma, kPatience), "A reports local_disconnect");
    check(b.wait_for(disconnected("peer_disconnect"), mb, kPatience), "B reports peer_disconnect");
    check(a.wait_for(discover_of(b_id, "10.213.1.2"), ma, kPatience), "A discovers B again");
    check(b.wait_for(discover_of(a_id, "10.213.1.1"), mb, kPatience), "B discovers A again");
    std::this_thread::sleep_for(1500ms);  // a late watchdog or a repeated Disconnect would show now
    check(a.count(disconnected(), ma) == 1, "A reported exactly one PeerDisconnected");
    check(b.count(disconnected(), mb) == 1, "B reported exactly one PeerDisconnected");
    check(a.call("agent.state")["discovery"] == true && b.call("agent.state")["discovery"] == true,
          "discovery runs again on both sides");

    // The ends A's program makes, not its user, reach B with their own reasons.
    step("A's interface reloads: B reports the peer's reload");
    pair(a, b, a_id, b_id);
    ma = a.mark();
    mb = b.mark();
    check(a.call("rdp_reset_stale_pairing_state") == true, "A: rdp_reset_stale_pairing_state answers true");
    check(a.wait_for(disconnected("frontend_reload"), ma, kPatience), "A reports frontend_reload");
    check(b.wait_for(disconnected("peer_frontend_reload"), mb, kPatience), "B reports peer_frontend_reload");

    step("A's program ends: B reports the peer's program end, not a lost connection");
    pair(a, b, a_id, b_id);
    mb = b.mark();
    a.close_input();
    check(b.wait_for(disconnected("peer_program_quit"), mb, kPatience), "B reports peer_program_quit");
    check(wait_until([&] { return b.call("agent.state")["peer_addr"] == ""; }, kPatience), "B has no peer any more");
    check(b.count(disconnected(), mb) == 1, "B reported exactly one PeerDisconnected");
  } catch (const Failure&) {
    a.dump_tail();
    b.dump_tail();
    throw;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int cpu_seconds_to_measure = 0;
  if (argc >= 3 && std::string(argv[1]) == "--heartbeat-cpu") {
    cpu_seconds_to_measure = std::max(1, std::atoi(argv[2]));
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    std::cerr << "usage: twohost_test [--heartbeat-cpu SECONDS] <session_agent>\n";
    return 2;
  }
  return run_scenario(
      [] {
        return run({"ip", "-V"}) == 0;
      },
      "ip (iproute2)", [&] { scenario(argv[1], cpu_seconds_to_measure); });
}
