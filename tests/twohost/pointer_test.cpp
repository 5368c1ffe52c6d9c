// Two computers sharing one pointer, each namespace with its own Xvfb and agent:
//   A (10.214.1.1, edge Right) <-veth-> B (10.214.1.2, edge Left).
// XTest input on A is made with xdotool; a small XInput2 recorder watches B. The scenario: crossing
// A's right edge hands the pointer to B at its entry point; motion, a click and a scroll reach B;
// B's pointer pushed past its left edge gives control back; the disconnect chord, the Shift+Escape
// escape (also with the Init datagram and B's answers lost); with only the Init lost, the first
// input B drops brings A's pointer back; the lock chord; Windows-tagged keys typed on B; keys
// typed on A while it drives B reach neither A's hook nor B.
//
// Usage: twohost_pointer_test <session_agent> <xi2_recorder>. Exit 0 pass, 1 fail, 77 skipped.
#include <algorithm>
#include <fstream>

#include "rig.h"

namespace {

using namespace rig;

constexpr const char* kPrefix = "s14ptr";
constexpr int kW = 1920, kH = 1080;

struct Host {
  std::string ns;
  std::string display;
};

void xdo(const Host& h, std::vector<std::string> args) {
  std::vector<std::string> argv = {"ip", "netns", "exec", h.ns, "env", "DISPLAY=" + h.display, "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  must(argv);
}

std::pair<int, int> pointer_of(const Host& h) {
  std::string out;
  run({"ip", "netns", "exec", h.ns, "env", "DISPLAY=" + h.display, "xdotool", "getmouselocation", "--shell"}, &out);
  int x = -1, y = -1;
  std::istringstream lines(out);
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("X=", 0) == 0) x = std::atoi(l.c_str() + 2);
    if (l.rfind("Y=", 0) == 0) y = std::atoi(l.c_str() + 2);
  }
  return {x, y};
}

std::string state_of(Agent& a) { return a.call("agent.input_state")["state"]; }

std::function<bool(const json&)> rec(
    const std::string& t, std::function<bool(const json&)> extra = [](const json&) { return true; }) {
  return [t, extra](const json& j) { return j.value("t", "") == t && extra(j); };
}

// A's pointer goes to the right edge and pushes past it: A drives B.
void cross(Agent& a, Agent& b, const Host& A) {
  xdo(A, {"mousemove", std::to_string(kW - 20), "540"});
  xdo(A, {"mousemove_relative", "--", "30", "0"});
  check(wait_until([&] { return a.call("agent.input_state")["grab"] == true; }, kPatience), "A grabs and drives B");
  check(state_of(a) == "MasterControl", "A is MasterControl");
}

int scenario(const std::string& agent_path, const std::string& recorder_path) {
  const std::string tag = std::to_string(getpid());
  const std::string nsA = std::string(kPrefix) + "a-" + tag, nsB = std::string(kPrefix) + "b-" + tag;
  const std::string vA = "p14a" + tag, vB = "p14b" + tag;
  remove_stale_namespaces(kPrefix);
  Namespaces nss;
  link_two(nss, nsA, nsB, vA, vB, "10.214.1.1/24", "10.214.1.2/24");

  const TempDir tmp_dir("twohost-pointer");
  const auto& tmp = tmp_dir.path;
  const auto lock_script = write_lock_script(tmp);
  for (const char* h : {"A", "B"}) std::filesystem::create_directories(tmp / h);
  const auto locks = [&](const char* h) { return tmp / (std::string(h) + ".locks"); };

  Xvfb xa(nsA, kW, kH), xb(nsB, kW, kH);
  const Host A{nsA, xa.display()}, B{nsB, xb.display()};
  auto env = [&](const char* h, const Host& host) {
    return std::vector<std::string>{"HOME=" + (tmp / h).string(),
                                    "ORVANTIS_LOCK_COMMAND=" + lock_script.string() + " " + locks(h).string(),
                                    "DISPLAY=" + host.display};
  };
  Agent a("A", nsA, agent_path, env("A", A));
  Agent b("B", nsB, agent_path, env("B", B));
  Proc recorder("recorder", {"ip", "netns", "exec", nsB, "env", "DISPLAY=" + B.display, recorder_path});
  // Where each program's output stood when the current step began: a failure shows what came after.
  struct Marks {
    size_t a_log = 0, a = 0, b_log = 0, b = 0, recorder_log = 0, recorder = 0;
  } marks;
  // The Init of the crossing just made met A's drop switch: one more dropped than before it.
  int inits_dropped = 0;
  const auto init_dropped = [&] {
    int now = inits_dropped;
    const bool one_more = wait_until(
        [&] {
          now = a.call("agent.dropped")["init"].get<int>();
          return now > inits_dropped;
        },
        kPatience);
    inits_dropped = now;
    return one_more;
  };
  const auto begin = [&](const std::string& text) {
    marks = {a.log_mark(), a.mark(), b.log_mark(), b.mark(), recorder.log_mark(), recorder.mark()};
    step(text);
  };
  try {
    for (Agent* x : {&a, &b}) {
      check(x->wait_for([](const json& j) { return j.contains("ready"); }, 0, 60s), "agent starts");
      x->call("agent.log_every", {{"on", true}});  // each hand-over in the log, however close together
    }
    check(recorder.wait_for([](const json& j) { return j.contains("ready"); }, 0, kPatience), "recorder starts");

    begin("pairing: A's edge Right, B's edge Left");
    pair(a, b, "10.214.1.1", "10.214.1.2", "Right", "Left");

    begin("crossing A's right edge hands the pointer to B at its entry point");
    cross(a, b, A);
    check(wait_until([&] { return state_of(b) == "SlaveControlled"; }, kPatience), "B is controlled");
    check(wait_until(
              [&] {
                return pointer_of(B) == std::pair{40, 540};
              },
              kPatience),
          "B's pointer enters at (40, 540): " + std::to_string(pointer_of(B).first) + "," +
              std::to_string(pointer_of(B).second));

    begin("motion, a click and a scroll on A arrive on B");
    size_t mr = recorder.mark();
    xdo(A, {"mousemove_relative", "--", "15", "10"});
    check(wait_until(
              [&] {
                auto p = pointer_of(B);
                return p.first > 40 && p.second > 540;
              },
              kPatience),
          "B's pointer moves right and down");
    auto pa = pointer_of(A);
    check(pa.first >= kW - 2, "A's pointer stays pinned at its edge: x=" + std::to_string(pa.first));
    xdo(A, {"click", "1"});
    check(recorder.wait_for(rec("button", [](const json& j) { return j["b"] == 1 && j["press"] == true; }), mr,
                            kPatience),
          "B sees the left button pressed");
    check(recorder.wait_for(rec("button", [](const json& j) { return j["b"] == 1 && j["press"] == false; }), mr,
                            kPatience),
          "and released");
    xdo(A, {"click", "5"});
    check(recorder.wait_for(rec("button", [](const json& j) { return j["b"] == 5 && j["press"] == true; }), mr,
                            kPatience),
          "B scrolls down as A's wheel did");
    check(recorder.count(rec("button", [](const json& j) { return j["b"] == 4; }), mr) == 0, "never up");

    begin("keys typed on A while it drives B reach neither A's hook nor B");
    const size_t hook_before = a.call("agent.hook_keys").size();
    mr = recorder.mark();
    xdo(A, {"key", "x"});
    std::this_thread::sleep_for(400ms);
    check(a.call("agent.hook_keys").size() == hook_before, "A's hook published nothing");
    check(recorder.count(rec("key"), mr) == 0, "B typed nothing");

    begin("Windows-tagged keys from the peer are typed on B");
    for (const char* st : {"Press", "Release"}) {
      json toc = {{"evt_type", "RemoteDesk"},
                  {"evt_data", {{"evt_type", "RequestToC"}, {"evt_data", {{"Keyboard", {st, 0x41, "Windows"}}}}}},
                  {"source_addr", ""}};
      check(a.call("agent.send_raw", {{"dest", "10.214.1.2:40001"}, {"text", toc.dump()}}) == true, "A sends a key");
    }
    check(recorder.wait_for(rec("key", [](const json& j) { return j["code"] == 38 && j["press"] == true; }), mr,
                            kPatience),
          "B types A (X keycode 38)");
    check(recorder.wait_for(rec("key", [](const json& j) { return j["code"] == 38 && j["press"] == false; }), mr,
                            kPatience),
          "and releases it");

    begin("B's pointer pushed past its left edge gives control back");
    std::this_thread::sleep_for(600ms);  // past the give-back hold
    for (const auto give_up = Clock::now() + kPatience; state_of(a) != "MasterIdle" && Clock::now() < give_up;) {
      xdo(A, {"mousemove_relative", "--", "-40", "0"});
      std::this_thread::sleep_for(100ms);
    }
    check(wait_until([&] { return state_of(a) == "MasterIdle" && a.call("agent.input_state")["grab"] == false; },
                     kPatience),
          "A has control back and no grab");
    check(state_of(b) == "SlaveIdle", "B is idle");
    check(wait_until([&] { return pointer_of(B).first == 40; }, kPatience), "B's pointer parks 40 inside its edge");
    check(wait_until([&] { return pointer_of(A).first == kW - 40; }, kPatience),
          "A's pointer appears at its entry point: x=" + std::to_string(pointer_of(A).first));

    begin("the disconnect chord ends the session on both sides");
    check(a.call("set_rdp_disconnect_shortcut", {{"key", "d"}}) == true, "A: set the disconnect key");
    cross(a, b, A);
    size_t ma = a.mark(), mb = b.mark();
    xdo(A, {"keydown", "shift", "keydown", "Escape", "key", "d", "keyup", "Escape", "keyup", "shift"});
    check(a.wait_for(rdp_event("PeerDisconnected"), ma, kPatience), "A ends the session");
    check(b.wait_for(rdp_event("PeerDisconnected"), mb, kPatience), "B hears it");
    check(wait_until([&] { return a.call("agent.input_state")["grab"] == false; }, kPatience), "A lets the grab go");

    begin("A's Init lost: the first input B drops brings A's pointer back to A");
    pair(a, b, "10.214.1.1", "10.214.1.2", "Right", "Left");
    a.call("agent.drop_init", {{"on", true}});
    cross(a, b, A);
    // The grab comes with the crossing; its Init leaves a moment later, from a task of its own. The
    // switch stays on until that Init has met it, as a network that lost it would have.
    check(init_dropped(), "A's Init is lost");
    a.call("agent.drop_init", {{"on", false}});
    check(state_of(b) == "MasterIdle" || state_of(b) == "SlaveIdle", "B never got the Init");
    xdo(A, {"mousemove_relative", "--", "5", "0"});
    check(wait_until([&] { return state_of(a) == "MasterIdle" && a.call("agent.input_state")["grab"] == false; },
                     kPatience),
          "A takes control back and lets the grab go");
    check(wait_until([&] { return pointer_of(A).first == kW - 40; }, kPatience),
          "A's pointer is back 40 inside its edge: x=" + std::to_string(pointer_of(A).first));
    check(state_of(b) == "MasterIdle" || state_of(b) == "SlaveIdle", "B stays idle");
    mb = b.mark();
    a.call("rdp_disconnect");
    check(b.wait_for(rdp_event("PeerDisconnected"), mb, kPatience), "B hears the end");

    begin("Shift+Escape three times ends the session, even when the Init was lost and nothing answers");
    for (bool drop : {false, true}) {
      pair(a, b, "10.214.1.1", "10.214.1.2", "Right", "Left");
      a.call("agent.drop_init", {{"on", drop}});
      b.call("agent.drop_release", {{"on", drop}});  // B's answers to the input it drops are lost too
      cross(a, b, A);
      if (drop) {
        check(init_dropped(), "A's Init is lost");
        check(state_of(b) == "MasterIdle" || state_of(b) == "SlaveIdle", "B never got the Init");
      }
      ma = a.mark();
      mb = b.mark();
      // One xdotool run: the three presses fall within the 2 s window however busy the machine.
      xdo(A, {"keydown", "shift", "key", "Escape", "Escape", "Escape", "keyup", "shift"});
      check(a.wait_for(rdp_event("PeerDisconnected"), ma, kPatience),
            std::string("A ends the session, drop=") + (drop ? "1" : "0"));
      check(b.wait_for(rdp_event("PeerDisconnected"), mb, kPatience), "B hears it");
      check(wait_until([&] { return a.call("agent.input_state")["grab"] == false; }, kPatience), "A is free");
    }
    a.call("agent.drop_init", {{"on", false}});
    b.call("agent.drop_release", {{"on", false}});

    begin("the lock chord locks the computer being driven");
    pair(a, b, "10.214.1.1", "10.214.1.2", "Right", "Left");
    check(a.call("set_system_lock_shortcut", {{"key", "l"}}) == true, "A: set the lock key");
    cross(a, b, A);
    xdo(A, {"keydown", "shift"});
    xdo(A, {"keydown", "Escape"});
    xdo(A, {"key", "l"});
    xdo(A, {"keyup", "Escape"});
    xdo(A, {"keyup", "shift"});
    check(wait_until([&] { return count_lines(locks("B")) == 1; }, kPatience), "B runs its lock command");
    check(count_lines(locks("A")) == 0, "A stays unlocked");
    check(state_of(a) == "MasterControl", "A still drives B");
    a.call("rdp_disconnect");
  } catch (const Failure& f) {
    std::cout << "[twohost] " << rig_time() << " failed: " << f.what() << "\n";
    for (auto [name, x] : {std::pair{"A", &a}, std::pair{"B", &b}}) {
      try {
        std::cout << "[twohost] " << name << ": " << x->call("agent.input_state", {}, 2s).dump() << " "
                  << x->call("agent.state", {}, 2s).dump() << "\n";
      } catch (const Failure& g) {
        std::cout << "[twohost] " << g.what() << "\n";
      }
    }
    a.dump_since(marks.a_log, marks.a);
    b.dump_since(marks.b_log, marks.b);
    recorder.dump_since(marks.recorder_log, marks.recorder, 20);
    throw;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: twohost_pointer_test <session_agent> <xi2_recorder>\n";
    return 2;
  }
  return run_scenario(
      [] {
        return run({"ip", "-V"}) == 0 && run({"Xvfb", "-help"}) >= 0 && run({"xdotool", "version"}) >= 0;
      },
      "ip, Xvfb or xdotool", [&] { scenario(argv[1], argv[2]); });
}
