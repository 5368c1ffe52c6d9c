// Liveness (watchdog rule, heartbeat datagram, network fingerprint watcher), the session reset and
// the disconnect, discovery announcements, and the locker's command.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "service/remote_desk/session/liveness.h"
#include "service/remote_desk/session/lock_screen.h"
#include "utils/sjson_limits.h"

namespace sessions_test {
namespace {

using namespace service::remote_desk;
using namespace std::chrono_literals;

bool run_disconnect() {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, end_session_here(LocalEnd::UserDisconnect), boost::asio::use_future);
  io.run();
  return f.get();
}

TEST(Liveness, SilenceLimitIsStrictlyMoreThanThreeSeconds) {
  const MonoInstant t0(100s);
  EXPECT_FALSE(peer_silent(std::nullopt, t0 + 1h));
  EXPECT_FALSE(peer_silent(t0, t0 + 3s));
  EXPECT_TRUE(peer_silent(t0, t0 + 3s + 1ns));
}

TEST(Liveness, HeartbeatDatagramIsTheCompactEnvelope) {
  const std::string text = heartbeat_datagram_text();
  EXPECT_EQ(text, R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"Heartbeat","evt_data":""},"source_addr":""})");
  EXPECT_EQ(text.size(), 92u);
}

TEST(Liveness, FingerprintWatcherReportsOnlyRealChanges) {
  const std::vector<std::string> home = {"10.0.0.2/255.0.0.0", "192.168.1.20/255.255.255.0"};
  const std::vector<std::string> other = {"172.16.0.5/255.255.0.0"};

  FingerprintWatcher started_offline({});
  EXPECT_FALSE(started_offline.observe({}));
  EXPECT_FALSE(started_offline.observe(home));  // the first network is learnt, not reported
  EXPECT_EQ(started_offline.last(), home);

  FingerprintWatcher w(home);
  EXPECT_FALSE(w.observe(home));
  EXPECT_FALSE(w.observe({}));  // every network gone: no information
  EXPECT_EQ(w.last(), home);
  EXPECT_FALSE(w.observe(home));  // back on the same network
  auto changed = w.observe(other);
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, other);
  EXPECT_FALSE(w.observe(other));
}

// The watchdog's record of its own looks: a look more than one and a half periods after the one
// before is a resumption, and silence counts from it; a clock set back (a test's) starts afresh.
TEST(Liveness, WatchdogRecordTakesALateLookForAResumption) {
  const MonoInstant t0(100s);
  WatchdogRecord r;
  r.look(t0);
  EXPECT_FALSE(r.silence_counts_from());  // the first look
  r.look(t0 + 1s);
  r.look(t0 + 2500ms);  // exactly one and a half periods: on schedule
  EXPECT_FALSE(r.silence_counts_from());
  r.look(t0 + 4s + 1ns);
  EXPECT_EQ(r.silence_counts_from(), t0 + 4s + 1ns);
  r.look(t0 + 5s);
  EXPECT_EQ(r.silence_counts_from(), t0 + 4s + 1ns);  // kept while the looks come on schedule
  r.look(t0 + 9s);
  EXPECT_EQ(r.silence_counts_from(), t0 + 9s);
  r.look(t0);
  EXPECT_FALSE(r.silence_counts_from());
}

class Watchdog : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    set_fake_clock(MonoInstant(1000s));
    // The endpoint: datagrams that arrived wait here until it reads them, each through the contact
    // noting of the real receive loop.
    set_session_read_waiting([w = waiting_](std::chrono::milliseconds) {
      std::lock_guard lk(w->m);
      ++w->asked;
      if (!w->readable) return false;
      for (auto& e : w->events) note_peer_datagram(e);
      w->events.clear();
      return true;
    });
  }
  void arrives(const std::string& source, const std::string& kind = "Heartbeat") {
    types::GlobalUdpEvent e;
    e.evt_data = sjson::parse_untyped(msg(kind));
    e.source_addr = source;
    std::lock_guard lk(waiting_->m);
    waiting_->events.push_back(std::move(e));
  }
  // The receive loop reads what waits, as it does while this computer runs.
  void read_arrived() {
    std::lock_guard lk(waiting_->m);
    for (auto& e : waiting_->events) note_peer_datagram(e);
    waiting_->events.clear();
  }
  // Seconds of a session running on both sides: each second the peer's heartbeat arrives and is
  // read, then the watchdog looks.
  void both_run(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      advance_fake_clock(1s);
      arrives(kPeer);
      read_arrived();
      EXPECT_FALSE(watchdog_tick()) << "second " << i;
    }
  }
  bool in_session() const { return RDP_CONF().snapshot().peer.addr == kPeer; }
  std::size_t ends() const { return rdp_reports().size(); }
  int read_asks() const {
    std::lock_guard lk(waiting_->m);
    return waiting_->asked;
  }
  void endpoint_reads(bool readable) {
    std::lock_guard lk(waiting_->m);
    waiting_->readable = readable;
  }

  static constexpr const char* kPeer = "10.0.0.2";
  struct Waiting {
    std::mutex m;
    std::vector<types::GlobalUdpEvent> events;
    bool readable = true;
    int asked = 0;
  };
  std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
};

TEST_F(Watchdog, DropsASilentPeerOnceAtTheFirstLookAfterMoreThanThreeSeconds) {
  EXPECT_FALSE(watchdog_runs_for(10s));  // no session
  set_peer(kPeer);
  EXPECT_FALSE(watchdog_runs_for(10s));  // no contact yet: never timed out
  update_peer_contact();
  EXPECT_FALSE(watchdog_runs_for(3s));
  EXPECT_TRUE(watchdog_runs_for(1ns));
  EXPECT_FALSE(in_session());
  EXPECT_FALSE(watchdog_runs_for(10s));

  auto r = rdp_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["evt_type"], "PeerDisconnected");
  EXPECT_EQ(r[0]["evt_data"], "network_timeout");
  EXPECT_FALSE(last_peer_contact().has_value());
}

// This computer stands still (starved, paused, in a debugger) while the peer goes on: its
// heartbeats wait unread, and when this computer runs again the watchdog looks before the endpoint
// reads. That look is a resumption, not a verdict: the session stays, and goes on once they are
// read. A peer that really fell silent meanwhile is dropped, counted from the resumption.
TEST_F(Watchdog, ThisComputersStallIsNotThePeersSilence) {
  for (const auto stall : {2500ms, 3500ms, 4000ms, 60000ms}) {
    SCOPED_TRACE(std::to_string(stall.count()) + " ms");
    set_peer(kPeer);
    update_peer_contact();
    both_run(3);
    advance_fake_clock(900ms);
    EXPECT_FALSE(watchdog_tick());
    // Still: the peer's heartbeats arrive and wait.
    for (auto left = stall; left > 0ms; left -= 1000ms) {
      advance_fake_clock(std::min<std::chrono::milliseconds>(left, 1000ms));
      arrives(kPeer);
    }
    EXPECT_FALSE(watchdog_tick());  // the look comes first
    EXPECT_TRUE(in_session());
    read_arrived();
    both_run(5);
    EXPECT_TRUE(in_session());

    // The same stall with no heartbeat behind it: the peer is dropped, but not before 3 s after
    // this computer ran again, and at the first look after them.
    advance_fake_clock(stall);
    EXPECT_FALSE(watchdog_tick());
    EXPECT_FALSE(watchdog_runs_for(3s));
    EXPECT_TRUE(watchdog_runs_for(1ns));
    EXPECT_FALSE(in_session());
    reset_session_for_tests("test");
  }
}

// The receive loop fell behind while the watchdog kept its schedule: before a verdict of silence
// the endpoint reads what waits, and only the current peer's datagrams count. An endpoint that
// cannot read in time leaves the verdict to what was noted.
TEST_F(Watchdog, ReadsWhatArrivedBeforeItsVerdict) {
  const struct Case {
    const char* name;
    std::string from;
    bool readable;
    bool stays;
  } cases[] = {
      {"the peer's heartbeats", kPeer, true, true},
      {"another computer's", "10.0.0.3", true, false},
      {"an endpoint that cannot read in time", kPeer, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_peer(kPeer);
    update_peer_contact();
    endpoint_reads(c.readable);
    const int asked = read_asks();
    for (int i = 0; i < 3; ++i) {
      advance_fake_clock(1s);
      arrives(c.from);
      EXPECT_FALSE(watchdog_tick());
    }
    EXPECT_EQ(read_asks(), asked);  // nothing looked silent yet
    advance_fake_clock(1ns);
    EXPECT_EQ(watchdog_tick(), !c.stays);
    EXPECT_EQ(in_session(), c.stays);
    EXPECT_EQ(read_asks(), asked + 1);
    endpoint_reads(true);
    read_arrived();
    reset_session_for_tests("test");
  }
}

using Reset = SessionTest;

TEST_F(Reset, ClearsTheSessionKeepsTheEdgeAndRunsEveryCleanUp) {
  std::vector<std::string> calls;
  ResetHooks hooks;
  hooks.terminate_file_transfers = [&](const std::string& reason) { calls.push_back("files:" + reason); };
  hooks.advance_move_epoch = [&] { calls.push_back("epoch"); };
  hooks.release_held_input = [&] { calls.push_back("held"); };
  hooks.disable_strict_mouse_lock = [&] { calls.push_back("unpin"); };
  add_reset_hooks(hooks);
  RDP_CONF().write([](RdpConf& c) {
    c.peer.addr = "10.0.0.2";
    c.role = RemoteRole::Slave;
    c.active = true;
    c.dir = RdpDir::Bottom;
  });
  INITIATOR().store(true);
  update_peer_contact();
  ASSERT_EQ(begin_pairing("10.0.0.9", true), BeginPairing::Busy);  // a session blocks new attempts

  reset_session_for_tests("frontend_reload");

  const RdpConf c = RDP_CONF().snapshot();
  EXPECT_EQ(c.peer, PeerClient::default_());
  EXPECT_EQ(c.role, RemoteRole::Master);
  EXPECT_FALSE(c.active);
  EXPECT_EQ(c.dir, RdpDir::Bottom);
  EXPECT_FALSE(INITIATOR().load());
  EXPECT_FALSE(last_peer_contact().has_value());
  EXPECT_EQ(calls, (std::vector<std::string>{"files:frontend_reload", "epoch", "held", "unpin"}));
  auto w = window_calls();
  EXPECT_NE(std::find(w.begin(), w.end(), "hide:pair-confirm"), w.end());
  auto r = rdp_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["evt_data"], "frontend_reload");
  EXPECT_EQ(discovery_switches(), std::vector<bool>{true});
}

TEST_F(Reset, EveryServicesHooksRunAndNoneReplacesAnother) {
  std::vector<std::string> calls;
  ResetHooks first;
  first.advance_move_epoch = [&] { calls.push_back("first-epoch"); };
  first.release_held_input = [&] { calls.push_back("first-held"); };
  ResetHooks second;
  second.terminate_file_transfers = [&](const std::string&) { calls.push_back("second-files"); };
  second.advance_move_epoch = [&] { calls.push_back("second-epoch"); };
  add_reset_hooks(first);
  add_reset_hooks(second);

  reset_session_for_tests("local_disconnect");

  EXPECT_EQ(calls, (std::vector<std::string>{"second-files", "first-epoch", "second-epoch", "first-held"}));
}

TEST_F(Reset, DisconnectTellsThePeerThreeTimesThenResets) {
  set_peer("10.0.0.2");
  EXPECT_TRUE(run_disconnect());
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  for (const auto& d : s) {
    EXPECT_EQ(d.dest, "10.0.0.2:40001");
    EXPECT_EQ(
        d.datagram,
        R"({"evt_type":"RemoteDesk","evt_data":{"evt_type":"Disconnect","evt_data":"local_disconnect"},"source_addr":""})");
  }
  auto r = rdp_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["evt_data"], "local_disconnect");
}

TEST_F(Reset, DisconnectAnswersFalseOnlyWhenEverySendToAPeerFailed) {
  fail_sends(true);
  set_peer("10.0.0.2");
  EXPECT_FALSE(run_disconnect());
  EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");  // reset anyway

  EXPECT_TRUE(run_disconnect());  // no peer: nothing sent, still reported
  EXPECT_EQ(sent().size(), 3u);
  EXPECT_EQ(rdp_reports().size(), 2u);
  EXPECT_EQ(discovery_switches(), (std::vector<bool>{true, true}));
}

// Each end this side makes tells the peer which end it is, the text the peer reads its own reason
// from, and reports the same reason here.
TEST_F(Reset, EachEndThisSideMakesTellsThePeerItsReason) {
  struct Way {
    LocalEnd end;
    const char* reason;
  };
  for (const Way way :
       {Way{LocalEnd::UserDisconnect, "local_disconnect"}, Way{LocalEnd::FrontendReload, "frontend_reload"},
        Way{LocalEnd::ProgramQuit, "program_quit"}, Way{LocalEnd::InputStalled, "input_stalled"}}) {
    SCOPED_TRACE(way.reason);
    set_peer("10.0.0.2");
    const std::size_t before = sent().size();
    boost::asio::io_context io;
    auto told = boost::asio::co_spawn(io, end_session_here(way.end), boost::asio::use_future);
    io.run();
    EXPECT_TRUE(told.get());
    const auto s = sent();
    const std::string line = std::string("Disconnect 10.0.0.2:40001 ") + way.reason;
    EXPECT_EQ(described({s.begin() + static_cast<std::ptrdiff_t>(before), s.end()}),
              (std::vector<std::string>{line, line, line}));
    EXPECT_EQ(rdp_reports().back()["evt_data"], way.reason);
    EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
  }
}

// An end that cannot wait for the sends: the session is over when the call returns, the peer it
// had is told afterwards; without a peer nothing is sent.
TEST_F(Reset, EndingAtOnceResetsBeforeTellingThePeer) {
  set_peer("10.0.0.2");
  start_end_session_here(LocalEnd::InputStalled, "test");
  EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
  auto r = rdp_reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["evt_data"], "input_stalled");
  EXPECT_EQ(discovery_switches(), std::vector<bool>{true});
  for (int i = 0; i < 3000 && sent().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  for (const auto& d : s) {
    EXPECT_EQ(d.dest, "10.0.0.2:40001");
    EXPECT_EQ(d.message()["evt_type"], "Disconnect");
  }

  start_end_session_here(LocalEnd::InputStalled, "test");
  EXPECT_EQ(rdp_reports().size(), 2u);
  EXPECT_EQ(sent().size(), 3u);  // no peer: no task to send anything
}

TEST(Discovery, AnnouncementsAreReadAsTheSpeakerSaysWithTheSourceAddress) {
  const std::string own = "111-222";
  PeerClient other = PeerClient::default_();
  other.device_id = "dev-b";
  other.addr = "192.168.9.9";  // whatever it claims, the source address wins
  other.name = "b";
  other.session_id = "333-444";
  PeerClient self = other;
  self.session_id = own;
  // The record with a member it does not know holding `values` values in all.
  const auto with_values = [&](std::size_t values) {
    std::string text = json_announcement(other);
    text.pop_back();
    text += R"(,"x":[0)";
    const std::size_t head = sjson::value_bound(text.substr(text.find('{')) + "]}");
    for (std::size_t i = head; i < values; ++i) text += ",0";
    return text + "]}";
  };

  struct Case {
    const char* label;
    std::string bytes;
    bool local;
    std::optional<std::pair<std::string, std::string>> expect;  // name, os_info
  } cases[] = {
      {"json form", json_announcement(other), false, std::pair<std::string, std::string>{"b", ""}},
      {"own session id", json_announcement(self), false, std::nullopt},
      {"json from a local address", json_announcement(other), true, std::nullopt},
      {"text form keeps later colons", text_announcement("host", "Linux 6: x:y"), false,
       std::pair<std::string, std::string>{"host", "Linux 6: x:y"}},
      {"text form from a local address", text_announcement("host", "Linux"), true, std::nullopt},
      {"json prefix without colon", "DISCOVER_JSON", false, std::nullopt},
      {"text prefix alone", "DISCOVER:", false, std::nullopt},
      {"unreadable json", "DISCOVER_JSON:{\"addr\":", false, std::nullopt},
      {"4,096 values", with_values(4096), false, std::pair<std::string, std::string>{"b", ""}},
      {"4,097 values: refused unparsed", with_values(4097), false, std::nullopt},
      {"something else", "HELLO", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = read_announcement(c.bytes, "10.213.1.2", own, c.local);
    ASSERT_EQ(got.has_value(), c.expect.has_value());
    if (!got) continue;
    EXPECT_EQ(got->addr, "10.213.1.2");
    EXPECT_EQ(got->name, c.expect->first);
    EXPECT_EQ(got->os_info, c.expect->second);
  }
  auto text = read_announcement(text_announcement("h", "s"), "10.0.0.1", own, false);
  ASSERT_TRUE(text);
  EXPECT_FALSE(text->device_id || text->session_id || text->interface_name);
}

TEST(Discovery, AnnouncementFormsAreByteExact) {
  EXPECT_EQ(text_announcement("box", "Debian 12"), "DISCOVER:box:Debian 12");
  PeerClient p = PeerClient::default_();
  p.device_id = "d";
  p.addr = "10.0.0.1";
  p.network_type = NetworkType::wifi;
  EXPECT_EQ(
      json_announcement(p),
      R"(DISCOVER_JSON:{"device_id":"d","addr":"10.0.0.1","name":"","os_info":"","network_type":"wifi","remember":false})");
}

TEST(LockScreen, CommandComesFromTheSettingElseTheSessionLockers) {
  using platform::kLockCommandEnv;
  using platform::lock_command_candidates;
  ::unsetenv(kLockCommandEnv);
  using V = std::vector<std::vector<std::string>>;
  EXPECT_EQ(lock_command_candidates(), (V{{"loginctl", "lock-session"}, {"xdg-screensaver", "lock"}}));
  ::setenv(kLockCommandEnv, "  /opt/lock  --now ", 1);
  EXPECT_EQ(lock_command_candidates(), (V{{"/opt/lock", "--now"}}));
  ::setenv(kLockCommandEnv, "   ", 1);
  EXPECT_EQ(lock_command_candidates().size(), 2u);
  ::unsetenv(kLockCommandEnv);
}

// The locker is a foreign program: it gets none of our sockets or files, and no input of ours.
TEST(LockScreen, LockerInheritsNoDescriptorOfThisProcess) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("locker-fds-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path script = dir / "locker.sh";
  const fs::path report = dir / "report";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\nreadlink /proc/$$/fd/0 > \"$1.tmp\"\nls /proc/$$/fd >> \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);

  // A socket as the endpoints open them (not close-on-exec), at a number the shell never uses.
  const int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  constexpr int kProbeFd = 77;
  ASSERT_EQ(::dup2(sock, kProbeFd), kProbeFd);
  ::close(sock);

  ::setenv(platform::kLockCommandEnv, (script.string() + " " + report.string()).c_str(), 1);
  platform::make_command_screen_locker()->lock();
  bool written = false;
  for (int i = 0; i < 3000 && !written; ++i) {
    written = fs::exists(report);
    if (!written) std::this_thread::sleep_for(10ms);
  }
  ::unsetenv(platform::kLockCommandEnv);
  ::close(kProbeFd);
  ASSERT_TRUE(written);

  std::ifstream in(report);
  std::string stdin_target;
  std::getline(in, stdin_target);
  EXPECT_EQ(stdin_target, "/dev/null");
  std::vector<std::string> fds;
  for (std::string fd; std::getline(in, fd);) fds.push_back(fd);
  EXPECT_EQ(std::count(fds.begin(), fds.end(), std::to_string(kProbeFd)), 0) << "inherited the socket";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace sessions_test
