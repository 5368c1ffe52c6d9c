#pragma once
// Pieces of the two-computer rig shared by its scenarios: running programs, namespaces, a process
// whose standard output is read as JSON lines (the test agent, the XInput2 recorder), an Xvfb per
// namespace, and the pairing of two agents.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace rig {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// How long a test waits for what must happen: generous, for a machine busy with other builds; a
// wait that holds returns at once. Timing rules themselves are held by the unit tests' clock.
constexpr std::chrono::seconds kPatience{30};
using namespace std::chrono_literals;

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline void check(bool ok, const std::string& what) {
  if (!ok) throw Failure(what);
}

// Seconds since the rig started, for lines that put the test's steps and the programs' log lines
// on one time line ("+12.345").
inline std::string rig_time() {
  static const auto start = Clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "+%lld.%03lld", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return buf;
}

inline void step(const std::string& text) { std::cout << "[twohost] " << rig_time() << " " << text << std::endl; }

// Runs a program to its end; its output is captured. Returns the exit status (-1: not started).
inline int run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void must(const std::vector<std::string>& argv) {
  std::string out;
  int rc = run(argv, &out);
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw Failure("command failed (" + std::to_string(rc) + "): " + cmd + "\n" + out);
  }
}

inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

// The namespaces of one run; deleted on every way out (their veth ends go with them).
struct Namespaces {
  std::vector<std::string> names;
  ~Namespaces() {
    for (const auto& n : names) run({"ip", "netns", "del", n});
  }
};

// Namespaces named <prefix>...-<pid> left by an earlier run that was killed.
inline void remove_stale_namespaces(const std::string& prefix) {
  std::string out;
  if (run({"ip", "netns", "list"}, &out) != 0) return;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(prefix, 0) != 0) continue;
    auto dash = name.rfind('-');
    if (dash == std::string::npos) continue;
    pid_t owner = static_cast<pid_t>(std::atoi(name.c_str() + dash + 1));
    if (owner > 0 && kill(owner, 0) == 0) continue;
    run({"ip", "netns", "del", name});
  }
}

// Two namespaces joined by a veth pair (created inside them; nothing is added to this host's own
// network), each with its loopback up, an address and a default route through its veth end, which
// limited broadcast needs.
inline void link_two(Namespaces& nss, const std::string& nsA, const std::string& nsB, const std::string& vA,
                     const std::string& vB, const std::string& addrA, const std::string& addrB) {
  for (const auto& ns : {nsA, nsB}) {
    must({"ip", "netns", "add", ns});
    nss.names.push_back(ns);
    must({"ip", "-n", ns, "link", "set", "lo", "up"});
  }
  must({"ip", "-n", nsA, "link", "add", vA, "type", "veth", "peer", "name", vB, "netns", nsB});
  must({"ip", "-n", nsA, "addr", "add", addrA, "dev", vA});
  must({"ip", "-n", nsB, "addr", "add", addrB, "dev", vB});
  must({"ip", "-n", nsA, "link", "set", vA, "up"});
  must({"ip", "-n", nsB, "link", "set", vB, "up"});
  must({"ip", "-n", nsA, "route", "add", "default", "dev", vA});
  must({"ip", "-n", nsB, "route", "add", "default", "dev", vB});
}

// A private temporary folder, removed with everything in it on every way out.
struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    check(mkdtemp(tmpl.data()) != nullptr, "temporary folder");
    path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A screen-lock command for the agents that appends "locked" to the file named by its argument,
// so a scenario counts the locks each computer asked for.
inline std::filesystem::path write_lock_script(const std::filesystem::path& dir) {
  const auto script = dir / "lock.sh";
  {
    std::ofstream f(script);
    f << "#!/bin/sh\necho locked >> \"$1\"\n";
  }
  chmod(script.c_str(), 0755);
  return script;
}

// The common end of every scenario's main: skipped (77) without root or without the tools the
// scenario names, otherwise 0 when it ran through and 1 with the failure printed.
inline int run_scenario(const std::function<bool()>& tools_present, const std::string& tools,
                        const std::function<void()>& scenario) {
  signal(SIGPIPE, SIG_IGN);
  if (geteuid() != 0) {
    std::cout << "[twohost] skipped: needs root for ip netns\n";
    return 77;
  }
  if (!tools_present()) {
    std::cout << "[twohost] skipped: " << tools << " not found\n";
    return 77;
  }
  try {
    scenario();
  } catch (const Failure& f) {
    std::cout << "[twohost] FAILED: " << f.what() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    std::cout << "[twohost] ERROR: " << e.what() << std::endl;
    return 1;
  }
  std::cout << "[twohost] passed" << std::endl;
  return 0;
}

// utime + stime of a process, in seconds.
inline double cpu_seconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close_paren + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline size_t count_lines(const std::filesystem::path& p) {
  std::ifstream f(p);
  size_t n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

// A program whose standard output is read as JSON lines (other lines are kept as log lines).
class Proc {
 public:
  Proc(std::string label, const std::vector<std::string>& argv) : label_(std::move(label)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw Failure("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) throw Failure("cannot start " + label_);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
  }

  virtual ~Proc() {
    kill(pid_, SIGCONT);
    if (in_ >= 0) close(in_);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) close(out_);
  }

  pid_t pid() const { return pid_; }

  // Closes the process's standard input (the agent then ends as the program does).
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  void write_line(const std::string& line) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw Failure(label_ + ": cannot write");
  }

  size_t mark() {
    std::lock_guard lk(m_);
    return lines_.size();
  }

  // Where the program's log lines stand now, for dump_since.
  size_t log_mark() {
    std::lock_guard lk(m_);
    return log_.size();
  }

  bool wait_for(const std::function<bool(const json&)>& pred, size_t from, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock lk(m_);
    size_t i = from;
    for (;;) {
      for (; i < lines_.size(); ++i)
        if (pred(lines_[i])) return true;
      if (closed_) return false;
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
        for (; i < lines_.size(); ++i)
          if (pred(lines_[i])) return true;
        return false;
      }
    }
  }

  std::vector<json> lines_since(size_t from) {
    std::lock_guard lk(m_);
    return std::vector<json>(lines_.begin() + static_cast<long>(std::min(from, lines_.size())), lines_.end());
  }

  size_t count(const std::function<bool(const json&)>& pred, size_t from) {
    std::lock_guard lk(m_);
    size_t n = 0;
    for (size_t i = from; i < lines_.size(); ++i)
      if (pred(lines_[i])) ++n;
    return n;
  }

  std::vector<std::string> log_lines() {
    std::lock_guard lk(m_);
    return log_;
  }

  // The program's last `n` log lines and last `n` JSON lines, leaving out the answers to the rig's
  // own requests (a polling loop would fill the tail with them).
  void dump_tail(size_t n = 40) {
    std::lock_guard lk(m_);
    std::cout << "--- last lines of " << label_ << " ---\n";
    dump_locked(log_.size() > n ? log_.size() - n : 0, lines_.size(), n);
  }

  // What the program wrote from the marks on (log_mark, mark), answers to the rig's requests left out.
  void dump_since(size_t log_from, size_t from, size_t n = 60) {
    std::lock_guard lk(m_);
    std::cout << "--- " << label_ << " since the step began ---\n";
    dump_locked(std::min(log_from, log_.size()), from, n);
  }

 protected:
  std::string label_;

 private:
  static bool is_answer(const json& j) { return j.contains("id") && j.contains("ok"); }

  // Log lines from `log_from`, then at most the last `n` JSON lines from `from` that are not answers.
  void dump_locked(size_t log_from, size_t from, size_t n) {
    for (size_t i = log_from; i < log_.size(); ++i) std::cout << log_[i] << "\n";
    std::vector<size_t> shown;
    for (size_t i = lines_.size(); i > from && shown.size() < n; --i)
      if (!is_answer(lines_[i - 1])) shown.push_back(i - 1);
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) std::cout << lines_[*it].dump().substr(0, 300) << "\n";
  }

  void read_loop() {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos;
      while ((pos = buf.find('\n')) != std::string::npos) {
        std::string line = buf.substr(0, pos);
        buf.erase(0, pos + 1);
        if (line.empty()) continue;
        if (line[0] != '{') {
          std::lock_guard lk(m_);
          log_.push_back(rig_time() + " " + line);
          continue;
        }
        try {
          json j = json::parse(line);
          std::lock_guard lk(m_);
          lines_.push_back(std::move(j));
        } catch (const std::exception&) {
          continue;
        }
        cv_.notify_all();
      }
    }
    std::lock_guard lk(m_);
    closed_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<json> lines_;
  std::vector<std::string> log_;
  bool closed_ = false;
};

// The test agent in a namespace: commands as JSON lines.
class Agent : public Proc {
 public:
  Agent(std::string label, const std::string& ns, const std::string& agent_path, std::vector<std::string> env)
      : Proc(std::move(label), argv_for(ns, agent_path, std::move(env))) {}

  json call(const std::string& cmd, json args = json::object(), std::chrono::milliseconds timeout = 10s) {
    const int id = ++next_id_;
    write_line(json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}}.dump());
    std::optional<json> answer;
    wait_for(
        [&](const json& j) {
          if (j.contains("id") && j["id"] == id) {
            answer = j;
            return true;
          }
          return false;
        },
        0, timeout);
    check(answer.has_value(), label_ + ": no answer to " + cmd);
    check((*answer)["ok"] == true, label_ + ": " + cmd + " rejected: " + answer->dump());
    return (*answer)["result"];
  }

 private:
  static std::vector<std::string> argv_for(const std::string& ns, const std::string& agent_path,
                                           std::vector<std::string> env) {
    std::vector<std::string> argv = {"ip", "netns", "exec", ns, "env"};
    for (auto& e : env) argv.push_back(std::move(e));
    argv.push_back(agent_path);
    return argv;
  }
  std::atomic<int> next_id_{0};
};

// An Xvfb inside a namespace, on a display number it picks itself; ended with the object.
class Xvfb {
 public:
  Xvfb(const std::string& ns, int width, int height) {
    int fds[2];
    if (pipe2(fds, 0) != 0) throw Failure("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> argv = {"ip",      "netns", "exec", ns,         "Xvfb",      "-displayfd", "3",
                                     "-screen", "0",     screen, "-noreset", "-nolisten", "tcp"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, "ip", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      throw Failure("cannot start Xvfb");
    }
    std::string number;
    char c;
    pollfd p{fds[0], POLLIN, 0};
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
      if (poll(&p, 1, 100) > 0) {
        if (read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
      }
    }
    close(fds[0]);
    check(!number.empty(), "Xvfb reports its display number");
    display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) std::this_thread::sleep_for(10ms);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, WNOHANG);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A "notify" of type RDP with the given kind; `extra` checks its data.
inline std::function<bool(const json&)> rdp_event(
    const std::string& kind, std::function<bool(const json&)> extra = [](const json&) { return true; }) {
  return [kind, extra](const json& j) {
    if (!j.contains("event") || j["event"] != "notify") return false;
    const json& p = j["payload"];
    if (!p.is_object() || p.value("evt_type", "") != "RDP") return false;
    const json& d = p["evt_data"];
    return d.is_object() && d.value("evt_type", "") == kind && extra(d["evt_data"]);
  };
}

// Pairs A (a_addr) with B (b_addr): A asks with `a_dir`, B confirms with the opposite edge.
inline void pair(Agent& a, Agent& b, const std::string& a_addr, const std::string& b_addr, const std::string& a_dir,
                 const std::string& b_dir) {
  size_t mb = b.mark(), ma = a.mark();
  check(a.call("rdp_connect", {{"addr", b_addr}, {"dir", a_dir}}) == true, "A: rdp_connect");
  check(b.wait_for(rdp_event("RequestPair"), mb, kPatience), "B receives RequestPair");
  check(b.call("rdp_confirm", {{"addr", a_addr}, {"dir", b_dir}}) == true, "B: rdp_confirm");
  check(a.wait_for(rdp_event("RequestConfirm"), ma, kPatience), "A hears RequestConfirm");
  a.call("rdp_complete_connection", {{"addr", b_addr}});
  check(a.call("agent.state")["peer_addr"] == b_addr && b.call("agent.state")["peer_addr"] == a_addr, "paired");
}

}  // namespace rig
