// Pointer and key latency between two computers of the two-computer rig (network namespaces, an
// Xvfb each): from an XTest motion or click posted on A to the XInput2 event seen on B, p50 and p99
// over 1000 moves and 200 clicks; key latency from a scripted Windows peer's datagram (sent from a
// socket of the benchmark's own in A's namespace) to B's key event; the idle CPU of the two paired
// copies. Beside the totals: the harness's floor (one X server, XTest posted to the XInput2 raw
// event seen) and the stage breakdown from the agents' stage trace (lib/stage_trace.h), matched to
// each measured event by time. The same harness then measures Barrier (Debian's package, run as a
// black box: server on A, client on B, -f --no-tray --disable-crypto) and prints the ratios.
// Needs root; prints a skip line otherwise.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <sched.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <tuple>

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

// One measured event: when it was posted and when the recorder saw it.
struct Sample {
  long long t0 = 0, seen = 0;
};
std::vector<double> latencies(const std::vector<Sample>& v) {
  std::vector<double> out;
  for (const auto& s : v) out.push_back(static_cast<double>(s.seen - s.t0) / 1e3);
  return out;
}

// Runs `f` inside the network namespace `ns` (a socket or an X connection opened there stays there).
template <class F>
auto in_namespace(const std::string& ns, F f) {
  const int home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  const int there = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  check(home >= 0 && there >= 0 && setns(there, CLONE_NEWNET) == 0, "enter " + ns);
  auto r = f();
  check(setns(home, CLONE_NEWNET) == 0, "leave " + ns);
  ::close(home);
  ::close(there);
  return r;
}

// CPU time of every thread of a process, by thread name, from the scheduler's own nanosecond
// accounting (/proc/PID/task/TID/schedstat): clock-tick sampling cannot resolve 0.2 % over seconds.
std::map<std::string, double> thread_cpu_seconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream sf(t.path() / "schedstat"), cf(t.path() / "comm");
    unsigned long long ns = 0;
    std::string name;
    if (!(sf >> ns)) continue;
    std::getline(cf, name);
    out[name] += static_cast<double>(ns) / 1e9;
  }
  return out;
}

struct IdleCpu {
  double percent = 0;
  std::vector<std::pair<double, std::string>> top;  // percent of one core by thread name
};

// Idle CPU of two processes over the same `span`.
std::pair<IdleCpu, IdleCpu> idle_cpu(pid_t a, pid_t b, std::chrono::seconds span) {
  const auto a0 = thread_cpu_seconds(a), b0 = thread_cpu_seconds(b);
  std::this_thread::sleep_for(span);
  const auto a1 = thread_cpu_seconds(a), b1 = thread_cpu_seconds(b);
  auto diff = [&](const std::map<std::string, double>& x0, const std::map<std::string, double>& x1) {
    IdleCpu r;
    for (const auto& [name, s] : x1) {
      const auto it = x0.find(name);
      const double pct = 100.0 * (s - (it == x0.end() ? 0.0 : it->second)) / static_cast<double>(span.count());
      r.percent += pct;
      r.top.emplace_back(pct, name);
    }
    std::sort(r.top.rbegin(), r.top.rend());
    if (r.top.size() > 4) r.top.resize(4);
    return r;
  };
  return {diff(a0, a1), diff(b0, b1)};
}

std::string idle_text(const IdleCpu& c) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f%%", c.percent);
  std::string out = buf;
  out += " (";
  for (std::size_t i = 0; i < c.top.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%s%s %.3f", i ? ", " : "", c.top[i].second.c_str(), c.top[i].first);
    out += buf;
  }
  return out + ")";
}

// Posts XTest input on A's display and measures until B's recorder reports the matching event.
struct Driver {
  Display* dpy = nullptr;
  // Connects from inside A's namespace (the display's abstract socket lives there), then returns.
  Driver(const std::string& ns, const std::string& display) {
    dpy = in_namespace(ns, [&] { return XOpenDisplay(display.c_str()); });
    check(dpy != nullptr, "open A's display");
  }
  ~Driver() {
    if (dpy) XCloseDisplay(dpy);
  }
  std::vector<Sample> moves(Proc& recorder, int count) {
    std::vector<Sample> out;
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
      if (seen > t0) out.push_back({t0, seen});
      std::this_thread::sleep_for(2ms);  // let merged batches drain: each move measured alone
    }
    return out;
  }
  std::vector<Sample> clicks(Proc& recorder, int count) {
    std::vector<Sample> out;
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
      if (seen > t0) out.push_back({t0, seen});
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

// The stages of lib/stage_trace.h, by number, and the stamps one agent recorded, oldest first.
enum StageNo { kCaptureRead = 1, kQueued, kSent, kReceived, kRead, kToLoop, kToInjection, kInjected };
using Stamps = std::vector<std::pair<int, long long>>;

Stamps take_stamps(Agent& a) {
  Stamps out;
  for (const auto& s : a.call("agent.trace_take", json::object(), 30s))
    out.emplace_back(s[0].get<int>(), s[1].get<long long>());
  std::stable_sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  return out;
}

// The first stamp of `stage` after `after` and no later than `until`; 0 when none.
long long first_stamp(const Stamps& st, int stage, long long after, long long until) {
  auto it = std::upper_bound(st.begin(), st.end(), after, [](long long t, const auto& x) { return t < x.second; });
  for (; it != st.end() && it->second <= until; ++it)
    if (it->first == stage) return it->second;
  return 0;
}

// Per-stage latencies of the measured events: each stage is the first stamp of its kind after the
// stage before it on the same computer, within the event's own window (posted .. seen, plus 1 ms
// of slack). Stages of A come from A's stamps, those of B from B's. The session loop's stage is
// present only for messages that went through it.
struct Breakdown {
  struct Row {
    std::string name;
    std::vector<double> us;
  };
  std::vector<Row> rows;
};

Breakdown breakdown(const std::vector<Sample>& samples, const Stamps* a, const Stamps& b) {
  enum P { kPosted, kCR, kQ, kS, kRcv, kRd, kTL, kTI, kInj, kSeen, kCount };
  const std::vector<std::tuple<const char*, int, int>> segments = {
      {"posted -> capture read (A)", kPosted, kCR},
      {"capture read -> queued", kCR, kQ},
      {"queued -> sent", kQ, kS},
      {"sent -> received (B)", kS, kRcv},
      {"posted -> received (B)", kPosted, kRcv},
      {"received -> read", kRcv, kRd},
      {"read -> session loop", kRd, kTL},
      {"session loop -> injection q", kTL, kTI},
      {"read -> injection queue", kRd, kTI},
      {"injection queue -> injected", kTI, kInj},
      {"injected -> seen on B", kInj, kSeen},
      {"total", kPosted, kSeen},
  };
  Breakdown out;
  for (const auto& seg : segments) out.rows.push_back({std::get<0>(seg), {}});
  for (const auto& smp : samples) {
    std::array<long long, kCount> t{};
    t[kPosted] = smp.t0;
    t[kSeen] = smp.seen;
    const long long until = smp.seen + 1000000;
    long long prev = smp.t0;
    // A stage not found leaves the later ones searched after the last one found.
    auto find = [&](const Stamps& st, int stage, int slot) {
      const long long v = first_stamp(st, stage, prev - 1, until);
      t[slot] = v;
      if (v) prev = v;
    };
    if (a) {
      find(*a, kCaptureRead, kCR);
      find(*a, kQueued, kQ);
      find(*a, kSent, kS);
    }
    prev = smp.t0;  // B's stamps from the start: on a veth pair B may be woken before A's sendto returns
    find(b, kReceived, kRcv);
    find(b, kRead, kRd);
    find(b, kToLoop, kTL);  // absent when the input went straight to the injection queue
    find(b, kToInjection, kTI);
    find(b, kInjected, kInj);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto [name, from, to] = segments[i];
      if (t[from] && t[to]) out.rows[i].us.push_back(static_cast<double>(t[to] - t[from]) / 1e3);
    }
  }
  return out;
}

void print_breakdown(const char* title, const Breakdown& b) {
  std::printf("  stages of %s (per event, from the agents' stage trace):\n", title);
  for (const auto& r : b.rows) {
    if (r.us.empty()) continue;
    const Stats s = stats_of(r.us);
    std::printf("    %-30s n=%4zu  p50 %8.1f us  p99 %8.1f us\n", r.name.c_str(), s.n, s.p50, s.p99);
  }
}

struct Result {
  Stats move, click, key;
  IdleCpu idle_a, idle_b;
  Stats floor;
  Breakdown move_stages, click_stages, key_stages;
};

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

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
    Driver d(nsA, xa.display());
    {
      // The harness's floor: one X server, XTest posted to the XInput2 raw event seen.
      Proc rec_a("recorder A", {"ip", "netns", "exec", nsA, "env", "DISPLAY=" + xa.display(), recorder_path});
      check(rec_a.wait_for([](const json& j) { return j.contains("ready"); }, 0, 10s), "recorder A starts");
      XTestFakeMotionEvent(d.dpy, -1, kW / 2, kH / 2, CurrentTime);
      XFlush(d.dpy);
      std::this_thread::sleep_for(50ms);
      ours.floor = stats_of(latencies(d.moves(rec_a, 300)));
    }
    pair(a, b, "10.215.1.1", "10.215.1.2", "Right", "Left");
    std::this_thread::sleep_for(1s);
    std::tie(ours.idle_a, ours.idle_b) = idle_cpu(innermost(a.pid()), innermost(b.pid()), 10s);
    d.to_right_edge();
    if (!wait_until([&] { return b.call("agent.input_state")["state"] == "SlaveControlled"; }, 3s)) {
      std::string out;
      run({"ip", "netns", "exec", nsA, "env", "DISPLAY=" + xa.display(), "xdotool", "getmouselocation"}, &out);
      std::printf("A: %s B: %s pointer %s\n", a.call("agent.input_state").dump().c_str(),
                  b.call("agent.input_state").dump().c_str(), out.c_str());
      a.dump_tail(10);
      check(false, "A drives B");
    }
    for (Agent* x : {&a, &b}) x->call("agent.trace", {{"on", true}});
    const auto move_samples = d.moves(rec, 1000);
    const auto click_samples = d.clicks(rec, 200);
    ours.move = stats_of(latencies(move_samples));
    ours.click = stats_of(latencies(click_samples));
    // The scripted Windows peer: datagrams from a socket of our own in A's namespace, so the
    // figure is B's side alone (no agent command on the way).
    const int peer_fd = in_namespace(nsA, [] { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    check(peer_fd >= 0, "peer socket");
    sockaddr_in to_b{};
    to_b.sin_family = AF_INET;
    to_b.sin_port = htons(40001);
    check(inet_pton(AF_INET, "10.215.1.2", &to_b.sin_addr) == 1, "B's address");
    std::vector<Sample> key_samples;
    for (int i = 0; i < 200; ++i) {
      size_t m = rec.mark();
      const char* st = (i % 2 == 0) ? "Press" : "Release";
      json toc = {{"evt_type", "RemoteDesk"},
                  {"evt_data", {{"evt_type", "RequestToC"}, {"evt_data", {{"Keyboard", {st, 0x41, "Windows"}}}}}},
                  {"source_addr", ""}};
      const std::string text = toc.dump();
      const long long t0 = now_ns();
      (void)::sendto(peer_fd, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to_b), sizeof to_b);
      long long seen = 0;
      rec.wait_for(
          [&](const json& j) {
            if (j.value("t", "") != "key") return false;
            seen = j.value("ns", 0LL);
            return true;
          },
          m, 500ms);
      if (seen > t0) key_samples.push_back({t0, seen});
      std::this_thread::sleep_for(2ms);
    }
    ::close(peer_fd);
    ours.key = stats_of(latencies(key_samples));
    const Stamps sa = take_stamps(a), sb = take_stamps(b);
    ours.move_stages = breakdown(move_samples, &sa, sb);
    ours.click_stages = breakdown(click_samples, &sa, sb);
    ours.key_stages = breakdown(key_samples, nullptr, sb);
    for (Agent* x : {&a, &b}) x->call("agent.trace", {{"on", false}});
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
    std::tie(theirs.idle_a, theirs.idle_b) = idle_cpu(innermost(server.pid()), innermost(client.pid()), 10s);
    Driver d(nsA, xa.display());
    size_t m = rec.mark();
    d.to_right_edge();
    if (rec.wait_for([](const json& j) { return j.value("t", "") == "motion"; }, m, 3s)) {
      theirs.move = stats_of(latencies(d.moves(rec, 1000)));
      theirs.click = stats_of(latencies(d.clicks(rec, 200)));
      barrier_ran = true;
    } else {
      std::printf("Barrier: the pointer never reached B\n");
    }
  } else {
    std::printf("Barrier not installed (apt-get install barrier): no comparison\n");
  }

  std::printf("load average: %s\n", load_average().c_str());
  std::printf("-- harness floor --\n");
  print("one X server: XTest->XI2", ours.floor);
  std::printf("-- this program --\n");
  print("pointer move A->B", ours.move);
  print_breakdown("pointer move", ours.move_stages);
  print("click A->B", ours.click);
  print_breakdown("click", ours.click_stages);
  print("key (Windows peer) -> B", ours.key);
  print_breakdown("key", ours.key_stages);
  std::printf("idle CPU over 10 s, paired, of one core (busiest threads):\n  A %s\n  B %s\n",
              idle_text(ours.idle_a).c_str(), idle_text(ours.idle_b).c_str());
  if (barrier_ran) {
    std::printf("-- Barrier --\n");
    print("pointer move A->B", theirs.move);
    print("click A->B", theirs.click);
    std::printf("idle CPU over 10 s, connected, of one core:\n  server %s\n  client %s\n",
                idle_text(theirs.idle_a).c_str(), idle_text(theirs.idle_b).c_str());
    std::printf("-- ratio (ours / Barrier) --\n");
    std::printf("pointer p50 %.2f  p99 %.2f   click p50 %.2f  p99 %.2f\n", ours.move.p50 / theirs.move.p50,
                ours.move.p99 / theirs.move.p99, ours.click.p50 / theirs.click.p50, ours.click.p99 / theirs.click.p99);
  }
  std::printf(
      "goals: pointer and click p50 at most half of Barrier's, p99 under 1000 us; key p50 at most 120 us; idle CPU "
      "under 0.2%%\n");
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
