// The ends this side makes at the edges of pairing: whom each tells (the peer, the computer of our
// request, the computer that accepted it before the interface completed the connection), that an
// end resets only what it was called for, that an acceptance does not outlive a request withdrawn
// while it left, and the program's end when the runtime cannot run its end task in time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

#include "fixture.h"
#include "global/globals.h"
#include "service/remote_desk/session/liveness.h"
#include "support/files.h"
#include "unit/workers_held.h"
#include "utils/log.h"

namespace sessions_test {
namespace {

using namespace service::remote_desk;
using namespace std::chrono_literals;
using unit_test::RuntimeWorkersHeld;

template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

class Ends : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ResetHooks hooks;
    hooks.release_held_input = [c = releases_] { c->fetch_add(1); };
    add_reset_hooks(hooks);
  }
  void TearDown() override {
    set_local_end_finished_hook_for_tests(nullptr);
    set_peer_end_hook_for_tests(nullptr);
    during_send(nullptr);
    SessionTest::TearDown();
  }
  std::vector<std::string> sent_since(std::size_t from) const {
    const auto s = sent();
    return described({s.begin() + static_cast<std::ptrdiff_t>(from), s.end()});
  }
  std::vector<std::string> reasons() const {
    std::vector<std::string> out;
    for (const auto& r : rdp_reports())
      if (r["evt_type"] == "PeerDisconnected") out.push_back(r["evt_data"].get<std::string>());
    return out;
  }
  // What this side held down for the peer was let go (the reset's release step), so many times.
  int releases() const { return releases_->load(); }
  // The resets a test sets under way on a session with 10.0.0.2: the watchdog's (it fell silent),
  // the peer's Disconnect, our disconnect.
  struct RunningReset {
    const char* reason;
    std::function<void()> go;
  };
  static std::vector<RunningReset> running_resets() {
    return {
        {"network_timeout", [] { EXPECT_TRUE(watchdog_runs_for(10s)); }},
        {"peer_disconnect", [] { deliver("10.0.0.2", msg("Disconnect")); }},
        {"local_disconnect", [] { EXPECT_TRUE(run(end_session_here(LocalEnd::UserDisconnect))); }},
    };
  }

  std::shared_ptr<std::atomic<int>> releases_ = std::make_shared<std::atomic<int>>(0);
};

std::vector<std::string> times3(const std::string& line) { return {line, line, line}; }

// Whatever this side is engaged with when the program ends is told: the session's peer, the
// computer our request went to (withdrawn first), the computer that accepted our request while the
// interface had not yet completed the connection. The reload reset tells the same.
TEST_F(Ends, TheProgramsEndAndTheReloadTellWhomeverThisSideIsEngagedWith) {
  const struct State {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> told;  // with "%" for the end's reason
  } states[] = {
      {"a session", [] { set_peer("10.0.0.2"); }, times3("Disconnect 10.0.0.2:40001 %")},
      {"our request pending, no session", [] { ASSERT_EQ(begin_pairing("10.0.0.3", true), BeginPairing::Started); },
       [] {
         std::vector<std::string> v{"PairCancel 10.0.0.3:40001 "};
         for (const auto& l : times3("Disconnect 10.0.0.3:40001 %")) v.push_back(l);
         return v;
       }()},
      {"our request accepted, the connection not completed yet",
       [] {
         ASSERT_EQ(begin_pairing("10.0.0.4", true), BeginPairing::Started);
         deliver("10.0.0.4", msg("RequestConfirm", "{}"));
         ASSERT_FALSE(pending_pairing().has_value());
       },
       times3("Disconnect 10.0.0.4:40001 %")},
  };
  const struct End {
    const char* reason;
    std::function<void()> go;
    bool discovery_after;
  } ends[] = {
      {"program_quit", [] { EXPECT_TRUE(end_session_for_quit(30s)); }, false},
      {"frontend_reload", [] { EXPECT_TRUE(run(end_session_here(LocalEnd::FrontendReload))); }, true},
  };
  for (const auto& end : ends) {
    for (const auto& state : states) {
      SCOPED_TRACE(std::string(end.reason) + ", " + state.name);
      install_session(make_session(recorder_));  // a run of its own: the program's end is for the whole run
      state.make();
      const std::size_t before = sent().size();
      const std::size_t reports = reasons().size();
      const std::size_t switches = discovery_switches().size();
      end.go();
      std::vector<std::string> want = state.told;
      for (auto& l : want)
        if (!l.empty() && l.back() == '%') l = l.substr(0, l.size() - 1) + end.reason;
      EXPECT_EQ(sent_since(before), want);
      ASSERT_EQ(reasons().size(), reports + 1);
      EXPECT_EQ(reasons().back(), end.reason);
      EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
      EXPECT_FALSE(pending_pairing().has_value());
      EXPECT_FALSE(accepted_by().has_value());
      // The program's end leaves discovery off (announcing now would have peers ask a program that
      // is going away); any other end switches it on again.
      const auto d = discovery_switches();
      ASSERT_GT(d.size(), switches);
      EXPECT_EQ(d.back(), end.discovery_after);
      for (std::size_t i = switches; i < d.size(); ++i) EXPECT_TRUE(d[i] == end.discovery_after);
    }
  }
  // Once the interface completed the connection, the accepting computer is the session's peer and
  // is told once.
  ASSERT_EQ(begin_pairing("10.0.0.4", true), BeginPairing::Started);
  deliver("10.0.0.4", msg("RequestConfirm", "{}"));
  ASSERT_TRUE(rdp_complete_connection("10.0.0.4", std::nullopt, std::nullopt));
  EXPECT_FALSE(accepted_by().has_value());
  const std::size_t before = sent().size();
  EXPECT_TRUE(run(end_session_here(LocalEnd::UserDisconnect)));
  EXPECT_EQ(sent_since(before), times3("Disconnect 10.0.0.4:40001 local_disconnect"));
}

// This side's disconnect is still sending when what it was called for ends another way and the
// interface asks another computer: the late end leaves that request alone and reports no second end.
TEST_F(Ends, ALateEndResetsNothingThatCameAfterIt) {
  const struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> meanwhile;  // while the end's first datagram is out
    std::vector<std::string> reported;
    bool ask_another = true;  // the interface asks 10.0.0.3 meanwhile
  } cases[] = {
      {"the peer's Disconnect ended the session",
       [] { set_peer("10.0.0.2"); },
       [] { deliver("10.0.0.2", msg("Disconnect", R"("local_disconnect")")); },
       {"peer_disconnect"}},
      {"the computer we asked refused our request",
       [] { ASSERT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Started); },
       [] { deliver("10.0.0.2", msg("RequestReject", R"({"addr":""})")); },
       {}},
      // Nothing new comes after the peer's end: only the generation its reset took tells the late
      // end that its session is gone.
      {"the peer's Disconnect ended the session, nothing asked since",
       [] { set_peer("10.0.0.2"); },
       [] { deliver("10.0.0.2", msg("Disconnect", R"("program_quit")")); },
       {"peer_program_quit"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::size_t reports = reasons().size();
    const int released = releases();
    bool once = false;
    during_send([&](const Sent&) {
      if (std::exchange(once, true)) return;
      c.meanwhile();
      if (c.ask_another) {
        EXPECT_EQ(begin_pairing("10.0.0.3", true), BeginPairing::Started);
      }
    });
    (void)run(end_session_here(LocalEnd::UserDisconnect));
    during_send(nullptr);
    const auto attempt = pending_pairing();
    ASSERT_EQ(attempt.has_value(), c.ask_another);
    if (attempt) {
      EXPECT_EQ(attempt->peer_addr, "10.0.0.3");
      EXPECT_TRUE(attempt->outgoing);
    }
    const auto r = reasons();
    EXPECT_EQ(std::vector<std::string>(r.begin() + static_cast<std::ptrdiff_t>(reports), r.end()), c.reported);
    EXPECT_EQ(releases() - released, static_cast<int>(c.reported.size()));
    reset_session_for_tests("test");
  }
}

// The interface asks the same computer again while a late end still tells it: the new request is
// kept as one to another computer is (the late end resets nothing and reports nothing), and the end
// sends that computer nothing more, which would withdraw the new request there.
TEST_F(Ends, ARequestMadeAgainWhileALateEndTellsTheSameComputerIsKept) {
  const struct Case {
    const char* name;
    std::function<void()> before;
    int ask_again_at;  // during this send of the end (1: its first; 0: before any)
    std::vector<std::string> sent;
  } cases[] = {
      {"our request pending, asked again while the end waits for the control period",
       [] { ASSERT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Started); },
       0,
       {}},
      {"our request pending, asked again during the PairCancel",
       [] { ASSERT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Started); },
       1,
       {"PairCancel 10.0.0.2:40001 "}},
      {"our request pending, asked again during the first Disconnect",
       [] { ASSERT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Started); },
       2,
       {"PairCancel 10.0.0.2:40001 ", "Disconnect 10.0.0.2:40001 frontend_reload"}},
  };
  // The end looks at the control period before it sends anything: asking again then is asking
  // before the first send.
  auto ask_before_sending = std::make_shared<bool>(false);
  ResetHooks period;
  period.control_period_open = [ask_before_sending] {
    if (std::exchange(*ask_before_sending, false)) {
      EXPECT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Refreshed);
    }
    return false;
  };
  add_reset_hooks(period);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const std::size_t before = sent().size();
    const std::size_t reports = reasons().size();
    const int released = releases();
    *ask_before_sending = c.ask_again_at == 0;
    int sends = 0;
    during_send([&](const Sent&) {
      if (++sends == c.ask_again_at) {
        EXPECT_EQ(begin_pairing("10.0.0.2", true), BeginPairing::Refreshed);
      }
    });
    (void)run(end_session_here(LocalEnd::FrontendReload));
    during_send(nullptr);
    EXPECT_EQ(sent_since(before), c.sent);
    const auto attempt = pending_pairing();
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(attempt->peer_addr, "10.0.0.2");
    EXPECT_TRUE(attempt->outgoing);
    EXPECT_EQ(reasons().size(), reports);
    EXPECT_EQ(releases(), released);
    reset_session_for_tests("test");
  }
  // The peer's request repeated is the same request: an end called for it still ends it.
  deliver("10.0.0.4", kPairRequest);
  const std::uint64_t generation = pairing_generation();
  deliver("10.0.0.4", kPairRequest);
  EXPECT_EQ(pairing_generation(), generation);
}

// Our end's reset is between its first step and clearing the session when the peer's Disconnect,
// or the watchdog, finds the session still there: the session is reset once, one end is reported,
// each clean-up step runs once.
TEST_F(Ends, AnEndThatArrivesWhileTheResetRunsAddsNoSecondReset) {
  const struct Case {
    const char* name;
    std::function<void()> meanwhile;
  } cases[] = {
      {"the peer's Disconnect", [] { deliver("10.0.0.2", msg("Disconnect", R"("program_quit")")); }},
      {"the watchdog", [] { EXPECT_FALSE(watchdog_runs_for(10s)); }},
      // It finds nobody to tell and nothing new since the running reset began.
      {"our disconnect again", [] { EXPECT_TRUE(run(end_session_here(LocalEnd::UserDisconnect))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_reset_hooks_for_tests();
    auto transfers_ended = std::make_shared<std::atomic<int>>(0);
    ResetHooks hooks;
    hooks.release_held_input = [r = releases_] { r->fetch_add(1); };
    hooks.terminate_file_transfers = [transfers_ended, &c](const std::string&) {
      if (transfers_ended->fetch_add(1) == 0) c.meanwhile();
    };
    add_reset_hooks(hooks);
    set_fake_clock(MonoInstant(100s));
    set_peer("10.0.0.2");
    update_peer_contact();
    const std::size_t reports = reasons().size();
    const int released = releases();
    EXPECT_TRUE(run(end_session_here(LocalEnd::UserDisconnect)));
    const auto r = reasons();
    EXPECT_EQ(std::vector<std::string>(r.begin() + static_cast<std::ptrdiff_t>(reports), r.end()),
              std::vector<std::string>{"local_disconnect"});
    EXPECT_EQ(transfers_ended->load(), 1);
    EXPECT_EQ(releases() - released, 1);
    EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
    // The reset is over: the next session's end is heard again.
    set_peer("10.0.0.2");
    deliver("10.0.0.2", msg("Disconnect"));
    EXPECT_EQ(reasons().back(), "peer_disconnect");
  }
}

// A reset is under way (the watchdog's of a silent session, the peer's Disconnect, or our
// disconnect) when a session with another computer forms: the page accepts that computer's request, or completes a
// connection with it. That session is a new one, and it ends: its end (the computer's Disconnect, or its silence)
// resets it after the running reset, which leaves the new session its contact and does not switch
// discovery on under it; then this computer can ask a third one.
TEST_F(Ends, ASessionFormedWhileAResetRunsEndsAfterIt) {
  const auto runnings = running_resets();
  const struct Forming {
    const char* name;
    std::function<void()> form;
  } formings[] = {
      {"its request accepted",
       [] {
         deliver("10.0.0.7", kPairRequest);
         EXPECT_EQ(call("rdp_confirm", R"({"addr":"10.0.0.7","dir":"Left"})").body, "true");
       }},
      {"the connection completed", [] { (void)call("rdp_complete_connection", R"({"addr":"10.0.0.7"})"); }},
  };
  enum class How { Quits, SilentWhileTheResetRuns, SilentAfterIt };
  const struct NewEnd {
    const char* name;
    How how;  // its Disconnect arrives, or the watchdog finds it silent, while the reset is under way
    const char* reported;
  } new_ends[] = {{"it quits", How::Quits, "peer_program_quit"},
                  {"it falls silent meanwhile", How::SilentWhileTheResetRuns, "network_timeout"},
                  {"it falls silent after", How::SilentAfterIt, "network_timeout"}};
  for (const auto& running : runnings) {
    for (const auto& forming : formings) {
      for (const auto& new_end : new_ends) {
        SCOPED_TRACE(std::string(running.reason) + ", " + forming.name + ", " + new_end.name);
        clear_reset_hooks_for_tests();
        bool formed = false;
        std::size_t switches_at_forming = 0;
        ResetHooks hooks;
        hooks.release_held_input = [&] {
          if (std::exchange(formed, true)) return;
          forming.form();
          ASSERT_EQ(RDP_CONF().snapshot().peer.addr, "10.0.0.7");
          switches_at_forming = discovery_switches().size();
          if (new_end.how == How::Quits) deliver("10.0.0.7", msg("Disconnect", R"("program_quit")"));
          if (new_end.how == How::SilentWhileTheResetRuns) {
            EXPECT_TRUE(watchdog_runs_for(3s + 1ns));  // its reset comes once the running one is over
          }
        };
        add_reset_hooks(hooks);
        set_fake_clock(MonoInstant(100s));
        set_peer("10.0.0.2");
        update_peer_contact();
        const std::size_t reports = reasons().size();

        running.go();
        ASSERT_TRUE(formed);
        if (new_end.how == How::SilentAfterIt) {
          EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "10.0.0.7");
          const auto d = discovery_switches();
          for (std::size_t i = switches_at_forming; i < d.size(); ++i) EXPECT_FALSE(d[i]) << "switched on";
          EXPECT_TRUE(watchdog_runs_for(3s + 1ns));
        }
        const auto r = reasons();
        EXPECT_EQ(std::vector<std::string>(r.begin() + static_cast<std::ptrdiff_t>(reports), r.end()),
                  (std::vector<std::string>{running.reason, new_end.reported}));
        (void)watchdog_runs_for(10s);
        EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
        EXPECT_EQ(call("rdp_connect", R"({"addr":"10.0.0.9"})").body, "true");
        reset_session_for_tests("test");
      }
    }
  }
}

// A reset is under way when the page asks another computer and then reloads: that request began
// after the running reset, so the reload's end is its own. It withdraws the request there and, once
// the running reset is over, resets here: no request of ours is left standing.
TEST_F(Ends, ARequestMadeWhileAResetRunsIsEndedByItsOwnEndAfterIt) {
  bool asked = false;
  ResetHooks hooks;
  hooks.release_held_input = [&] {
    if (std::exchange(asked, true)) return;
    EXPECT_EQ(call("rdp_connect", R"({"addr":"10.0.0.9"})").body, "true");
    EXPECT_EQ(call("rdp_reset_stale_pairing_state").body, "true");
  };
  add_reset_hooks(hooks);
  set_fake_clock(MonoInstant(100s));
  set_peer("10.0.0.2");
  update_peer_contact();
  const std::size_t before = sent().size();

  EXPECT_TRUE(watchdog_runs_for(10s));
  ASSERT_TRUE(asked);
  std::vector<std::string> told{"RequestPair 10.0.0.9:40001", "PairCancel 10.0.0.9:40001 "};
  for (const auto& l : times3("Disconnect 10.0.0.9:40001 frontend_reload")) told.push_back(l);
  EXPECT_EQ(sent_since(before), told);
  EXPECT_EQ(reasons(), (std::vector<std::string>{"network_timeout", "frontend_reload"}));
  EXPECT_FALSE(pending_pairing().has_value());
}

// The peer's Disconnect, or the watchdog, has seen the session, and our own end runs to its end
// before theirs resets: the session was reset once, and theirs finds nothing more to reset.
TEST_F(Ends, AnEndThatSawTheSessionBeforeOurResetAddsNoSecondReset) {
  const struct Case {
    const char* name;
    std::function<void()> end;
  } cases[] = {
      {"the peer's Disconnect", [] { deliver("10.0.0.2", msg("Disconnect", R"("program_quit")")); }},
      {"the watchdog", [] { EXPECT_FALSE(watchdog_runs_for(10s)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_fake_clock(MonoInstant(100s));
    set_peer("10.0.0.2");
    update_peer_contact();
    const std::size_t reports = reasons().size();
    const int released = releases();
    set_peer_end_hook_for_tests([] { EXPECT_TRUE(run(end_session_here(LocalEnd::UserDisconnect))); });
    c.end();
    set_peer_end_hook_for_tests(nullptr);
    const auto r = reasons();
    EXPECT_EQ(std::vector<std::string>(r.begin() + static_cast<std::ptrdiff_t>(reports), r.end()),
              std::vector<std::string>{"local_disconnect"});
    EXPECT_EQ(releases() - released, 1);
  }
}

// The requester withdraws (its reload: a PairCancel and Disconnects, or the Disconnects alone when
// the PairCancel is lost) while our RequestConfirm is leaving: no session is recorded with it.
TEST_F(Ends, AnAcceptanceDoesNotOutliveARequestWithdrawnWhileItLeft) {
  const struct Case {
    const char* name;
    std::vector<std::string> arriving;
  } cases[] = {
      {"PairCancel and Disconnects",
       {msg("PairCancel"), msg("Disconnect", R"("frontend_reload")"), msg("Disconnect", R"("frontend_reload")")}},
      {"the Disconnects alone", {msg("Disconnect", R"("program_quit")"), msg("Disconnect", R"("program_quit")")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deliver("10.0.0.5", kPairRequest);
    ASSERT_TRUE(is_pairing("10.0.0.5", false));
    during_send([&](const Sent& s) {
      if (s.message()["evt_type"] != "RequestConfirm") return;
      for (const auto& m : c.arriving) deliver("10.0.0.5", m);
    });
    const std::size_t reports = rdp_reports().size();
    EXPECT_FALSE(run(rdp_confirm("10.0.0.5", std::nullopt, std::nullopt, std::nullopt, RdpDir::Left)));
    during_send(nullptr);
    EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
    EXPECT_FALSE(pending_pairing().has_value());
    const auto r = rdp_reports();
    ASSERT_EQ(r.size(), reports + 1);
    EXPECT_EQ(r.back()["evt_type"], "LocalPairRejected");
    EXPECT_EQ(r.back()["evt_data"], "10.0.0.5");
    for (const bool on : discovery_switches()) EXPECT_TRUE(on) << "discovery was stopped";
  }
}

// The program's end begins while a reset runs (it has cleared the session, so the end finds nothing
// to end): that reset leaves discovery off, as the program's end does, whatever ended the session.
TEST_F(Ends, QuittingWhileAResetRunsLeavesDiscoveryOff) {
  for (const auto& running : running_resets()) {
    SCOPED_TRACE(running.reason);
    install_session(make_session(recorder_));  // the program's end is for the whole run
    clear_reset_hooks_for_tests();
    std::size_t switches_at_quit = 0;
    bool quit = false;
    ResetHooks hooks;
    hooks.release_held_input = [&] {
      if (std::exchange(quit, true)) return;
      switches_at_quit = discovery_switches().size();
      EXPECT_TRUE(end_session_for_quit(30s));  // nothing left to end
    };
    add_reset_hooks(hooks);
    set_fake_clock(MonoInstant(100s));
    set_peer("10.0.0.2");
    update_peer_contact();
    running.go();
    ASSERT_TRUE(quit);
    EXPECT_EQ(reasons().back(), running.reason);
    const auto d = discovery_switches();
    ASSERT_GT(d.size(), switches_at_quit);
    for (std::size_t i = switches_at_quit; i < d.size(); ++i) EXPECT_FALSE(d[i]) << "switched on";
  }
}

// Every end of a session writes one line to the log: who ended it, the reason sent or received, the
// peer's address; an end with no session to end writes none. The program's end past its bound, which
// the quitting thread takes over, writes its line too, and so does the end of a session that formed
// while a reset ran (its reset comes after the running one).
TEST_F(Ends, EveryEndOfASessionIsInTheLog) {
  const struct End {
    const char* line;  // what follows "[跨屏] 会话结束: "
    std::function<void()> go;
    std::vector<std::string> then{};  // the lines of the ends that follow it
  } ends[] = {
      {"by=local reason=local_disconnect", [] { EXPECT_TRUE(run(end_session_here(LocalEnd::UserDisconnect))); }},
      {"by=local reason=frontend_reload", [] { EXPECT_EQ(call("rdp_reset_stale_pairing_state").body, "true"); }},
      {"by=local reason=input_stalled", [] { EXPECT_TRUE(run(end_session_here(LocalEnd::InputStalled))); }},
      {"by=local reason=program_quit", [] { EXPECT_TRUE(end_session_for_quit(30s)); }},
      {"by=peer reason=peer_disconnect", [] { deliver("10.0.0.2", msg("Disconnect")); }},
      {"by=peer reason=peer_disconnect", [] { deliver("10.0.0.2", msg("Disconnect", R"("local_disconnect")")); }},
      {"by=peer reason=peer_program_quit", [] { deliver("10.0.0.2", msg("Disconnect", R"("program_quit")")); }},
      {"by=peer reason=peer_frontend_reload", [] { deliver("10.0.0.2", msg("Disconnect", R"("frontend_reload")")); }},
      {"by=peer reason=peer_input_stalled", [] { deliver("10.0.0.2", msg("Disconnect", R"("input_stalled")")); }},
      {"by=peer reason=peer_pairing_expired", [] { deliver("10.0.0.2", msg("Disconnect", R"("pairing_expired")")); }},
      {"by=watchdog reason=network_timeout", [] { EXPECT_TRUE(watchdog_runs_for(3s + 1ns)); }},
      {"by=local reason=program_quit",
       [] {
         auto task_done = std::make_shared<std::atomic<bool>>(false);
         set_local_end_finished_hook_for_tests([task_done] { task_done->store(true); });
         {
           RuntimeWorkersHeld held;
           ASSERT_TRUE(held.all_held());
           EXPECT_FALSE(end_session_for_quit(20ms));
         }
         EXPECT_TRUE(eventually([&] { return task_done->load(); }));
         set_local_end_finished_hook_for_tests(nullptr);
       }},
      {"by=local reason=local_disconnect",
       [] {
         bool formed = false;
         ResetHooks hooks;
         hooks.release_held_input = [&formed] {
           if (std::exchange(formed, true)) return;
           deliver("10.0.0.7", kPairRequest);
           EXPECT_EQ(call("rdp_confirm", R"({"addr":"10.0.0.7","dir":"Left"})").body, "true");
           deliver("10.0.0.7", msg("Disconnect", R"("program_quit")"));
         };
         add_reset_hooks(hooks);
         EXPECT_TRUE(run(end_session_here(LocalEnd::UserDisconnect)));
         clear_reset_hooks_for_tests();
         EXPECT_TRUE(formed);
       },
       {"by=peer reason=peer_program_quit peer=10.0.0.7"}},
  };
  const auto log_path = *global::log_file_path();
  auto session_end_lines = [&](std::size_t from) {
    (void)utils::flush_log(std::chrono::seconds(30));  // every line logged so far is in the file
    std::vector<std::string> out;
    std::istringstream in(std::filesystem::exists(log_path) ? testsupport::read_all(log_path).substr(from) : "");
    const std::string mark = "[跨屏] 会话结束: ";
    for (std::string line; std::getline(in, line);) {
      if (const auto at = line.find(mark); at != std::string::npos) out.push_back(line.substr(at + mark.size()));
    }
    return out;
  };
  auto log_size = [&] {
    (void)utils::flush_log(std::chrono::seconds(30));
    return std::filesystem::exists(log_path) ? std::filesystem::file_size(log_path) : 0;
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.line);
    install_session(make_session(recorder_));
    set_fake_clock(MonoInstant(100s));
    set_peer("10.0.0.2");
    update_peer_contact();
    const auto from = log_size();
    end.go();
    std::vector<std::string> want{std::string(end.line) + " peer=10.0.0.2"};
    want.insert(want.end(), end.then.begin(), end.then.end());
    EXPECT_EQ(session_end_lines(from), want);
  }
  // With no session, nothing is written.
  const auto from = log_size();
  EXPECT_EQ(call("rdp_reset_stale_pairing_state").body, "true");
  EXPECT_TRUE(run(end_session_here(LocalEnd::UserDisconnect)));
  EXPECT_TRUE(session_end_lines(from).empty());
}

// Every runtime worker is busy when the program ends: the end task cannot run within the bound, so
// the quitting thread tells the peer itself, each datagram without waiting, and resets here: the
// session is gone, what the peer held down here is let go, one end reported. The late task,
// when it runs, sends and resets nothing more.
TEST_F(Ends, TheProgramsEndPastItsBoundTellsThePeerFromThisThreadAndResetsOnce) {
  const struct Case {
    const char* name;
    std::function<void()> make;
    std::vector<std::string> told_now;
  } cases[] = {
      {"a session", [] { set_peer("10.0.0.2"); }, times3("Disconnect 10.0.0.2:40001 program_quit")},
      {"our request pending", [] { ASSERT_EQ(begin_pairing("10.0.0.3", true), BeginPairing::Started); },
       [] {
         std::vector<std::string> v{"PairCancel 10.0.0.3:40001 "};
         for (const auto& l : times3("Disconnect 10.0.0.3:40001 program_quit")) v.push_back(l);
         return v;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::size_t sent_before = sent().size(), now_before = sent_now().size();
    const std::size_t reports = reasons().size();
    const int released = releases();
    const std::size_t switches = discovery_switches().size();
    auto task_done = std::make_shared<std::atomic<bool>>(false);
    set_local_end_finished_hook_for_tests([task_done] { task_done->store(true); });
    {
      RuntimeWorkersHeld held;
      ASSERT_TRUE(held.all_held());
      EXPECT_FALSE(end_session_for_quit(20ms));
      const auto now = sent_now();
      EXPECT_EQ(described({now.begin() + static_cast<std::ptrdiff_t>(now_before), now.end()}), c.told_now);
      EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
      EXPECT_FALSE(pending_pairing().has_value());
      EXPECT_EQ(releases() - released, 1);
      EXPECT_EQ(reasons().size(), reports + 1);
      EXPECT_EQ(reasons().back(), "program_quit");
    }
    ASSERT_TRUE(eventually([&] { return task_done->load(); }));
    EXPECT_EQ(sent().size() - sent_before, c.told_now.size());  // the late task sent nothing
    EXPECT_EQ(releases() - released, 1);
    EXPECT_EQ(reasons().size(), reports + 1);
    const auto d = discovery_switches();
    EXPECT_EQ(std::vector<bool>(d.begin() + static_cast<std::ptrdiff_t>(switches), d.end()), std::vector<bool>{false});
  }
}

// The end task's sends are out and it is about to reset when the quitting thread stops waiting:
// one of the two resets, never both.
TEST_F(Ends, TheProgramsEndResetsOnceWhenTheTaskIsLateAtItsReset) {
  set_peer("10.0.0.2");
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool quit_returned = false;
  };
  auto gate = std::make_shared<Gate>();
  auto task_done = std::make_shared<std::atomic<bool>>(false);
  set_local_end_finished_hook_for_tests([task_done] { task_done->store(true); });
  int sends = 0;
  during_send([gate, &sends](const Sent&) {
    if (++sends < 3) return;  // the task's last Disconnect waits until the quitting thread gave up
    std::unique_lock lk(gate->m);
    gate->cv.wait_for(lk, 30s, [&] { return gate->quit_returned; });
  });
  EXPECT_FALSE(end_session_for_quit(20ms));
  {
    std::lock_guard lk(gate->m);
    gate->quit_returned = true;
    gate->cv.notify_all();
  }
  ASSERT_TRUE(eventually([&] { return task_done->load(); }));
  EXPECT_EQ(described(sent_now()), times3("Disconnect 10.0.0.2:40001 program_quit"));
  EXPECT_EQ(RDP_CONF().snapshot().peer.addr, "");
  EXPECT_EQ(reasons(), std::vector<std::string>{"program_quit"});
  EXPECT_EQ(releases(), 1);
}

}  // namespace
}  // namespace sessions_test
