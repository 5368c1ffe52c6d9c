// Pointer and key latency between two computers of the two-computer rig (network namespaces, an
// Xvfb each): from an XTest motion or click posted on A to the XInput2 event seen on B, p50 and p99
// over 1000 moves and 200 clicks; key latency from a scripted Windows peer's datagram to B's key
// event; the idle CPU of the two paired copies. The same harness then measures Barrier (Debian's
// package, run as a black box: server on A, client on B, -f --no-tray --disable-crypto) and prints
// the ratios. Needs root; prints a skip line otherwise.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <sched.h>

#include <algorithm>
#include <fstream>

#include "../tests/twohost/rig.h"

namespace {

using namespace rig;

constexpr int kW = 1920, kH = 1080;

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

struct Stats {
  double p50 = 0, p99 = 0;
  size_t n = 0;
};
Stats stats_of(std::vector<double> v) {
  Stats s;
  s.n = v.size();
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.p50 = v[v.size() / 2];
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return s;
}

// The agent runs under "ip netns exec ... env ...": the process that burns CPU is its last child.
pid_t innermost(pid_t pid) {
  for (int depth = 0; depth < 4; ++depth) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child = 0;
    if (!(f >> child) || child <= 0) break;
    pid = child;
  }
  return pid;
}

// Posts XTest input on A's display and measures until B's recorder reports the matching event.
struct Driver {
  Display* dpy = nullptr;
  // Connects from inside A's namespace (the display's abstract socket lives there), then returns.
  Driver(const std::string& ns, const std::string& display) {
    const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int there = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    check(home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0, "enter A's namespace");
    dpy = XOpenDisplay(display.c_str());
    check(setns(home, CLONE_NEWNET) == 0, "leave A's namespace");
    ::close(home);
    ::close(there);
    check(dpy != nullptr, "open A's display");
  }
  ~Driver() {
    if (dpy) XCloseDisplay(dpy);
  }
  std::vector<double> moves(Proc& recorder, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      const int dx = (i % 2 == 0) ? 3 : -3;
      size_t m = recorder.mark();
      const long long t0 = now_ns();
      XTestFakeRelativeMotionEvent(dpy, dx, 0, CurrentTime);
      XFlush(dpy);
      long long seen = 0;
      recorder.wait_for(
          [&](const json& j) {
            if (j.value("t", "") != "motion") return false;
            seen = j.value("ns", 0LL);
            return true;
          },
          m, 500ms);
      if (seen > t0) out.push_back(static_cast<double>(seen - t0) / 1e3);
      std::this_thread::sleep_for(2ms);  // let merged batches drain: each move measured alone
    }
    return out;
  }
  std::vector<double> clicks(Proc& recorder, int count) {
    std::vector<double> out;
    for (int i = 0; i < count; ++i) {
      size_t m = recorder.mark();
      const long long t0 = now_ns();
      XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
      XFlush(dpy);
      long long seen = 0;
      recorder.wait_for(
          [&](const json& j) {
            if (j.value("t", "") != "button" || j.value("b", 0) != 1 || j.value("press", false) != true) return false;
            seen = j.value("ns", 0LL);
            return true;
          },
          m, 500ms);
      XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
      XFlush(dpy);
      if (seen > t0) out.push_back(static_cast<double>(seen - t0) / 1e3);
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }
  void to_right_edge() {
    XTestFakeMotionEvent(dpy, -1, kW - 20, kH / 2, CurrentTime);
    XFlush(dpy);
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 3; ++i) {
      XTestFakeRelativeMotionEvent(dpy, 30, 0, CurrentTime);
      XFlush(dpy);
      std::this_thread::sleep_for(100ms);
    }
  }
};

void print(const char* what, const Stats& s) {
  std::printf("%-28s n=%4zu  p50 %8.1f us  p99 %8.1f us\n", what, s.n, s.p50, s.p99);
}

struct Result {
  Stats move, click, key;
  double idle_a = 0, idle_b = 0;
};

std::filesystem::path exe_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

int bench() {
  const std::string agent = (exe_dir() / "../tests/agent/session_agent").string();
  const std::string recorder_path = (exe_dir() / "../tests/twohost/xi2_recorder").string();
  if (!std::filesystem::exists(agent) || !std::filesystem::exists(recorder_path)) {
    std::printf("skipped: build session_agent and xi2_recorder first\n");
    return 0;
  }
  const std::string tag = std::to_string(getpid());
  const std::string nsA = "b14lata-" + tag, nsB = "b14latb-" + tag;
  remove_stale_namespaces("b14lat");
  const std::string vA = "l14a" + tag, vB = "l14b" + tag;
  Namespaces nss;
  link_two(nss, nsA, nsB, vA, vB, "10.215.1.1/24", "10.215.1.2/24");
  char tmpl[] = "/tmp/bench-pointer-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "temporary folder");
  const std::filesystem::path tmp = tmpl;
  for (const char* h : {"A", "B"}) std::filesystem::create_directories(tmp / h);

  Result ours, theirs;
  bool barrier_ran = false;
  {
    Xvfb xa(nsA, kW, kH), xb(nsB, kW, kH);
    Agent a("A", nsA, agent, {"HOME=" + (tmp / "A").string(), "DISPLAY=" + xa.display()});
    Agent b("B", nsB, agent, {"HOME=" + (tmp / "B").string(), "DISPLAY=" + xb.display()});
    Proc rec("recorder", {"ip", "netns", "exec", nsB, "env", "DISPLAY=" + xb.display(), recorder_path});
    for (Agent* x : {&a, &b})
      check(x->wait_for([](const json& j) { return j.contains("ready"); }, 0, 60s), "agent starts");
    check(rec.wait_for([](const json& j) { return j.contains("ready"); }, 0, 10s), "recorder starts");
    pair(a, b, "10.215.1.1", "10.215.1.2", "Right", "Left");
    std::this_thread::sleep_for(1s);
    {
      const pid_t pa = innermost(a.pid()), pb = innermost(b.pid());
      const double a0 = cpu_seconds(pa), b0 = cpu_seconds(pb);
      std::this_thread::sleep_for(5s);
      ours.idle_a = 100.0 * (cpu_seconds(pa) - a0) / 5.0;
      ours.idle_b = 100.0 * (cpu_seconds(pb) - b0) / 5.0;
    }
    Driver d(nsA, xa.display());
    d.to_right_edge();
    if (!wait_until([&] { return b.call("agent.input_state")["state"] == "SlaveControlled"; }, 3s)) {
      std::string out;
      run({"ip", "netns", "exec", nsA, "env", "DISPLAY=" + xa.display(), "xdotool", "getmouselocation"}, &out);
      std::printf("A: %s B: %s pointer %s\n", a.call("agent.input_state").dump().c_str(),
                  b.call("agent.input_state").dump().c_str(), out.c_str());
      a.dump_tail(10);
      check(false, "A drives B");
    }
    ours.move = stats_of(d.moves(rec, 1000));
    ours.click = stats_of(d.clicks(rec, 200));
    std::vector<double> keys;
    for (int i = 0; i < 200; ++i) {
      size_t m = rec.mark();
      const char* st = (i % 2 == 0) ? "Press" : "Release";
      json toc = {{"evt_type", "RemoteDesk"},
                  {"evt_data", {{"evt_type", "RequestToC"}, {"evt_data", {{"Keyboard", {st, 0x41, "Windows"}}}}}},
                  {"source_addr", ""}};
      const long long t0 = now_ns();
      a.call("agent.send_raw", {{"dest", "10.215.1.2:40001"}, {"text", toc.dump()}});
      long long seen = 0;
      rec.wait_for(
          [&](const json& j) {
            if (j.value("t", "") != "key") return false;
            seen = j.value("ns", 0LL);
            return true;
          },
          m, 500ms);
      if (seen > t0) keys.push_back(static_cast<double>(seen - t0) / 1e3);
    }
    ours.key = stats_of(keys);
    a.call("rdp_disconnect");
  }

  if (run({"sh", "-c", "command -v barriers && command -v barrierc"}) == 0) {
    Xvfb xa(nsA, kW, kH), xb(nsB, kW, kH);
    const auto conf = tmp / "barrier.conf";
    {
      std::ofstream f(conf);
      f << "section: screens\n  A:\n  B:\nend\nsection: links\n  A:\n    right = B\n  B:\n    left = A\nend\n";
    }
    Proc rec("recorder", {"ip", "netns", "exec", nsB, "env", "DISPLAY=" + xb.display(), recorder_path});
    Proc server("barriers", {"ip", "netns", "exec", nsA, "env", "DISPLAY=" + xa.display(),
                             "HOME=" + (tmp / "A").string(), "barriers", "-f", "--no-tray", "--disable-crypto",
                             "--name", "A", "-c", conf.string(), "--address", "10.215.1.1:24800"});
    std::this_thread::sleep_for(1s);
    Proc client("barrierc",
                {"ip", "netns", "exec", nsB, "env", "DISPLAY=" + xb.display(), "HOME=" + (tmp / "B").string(),
                 "barrierc", "-f", "--no-tray", "--disable-crypto", "--name", "B", "10.215.1.1:24800"});
    check(rec.wait_for([](const json& j) { return j.contains("ready"); }, 0, 10s), "recorder starts");
    std::this_thread::sleep_for(3s);
    {
      const pid_t ps = innermost(server.pid()), pc = innermost(client.pid());
      const double s0 = cpu_seconds(ps), c0 = cpu_seconds(pc);
      std::this_thread::sleep_for(5s);
      theirs.idle_a = 100.0 * (cpu_seconds(ps) - s0) / 5.0;
      theirs.idle_b = 100.0 * (cpu_seconds(pc) - c0) / 5.0;
    }
    Driver d(nsA, xa.display());
    size_t m = rec.mark();
    d.to_right_edge();
    if (rec.wait_for([](const json& j) { return j.value("t", "") == "motion"; }, m, 3s)) {
      theirs.move = stats_of(d.moves(rec, 1000));
      theirs.click = stats_of(d.clicks(rec, 200));
      barrier_ran = true;
    } else {
      std::printf("Barrier: the pointer never reached B\n");
    }
  } else {
    std::printf("Barrier not installed (apt-get install barrier): no comparison\n");
  }

  std::printf("-- this program --\n");
  print("pointer move A->B", ours.move);
  print("click A->B", ours.click);
  print("key (Windows peer) -> B", ours.key);
  std::printf("idle CPU, paired: A %.3f%%  B %.3f%% of one core\n", ours.idle_a, ours.idle_b);
  if (barrier_ran) {
    std::printf("-- Barrier --\n");
    print("pointer move A->B", theirs.move);
    print("click A->B", theirs.click);
    std::printf("idle CPU, connected: server %.3f%%  client %.3f%% of one core\n", theirs.idle_a, theirs.idle_b);
    std::printf("-- ratio (ours / Barrier) --\n");
    std::printf("pointer p50 %.2f  p99 %.2f   click p50 %.2f  p99 %.2f\n", ours.move.p50 / theirs.move.p50,
                ours.move.p99 / theirs.move.p99, ours.click.p50 / theirs.click.p50, ours.click.p99 / theirs.click.p99);
  }
  std::printf("goals: pointer p50 at most half of Barrier's, p99 under 1000 us, idle CPU under 0.2%%\n");
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
  return 0;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (geteuid() != 0) {
    std::printf("skipped: needs root for network namespaces\n");
    return 0;
  }
  try {
    return bench();
  } catch (const Failure& f) {
    std::printf("FAILED: %s\n", f.what());
    return 1;
  }
}
