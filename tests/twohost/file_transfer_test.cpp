// File transfer between two computers built from network namespaces: A (10.214.1.1) <-veth->
// B (10.214.1.2), each running the test agent with its own HOME. Files move both ways: 1 MB of
// random bytes A->B, an empty file B->A, a large file cancelled midway, and 20 MB with 2 % of
// B's incoming datagrams dropped by an nftables rule inside B. Each arrives byte-identical with
// started, progress and completed reported on both sides and a history record on both.
//
// Usage: twohost_file_test [--bench MB] <path of session_agent>. With --bench the two agents move
// MB megabytes A->B at 0 % and 2 % loss, a raw UDP sender/receiver pair gives the link's ceiling and
// A's batch round trips give the window's bound (a benchmark, not a test). Exit 0 pass, 1 fail, 77
// skipped (not root, no ip or nft).
#include "rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

namespace twohost {
using namespace rig;
namespace {

namespace fs = std::filesystem;

constexpr const char* kPrefix = "s15ft";

std::function<bool(const json&)> transfer_event(const std::string& id, const std::string& direction,
                                                const std::string& status) {
  return [=](const json& j) {
    if (!j.contains("event") || j["event"] != "notify") return false;
    const json& p = j["payload"];
    if (!p.is_object() || p.value("evt_type", "") != "FileTransfer") return false;
    const json& d = p["evt_data"];
    return d.value("id", "") == id && d.value("direction", "") == direction &&
           (status.empty() || d.value("status", "") == status);
  };
}

std::optional<json> final_of(Agent& a, const std::string& id, const std::string& direction, size_t from,
                             std::chrono::milliseconds timeout) {
  std::optional<json> found;
  a.wait_for(
      [&](const json& j) {
        if (!transfer_event(id, direction, "")(j)) return false;
        const auto s = j["payload"]["evt_data"].value("status", "");
        if (s == "completed" || s == "failed" || s == "cancelled") {
          found = j["payload"]["evt_data"];
          return true;
        }
        return false;
      },
      from, timeout);
  return found;
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const auto v = gen();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void pair(Agent& a, Agent& b, const std::string& a_id, const std::string& b_id) {
  size_t ma = a.mark(), mb = b.mark();
  check(a.call("rdp_connect", {{"addr", "10.214.1.2"}, {"dir", "Left"}}) == true, "A: rdp_connect");
  check(b.wait_for(rdp_event("RequestPair"), mb, kPatience), "B receives RequestPair");
  check(b.call("rdp_confirm", {{"addr", "10.214.1.1"}, {"dir", "Right"}, {"deviceId", a_id}, {"deviceName", "A"}}) ==
            true,
        "B: rdp_confirm");
  check(a.wait_for(rdp_event("RequestConfirm"), ma, kPatience), "A hears RequestConfirm");
  a.call("rdp_complete_connection", {{"addr", "10.214.1.2"}, {"deviceId", b_id}, {"deviceName", "B"}});
  check(a.call("agent.state")["peer_addr"] == "10.214.1.2", "A is paired with B");
}

struct Rig {
  std::string nsA, nsB;
  Namespaces nss;
  fs::path tmp;
};

// Sends `path` from `from` to `to` and waits for both final reports. Returns {sender final, receiver final}.
std::pair<json, json> transfer(Agent& from, Agent& to, const std::string& id, const fs::path& path,
                               const std::string& name, std::chrono::milliseconds timeout) {
  const size_t mf = from.mark(), mt = to.mark();
  check(from.call("send_file_by_path", {{"id", id}, {"path", path.string()}, {"name", name}}).is_null(),
        "send_file_by_path answers null");
  auto sent = final_of(from, id, "send", mf, timeout);
  auto received = final_of(to, id, "receive", mt, timeout);
  check(sent.has_value(), id + ": the sender reports an end");
  check(received.has_value(), id + ": the receiver reports an end");
  return {*sent, *received};
}

void check_complete(Agent& from, Agent& to, const std::string& id, const std::pair<json, json>& ends, size_t mf,
                    size_t mt, std::uint64_t size) {
  check(ends.first["status"] == "completed", id + ": sender completed: " + ends.first.dump());
  check(ends.second["status"] == "completed", id + ": receiver completed: " + ends.second.dump());
  check(from.count(transfer_event(id, "send", "started"), mf) == 1, id + ": sender started once");
  check(to.count(transfer_event(id, "receive", "started"), mt) == 1, id + ": receiver started once");
  if (size > 0) {
    check(from.count(transfer_event(id, "send", "progress"), mf) >= 1, id + ": sender progress");
    check(to.count(transfer_event(id, "receive", "progress"), mt) >= 1, id + ": receiver progress");
  }
  check(ends.first["transferred_bytes"] == size && ends.second["transferred_bytes"] == size, id + ": sizes");
}

void check_history(Agent& a, const std::string& peer_id, const std::string& record_id, const std::string& status) {
  json list = a.call("get_file_transfer_history", {{"deviceId", peer_id}});
  bool found = false;
  for (const auto& r : list) found = found || (r.value("id", "") == record_id && r.value("status", "") == status);
  check(found, "history holds " + record_id + " as " + status + ": " + list.dump());
}

void add_loss(const std::string& ns, int percent) {
  must({"ip", "netns", "exec", ns, "nft", "add", "table", "inet", "s15loss"});
  must({"ip", "netns", "exec", ns, "nft", "add", "chain", "inet", "s15loss", "in",
        "{ type filter hook input priority 0 ; }"});
  must({"ip",
        "netns",
        "exec",
        ns,
        "nft",
        "add",
        "rule",
        "inet",
        "s15loss",
        "in",
        "udp",
        "dport",
        "40001",
        "numgen",
        "random",
        "mod",
        "100",
        "<",
        std::to_string(percent),
        "drop"});
}
void remove_loss(const std::string& ns) {
  run({"ip", "netns", "exec", ns, "nft", "delete", "table", "inet", "s15loss"});
}

// --- benchmark mode -----------------------------------------------------------------------------

// Peak resident memory of a process, in MiB.
double peak_rss_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

constexpr std::size_t kRawDatagram = 1700;  // about one FileData envelope

// CPU seconds this process has used so far (user and system).
double own_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Raw receiver: counts datagrams on `port` until 1 s of silence after the first; prints
// "<count> <seconds from first to last> <CPU seconds>".
int raw_receive(int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::cout << "ready" << std::endl;
  constexpr unsigned kBatch = 64;
  std::vector<char> buf(kBatch * 2048);
  std::vector<mmsghdr> msgs(kBatch);
  std::vector<iovec> iov(kBatch);
  std::uint64_t count = 0;
  Clock::time_point first{}, last{};
  for (;;) {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {buf.data() + i * 2048, 2048};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) {
      if (count > 0) break;
      continue;
    }
    if (count == 0) first = Clock::now();
    count += static_cast<std::uint64_t>(n);
    last = Clock::now();
  }
  std::cout << count << " " << std::chrono::duration<double>(last - first).count() << " " << own_cpu_seconds()
            << std::endl;
  return 0;
}

// Raw sender: `count` datagrams of kRawDatagram bytes to addr:port, as fast as sendmmsg goes;
// prints its CPU seconds.
int raw_send(const std::string& addr, int port, std::uint64_t count) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
  std::string payload(kRawDatagram, 'A');
  constexpr unsigned kBatch = 64;
  std::vector<mmsghdr> msgs(kBatch);
  iovec iov{payload.data(), payload.size()};
  for (auto& m : msgs) {
    m = {};
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
    m.msg_hdr.msg_name = &to;
    m.msg_hdr.msg_namelen = sizeof to;
  }
  for (std::uint64_t sent = 0; sent < count;) {
    const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(std::min<std::uint64_t>(kBatch, count - sent)), 0);
    if (n > 0) sent += static_cast<std::uint64_t>(n);
  }
  std::cout << own_cpu_seconds() << std::endl;
  return 0;
}

// The raw ceiling between the namespaces: datagrams per second the receiver got, as MB/s of file
// content (1152 bytes per datagram).
double raw_ceiling(const std::string& self, const std::string& nsA, const std::string& nsB, std::uint64_t count) {
  int out[2];
  if (pipe(out) != 0) return 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv = {"ip", "netns", "exec", nsB, self, "--raw-receive", "40555"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawnp(&pid, "ip", &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  char line[128] = {};
  if (!fgets(line, sizeof line, f)) return 0;  // "ready"
  std::string sender_out;
  run({"ip", "netns", "exec", nsA, self, "--raw-send", "10.214.1.2", "40555", std::to_string(count)}, &sender_out);
  double seconds = 0, receiver_cpu = 0;
  const double sender_cpu = std::atof(sender_out.c_str());
  unsigned long long got = 0;
  if (fgets(line, sizeof line, f)) std::sscanf(line, "%llu %lf %lf", &got, &seconds, &receiver_cpu);
  fclose(f);
  waitpid(pid, nullptr, 0);
  if (seconds <= 0) return 0;
  // The same bytes of file content as a 100 MB transfer, for comparison with the agents' CPU.
  const double per_100mb = 100e6 / (static_cast<double>(got) * 1152.0);
  std::printf(
      "raw UDP %zu-byte datagrams A->B: %llu of %llu received in %.2f s, %.0f datagrams/s; CPU per 100 MB of content: "
      "sender %.2f s, receiver %.2f s\n",
      kRawDatagram, got, static_cast<unsigned long long>(count), seconds, got / seconds, sender_cpu * per_100mb,
      receiver_cpu * per_100mb);
  return static_cast<double>(got) * 1152.0 / seconds / 1e6;
}

struct Measured {
  double rate = 0;          // MB/s of file content
  double window_bound = 0;  // MB/s: the window's bytes per batch round trip (p50); 0 when unknown
};

// One measured transfer A->B of `mb` megabytes; prints MB/s, CPU seconds and peak RSS per side,
// then A's batch round trip (FileBatchEnd out to its acknowledgement in, batches sent once) and
// the bound the window sets with it: one transfer keeps at most window_bytes unacknowledged, so it
// cannot move more than that per round trip, whatever the link.
Measured measure(Agent& a, Agent& b, const fs::path& file, const std::string& id, int loss, const std::string& nsB) {
  if (loss > 0) add_loss(nsB, loss);
  (void)a.call("agent.batch_round_trips", {{"record", true}});
  const double a0 = cpu_seconds(a.pid()), b0 = cpu_seconds(b.pid());
  const auto t0 = Clock::now();
  auto ends = transfer(a, b, id, file, id + ".bin", 600s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const json trips = a.call("agent.batch_round_trips", {{"record", false}});
  if (loss > 0) remove_loss(nsB);
  check(ends.first["status"] == "completed" && ends.second["status"] == "completed", "benchmark transfer completes");
  const double size_mb = static_cast<double>(fs::file_size(file)) / 1e6;
  const double rate = size_mb / secs;
  const double cpu_a = cpu_seconds(a.pid()) - a0, cpu_b = cpu_seconds(b.pid()) - b0;
  std::printf(
      "transfer %.0f MB A->B at %d%% loss: %.1f s, %.1f MB/s; CPU A %.2f s, B %.2f s (per 100 MB: %.2f s, %.2f s); "
      "peak RSS A %.1f MiB, B %.1f MiB\n",
      size_mb, loss, secs, rate, cpu_a, cpu_b, cpu_a * 100 / size_mb, cpu_b * 100 / size_mb, peak_rss_mib(a.pid()),
      peak_rss_mib(b.pid()));
  Measured m{rate, 0};
  std::vector<double> us;
  for (const auto& v : trips.value("round_trips_us", json::array())) us.push_back(v.get<double>());
  const double window = trips.value("window_bytes", 0.0);
  if (!us.empty()) {
    std::sort(us.begin(), us.end());
    const double p50 = us[us.size() / 2], p99 = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    double mean = 0;
    for (double v : us) mean += v / static_cast<double>(us.size());
    m.window_bound = p50 > 0 ? window / p50 : 0;  // bytes per µs = MB/s
    // With the window always full, the rate follows the mean round trip (a long tail lowers it).
    std::printf(
        "  batch round trip at %d%% loss (A's sender, %zu batches sent once): p50 %.0f us, mean %.0f us, p99 %.0f us; "
        "window %.0f bytes / p50 = %.1f MB/s (/ mean = %.1f MB/s)\n",
        loss, us.size(), p50, mean, p99, window, m.window_bound, mean > 0 ? window / mean : 0.0);
  } else {
    std::printf("  batch round trip at %d%% loss: no samples\n", loss);
  }
  std::fflush(stdout);
  return m;
}

int scenario(const std::string& agent_path, const std::string& self, int bench_mb) {
  const std::string tag = std::to_string(getpid());
  const std::string nsA = std::string(kPrefix) + "a-" + tag, nsB = std::string(kPrefix) + "b-" + tag;
  const std::string vA = "s15a" + tag, vB = "s15b" + tag;
  remove_stale_namespaces(kPrefix);
  Namespaces nss;
  link_two(nss, nsA, nsB, vA, vB, "10.214.1.1/24", "10.214.1.2/24");

  const TempDir tmp_dir("twohost-files");
  const auto& tmp = tmp_dir.path;
  for (const char* h : {"A", "B", "src"}) fs::create_directories(tmp / h);

  Agent a("A", nsA, agent_path, {"HOME=" + (tmp / "A").string()});
  Agent b("B", nsB, agent_path, {"HOME=" + (tmp / "B").string()});
  try {
    for (Agent* x : {&a, &b})
      check(x->wait_for([](const json& j) { return j.contains("ready"); }, 0, 2 * kPatience), "agent starts");
    const std::string a_id = a.call("agent.info")["device_id"];
    const std::string b_id = b.call("agent.info")["device_id"];
    pair(a, b, a_id, b_id);
    if (bench_mb > 0) {
      const fs::path big = tmp / "src" / "bench.bin";
      write_file(big, random_bytes(static_cast<size_t>(bench_mb) << 20, 9));
      const double ceiling = raw_ceiling(self, nsA, nsB, (static_cast<std::uint64_t>(bench_mb) << 20) / 1152);
      const Measured clean = measure(a, b, big, "bench0", 0, nsB);
      const Measured lossy = measure(a, b, big, "bench2", 2, nsB);
      std::printf(
          "raw ceiling %.1f MB/s of file content, window bound %.1f MB/s (at 0%% loss): the %s bounds the transfer; "
          "at 0%% loss it runs at %.0f%% of the ceiling and %.0f%% of the window bound, at 2%% loss %.0f%% of the "
          "ceiling\n",
          ceiling, clean.window_bound, clean.window_bound > 0 && clean.window_bound < ceiling ? "window" : "link",
          ceiling > 0 ? 100.0 * clean.rate / ceiling : 0.0,
          clean.window_bound > 0 ? 100.0 * clean.rate / clean.window_bound : 0.0,
          ceiling > 0 ? 100.0 * lossy.rate / ceiling : 0.0);
      return 0;
    }

    step("1 MB of random bytes from A to B, into B's default receive folder (created private)");
    const std::string one_mb = random_bytes(1 << 20, 1);
    write_file(tmp / "src" / "one.bin", one_mb);
    size_t ma = a.mark(), mb = b.mark();
    auto ends = transfer(a, b, "f1", tmp / "src" / "one.bin", "one.bin", 30s);
    check_complete(a, b, "f1", ends, ma, mb, one_mb.size());
    const fs::path b_in = tmp / "B" / "Downloads";
    check(read_file(b_in / "one.bin") == one_mb, "B holds an identical copy");
    check(ends.second["path"] == (b_in / "one.bin").string(), "the receiver reports the saved path");
    check((fs::status(b_in).permissions() & fs::perms::all) == fs::perms::owner_all, "the folder is created 0700");
    check_history(a, b_id, "f1", "sent");
    check_history(b, a_id, "f1", "received");

    step("an empty file from B to A");
    fs::create_directories(tmp / "A" / "in");
    check(a.call("set_rdp_file_folder", {{"path", (tmp / "A" / "in").string()}}).is_null(), "A: set_rdp_file_folder");
    write_file(tmp / "src" / "empty.txt", "");
    ma = a.mark();
    mb = b.mark();
    ends = transfer(b, a, "f2", tmp / "src" / "empty.txt", "empty.txt", kPatience);
    check_complete(b, a, "f2", ends, mb, ma, 0);
    check(fs::exists(tmp / "A" / "in" / "empty.txt") && fs::file_size(tmp / "A" / "in" / "empty.txt") == 0,
          "A holds the empty file");

    step("the same name again arrives as \"one (1).bin\"");
    ma = a.mark();
    mb = b.mark();
    ends = transfer(a, b, "f3", tmp / "src" / "one.bin", "one.bin", 30s);
    check_complete(a, b, "f3", ends, ma, mb, one_mb.size());
    check(read_file(b_in / "one (1).bin") == one_mb, "B holds the second copy under the next free name");

    step("a large file cancelled by the sender midway");
    write_file(tmp / "src" / "big.bin", random_bytes(200u << 20, 3));
    ma = a.mark();
    mb = b.mark();
    check(a.call("send_file_by_path", {{"id", "f4"}, {"path", (tmp / "src" / "big.bin").string()}, {"name", "big.bin"}})
              .is_null(),
          "A starts the large file");
    check(a.wait_for(transfer_event("f4", "send", "progress"), ma, kPatience), "the large file makes progress");
    check(a.call("cancel_file_transfer", {{"id", "f4"}}) == true, "A: cancel_file_transfer answers true");
    auto sent = final_of(a, "f4", "send", ma, kPatience);
    auto received = final_of(b, "f4", "receive", mb, kPatience);
    check(sent && (*sent)["status"] == "cancelled", "A reports the large file cancelled");
    check(received && (*received)["status"] == "cancelled" && (*received)["error"] == "peer_cancelled",
          "B reports it cancelled by the peer");
    check(wait_until(
              [&] {
                for (auto& e : fs::directory_iterator(b_in))
                  if (e.path().filename().string().rfind(".orvantis-", 0) == 0) return false;
                return true;
              },
              kPatience),
          "B keeps no partial file");
    check(!fs::exists(b_in / "big.bin"), "no file is written for the cancelled transfer");

    step("20 MB from A to B with 2 % of B's datagrams dropped");
    const std::string twenty = random_bytes(20u << 20, 4);
    write_file(tmp / "src" / "twenty.bin", twenty);
    add_loss(nsB, 2);
    ma = a.mark();
    mb = b.mark();
    ends = transfer(a, b, "f5", tmp / "src" / "twenty.bin", "twenty.bin", 90s);
    remove_loss(nsB);
    check_complete(a, b, "f5", ends, ma, mb, twenty.size());
    check(read_file(b_in / "twenty.bin") == twenty, "the 20 MB file arrives identical despite the loss");
  } catch (const Failure&) {
    a.dump_tail();
    b.dump_tail();
    throw;
  }
  return 0;
}

}  // namespace
}  // namespace twohost

int main(int argc, char** argv) {
  using namespace twohost;
  if (argc >= 3 && std::string(argv[1]) == "--raw-receive") return raw_receive(std::atoi(argv[2]));
  if (argc >= 5 && std::string(argv[1]) == "--raw-send")
    return raw_send(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
  const std::string self = fs::absolute(argv[0]).string();
  int bench_mb = 0;
  if (argc >= 3 && std::string(argv[1]) == "--bench") {
    bench_mb = std::max(1, std::atoi(argv[2]));
    argv += 2;
    argc -= 2;
  }
  if (argc < 2) {
    std::cerr << "usage: twohost_file_test [--bench MB] <session_agent>\n";
    return 2;
  }
  return run_scenario(
      [] {
        return run({"ip", "-V"}) == 0 && run({"nft", "--version"}) == 0;
      },
      "ip or nft", [&] { scenario(argv[1], self, bench_mb); });
}
