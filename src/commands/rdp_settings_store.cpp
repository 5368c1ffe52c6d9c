/*
 * Stores the device id chosen for automatic connection as the only member of RdpSettings in
 * "rdp_settings.json". Each read or write runs inside one process-wide StoreLock, and a broken
 * lock answers kBrokenLockText. A missing file reads as null, and a read or parse error is
 * rejected. The write command accepts an empty id or UUID text, checks it before taking the lock,
 * and writes the file whole each time.
 */
#include "commands/rdp_settings_store.h"

#include "global/globals.h"
#include "utils/store_files.h"
#include "utils/store_lock.h"

namespace commands::rdp_settings {

namespace fs = std::filesystem;

namespace {

utils::StoreLock& settings_lock() {
  // The lock is never deleted, so the reference stays valid up to the end of the process.
  static utils::StoreLock* lock = new utils::StoreLock();
  return *lock;
}

CommandResult read_locked() {
  auto read = utils::store_files::read_json_file<RdpSettings>(rdp_settings_path());
  if (read.error) return CommandResult::error(*read.error);
  if (!read.exists) return CommandResult::null();
  // The stored id is answered as a JSON string, which may be empty when an empty id was written.
  return CommandResult::of(read.value.automatic_connection_device_id);
}

CommandResult write_locked(const std::string& device_id) {
  // Pretty form: "{", newline, two blanks and the member, newline, "}"; no final newline.
  if (auto st = utils::store_files::write_data_file(rdp_settings_path(), sjson::to_pretty(RdpSettings{device_id}));
      !st.ok())
    return CommandResult::error(st.error());
  return CommandResult::null();
}

template <class F>
CommandResult locked(F&& fn) {
  auto result = settings_lock().run(std::forward<F>(fn));
  if (!result) return CommandResult::error(kBrokenLockText);
  return std::move(*result);
}

}  // namespace

std::optional<fs::path> rdp_settings_path() { return utils::store_files::data_path("rdp_settings.json"); }

CommandResult read_automatic_connection_device() {
  return locked([] { return read_locked(); });
}

CommandResult write_automatic_connection_device(const std::string& device_id) {
  // An empty id skips the UUID check and is written as is.
  if (!device_id.empty() && !global::is_uuid_text(device_id)) return CommandResult::error(kInvalidIdText);
  return locked([&] { return write_locked(device_id); });
}

void register_commands() {
  register_inline("read_rdp_automatic_connection_device",
                  [](const Args&) { return read_automatic_connection_device(); });
  register_inline("write_rdp_automatic_connection_device",
                  [](const Args& a) { return write_automatic_connection_device(a.required<std::string>("deviceId")); });
}

void run_locked_for_tests(const std::function<void()>& fn) {
  // run needs a value to return, so a placeholder is given; an exception from fn breaks the lock.
  settings_lock().run([&] {
    fn();
    return 0;
  });
}

void reset_lock_for_tests() { settings_lock().reset_for_tests(); }

}  // namespace commands::rdp_settings
