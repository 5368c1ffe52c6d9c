#include "service/remote_desk/input/handover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>

#include "lib/runtime.h"
#include "lib/stage_trace.h"
#include "platform/cursor.h"
#include "service/remote_desk/input/injection.h"
#include "service/remote_desk/session/geometry.h"
#include "service/remote_desk/session/identity.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/state.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace asio = boost::asio;
using utils::LogCategory;
using utils::LogLevel;

namespace {

std::mutex g_sender_mutex;
InputSender* g_input_sender = nullptr;  // INPUT_SENDER; lives for the process once set

std::mutex g_wake_mutex;
std::function<void()> g_capture_wake;

float ratio_of(std::int64_t v, std::uint32_t extent) {
  if (extent == 0) return 0.0f;
  const float r = static_cast<float>(v) / static_cast<float>(extent);
  if (std::isnan(r)) return 0.0f;
  return std::clamp(r, 0.0f, 1.0f);
}

// "0.5", "0" (the shortest decimal form, no forced decimal).
std::string short_float_text(float v) {
  std::string t = float_decimal_text(v);
  if (t.size() > 2 && t.compare(t.size() - 2, 2, ".0") == 0) t.resize(t.size() - 2);
  return t;
}

std::atomic<std::size_t> g_handover_in_flight{0};

// One Init or Release on its way to the session sender: counted until it was handed over (or its
// task ended without it); `held`, when given, is an input sender held until then.
class HandoverSend {
 public:
  explicit HandoverSend(InputSender* held) : held_(held) {
    g_handover_in_flight.fetch_add(1);
    if (held_) mark_ = held_->hold();
  }
  HandoverSend(HandoverSend&& o) noexcept
      : held_(std::exchange(o.held_, nullptr)), mark_(o.mark_), counted_(std::exchange(o.counted_, false)) {}
  HandoverSend(const HandoverSend&) = delete;
  HandoverSend& operator=(const HandoverSend&) = delete;
  HandoverSend& operator=(HandoverSend&&) = delete;
  ~HandoverSend() { done(); }
  void done() {
    if (auto* s = std::exchange(held_, nullptr)) s->release_hold();
    if (std::exchange(counted_, false)) g_handover_in_flight.fetch_sub(1);
  }
  std::uint64_t mark() const { return held_ ? mark_ : 0; }
  // What was submitted behind this message goes unsent (then done).
  void drop_held() {
    if (held_) held_->drop_held(mark_);
    done();
  }

 private:
  InputSender* held_ = nullptr;
  std::uint64_t mark_ = 0;
  bool counted_ = true;
};

// This side still drives `addr` through the crossing numbered `crossing` (none made since).
bool crossing_stands(std::uint64_t crossing, const std::string& addr) {
  return RDP_CONF().read([&](const RdpConf& c) {
    return c.active && c.role == RemoteRole::Master && c.peer.addr == addr && c.crossing.number == crossing;
  });
}

InputSender* current_input_sender() {
  std::lock_guard lk(g_sender_mutex);
  return g_input_sender;
}

// `release`: the Release number the message carries (RdpNotifyOf::release). `crossing`, when given:
// the message goes only while that crossing's control stands; otherwise it stays unsent and so
// does what was held behind it.
// Answers the hold's mark (0: none held).
std::uint64_t send_toc_via_session(std::string addr, RdpTocType msg, std::uint64_t release, const char* name,
                                   InputSender* hold_until_sent, std::optional<std::uint64_t> crossing = std::nullopt) {
  HandoverSend flight(hold_until_sent);
  const std::uint64_t mark = flight.mark();
  lib::Runtime::global().spawn(
      [](std::string addr, RdpTocType msg, std::uint64_t release, HandoverSend flight,
         std::optional<std::uint64_t> crossing) -> asio::awaitable<void> {
        if (crossing && !crossing_stands(*crossing, addr)) {
          utils::print_log_throttled(LogLevel::INFO, LogCategory::Common, "init-dropped",
                                     "[跨屏] Init 发出前控制已结束，不再发送，其后的输入一并丢弃");
          flight.drop_held();
          co_return;
        }
        std::string text =
            session_datagram_text(sjson::encode(RdpNotifyOf<RdpTocType>{RdpNotifyType::RequestToC, msg, release}));
        std::string dest = get_peer_dest_text(addr);
        (void)co_await send_session_datagram(std::move(dest), std::move(text));
        flight.done();
      }(std::move(addr), std::move(msg), release, std::move(flight), crossing),
      name);
  return mark;
}

std::int64_t wrapping_add64(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

// The sender's destination: "a.b.c.d:port" into a socket address; false for anything else.
bool parse_dest(const std::string& dest, sockaddr_in& out) {
  if (!is_numeric_ipv4_dest(dest)) return false;
  const auto colon = dest.rfind(':');
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<std::uint16_t>(std::stoi(dest.substr(colon + 1))));
  return inet_pton(AF_INET, dest.substr(0, colon).c_str(), &out.sin_addr) == 1;
}

// The input sender's socket: bound to an ephemeral port on every IPv4 interface; -1 when that failed.
int open_input_socket() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) utils::print_log(LogLevel::WARNING, LogCategory::Common, "[跨屏] 输入发送套接字创建失败");
  return fd;
}

// One merged batch to the current peer, from `fd`, without waiting (a full socket buffer drops the
// datagram, as a lost one would be).
void send_batch_to_peer(int fd, const std::vector<RdpTocType>& batch) {
  const std::string addr = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
  if (addr.empty() || fd < 0) return;
  sockaddr_in to{};
  if (!parse_dest(get_peer_dest(addr), to)) return;
  for (const auto& m : batch) {
    std::string text;
    try {
      text = toc_datagram_text(m);
    } catch (const std::exception&) {
      continue;  // a move that cannot be written is skipped; the next one carries the position
    }
    lib::trace::stamp(lib::trace::Stage::Sent);
    (void)::sendto(fd, text.data(), text.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

}  // namespace

std::pair<float, float> edge_ratios_for(RdpDir dir, std::int32_t x, std::int32_t y,
                                        std::span<const DisplayRect> layout) {
  const DisplayRect extent = desktop_extent(layout);
  float rx = ratio_of(std::int64_t{x} - extent.x, extent.width);
  float ry = ratio_of(std::int64_t{y} - extent.y, extent.height);
  switch (dir) {
    case RdpDir::Left:
    case RdpDir::Right:
      rx = 0.0f;
      break;
    case RdpDir::Top:
    case RdpDir::Bottom:
      ry = 0.0f;
      break;
    case RdpDir::Off:
      break;
  }
  return {rx, ry};
}

std::pair<float, float> edge_ratios(RdpDir dir) {
  const PointI p = current_cursor_position();
  return edge_ratios_for(dir, p.x, p.y, DISPLAY_LAYOUT());
}

std::uint64_t master_init_slave() {
  const MonoInstant now = mono_now();
  auto [addr, dir, crossing, heard] = RDP_CONF().write([now](RdpConf& c) {
    c.role = RemoteRole::Master;
    c.active = true;
    c.crossing = Crossing{c.crossing.number + 1, now};
    return std::tuple{c.peer.addr, c.dir, c.crossing.number, c.releases.heard};
  });
  auto [rx, ry] = edge_ratios(dir);
  utils::print_log(LogLevel::INFO, LogCategory::Common,
                   "[跨屏] 本机撞到边界，跨出去控制对端: peer=" + addr + " dir=" + dir_name(dir) +
                       " edge=" + ratio_pair_text(rx, ry));
  return send_toc_via_session(addr, toc::Init{rx, ry}, heard, "RequestToC Init", current_input_sender(), crossing);
}

void become_controlled(float rx, float ry) {
  disarm_give_back();
  utils::print_log_throttled(
      LogLevel::INFO, LogCategory::Common, "peer-crossed-in",
      "[跨屏] 对端跨过来了，本机转为被控: entry_ratio=(" + short_float_text(rx) + ", " + short_float_text(ry) + ")");
  RdpDir dir;
  {
    // A pin checks the state under this lock: none decided before this lands after it.
    std::lock_guard pin(cursor_pin_mutex());
    dir = RDP_CONF().write([](RdpConf& c) {
      c.role = RemoteRole::Slave;
      c.active = true;
      return c.dir;
    });
    if (auto c = platform::cursor()) c->associate(true);
    STRICT_LOCK_ENGAGED().store(false);
  }
  // This side no longer drives the peer: the capture thread lets its grab go.
  wake_capture();
  const PointI p = get_current_mouse_position(dir, rx, ry);
  queue_move_to(p.x, p.y);
}

PeerInitAnswer answer_peer_init(RemoteState state, bool initiator, MonoInstant crossed_at, MonoInstant now) {
  switch (state) {
    case RemoteState::MasterIdle:
    case RemoteState::SlaveIdle:
      return PeerInitAnswer::Yield;
    case RemoteState::SlaveControlled:
      return PeerInitAnswer::Ignore;
    case RemoteState::MasterControl:
      break;
  }
  const bool crossed_together = now - crossed_at <= kCrossingRaceWindow;
  return crossed_together && initiator ? PeerInitAnswer::KeepControl : PeerInitAnswer::Yield;
}

void send_init_again() {
  struct Copy {
    bool driving;
    std::string addr;
    RdpDir dir;
    std::uint64_t crossing;
    std::uint64_t heard;
  };
  const Copy c = RDP_CONF().read([](const RdpConf& conf) {
    return Copy{conf.active && conf.role == RemoteRole::Master, conf.peer.addr, conf.dir, conf.crossing.number,
                conf.releases.heard};
  });
  if (!c.driving || c.addr.empty()) return;
  // The cursor stays pinned where it crossed: the same place along the edge as the first Init.
  auto [rx, ry] = edge_ratios(c.dir);
  utils::print_log_throttled(LogLevel::INFO, LogCategory::Common, "init-again",
                             "[跨屏] 两台电脑同时跨屏，本机发起了配对，保留控制并再次发送 Init: peer=" + c.addr);
  send_toc_via_session(c.addr, toc::Init{rx, ry}, c.heard, "RequestToC Init again", nullptr, c.crossing);
}

void slave_give_control_back() {
  struct Copy {
    bool was_active;
    std::string addr;
    RdpDir dir;
    std::uint64_t release = 0;
  };
  const Copy c = RDP_CONF().write([](RdpConf& conf) {
    if (!conf.active) return Copy{false, {}, conf.dir};
    conf.active = false;
    return Copy{true, conf.peer.addr, conf.dir, ++conf.releases.sent};
  });
  if (!c.was_active || c.addr.empty()) return;
  advance_move_epoch();
  // The peer no longer forwards the releases: what it holds down here goes up now, where it is.
  release_held_input();
  auto [rx, ry] = edge_ratios(c.dir);
  const PointI park = parked_position_after_give_back(c.dir);
  utils::print_log_throttled(LogLevel::INFO, LogCategory::Common, "give-back",
                             "[跨屏] 本机交还控制权给对端: peer=" + c.addr + " dir=" + dir_name(c.dir) +
                                 " edge=" + ratio_pair_text(rx, ry) + " 本机光标停到=(" + std::to_string(park.x) +
                                 ", " + std::to_string(park.y) + ")");
  if (!queue_warp(park.x, park.y)) {
    if (auto cur = platform::cursor()) {
      cur->associate(false);
      cur->warp(park.x, park.y);
      cur->associate(true);
    }
  }
  send_toc_via_session(c.addr, toc::Release{rx, ry}, c.release, "RequestToC Release", nullptr);
}

bool dropped_input_answer_due(std::optional<MonoInstant> last, MonoInstant now) {
  return !last || now - *last >= kDroppedInputAnswerGap;
}

void answer_dropped_input() {
  struct Copy {
    bool due;
    std::string addr;
    RdpDir dir;
    std::uint64_t release = 0;
  };
  const MonoInstant now = mono_now();
  const Copy c = RDP_CONF().write([now](RdpConf& conf) {
    const bool controlled = conf.active && conf.role == RemoteRole::Slave;
    if (controlled || conf.peer.addr.empty() || !dropped_input_answer_due(conf.dropped_input_answered_at, now)) {
      return Copy{false, {}, conf.dir};
    }
    conf.dropped_input_answered_at = now;
    return Copy{true, conf.peer.addr, conf.dir, ++conf.releases.sent};
  });
  if (!c.due) return;
  auto [rx, ry] = edge_ratios(c.dir);
  utils::print_log_throttled(
      LogLevel::INFO, LogCategory::Common, "dropped-input-release",
      "[跨屏] 本机未被对端控制，对端仍在转发输入（交接消息丢失），回复 Release 让对端收回控制: peer=" + c.addr +
          " edge=" + ratio_pair_text(rx, ry));
  send_toc_via_session(c.addr, toc::Release{rx, ry}, c.release, "RequestToC Release (input dropped)", nullptr);
}

bool init_overtook_release(std::optional<std::uint64_t> heard_by_sender, std::uint64_t sent_here) {
  return heard_by_sender && *heard_by_sender < sent_here;
}

std::size_t handover_messages_in_flight() { return g_handover_in_flight.load(); }

void send_input(RdpTocType msg) {
  lib::trace::stamp(lib::trace::Stage::Queued);
  InputSender* q = nullptr;
  {
    std::lock_guard lk(g_sender_mutex);
    q = g_input_sender;
  }
  if (q) (void)q->submit(std::move(msg));
}

void send_input_behind(std::uint64_t mark, RdpTocType msg) {
  InputSender* q = nullptr;
  {
    std::lock_guard lk(g_sender_mutex);
    q = g_input_sender;
  }
  if (q) (void)q->submit_behind(mark, std::move(msg));
}

InputSender::InputSender(std::size_t capacity, SendBatch send, Overflow overflow)
    : capacity_(capacity), send_(std::move(send)), overflow_(std::move(overflow)) {}

bool InputSender::submit(RdpTocType msg) {
  std::unique_lock lk(m_);
  return submit_locked(lk, std::move(msg));
}

bool InputSender::submit_locked(std::unique_lock<std::mutex>& lk, RdpTocType msg) {
  if (closed_) return false;
  if (!busy_ && items_.empty() && holds_ == 0) {
    busy_ = true;
    lk.unlock();
    std::vector<RdpTocType> one{std::move(msg)};
    send_merged(one);
    lk.lock();
    busy_ = false;
    if (closed_ || !items_.empty()) cv_.notify_one();  // what queued while this one was out, or the end
    return true;
  }
  const auto* move = std::get_if<toc::MouseMove>(&msg);
  if (move && !items_.empty() && items_.back().mark == mark_) {
    if (auto* last = std::get_if<toc::MouseMove>(&items_.back().msg)) {
      last->dx = wrapping_add64(last->dx, move->dx);
      last->dy = wrapping_add64(last->dy, move->dy);
      return true;
    }
  }
  if (items_.size() >= capacity_) {
    if (move) return false;  // the next move carries on from where the pointer is
    // Dropping this one could leave a button or key down on the peer: end control instead. What
    // queued goes with it; the end of control releases everything on both sides.
    items_.clear();
    lk.unlock();
    utils::print_log(LogLevel::WARNING, LogCategory::Common, "[跨屏] 输入发送队列已满，结束控制以免对端留下按下的键");
    if (overflow_) overflow_();
    return false;
  }
  items_.push_back(Queued{mark_, std::move(msg)});
  if (!busy_ && holds_ == 0) cv_.notify_one();
  return true;
}

std::uint64_t InputSender::hold() {
  std::lock_guard lk(m_);
  ++holds_;
  return ++mark_;
}

void InputSender::drop_held(std::uint64_t mark) {
  std::lock_guard lk(m_);
  dropped_ = std::max(dropped_, mark);
  std::erase_if(items_, [mark](const Queued& q) { return q.mark == mark; });
}

bool InputSender::submit_behind(std::uint64_t mark, RdpTocType msg) {
  std::unique_lock lk(m_);
  if (mark != 0 && dropped_ >= mark) return false;
  return submit_locked(lk, std::move(msg));
}

void InputSender::release_hold() {
  std::lock_guard lk(m_);
  if (holds_ > 0 && --holds_ == 0 && !items_.empty()) cv_.notify_one();
}

void InputSender::run() {
  std::unique_lock lk(m_);
  for (;;) {
    cv_.wait(lk, [&] { return (closed_ || (!items_.empty() && holds_ == 0)) && !busy_; });
    if (items_.empty()) return;  // closed and drained
    std::vector<RdpTocType> batch;
    batch.reserve(items_.size());
    for (auto& q : items_) batch.push_back(std::move(q.msg));
    items_.clear();
    busy_ = true;
    lk.unlock();
    send_merged(batch);
    lk.lock();
    busy_ = false;
  }
}

void InputSender::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  cv_.notify_all();
}

void InputSender::send_merged(std::vector<RdpTocType>& batch) {
  try {
    send_(batch.size() == 1 ? batch : merge_input_batch(batch));
  } catch (const std::exception& e) {
    utils::print_log(LogLevel::WARNING, LogCategory::Common, std::string("[跨屏] 输入发送失败: ") + e.what());
  }
}

std::vector<RdpTocType> merge_input_batch(const std::vector<RdpTocType>& batch) {
  std::vector<RdpTocType> out;
  std::optional<toc::MouseMove> pending;
  for (const auto& m : batch) {
    if (const auto* mv = std::get_if<toc::MouseMove>(&m)) {
      if (pending) {
        pending->dx = wrapping_add64(pending->dx, mv->dx);
        pending->dy = wrapping_add64(pending->dy, mv->dy);
      } else {
        pending = *mv;
      }
      continue;
    }
    if (pending) {
      out.emplace_back(*pending);
      pending.reset();
    }
    out.push_back(m);
  }
  if (pending) out.emplace_back(*pending);
  return out;
}

std::unique_ptr<InputSender> make_input_sender(InputSender::SendBatch send) {
  // The full queue's submitter is the capture thread: the session ends before it goes on, so
  // nothing it captures after this reaches the peer and its grab goes at its next look.
  return std::make_unique<InputSender>(kInputQueueCapacity, std::move(send),
                                       [] { start_end_session_here(LocalEnd::InputStalled, "Disconnect"); });
}

void spawn_input_sender() {
  std::unique_lock lk(g_sender_mutex);
  if (g_input_sender) throw std::logic_error("INPUT_SENDER already initialized");
  const int fd = open_input_socket();
  auto* q = make_input_sender([fd](const std::vector<RdpTocType>& batch) { send_batch_to_peer(fd, batch); }).release();
  g_input_sender = q;
  lk.unlock();
  // The socket is never closed: the sender lives as long as the process. Its thread only sends
  // what queued up behind a batch already out.
  std::thread([q] {
    pthread_setname_np(pthread_self(), "rdp-input-send");
    q->run();
  }).detach();
}

void set_input_sender_for_tests(InputSender* sender) {
  std::lock_guard lk(g_sender_mutex);
  g_input_sender = sender;
}

std::string toc_datagram_text(const RdpTocType& msg) {
  return session_datagram_text(rdp_notify_value(RdpNotifyType::RequestToC, msg));
}

void set_capture_wake(std::function<void()> wake) {
  std::lock_guard lk(g_wake_mutex);
  g_capture_wake = std::move(wake);
}

void wake_capture() {
  std::function<void()> w;
  {
    std::lock_guard lk(g_wake_mutex);
    w = g_capture_wake;
  }
  if (w) w();
}

}  // namespace service::remote_desk
