#include "service/remote_desk/session/reset.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "lib/runtime.h"
#include "lib/test_hook.h"
#include "platform/app_windows.h"
#include "platform/notify.h"
#include "service/remote_desk/session/discovery.h"
#include "service/remote_desk/session/geometry.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/protocol.h"
#include "service/remote_desk/session/session.h"
#include "service/remote_desk/session/state.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace asio = boost::asio;

namespace {
std::mutex g_hooks_mutex;
std::vector<ResetHooks> g_hooks;
std::atomic<int> g_resets_running{0};

struct ResetRunning {
  ResetRunning() { g_resets_running.fetch_add(1); }
  ~ResetRunning() { g_resets_running.fetch_sub(1); }
  ResetRunning(const ResetRunning&) = delete;
  ResetRunning& operator=(const ResetRunning&) = delete;
};

// Runs one step of every service's hooks, in the order they were added.
template <class Member, class... A>
void call_hook(const std::vector<ResetHooks>& all, Member member, const A&... a) {
  for (const auto& h : all) {
    const auto& f = h.*member;
    if (!f) continue;
    try {
      f(a...);
    } catch (const std::exception&) {
      // a clean-up step that fails leaves the others to run
    }
  }
}
}  // namespace

void add_reset_hooks(ResetHooks hooks) {
  std::lock_guard lk(g_hooks_mutex);
  g_hooks.push_back(std::move(hooks));
}

std::vector<ResetHooks> reset_hooks() {
  std::lock_guard lk(g_hooks_mutex);
  return g_hooks;
}

void clear_reset_hooks_for_tests() {
  std::lock_guard lk(g_hooks_mutex);
  g_hooks.clear();
}

bool session_reset_running() { return g_resets_running.load() > 0; }

namespace {

lib::TestHook<> g_local_end_finished_hook;
lib::TestHook<> g_peer_end_hook;

// Marks the session's reset done when it leaves scope, whichever way, and hands over the end of
// what formed meanwhile (see SessionState::claim_reset), which runs once this one is over.
struct ResetOpen {
  ResetOpen(SessionState& s, std::function<void()>& next) : s(s), next(next) {}
  ~ResetOpen() { next = s.reset_done(); }
  ResetOpen(const ResetOpen&) = delete;
  ResetOpen& operator=(const ResetOpen&) = delete;
  SessionState& s;
  std::function<void()>& next;
};

// The reset's first step clears the record (SessionState::claim_reset): no session, no initiator.
// Answers the address of the peer whose session it ended (empty: none).
std::string clear_session_record() {
  // A pin checks the state under this lock: one already decided lands before control ends.
  std::lock_guard pin(cursor_pin_mutex());
  std::string peer = RDP_CONF().write([](RdpConf& c) {
    c.active = false;
    c.role = RemoteRole::Master;
    c.releases = ReleaseCount{};  // the next session numbers its Releases afresh
    return std::exchange(c.peer, PeerClient::default_()).addr;
  });
  INITIATOR().store(false);
  return peer;
}

// Who ended a session, as its log line says.
enum class EndedBy { ThisSide, Peer, Watchdog, Test };

// One line for each session that ends: who ended it, the reason sent or received, the peer.
void log_session_end(EndedBy by, const std::string& reason, const std::string& peer) {
  const char* who = nullptr;
  switch (by) {
    case EndedBy::ThisSide:
      who = "local";
      break;
    case EndedBy::Peer:
      who = "peer";
      break;
    case EndedBy::Watchdog:
      who = "watchdog";
      break;
    case EndedBy::Test:
      return;
  }
  utils::print_log(utils::LogLevel::INFO, utils::LogCategory::Common,
                   std::string("[跨屏] 会话结束: by=") + who + " reason=" + reason + " peer=" + peer);
}

// What else the reset does.
struct ResetScope {
  // false: they were ended already, with a record of their own (the program's end).
  bool file_transfers = true;
  // false: the program is ending; discovery is left off (announcing now would ask peers to call a
  // program that is going away).
  bool discovery_on = true;
};

// With `generation`, only while the attempt or session numbered so is still there (see
// SessionState::claim_reset): an end resets what it was called for, nothing that came after. While
// another reset is under way, an end of something that formed after that one began resets after
// it; any other end does nothing (the running reset ends the same session). True when it reset, or
// resets once the running one is over.
bool reset_rdp_state(EndedBy by, const std::string& reason, ResetScope scope = {},
                     std::optional<std::uint64_t> generation = std::nullopt) {
  using Claim = SessionState::ResetClaim;
  SessionState& state = session();
  std::string ended_peer;
  const Claim claim = state.claim_reset(
      generation, [&ended_peer] { ended_peer = clear_session_record(); },
      [by, reason, scope, generation] { (void)reset_rdp_state(by, reason, scope, generation); });
  if (claim != Claim::Run) return claim == Claim::Later;
  if (!ended_peer.empty()) log_session_end(by, reason, ended_peer);
  std::function<void()> next;
  {
    const ResetOpen open(state, next);
    const ResetRunning running;
    const std::vector<ResetHooks> hooks = reset_hooks();

    platform::hide_pair_confirm_window();
    if (scope.file_transfers) call_hook(hooks, &ResetHooks::terminate_file_transfers, reason);
    call_hook(hooks, &ResetHooks::advance_move_epoch);
    call_hook(hooks, &ResetHooks::release_held_input);
    call_hook(hooks, &ResetHooks::disable_strict_mouse_lock);

    try {
      platform::notify_of(types::NotifyEventType::RDP,
                          RdpNotifyOf<std::string>{RdpNotifyType::PeerDisconnected, reason});
    } catch (const std::exception&) {
      // the reset completes (discovery switched) even when its notice cannot be sent
    }
    // A session recorded while this reset ran stopped discovery as it began: it stays so. Once the
    // program's end has begun, discovery stays off whatever ended here.
    const bool session_formed = RDP_CONF().read([](const RdpConf& c) { return !c.peer.addr.empty(); });
    state.switch_discovery([&](bool program_ending) {
      const bool on = scope.discovery_on && !program_ending;
      if (!(on && session_formed)) broadcast(on);
    });
  }
  if (next) next();
  return true;
}

// What the program's end resets: the transfers were ended already, and discovery stays off.
constexpr ResetScope kProgramEndScope{false, false};

// True while a request of ours to `addr` newer than `generation` stands: the interface asked that
// computer again while an end was still telling it. What the end would still send there (PairCancel,
// Disconnect) would withdraw the new request on that computer, so it is not sent.
bool newer_request_to(const std::string& addr, std::uint64_t generation) {
  const auto attempt = pending_pairing();
  return attempt && attempt->outgoing && attempt->peer_addr == addr && pairing_generation() != generation;
}

// This side holds a session with `addr`.
bool holds_session_with(const std::string& addr) {
  return RDP_CONF().read([&](const RdpConf& c) { return c.peer.addr == addr; });
}

const char* reason_of(LocalEnd why) {
  switch (why) {
    case LocalEnd::UserDisconnect:
      return kReasonLocalDisconnect;
    case LocalEnd::FrontendReload:
      return kReasonFrontendReload;
    case LocalEnd::ProgramQuit:
      return kReasonProgramQuit;
    case LocalEnd::InputStalled:
      return kReasonInputStalled;
  }
  return kReasonLocalDisconnect;
}

// This side stops driving the peer, when it did; the services holding the control see it.
void leave_control_here(const std::vector<ResetHooks>& hooks) {
  {
    // A pin checks the state under this lock: one already decided lands before control ends.
    std::lock_guard pin(cursor_pin_mutex());
    RDP_CONF().write([](RdpConf& c) {
      if (c.role == RemoteRole::Master) c.active = false;
    });
  }
  call_hook(hooks, &ResetHooks::control_left);
}

bool control_period_open(const std::vector<ResetHooks>& hooks) {
  for (const auto& h : hooks) {
    try {
      if (h.control_period_open && h.control_period_open()) return true;
    } catch (const std::exception&) {
      // a service that cannot say is not waited for
    }
  }
  return false;
}

// Who finishes the program's end: the end task, or the quitting thread once it stopped waiting.
enum Finisher : int { kOpen = 0, kTask = 1, kQuitter = 2 };

// What an end this side makes does after it took control back: found when it was called.
struct LocalEndPlan {
  std::string reason;
  std::string peer;          // the session's peer, if any
  std::string our_request;   // the computer our pending pairing request went to, if any
  std::string accepted_by;   // the computer that accepted our request, not yet connected here
  std::uint64_t generation;  // what the reset may end (pairing_generation when called)
  bool reset_done = false;
  // The program's end: the shutdown step ended the file transfers itself, each with the quit's
  // record, before this; and the quitting thread may take the end over (finisher).
  bool program_end = false;
  std::shared_ptr<std::atomic<int>> finisher;

  bool taken_over() const { return finisher && finisher->load() == kQuitter; }
  // The end task's claim on the reset; false once the quitting thread has taken it.
  bool claim_reset() const {
    if (!finisher) return true;
    int open = kOpen;
    return finisher->compare_exchange_strong(open, kTask);
  }
  // Who is told, each once: the peer, the computer of our request, the one that accepted it.
  std::vector<std::string> told() const {
    std::vector<std::string> out;
    for (const std::string* a : {&peer, &our_request, &accepted_by}) {
      if (!a->empty() && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
    return out;
  }
};

asio::awaitable<bool> tell_peer_and_reset(LocalEndPlan plan) {
  if (!plan.reset_done) {
    // The period's releases leave while the session is still there (the input sender reads the
    // peer as it sends).
    asio::steady_timer pause(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + kControlEndWait;
    while (control_period_open(reset_hooks()) && std::chrono::steady_clock::now() < until) {
      pause.expires_after(std::chrono::milliseconds(1));
      (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }
  const std::string empty;  // named: no temporaries inside a co_await expression
  if (!plan.our_request.empty() && !plan.taken_over() && !newer_request_to(plan.our_request, plan.generation)) {
    (void)co_await send_rdp_notify(plan.our_request, RdpNotifyType::PairCancel, empty);
  }
  // A computer that accepted our request meanwhile drops the session it made.
  const std::vector<std::string> to = plan.told();
  bool told = to.empty();
  for (const auto& addr : to) {
    if (plan.taken_over()) break;
    const bool any = co_await send_disconnects(addr, plan.reason, plan.generation);
    if (any) told = true;
  }
  if (!plan.reset_done && plan.claim_reset())
    (void)reset_rdp_state(EndedBy::ThisSide, plan.reason, plan.program_end ? kProgramEndScope : ResetScope{},
                          plan.generation);
  g_local_end_finished_hook();
  co_return told;
}

// Found when the end is called; control is taken back here (or, for InputStalled, the session
// reset) before it answers.
LocalEndPlan plan_local_end(LocalEnd why, std::shared_ptr<std::atomic<int>> finisher) {
  LocalEndPlan plan;
  plan.program_end = why == LocalEnd::ProgramQuit;
  plan.finisher = std::move(finisher);
  plan.reason = reason_of(why);
  plan.generation = pairing_generation();
  plan.peer = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
  if (const auto attempt = pending_pairing(); attempt && attempt->outgoing) plan.our_request = attempt->peer_addr;
  plan.accepted_by = accepted_by().value_or("");
  if (why == LocalEnd::InputStalled) {
    // Nothing more of this side's input may reach the peer: the session ends here before the
    // caller goes on; the peer is told afterwards.
    (void)reset_rdp_state(EndedBy::ThisSide, plan.reason, ResetScope{}, plan.generation);
    plan.reset_done = true;
  } else {
    leave_control_here(reset_hooks());
  }
  return plan;
}

// The quitting thread took the end over: what the task had left to send goes now, each datagram
// without waiting (a full socket buffer drops it), then the reset.
void finish_end_here(const LocalEndPlan& plan) {
  const std::string empty;
  if (!plan.our_request.empty()) (void)send_rdp_notify_now(plan.our_request, RdpNotifyType::PairCancel, empty);
  for (const auto& addr : plan.told()) {
    for (int i = 0; i < 3; ++i) (void)send_rdp_notify_now(addr, RdpNotifyType::Disconnect, plan.reason);
  }
  (void)reset_rdp_state(EndedBy::ThisSide, plan.reason, kProgramEndScope, plan.generation);
}

}  // namespace

asio::awaitable<bool> send_disconnects(std::string addr, std::string payload, std::uint64_t generation,
                                       DisconnectsFor what) {
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    if (newer_request_to(addr, generation)) break;
    if (what == DisconnectsFor::WithdrawnRequest && holds_session_with(addr)) break;
    auto sent = co_await send_rdp_notify(addr, RdpNotifyType::Disconnect, payload);
    if (sent.ok()) any = true;
  }
  co_return any;
}

asio::awaitable<bool> end_session_here(LocalEnd why) { return tell_peer_and_reset(plan_local_end(why, nullptr)); }

void start_end_session_here(LocalEnd why, const char* name) {
  lib::Runtime::global().spawn(
      [](asio::awaitable<bool> end) -> asio::awaitable<void> { (void)co_await std::move(end); }(end_session_here(why)),
      name);
}

bool end_session_by_peer(PeerEnd why, std::uint64_t generation) {
  g_peer_end_hook();
  const EndedBy by = why == PeerEnd::Silence ? EndedBy::Watchdog : EndedBy::Peer;
  return reset_rdp_state(by, peer_end_reason(why), ResetScope{}, generation);
}

bool end_session_for_quit(std::chrono::milliseconds limit) {
  // A reset running now (the watchdog's, the peer's) may have cleared the session already: it finds
  // the program ending and leaves discovery off.
  session().mark_program_ending();
  const bool session = RDP_CONF().read([](const RdpConf& c) { return !c.peer.addr.empty(); });
  const auto attempt = pending_pairing();
  if (!session && !(attempt && attempt->outgoing) && !accepted_by()) return true;
  auto finisher = std::make_shared<std::atomic<int>>(kOpen);
  LocalEndPlan plan = plan_local_end(LocalEnd::ProgramQuit, finisher);
  auto done = asio::co_spawn(lib::Runtime::global().io(), tell_peer_and_reset(plan), asio::use_future);
  if (done.wait_for(limit) == std::future_status::ready) return true;
  int open = kOpen;
  if (finisher->compare_exchange_strong(open, kQuitter)) {
    // The peer could not be told in time: this thread tells it without waiting and ends here; the
    // late task does nothing more.
    finish_end_here(plan);
  } else {
    // The task is resetting: that never waits on the network, so it is over shortly.
    done.wait();
  }
  return false;
}

void set_local_end_finished_hook_for_tests(std::function<void()> hook) {
  g_local_end_finished_hook.set(std::move(hook));
}

void set_peer_end_hook_for_tests(std::function<void()> hook) { g_peer_end_hook.set(std::move(hook)); }

void reset_session_for_tests(const std::string& reason) { (void)reset_rdp_state(EndedBy::Test, reason); }

}  // namespace service::remote_desk
