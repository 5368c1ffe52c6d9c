#pragma once
// The connection history, "rdp_history.json" in the data folder: a JSON array of
// ConnectionHistoryRecord, newest first, at most 20 after a record, guarded by RDP_HISTORY_LOCK for
// each whole operation. The file holds trust tokens: it is written with mode 0600 and nothing of
// its content is logged.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "lib/result.h"
#include "types/screen.h"
#include "utils/sjson.h"

namespace commands::rdp_history {

inline constexpr const char* kInvalidIdText = "Invalid device id";
inline constexpr const char* kPoisonedText = "poisoned lock: another task failed inside";
// The clock error's text (a system clock earlier than the Unix epoch).
inline constexpr const char* kClockText = "second time provided was later than self";
inline constexpr std::size_t kMaxEntries = 20;

using ScreenResolution = types::ScreenResolution;  // {width, height}

std::string default_connection_type();  // "active"

struct ConnectionHistoryRecord {
  std::string device_id;
  std::string name;
  std::string addr;
  std::string os_info;
  std::optional<ScreenResolution> screen_resolution;
  std::uint64_t last_time = 0;
  bool trusted = false;
  std::optional<std::string> trust_uuid;
  bool remember = false;
  std::string connection_type = "active";
};

// The argument of record_rdp_connection_history: the record's keys without last_time.
struct ConnectionHistoryDevice {
  std::string device_id;
  std::string name;
  std::string addr;
  std::string os_info;
  std::optional<ScreenResolution> screen_resolution;
  bool trusted = false;
  std::optional<std::string> trust_uuid;
  bool remember = false;
  std::string connection_type = "active";
};

// "rdp_history.json" in the data folder; nullopt without a home directory.
std::optional<std::filesystem::path> rdp_history_path();

// Whether `trust_uuid` is a credential of the history (the token of an "active" record, which the
// other computer issued to this one) stored with the address `addr`: the address of the session
// that made or last confirmed that trust, and the only one a request may carry the token to.
// Reads the file under the history lock (blocking: call it off the runtime's workers); an empty
// token or a file that is no history answer false; a file that cannot be read just now, or a
// broken lock, the failure's text.
lib::Result<bool> credential_stored_for(const std::string& trust_uuid, const std::string& addr);

// Whether a computer at `addr` that names the device `device_id`, presenting `token` (the token of a
// request it sent, if any), proved it is that device: this computer does not trust the device (it
// has nothing to prove, whatever credential of it is stored), or `token` is the one this computer's
// trust in the device holds, or `addr` is an address the device's trust records (that trust, or the
// credential it issued to this computer) are stored with. The page decides by the same rule. Pure.
bool proved_device(const std::vector<ConnectionHistoryRecord>& records, const std::string& device_id,
                   const std::string& addr, const std::optional<std::string>& token);

// proved_device over the history file, read under the history lock (blocking: call it off the
// runtime's workers). A history that cannot be read just now, or a broken lock, proves nothing.
bool device_proved_at(const std::string& device_id, const std::string& addr, const std::optional<std::string>& token);

// The four commands' bodies.
CommandResult record_connection(const ConnectionHistoryDevice& device);
CommandResult get_history();
CommandResult clear_history();
CommandResult remove_trusted_device(const std::string& device_id);

void register_commands();

// The clock of `last_time` (system clock by default); tests set another, nullptr restores it.
void set_clock_for_tests(std::function<std::chrono::system_clock::time_point()> clock);
// Tests only: runs `fn` holding RDP_HISTORY_LOCK (an exception breaks the lock and is passed on);
// and makes a broken lock usable again.
void run_locked_for_tests(const std::function<void()>& fn);
void reset_lock_for_tests();

}  // namespace commands::rdp_history

// Records are read with their defaults (a missing defaulted key takes its default, null is
// refused); every key is always written (absent values as null).
template <>
struct sjson::Codec<commands::rdp_history::ConnectionHistoryRecord> {
  using R = commands::rdp_history::ConnectionHistoryRecord;
  static auto fields() {
    return std::make_tuple(
        ::sjson::field("device_id", &R::device_id), ::sjson::field("name", &R::name), ::sjson::field("addr", &R::addr),
        ::sjson::field("os_info", &R::os_info), ::sjson::field("screen_resolution", &R::screen_resolution),
        ::sjson::field("last_time", &R::last_time), ::sjson::field_default("trusted", &R::trusted),
        ::sjson::field("trust_uuid", &R::trust_uuid), ::sjson::field_default("remember", &R::remember),
        ::sjson::field_default("connection_type", &R::connection_type));
  }
  static ::sjson::OJson encode(const R& v) {
    ::sjson::OJson o = ::sjson::OJson::object();
    o["device_id"] = v.device_id;
    o["name"] = v.name;
    o["addr"] = v.addr;
    o["os_info"] = v.os_info;
    o["screen_resolution"] = v.screen_resolution ? ::sjson::encode(*v.screen_resolution) : ::sjson::OJson(nullptr);
    o["last_time"] = v.last_time;
    o["trusted"] = v.trusted;
    o["trust_uuid"] = v.trust_uuid ? ::sjson::OJson(*v.trust_uuid) : ::sjson::OJson(nullptr);
    o["remember"] = v.remember;
    o["connection_type"] = v.connection_type;
    return o;
  }
  static R decode(const ::sjson::OJson& raw) { return ::sjson::decode_record<R>(raw, fields()); }
};

template <>
struct sjson::Codec<commands::rdp_history::ConnectionHistoryDevice> {
  using R = commands::rdp_history::ConnectionHistoryDevice;
  static auto fields() {
    return std::make_tuple(::sjson::field("device_id", &R::device_id), ::sjson::field("name", &R::name),
                           ::sjson::field("addr", &R::addr), ::sjson::field("os_info", &R::os_info),
                           ::sjson::field("screen_resolution", &R::screen_resolution),
                           ::sjson::field_default("trusted", &R::trusted), ::sjson::field("trust_uuid", &R::trust_uuid),
                           ::sjson::field_default("remember", &R::remember),
                           ::sjson::field_default("connection_type", &R::connection_type));
  }
  static ::sjson::OJson encode(const R& v) { return ::sjson::encode_record(v, fields()); }
  static R decode(const ::sjson::OJson& raw) { return ::sjson::decode_record<R>(raw, fields()); }
};
