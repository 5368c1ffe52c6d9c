#include "service/remote_desk/files/events.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "lib/test_hook.h"
#include "platform/notify.h"
#include "service/remote_desk/files/history.h"

namespace service::remote_desk {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

// (a × wa + b × wb) / 100 without overflow.
std::uint64_t blend(std::uint64_t a, unsigned wa, std::uint64_t b, unsigned wb) {
  const unsigned __int128 v = static_cast<unsigned __int128>(a) * wa + static_cast<unsigned __int128>(b) * wb;
  return static_cast<std::uint64_t>(v / 100);
}

bool is_final(const std::string& status) {
  return status == "completed" || status == "cancelled" || status == "failed";
}

std::uint64_t unix_ms_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A table of ids with the instant of their entry. Entries `life` old or older are dropped on each
// use, and beyond `cap` entries the oldest goes: the ids are the peer's to choose, so neither their
// number nor a lookup's cost may grow with what a peer sends. Looked up by hash, never walked; the
// order of entry (oldest first) is a list of pointers to the map's own keys.
template <class V>
class TimedTable {
 public:
  TimedTable(std::chrono::seconds life, std::size_t cap) : life_(life), cap_(cap) {}
  // Sets the value of `id`; its entry counts as made now.
  void put(const std::string& id, V v) {
    std::lock_guard lk(m_);
    const MonoInstant now = purge_locked();
    auto it = map_.find(id);
    if (it != map_.end()) {
      order_.erase(it->second.pos);
      it->second.at = now;
      it->second.value = std::move(v);
    } else {
      it = map_.emplace(id, Entry{now, std::move(v), {}}).first;
    }
    it->second.pos = order_.insert(order_.end(), &it->first);
    trim_locked();
  }
  // Adds `id` unless it is there; false when it was.
  bool add(const std::string& id, V v) {
    std::lock_guard lk(m_);
    const MonoInstant now = purge_locked();
    auto [it, added] = map_.emplace(id, Entry{now, std::move(v), {}});
    if (!added) return false;
    it->second.pos = order_.insert(order_.end(), &it->first);
    trim_locked();
    return true;
  }
  std::optional<V> get(const std::string& id) {
    std::lock_guard lk(m_);
    purge_locked();
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second.value;
  }
  bool contains(const std::string& id) { return get(id).has_value(); }
  // Runs `f` unless `id` is there, with the table's lock held.
  template <class F>
  void unless_present(const std::string& id, F&& f) {
    std::lock_guard lk(m_);
    purge_locked();
    if (!map_.count(id)) f();
  }
  std::size_t size() {
    std::lock_guard lk(m_);
    purge_locked();
    return map_.size();
  }
  void clear() {
    std::lock_guard lk(m_);
    order_.clear();
    map_.clear();
  }

 private:
  struct Entry {
    MonoInstant at;
    V value;
    std::list<const std::string*>::iterator pos;
  };
  // Drops the entries that have had their time (the oldest come first); answers now.
  MonoInstant purge_locked() {
    const MonoInstant now = mono_now();
    while (!order_.empty()) {
      auto it = map_.find(*order_.front());
      if (now - it->second.at < life_) break;
      order_.pop_front();
      map_.erase(it);
    }
    return now;
  }
  void trim_locked() {
    while (map_.size() > cap_) {
      auto it = map_.find(*order_.front());
      order_.pop_front();
      map_.erase(it);
    }
  }
  std::mutex m_;
  std::chrono::seconds life_;
  std::size_t cap_;
  std::unordered_map<std::string, Entry> map_;
  std::list<const std::string*> order_;
};

TimedTable<bool>& cancel_marks() {
  static auto* t = new TimedTable<bool>(kCancelMarkLife, kFileMemoryEntries);
  return *t;
}
TimedTable<CachedFileResult>& result_cache() {
  static auto* t = new TimedTable<CachedFileResult>(kResultCacheLife, kFileMemoryEntries);
  return *t;
}

// The final reports made in the last 60 s, by direction and id. Its lock is held while a "started" or
// "progress" object is checked against it and emitted, and while a final report is claimed, so an
// object that was let through is emitted before the claim, and none after it.
class FinalReports {
 public:
  template <class F>
  void emit_unless_final(const std::string& direction, const std::string& id, F&& emit_fn) {
    table_.unless_present(key(direction, id), emit_fn);
  }
  bool claim(const std::string& direction, const std::string& id) { return table_.add(key(direction, id), true); }
  bool made(const std::string& direction, const std::string& id) { return table_.contains(key(direction, id)); }
  std::size_t size() { return table_.size(); }
  void clear() { table_.clear(); }

 private:
  static std::string key(const std::string& direction, const std::string& id) { return direction + '\n' + id; }
  TimedTable<bool> table_{kFinalReportLife, kFileMemoryEntries};
};

// The user's cancels: id to the instant of the last FileCancel sent again for it (none yet: the
// epoch). Bounded by the user's own entries only; cleared when the session ends.
class UserCancels {
 public:
  void add(const std::string& id) {
    std::lock_guard lk(m_);
    if (map_.count(id)) return;
    map_.emplace(id, std::nullopt);
    order_.push_back(id);
    while (map_.size() > kUserCancelEntries) {
      map_.erase(order_.front());
      order_.pop_front();
    }
    count_.store(map_.size(), std::memory_order_relaxed);
  }
  // Asked for every chunk received: without a cancel of the user's (the usual case), one load.
  bool contains(const std::string& id) {
    if (count_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard lk(m_);
    return map_.count(id) > 0;
  }
  bool claim_answer(const std::string& id) {
    std::lock_guard lk(m_);
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    const MonoInstant now = mono_now();
    if (it->second && now - *it->second < kUserCancelAnswerInterval) return false;
    it->second = now;
    return true;
  }
  std::size_t size() {
    std::lock_guard lk(m_);
    return map_.size();
  }
  void clear() {
    std::lock_guard lk(m_);
    map_.clear();
    order_.clear();
    count_.store(0, std::memory_order_relaxed);
  }

 private:
  std::mutex m_;
  std::atomic<std::size_t> count_{0};
  std::unordered_map<std::string, std::optional<MonoInstant>> map_;
  std::deque<std::string> order_;
};

UserCancels& user_cancels() {
  static auto* t = new UserCancels();
  return *t;
}

FinalReports& final_reports() {
  static auto* t = new FinalReports();
  return *t;
}

std::mutex g_record_ids_mutex;
std::map<std::string, std::string>& record_ids() {
  static auto* m = new std::map<std::string, std::string>();
  return *m;
}

void emit(const sjson::Json& object) {
  try {
    platform::notify(types::NotifyEvent{types::NotifyEventType::FileTransfer, sjson::to_raw(object)});
  } catch (const std::exception&) {
    // a progress event that cannot be sent is dropped; the transfer goes on
  }
}

// Hands the record to the history writer, which never makes its caller wait. The final event is
// emitted right after: the interface reloads the history on it, and finds the record in the
// writer's queue until it is written (a read sees it from the moment it is handed over). Refused
// only once the writer has stopped at the end of the process: nothing would write it then.
void write_history(FileTransferHistoryRecord record) {
  try {
    (void)post_file_transfer_history_record(std::move(record));
  } catch (const std::exception&) {
    // a refused record never stops the report
  }
}

}  // namespace

void notify_file_transfer_history_unwritable(const std::string& reason) {
  // No transfer's id: the page's transfer list takes it for no transfer of its own.
  sjson::Json o = sjson::Json::object();
  o["kind"] = "history";
  o["status"] = "history-unwritable";
  o["error"] = kHistoryUnwritableText;
  o["reason"] = reason;
  emit(o);
}

void notify_file_transfer_history_writable() {
  sjson::Json o = sjson::Json::object();
  o["kind"] = "history";
  o["status"] = "history-writable";
  emit(o);
}

void TransferSpeedSmoother::update_at(std::uint64_t total, bool force, MonoInstant now) {
  const auto dt_ns = now > last_update_at_ ? now - last_update_at_ : MonoClock::duration::zero();
  const auto dt = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(dt_ns).count());
  if (!force && dt < 500) return;
  const std::uint64_t delta = total > bytes_at_last_update_ ? total - bytes_at_last_update_ : 0;
  const std::uint64_t rate = mul_sat(delta, 1000) / std::max<std::uint64_t>(dt, 1);
  fast_ = fast_ == 0 ? rate : blend(fast_, 55, rate, 45);
  slow_ = slow_ == 0 ? fast_ : blend(slow_, 88, fast_, 12);
  last_update_at_ = now;
  bytes_at_last_update_ = total;
}

std::uint64_t elapsed_ms_since(MonoInstant start) {
  const auto now = mono_now();
  const auto ms = now > start ? std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count() : 0;
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(ms), 1);
}

std::uint64_t average_speed(std::uint64_t transferred, std::uint64_t elapsed_ms) {
  return mul_sat(transferred, 1000) / std::max<std::uint64_t>(elapsed_ms, 1);
}

sjson::Json transfer_object(const TransferReport& r, std::optional<std::pair<std::uint64_t, std::uint64_t>> rates) {
  const std::uint64_t elapsed = elapsed_ms_since(r.started);
  sjson::Json o = sjson::Json::object();
  o["id"] = r.id;
  o["name"] = r.name;
  o["path"] = r.path;
  o["direction"] = r.direction;
  o["status"] = r.status;
  o["size_bytes"] = r.size_bytes;
  o["transferred_bytes"] = r.transferred_bytes;
  o["elapsed_ms"] = elapsed;
  if (rates) {
    o["instantaneous_speed_bytes_per_second"] = rates->first;
    o["average_speed_bytes_per_second"] = rates->second;
  } else {
    o["average_speed_bytes_per_second"] = average_speed(r.transferred_bytes, elapsed);
  }
  o["error"] = r.error ? sjson::Json(*r.error) : sjson::Json(nullptr);
  if (r.error && r.error_by_peer) o["error_by_peer"] = true;
  return o;
}

void notify_transfer_progress(const TransferReport& r, const TransferSpeedSmoother& speed) {
  const sjson::Json object = transfer_object(r, std::make_pair(speed.fast_rate(), speed.slow_rate()));
  final_reports().emit_unless_final(r.direction, r.id, [&] { emit(object); });
}

void notify_outgoing_file_transfer(const std::string& id, const std::string& name, const std::string& path,
                                   const std::string& status, std::uint64_t size_bytes, std::uint64_t transferred_bytes,
                                   MonoInstant started, const std::optional<std::string>& error,
                                   const std::string& device_id, const std::string& device_name, bool error_by_peer) {
  TransferReport r{id, name, path, "send", status, size_bytes, transferred_bytes, started, error, error_by_peer};
  const sjson::Json object = transfer_object(r, std::nullopt);
  if (!is_final(status)) {
    final_reports().emit_unless_final("send", id, [&] { emit(object); });
    return;
  }
  if (!final_reports().claim("send", id)) return;
  std::string record_id = id;
  {
    std::lock_guard lk(g_record_ids_mutex);
    auto it = record_ids().find(id);
    if (it != record_ids().end()) {
      record_id = it->second;
      record_ids().erase(it);
    }
  }
  FileTransferHistoryRecord rec;
  rec.id = record_id;
  rec.name = name;
  rec.path = path;
  rec.direction = "send";
  rec.status = status == "completed" ? "sent" : status;
  rec.size_bytes = size_bytes;
  rec.transferred_bytes = transferred_bytes;
  rec.elapsed_ms = object["elapsed_ms"].get<std::uint64_t>();
  rec.average_speed_bytes_per_second = object["average_speed_bytes_per_second"].get<std::uint64_t>();
  rec.completed_at = unix_ms_now();
  rec.started_at = rec.completed_at > rec.elapsed_ms ? rec.completed_at - rec.elapsed_ms : 0;
  rec.device_name = device_name;
  rec.device_id = device_id;
  rec.error = error;
  if (error && error_by_peer) rec.error_by_peer = true;
  write_history(std::move(rec));
  emit(object);
}

void notify_file_transfer_with_path(const IncomingInfo& state, const std::string& direction, const std::string& status,
                                    std::uint64_t transferred_bytes, const std::string& path,
                                    const std::optional<std::string>& error, bool error_by_peer) {
  TransferReport r{state.id,   state.name,        path,          direction, status,
                   state.size, transferred_bytes, state.started, error,     error_by_peer};
  const sjson::Json object = transfer_object(r, std::nullopt);
  if (!is_final(status)) {
    final_reports().emit_unless_final(direction, state.id, [&] { emit(object); });
    return;
  }
  if (!final_reports().claim(direction, state.id)) return;
  FileTransferHistoryRecord rec;
  rec.id = state.history_record_id;
  rec.name = state.name;
  rec.path = path;
  rec.direction = direction;
  rec.status = status == "completed" ? "received" : status == "cancelled" ? "cancelled" : "receive-error";
  rec.size_bytes = state.size;
  rec.transferred_bytes = transferred_bytes;
  rec.elapsed_ms = object["elapsed_ms"].get<std::uint64_t>();
  rec.average_speed_bytes_per_second = object["average_speed_bytes_per_second"].get<std::uint64_t>();
  rec.completed_at = unix_ms_now();
  rec.started_at = rec.completed_at > rec.elapsed_ms ? rec.completed_at - rec.elapsed_ms : 0;
  rec.device_name = state.device_name;
  rec.device_id = state.device_id.value_or("");
  rec.error = error;
  if (error && error_by_peer) rec.error_by_peer = true;
  write_history(std::move(rec));
  emit(object);
}

namespace {
std::atomic<bool> g_transfers_closed{false};
lib::TestHook<std::string> g_cancel_mark_hook;  // tests: runs once a cancellation mark is set
}  // namespace

void close_file_transfers() { g_transfers_closed.store(true); }

bool file_transfers_closed() { return g_transfers_closed.load(); }

void reopen_file_transfers_for_tests() { g_transfers_closed.store(false); }

void register_outgoing_history_record_id(const std::string& id, const std::string& record_id) {
  std::lock_guard lk(g_record_ids_mutex);
  record_ids()[id] = record_id;
}

void mark_file_transfer_cancelled(const std::string& id) {
  cancel_marks().put(id, true);
  g_cancel_mark_hook(id);
}

void set_file_transfer_cancel_mark_hook_for_tests(std::function<void(const std::string&)> hook) {
  g_cancel_mark_hook.set(std::move(hook));
}

bool is_file_transfer_cancelled(const std::string& id) {
  return user_cancels().contains(id) || cancel_marks().contains(id);
}

void mark_file_transfer_cancelled_by_user(const std::string& id) { user_cancels().add(id); }

bool is_file_transfer_cancelled_by_user(const std::string& id) { return user_cancels().contains(id); }

bool claim_user_cancel_answer(const std::string& id) { return user_cancels().claim_answer(id); }

void forget_user_cancels() { user_cancels().clear(); }

void cache_file_result(const std::string& id, bool ok, const std::optional<std::string>& error) {
  result_cache().put(id, CachedFileResult{ok, error, mono_now()});
}

std::optional<CachedFileResult> get_cached_file_result(const std::string& id) { return result_cache().get(id); }

bool file_transfer_ended_recently(const std::string& id) {
  return final_reports().made("send", id) || final_reports().made("receive", id) || result_cache().contains(id);
}

FileMemorySizes file_transfer_memory_sizes_for_tests() {
  return FileMemorySizes{cancel_marks().size(), result_cache().size(), final_reports().size(), user_cancels().size()};
}

void clear_file_transfer_memory_for_tests() {
  cancel_marks().clear();
  user_cancels().clear();
  result_cache().clear();
  final_reports().clear();
  std::lock_guard lk(g_record_ids_mutex);
  record_ids().clear();
}

}  // namespace service::remote_desk
