// Control between two computers' back ends in one process, each its own session installed in turn,
// on the real input handler: what one sends the other receives as it arrives, or it is lost on the
// way. Whichever Init or Release is lost, one computer ends in control, and the user's input never
// goes nowhere for longer than a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "env.h"
#include "service/remote_desk/input/handover.h"
#include "service/remote_desk/input/injection.h"
#include "service/remote_desk/input/input_sharing.h"
#include "unit/sessions/fixture.h"

namespace {

using namespace service::remote_desk;
using sessions_test::Recorder;
using sessions_test::Sent;
using sessions_test::SessionTest;
using namespace std::chrono_literals;

class TwoComputersControl : public SessionTest {
 protected:
  struct Computer {
    std::string addr;
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<SessionState> session = make_session(rec);
    std::size_t carried = 0;  // its sends delivered (or lost) so far
  };

  void SetUp() override {
    SessionTest::SetUp();
    set_input_engine_for_tests(nullptr);
    input_sharing_test::cursor()->set_position(std::pair{1919.0, 540.0});
  }
  void TearDown() override {
    on(a);  // waits for what is still on its way
    SessionTest::TearDown();
  }

  // Two fresh computers in a session, each on the input handler and the same clock. A's screen lies
  // left of B's: A crosses at its right edge, B at its left. `b_asked`: B sent the pairing request.
  void start(bool b_asked) {
    on(a);
    a = Computer{"10.0.0.1"};
    b = Computer{"10.0.0.2"};
    for (Computer* c : {&a, &b}) {
      on(*c);
      SessionMessageHandlers handlers;
      handlers.input = handle_input_message;
      add_session_message_handlers(std::move(handlers));
      const bool is_a = c == &a;
      set_peer(is_a ? b.addr : a.addr);
      RDP_CONF().write([is_a](RdpConf& conf) { conf.dir = is_a ? RdpDir::Right : RdpDir::Left; });
      INITIATOR().store(is_a != b_asked);
      set_fake_clock(MonoInstant(1000s));
    }
  }

  // Makes `c` the back end that acts and receives, once every Init or Release spawned by the other
  // has been handed to its session's sender.
  static void on(const Computer& c) {
    for (int i = 0; i < 3000 && handover_messages_in_flight() > 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(handover_messages_in_flight(), 0u);
    install_session(c.session);
  }
  // What `from` sent since the last carry or loss arrives at `to` (kept there), or is lost.
  static void carry(Computer& from, const Computer& to) {
    on(from);  // what it spawned has left
    std::vector<Sent> s;
    {
      std::lock_guard lk(from.rec->m);
      s = from.rec->sent;
    }
    on(to);
    for (std::size_t i = from.carried; i < s.size(); ++i) deliver(from.addr, s[i].message().dump());
    from.carried = s.size();
  }
  // The same, the forwarded input first: it left by its own socket and overtook the Init or
  // Release sent just before it.
  static void carry_input_first(Computer& from, const Computer& to) {
    on(from);
    std::vector<Sent> s;
    {
      std::lock_guard lk(from.rec->m);
      s = from.rec->sent;
    }
    std::vector<Sent> late(s.begin() + static_cast<long>(from.carried), s.end());
    std::stable_partition(late.begin(), late.end(), [](const Sent& m) {
      const auto d = m.message()["evt_data"];
      return !d.contains("Init") && !d.contains("Release");
    });
    on(to);
    for (const auto& m : late) deliver(from.addr, m.message().dump());
    from.carried = s.size();
  }
  static void lose(Computer& from) {
    on(from);
    std::lock_guard lk(from.rec->m);
    from.carried = from.rec->sent.size();
  }
  void wait(std::chrono::milliseconds d) {
    for (Computer* c : {&a, &b}) {
      on(*c);
      advance_fake_clock(d);
    }
  }
  // The user's hand moves the mouse at `c`: while it drives the peer, the motion is forwarded (and
  // then carried or lost like anything else it sent); otherwise it stays on `c`'s own screen.
  // A burst of three motions each time, as a mouse reports them. True when they were forwarded.
  static bool user_moves_at(Computer& c, const Computer& peer) {
    on(c);
    if (get_current_state() != RemoteState::MasterControl) return false;
    std::lock_guard lk(c.rec->m);
    for (int i = 0; i < 3; ++i) c.rec->sent.push_back({peer.addr + ":40001", toc_datagram_text(toc::MouseMove{3, 0})});
    return true;
  }
  // The Release messages `c` sent so far (once what it spawned has left).
  static std::size_t releases_sent(const Computer& c) {
    on(c);
    std::lock_guard lk(c.rec->m);
    return std::count_if(c.rec->sent.begin(), c.rec->sent.end(),
                         [](const Sent& s) { return s.message()["evt_data"].contains("Release"); });
  }
  enum Step {
    ACrosses,
    BCrosses,
    BGivesBack,
    AToB,
    BToA,
    ALost,
    BLost,
    Later,
    Moment,
    AMoves,
    BMoves,
    AToBInputFirst,
    BToAInputFirst
  };
  void run(Step step) {
    switch (step) {
      case ACrosses:
        crosses(a);
        break;
      case BCrosses:
        crosses(b);
        break;
      case BGivesBack:
        on(b);
        ASSERT_EQ(get_current_state(), RemoteState::SlaveControlled);
        slave_give_control_back();
        break;
      case AToB:
        carry(a, b);
        break;
      case BToA:
        carry(b, a);
        break;
      case ALost:
        lose(a);
        break;
      case BLost:
        lose(b);
        break;
      case Later:
        wait(3s);
        break;
      case Moment:
        wait(100ms);
        break;
      case AMoves:
        ASSERT_TRUE(user_moves_at(a, b));
        break;
      case BMoves:
        ASSERT_TRUE(user_moves_at(b, a));
        break;
      case AToBInputFirst:
        carry_input_first(a, b);
        break;
      case BToAInputFirst:
        carry_input_first(b, a);
        break;
    }
  }
  // The user at `c` pushes its pointer past the edge (its capture crosses only when not driving).
  static void crosses(const Computer& c) {
    on(c);
    ASSERT_NE(get_current_state(), RemoteState::MasterControl);
    master_init_slave();
  }
  static std::string state_of(const Computer& c) {
    on(c);
    return remote_state_name(get_current_state());
  }

  // Two fresh computers go through the steps; each ends in the state given.
  struct Play {
    const char* name;
    bool b_asked;  // B sent the pairing request, else A did
    std::vector<Step> steps;
    RemoteState a_ends, b_ends;
  };
  void play(const std::vector<Play>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      start(c.b_asked);
      for (const Step step : c.steps) run(step);
      EXPECT_EQ(state_of(a), remote_state_name(c.a_ends));
      EXPECT_EQ(state_of(b), remote_state_name(c.b_ends));
    }
  }

  Computer a{"10.0.0.1"}, b{"10.0.0.2"};
};

// Each step as it happens; A sent the pairing request unless the case says B did.
TEST_F(TwoComputersControl, OneLostDatagramNeverLeavesBothInControl) {
  play({
      {"A drives B, B gives control back and its Release is lost; then B's user crosses",
       false,
       {ACrosses, AToB, Later, BGivesBack, BLost, Later, BCrosses, BToA},
       RemoteState::SlaveControlled,
       RemoteState::MasterControl},
      {"the same where B sent the pairing request",
       true,
       {ACrosses, AToB, Later, BGivesBack, BLost, Later, BCrosses, BToA},
       RemoteState::SlaveControlled,
       RemoteState::MasterControl},
      {"A's Init is lost; then B's user crosses",
       false,
       {ACrosses, ALost, Later, BCrosses, BToA},
       RemoteState::SlaveControlled,
       RemoteState::MasterControl},
      {"both cross at once: A asked, A keeps control",
       false,
       {ACrosses, Moment, BCrosses, AToB, BToA, AToB},
       RemoteState::MasterControl,
       RemoteState::SlaveControlled},
      {"both cross at once: B asked, B keeps control",
       true,
       {ACrosses, Moment, BCrosses, AToB, BToA, BToA},
       RemoteState::SlaveControlled,
       RemoteState::MasterControl},
      {"both cross at once and A's Init is lost: A refuses B's and sends its own again",
       false,
       {ACrosses, ALost, Moment, BCrosses, BToA, AToB},
       RemoteState::MasterControl,
       RemoteState::SlaveControlled},
      {"both cross at once and B's Init is lost",
       false,
       {ACrosses, Moment, BCrosses, BLost, AToB},
       RemoteState::MasterControl,
       RemoteState::SlaveControlled},
  });
}

// A crossing's Init and its first motion leave by two sockets and arrive in either order. Where the
// motion comes first, the side it reaches is not controlled yet and answers it with a Release; the
// Init that arrives after that answer left is not taken, since the answer ends the crossing's
// control: both computers idle, whether that Release arrives or is lost (then the next input
// dropped is answered again). Never one idle and the other believing it is driven.
TEST_F(TwoComputersControl, OneComputerIsInControlWhateverArrivesFirst) {
  play({
      {"the Init before the motion",
       false,
       {ACrosses, AMoves, AToB, BToA},
       RemoteState::MasterControl,
       RemoteState::SlaveControlled},
      {"the motion before the Init, B's Release arrives",
       false,
       {ACrosses, AMoves, AToBInputFirst, BToA},
       RemoteState::MasterIdle,
       RemoteState::MasterIdle},
      {"the same where B sent the pairing request",
       true,
       {ACrosses, AMoves, AToBInputFirst, BToA},
       RemoteState::MasterIdle,
       RemoteState::MasterIdle},
      {"the motion before the Init, B's Release lost: the next input B drops is answered",
       false,
       {ACrosses, AMoves, AToBInputFirst, BLost, Later, AMoves, AToB, BToA},
       RemoteState::MasterIdle,
       RemoteState::MasterIdle},
      {"the motion before the Init, then the user crosses again: taken",
       false,
       {ACrosses, AMoves, AToBInputFirst, BToA, Later, ACrosses, AMoves, AToB, BToA},
       RemoteState::MasterControl,
       RemoteState::SlaveControlled},
      {"B drives A after a give-back, its motion before its Init",
       false,
       {ACrosses, AToB, Later, BGivesBack, BToA, Later, BCrosses, BMoves, BToAInputFirst, AToB},
       RemoteState::MasterIdle,
       RemoteState::MasterIdle},
  });
}

// The user has one keyboard and mouse, at A, and moves it after a hand-over datagram was lost: A
// still forwards everything to B, which is not controlled and drops it. Within a second of the first
// input B drops, the input goes somewhere again (A has its pointer back, or B is driven), even when
// B's answers are lost too; B answers at most once per gap, whatever the rate of the input.
TEST_F(TwoComputersControl, OneLostDatagramNeverLeavesTheUsersInputGoingNowhere) {
  const struct Case {
    const char* name;
    std::vector<Step> steps;
    int answers_lost;  // of B's sends while the user moves, the first ones are lost
    RemoteState a_ends, b_ends;
  } cases[] = {
      {"A's Init is lost", {ACrosses, ALost}, 0, RemoteState::MasterIdle, RemoteState::MasterIdle},
      {"B gives control back and its Release is lost",
       {ACrosses, AToB, Later, BGivesBack, BLost},
       0,
       RemoteState::MasterIdle,
       RemoteState::SlaveIdle},
      {"B's Release is lost, then the Init of a crossing on B",
       {ACrosses, AToB, Later, BGivesBack, BLost, Later, BCrosses, BLost},
       0,
       RemoteState::MasterIdle,
       RemoteState::MasterControl},
      {"A's Init is lost and so are B's first two answers",
       {ACrosses, ALost},
       2,
       RemoteState::MasterIdle,
       RemoteState::MasterIdle},
      {"B's Release is lost and so is its first answer",
       {ACrosses, AToB, Later, BGivesBack, BLost},
       1,
       RemoteState::MasterIdle,
       RemoteState::SlaveIdle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(false);
    for (const Step step : c.steps) run(step);
    const std::size_t releases_before = releases_sent(b);
    // The user moves the mouse at A, a step every 20 ms, for a second.
    int lost = 0;
    std::optional<std::chrono::milliseconds> first_dropped, goes_somewhere;
    for (auto t = 0ms; t < 1000ms; t += 20ms) {
      if (user_moves_at(a, b)) {
        const bool dropped = state_of(b) != remote_state_name(RemoteState::SlaveControlled);
        carry(a, b);
        if (dropped && !first_dropped) first_dropped = t;
      }
      if (lost < c.answers_lost && releases_sent(b) > releases_before + lost) {
        lose(b);
        ++lost;
      } else {
        carry(b, a);
      }
      const bool nowhere = state_of(a) == remote_state_name(RemoteState::MasterControl) &&
                           state_of(b) != remote_state_name(RemoteState::SlaveControlled);
      if (!nowhere && !goes_somewhere) goes_somewhere = t;
      wait(20ms);
    }
    EXPECT_TRUE(first_dropped) << "no input was dropped: nothing lost?";
    EXPECT_TRUE(first_dropped && goes_somewhere && *goes_somewhere - *first_dropped <= 1000ms)
        << "the user's input went nowhere for more than a second";
    EXPECT_EQ(lost, c.answers_lost);
    // One answer for each gap the drops went on, at most.
    EXPECT_LE(releases_sent(b) - releases_before, static_cast<std::size_t>(c.answers_lost) + 1);
    EXPECT_EQ(state_of(a), remote_state_name(c.a_ends));
    EXPECT_EQ(state_of(b), remote_state_name(c.b_ends));
  }
}

}  // namespace
