/*
 * Keeps the connection history file. Each command body reads rdp_history.json, changes the list
 * and writes it back within one run of a process-wide StoreLock, so two calls never interleave
 * their read and write. credential_stored_for and device_proved_at answer trust questions from the
 * same file under the same lock. A lock that reports a failed run becomes kPoisonedText. The
 * timestamps of new records come from a clock that tests can replace.
 */
#include "commands/rdp_history_store.h"

#include <algorithm>
#include <mutex>

#include "global/globals.h"
#include "utils/store_files.h"
#include "utils/store_lock.h"

namespace commands::rdp_history {

namespace fs = std::filesystem;

using Records = std::vector<ConnectionHistoryRecord>;

namespace {

utils::StoreLock& history_lock() {
  // The lock is never deleted, so the reference stays valid for any caller up to the end of the
  // process.
  static utils::StoreLock* lock = new utils::StoreLock();
  return *lock;
}

std::mutex g_clock_mutex;
std::function<std::chrono::system_clock::time_point()> g_clock;

std::chrono::system_clock::time_point now() {
  {
    std::lock_guard lk(g_clock_mutex);
    // The test clock is called while the mutex is held, so set_clock_for_tests cannot replace it
    // during a call.
    if (g_clock) return g_clock();
  }
  return std::chrono::system_clock::now();
}

// read_rdp_history_file: no file -> empty list; else the list or the I/O or JSON text.
utils::store_files::JsonFile<Records> read_history_file() {
  return utils::store_files::read_json_file<Records>(rdp_history_path());
}

lib::Status write_history_file(const Records& records) {
  return utils::store_files::write_data_file(rdp_history_path(), sjson::to_pretty(records));
}

template <class F>
CommandResult locked(F&& fn) {
  // An empty result from run means the lock is broken.
  auto result = history_lock().run(std::forward<F>(fn));
  if (!result) return CommandResult::error(kPoisonedText);
  return std::move(*result);
}

}  // namespace

std::string default_connection_type() { return "active"; }

std::optional<fs::path> rdp_history_path() { return utils::store_files::data_path("rdp_history.json"); }

CommandResult record_connection(const ConnectionHistoryDevice& device) {
  // The id is checked before the lock is taken, so a bad id leaves the file untouched.
  if (!global::is_uuid_text(device.device_id)) return CommandResult::error(kInvalidIdText);
  return locked([&]() -> CommandResult {
    auto read = read_history_file();
    if (read.read_failed) return CommandResult::error(*read.error);  // it may hold records: kept
    Records list = read.error ? Records{} : std::move(read.value);   // not a history: replaced
    // Only the record of the same device and the same connection type is replaced, so one device
    // can keep both an "active" and a "passive" record.
    std::erase_if(list, [&](const ConnectionHistoryRecord& r) {
      return r.device_id == device.device_id && r.connection_type == device.connection_type;
    });
    auto since_epoch = now().time_since_epoch();
    // A clock before the Unix epoch is refused before anything is written.
    if (since_epoch.count() < 0) return CommandResult::error(kClockText);
    ConnectionHistoryRecord entry;
    entry.device_id = device.device_id;
    entry.name = device.name;
    entry.addr = device.addr;
    entry.os_info = device.os_info;
    entry.screen_resolution = device.screen_resolution;
    entry.last_time =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    entry.trusted = device.trusted;
    entry.trust_uuid = device.trust_uuid;
    entry.remember = device.remember;
    entry.connection_type = device.connection_type;
    // The new record goes first. The old record of the pair was removed above, so a list of 20
    // that held it stays at 20. Otherwise a 21st record drops the oldest.
    list.insert(list.begin(), std::move(entry));
    if (list.size() > kMaxEntries) list.resize(kMaxEntries);
    if (auto st = write_history_file(list); !st.ok()) return CommandResult::error(st.error());
    // The answer is the whole list as written.
    return CommandResult::of(list);
  });
}

lib::Result<bool> credential_stored_for(const std::string& trust_uuid, const std::string& addr) {
  // An empty token is never a credential, and the file is not read for it.
  if (trust_uuid.empty()) return false;
  auto stored = history_lock().run([&]() -> lib::Result<bool> {
    auto read = read_history_file();
    if (read.read_failed) return lib::fail(*read.error);
    // A file that is no history holds no credential, while a failed read passes its failure on.
    if (read.error) return false;
    return std::any_of(read.value.begin(), read.value.end(), [&](const ConnectionHistoryRecord& r) {
      // Only "active" records count, because their token is the one the other computer issued to
      // this one.
      return r.connection_type == "active" && r.trust_uuid == trust_uuid && r.addr == addr;
    });
  });
  if (!stored) return lib::fail(kPoisonedText);
  return std::move(*stored);
}

bool proved_device(const std::vector<ConnectionHistoryRecord>& records, const std::string& device_id,
                   const std::string& addr, const std::optional<std::string>& token) {
  // Without this computer's trust in the device there is nothing to prove: a credential the device
  // issued to this computer is its trust in us, and never keeps the user from trusting it.
  bool trusted = false;
  bool at_stored_address = false;
  // Trace: a trusted "passive" record with token "t" at address A. Token "t" answers true. Without
  // the token, from address B, trusted is set and the answer is false unless an "active" record of
  // the device with a token is stored at B.
  for (const auto& r : records) {
    if (r.device_id != device_id) continue;
    const bool has_token = r.trust_uuid && !r.trust_uuid->empty();
    if (r.connection_type == "passive") {
      if (!r.trusted || !has_token) continue;
      if (token && *token == *r.trust_uuid) return true;
      trusted = true;
    } else if (r.connection_type != "active" || !has_token) {
      continue;
    }
    if (r.addr == addr) at_stored_address = true;
  }
  // A device this computer does not trust is proved at any address.
  return !trusted || at_stored_address;
}

bool device_proved_at(const std::string& device_id, const std::string& addr, const std::optional<std::string>& token) {
  auto proved = history_lock().run([&]() -> bool {
    auto read = read_history_file();
    if (read.error) return false;  // nothing is known of the device's trust: nothing is proved
    return proved_device(read.value, device_id, addr, token);
  });
  // A broken lock gives no value and so proves nothing.
  return proved.value_or(false);
}

CommandResult get_history() {
  return locked([]() -> CommandResult {
    auto read = read_history_file();
    // Unlike record_connection, which replaces a file that is no history, reading reports it as an
    // error.
    if (read.error) return CommandResult::error(*read.error);
    return CommandResult::of(read.value);
  });
}

CommandResult clear_history() {
  return locked([]() -> CommandResult {
    auto path = rdp_history_path();
    // Without a data path there is no file to remove, so clearing answers null.
    if (!path) return CommandResult::null();
    if (auto st = utils::store_files::remove_if_present(*path); !st.ok()) return CommandResult::error(st.error());
    return CommandResult::null();
  });
}

CommandResult remove_trusted_device(const std::string& device_id) {
  return locked([&]() -> CommandResult {
    auto read = read_history_file();
    if (read.read_failed) return CommandResult::error(*read.error);  // it may hold records: kept
    Records list = read.error ? Records{} : std::move(read.value);   // not a history: deleted below
    std::erase_if(list, [&](const ConnectionHistoryRecord& r) {
      // Only trusted "passive" records go, so the "active" credentials of the same device are
      // kept.
      return r.device_id == device_id && r.connection_type == "passive" && r.trusted;
    });
    // An emptied list removes the file instead of writing "[]", and the answer is still the empty
    // list.
    if (list.empty()) {
      if (auto path = rdp_history_path()) {
        if (auto st = utils::store_files::remove_if_present(*path); !st.ok()) return CommandResult::error(st.error());
      }
      return CommandResult::of(list);
    }
    if (auto st = write_history_file(list); !st.ok()) return CommandResult::error(st.error());
    return CommandResult::of(list);
  });
}

void register_commands() {
  register_inline("record_rdp_connection_history",
                  [](const Args& a) { return record_connection(a.required<ConnectionHistoryDevice>("device")); });
  register_inline("get_rdp_connection_history", [](const Args&) { return get_history(); });
  register_inline("clear_rdp_connection_history", [](const Args&) { return clear_history(); });
  register_inline("remove_rdp_trusted_device",
                  [](const Args& a) { return remove_trusted_device(a.required<std::string>("deviceId")); });
}

void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard lk(g_clock_mutex);
  g_clock = std::move(clock);
}

void run_locked_for_tests(const std::function<void()>& fn) {
  history_lock().run([&] {
    fn();
    // run needs a value to return, so a placeholder is given.
    return 0;
  });
}

// Makes a lock broken by a test usable again.
void reset_lock_for_tests() { history_lock().reset_for_tests(); }

}  // namespace commands::rdp_history
