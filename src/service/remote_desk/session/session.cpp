/*
 * Holds one cross-screen session's values, each behind its own mutex, and hands out copies of
 * them. The pairing methods share one lock and a generation counter that grows with each new
 * attempt, each repeated outgoing request and each reset; callers compare generations to tell
 * whether what they began is still current. claim_reset and reset_done bracket a reset, and an end
 * that arrives during it can be kept to run afterwards. session() creates the process instance on
 * first use, and install_session replaces it while keeping every earlier instance alive.
 */
#include "service/remote_desk/session/session.h"

namespace service::remote_desk {

namespace {

// An empty optional never matches; otherwise both the address and the direction must agree.
bool matches(const std::optional<PairingAttempt>& a, std::string_view addr, bool outgoing) {
  return a && a->peer_addr == addr && a->outgoing == outgoing;
}

// `kept` owns every instance so references handed out stay valid; `now` is read without the mutex
// on the fast path.
struct Current {
  std::mutex m;
  std::vector<std::shared_ptr<SessionState>> kept;  // every instance ever installed
  std::atomic<SessionState*> now{nullptr};
};

// Never destroyed: runtime workers may still reach the session while the process exits, after
// static destructors have begun.
Current& current() {
  static Current* c = new Current;
  return *c;
}

}  // namespace

SessionState::SessionState(SessionSeams seams)
    : sender_(std::move(seams.sender)),
      batch_sender_(std::move(seams.batch_sender)),
      send_now_(std::move(seams.send_now)),
      answer_(std::move(seams.answer)),
      stop_discovery_(std::move(seams.stop_discovery)),
      pauses_(seams.pauses) {}

BeginPairing SessionState::begin_pairing(std::string_view addr, bool outgoing) {
  // The record is read before pairing_m_ is taken, so this method never holds two locks at once.
  bool in_session = rdp_conf_.read([](const RdpConf& c) { return !c.peer.addr.empty(); });
  if (in_session) return BeginPairing::Busy;
  std::lock_guard lk(pairing_m_);
  const auto t = now();
  if (pairing_) {
    // Strict comparison: an attempt exactly kPairingLife old still blocks others. Example: started
    // at t0, the same peer and direction one second later gives Refreshed with started moved to
    // t0+1s; another address gives Busy.
    bool expired = t - pairing_->started > kPairingLife;
    if (!expired) {
      if (matches(pairing_, addr, outgoing)) {
        pairing_->started = t;
        // Our request made again is a new request (an end still telling about the one before
        // leaves it be); the peer's request repeated is the same one.
        if (outgoing) ++generation_;
        return BeginPairing::Refreshed;
      }
      return BeginPairing::Busy;
    }
  }
  // An expired attempt is replaced silently; the generation bump lets holders of the old
  // generation see it is gone.
  pairing_ = PairingAttempt{std::string(addr), t, outgoing};
  ++generation_;
  return BeginPairing::Started;
}

bool SessionState::is_pairing(std::string_view addr, bool outgoing) {
  std::lock_guard lk(pairing_m_);
  return matches(pairing_, addr, outgoing);
}

bool SessionState::finish_pairing(std::string_view addr, bool outgoing) {
  std::lock_guard lk(pairing_m_);
  if (!matches(pairing_, addr, outgoing)) return false;
  pairing_.reset();
  return true;
}

void SessionState::clear_pairing() {
  std::lock_guard lk(pairing_m_);
  pairing_.reset();
  accepted_.reset();
}

bool SessionState::accept_pairing(std::string_view addr) {
  std::lock_guard lk(pairing_m_);
  // Only our own outgoing request can be accepted; the address moves from the attempt into
  // accepted_ and the generation stays.
  if (!matches(pairing_, addr, true)) return false;
  pairing_.reset();
  accepted_ = std::string(addr);
  return true;
}

std::optional<std::string> SessionState::accepted_by() {
  std::lock_guard lk(pairing_m_);
  return accepted_;
}

void SessionState::forget_acceptance(std::string_view addr) {
  std::lock_guard lk(pairing_m_);
  if (accepted_ && *accepted_ == addr) accepted_.reset();
}

std::uint64_t SessionState::pairing_generation() {
  std::lock_guard lk(pairing_m_);
  return generation_;
}

SessionState::ResetClaim SessionState::claim_reset(std::optional<std::uint64_t> expected,
                                                   const std::function<void()>& clear_record,
                                                   std::function<void()> later) {
  std::lock_guard lk(pairing_m_);
  // The caller's view is stale: an attempt or a reset began after it read the generation.
  if (expected && *expected != generation_) return ResetClaim::None;
  if (reset_open_) {
    // The running reset cleared the record in its first step: what this end saw since is new.
    const bool formed =
        generation_ != reset_generation_ || rdp_conf_.read([](const RdpConf& c) { return !c.peer.addr.empty(); });
    // An end with no expected generation, or one whose session the running reset already clears,
    // is absorbed by that reset.
    if (!expected || !formed) return ResetClaim::None;
    after_reset_ = std::move(later);
    return ResetClaim::Later;
  }
  ++generation_;
  reset_generation_ = generation_;
  pairing_.reset();
  accepted_.reset();
  reset_open_ = true;
  // Before the record: a session recorded in between notes its contact after it was recorded.
  clear_peer_contact();
  // clear_record runs while pairing_m_ is held, so it must not call any pairing method here or it
  // deadlocks.
  clear_record();
  return ResetClaim::Run;
}

std::function<void()> SessionState::reset_done() {
  std::lock_guard lk(pairing_m_);
  reset_open_ = false;
  // after_reset_ is left empty; the caller runs the returned end outside the lock.
  return std::exchange(after_reset_, nullptr);
}

std::optional<PairingAttempt> SessionState::pending_pairing() {
  std::lock_guard lk(pairing_m_);
  return pairing_;
}

void SessionState::mark_program_ending() {
  std::lock_guard lk(ending_m_);
  program_ending_ = true;
}

void SessionState::switch_discovery(const std::function<void(bool program_ending)>& sw) {
  std::lock_guard lk(ending_m_);
  // `sw` runs under ending_m_, so it must not call mark_program_ending.
  sw(program_ending_);
}

void SessionState::update_peer_contact() {
  // The time is read before the lock so a fake clock's read is not serialised behind it.
  const auto t = now();
  std::lock_guard lk(contact_m_);
  last_contact_ = t;
}

void SessionState::clear_peer_contact() {
  std::lock_guard lk(contact_m_);
  last_contact_.reset();
}

std::optional<MonoInstant> SessionState::last_peer_contact() {
  std::lock_guard lk(contact_m_);
  return last_contact_;
}

std::optional<MonoInstant> SessionState::note_watchdog_look(MonoInstant at) {
  std::lock_guard lk(watchdog_m_);
  watchdog_.look(at);
  return watchdog_.silence_counts_from();
}

void SessionState::disarm_give_back() {
  const auto t = now();
  std::lock_guard lk(give_back_m_);
  give_back_disarmed_at_ = t;
}

// Example: disarmed at t, an edge at t+300ms answers false and stays disarmed; an edge at t+600ms
// answers false and clears the disarm; the next edge answers true. A call not at an edge also
// clears it.
bool SessionState::should_give_back_control(bool at_edge) {
  std::lock_guard lk(give_back_m_);
  if (!give_back_disarmed_at_) return at_edge;
  if (at_edge && now() - *give_back_disarmed_at_ <= std::chrono::milliseconds(500)) return false;
  give_back_disarmed_at_.reset();
  return false;
}

void SessionState::set_lock_anchor(double x, double y) {
  std::lock_guard lk(anchor_m_);
  anchor_ = {x, y};
}

std::pair<double, double> SessionState::lock_anchor() {
  std::lock_guard lk(anchor_m_);
  return anchor_;
}

void SessionState::set_sender(SessionSender sender) {
  std::lock_guard lk(seams_m_);
  sender_ = std::move(sender);
}

// Getters return copies, so a caller invokes the seam without holding seams_m_ and a concurrent
// set never changes it mid-call.
SessionSender SessionState::sender() {
  std::lock_guard lk(seams_m_);
  return sender_;
}

void SessionState::set_batch_sender(SessionBatchSender sender) {
  std::lock_guard lk(seams_m_);
  batch_sender_ = std::move(sender);
}

SessionBatchSender SessionState::batch_sender() {
  std::lock_guard lk(seams_m_);
  return batch_sender_;
}

void SessionState::set_send_now(SessionSendNow send_now) {
  std::lock_guard lk(seams_m_);
  send_now_ = std::move(send_now);
}

SessionSendNow SessionState::send_now() {
  std::lock_guard lk(seams_m_);
  return send_now_;
}

void SessionState::set_answer(StrangerAnswerSender answer) {
  std::lock_guard lk(seams_m_);
  answer_ = std::move(answer);
}

StrangerAnswerSender SessionState::answer() {
  std::lock_guard lk(seams_m_);
  return answer_;
}

void SessionState::set_stop_discovery(StopDiscoveryHook hook) {
  std::lock_guard lk(seams_m_);
  stop_discovery_ = std::move(hook);
}

StopDiscoveryHook SessionState::stop_discovery() {
  std::lock_guard lk(seams_m_);
  return stop_discovery_;
}

void SessionState::set_read_waiting(ReadWaiting read) {
  std::lock_guard lk(seams_m_);
  read_waiting_ = std::move(read);
}

ReadWaiting SessionState::read_waiting() {
  std::lock_guard lk(seams_m_);
  return read_waiting_;
}

void SessionState::add_message_handlers(SessionMessageHandlers handlers) {
  std::lock_guard lk(seams_m_);
  handlers_.push_back(std::move(handlers));
}

// A copy: handlers added after this call are not seen by whoever iterates it.
std::vector<SessionMessageHandlers> SessionState::message_handlers() {
  std::lock_guard lk(seams_m_);
  return handlers_;
}

void SessionState::set_pauses(EventLoopPauses pauses) {
  std::lock_guard lk(seams_m_);
  pauses_ = pauses;
}

EventLoopPauses SessionState::pauses() {
  std::lock_guard lk(seams_m_);
  return pauses_;
}

MonoInstant SessionState::now() const {
  // set_fake_clock stores the instant before the release store of the flag, so a reader that sees
  // the flag sees that instant.
  if (fake_clock_.load(std::memory_order_acquire))
    return MonoInstant(std::chrono::nanoseconds(fake_ns_.load(std::memory_order_acquire)));
  return MonoClock::now();
}

void SessionState::set_fake_clock(MonoInstant at) {
  fake_ns_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  fake_clock_.store(true, std::memory_order_release);
}

// Only the stored instant moves; while the real clock is in use it is not read.
void SessionState::advance_fake_clock(std::chrono::nanoseconds by) { fake_ns_.fetch_add(by.count()); }

void SessionState::use_real_clock() { fake_clock_.store(false, std::memory_order_release); }

SessionState& session() {
  auto& c = current();
  // Double-checked creation: the recheck under the mutex keeps two first callers from each
  // creating an instance.
  if (auto* s = c.now.load(std::memory_order_acquire)) return *s;
  std::lock_guard lk(c.m);
  if (auto* s = c.now.load(std::memory_order_relaxed)) return *s;
  c.kept.push_back(std::make_shared<SessionState>());
  c.now.store(c.kept.back().get(), std::memory_order_release);
  return *c.kept.back();
}

void install_session(std::shared_ptr<SessionState> fresh) {
  if (!fresh) return;
  auto& c = current();
  std::lock_guard lk(c.m);
  // The replaced instance stays in `kept`, so a reference taken earlier does not dangle.
  c.kept.push_back(std::move(fresh));
  c.now.store(c.kept.back().get(), std::memory_order_release);
}

void add_session_message_handlers(SessionMessageHandlers handlers) {
  // Goes through session(), so it creates the default instance if none was installed yet.
  session().add_message_handlers(std::move(handlers));
}

}  // namespace service::remote_desk
