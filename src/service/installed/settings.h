#pragma once
// The settings file "mervid.json" in the data folder: the quick-start configuration (hidden and
// hand-added applications, the key bindings of every device), the mouse block, the AI-key entries
// and a format version; and the start-up step that moves an older "mervid_key.json" into it.
//
// Rules of this store (all callers on any thread):
// - Every read and every read-modify-write runs under one process-wide lock; writes replace the
//   file atomically (temporary file, fsync, rename; folder 0700, file 0600). Every read reads the
//   file again, so a change is seen by the very next read.
// - Key presses never read the file: every read and every save that succeeds publishes the settings
//   it read or wrote, and the lookups of a press answer from that copy (published_settings()), so
//   no press waits on the lock or the disk. The settings refresher (settings_refresh.h) reads the
//   file when another program changed it.
// - Without a home directory nothing is read or written: reads give the new configuration and
//   saves fail.
// - A file whose content is not the settings (it does not parse, a key is missing, a value has the
//   wrong type; an empty file too) is never overwritten with defaults. Once it holds still (the same
//   bytes of the same file, device and inode, its size and times unchanged, read whole at reads at
//   least utils::held_still::kHoldStill apart) it is moved aside to "mervid.json.<UTC date>.bad" and
//   logged, then the new configuration applies; when it cannot be moved aside, saves fail until it
//   is repaired. Until it holds still it may be another program's write met in the middle (a copy
//   restoring a backup empties the file before it reads its source; an editor saves in place; where
//   times have whole seconds a same-size rewrite shows no change): that is a read that failed for a
//   moment, as below.
// - A file that is there but cannot be read just now (out of descriptors, an I/O error, no
//   permission) is no damage: it stays where it is, readers get the settings of the last read or
//   save that succeeded (the new configuration when there was none), saves fail (logged), and the
//   next read tries the file again. Nothing is renamed or written then. So is content that does not
//   parse while it has not held still, and content read while the file changed (its size, or the
//   file's description after the read, is not what was seen just before the read).
// - A save keeps the file's top-level keys this version does not know (a newer version's).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "types/devices.h"
#include "utils/sjson.h"

namespace service::installed {

inline constexpr const char* kSettingsFile = "mervid.json";
inline constexpr const char* kOldBindingsFile = "mervid_key.json";
inline constexpr const char* kMigratedBindingsKey = "migrated_bindings";
inline constexpr std::size_t kMigratedBindingsKept = 16;
// Among "migrated_bindings": this file was saved while an older bindings file stood unread beside it.
inline constexpr const char* kSavedBesideUnreadOlder = "saved-beside-unread";

enum class MervidOptType { None, Dir, Url, App };

// What one bound key does; only Url and App act, through opt_data.path.
struct MervidKeyBind {
  MervidOptType opt_type = MervidOptType::None;
  types::Installed opt_data;
};

// Key text -> bindings of one device (only the first binding of a list ever runs).
using KeyBinds = std::map<std::string, std::vector<MervidKeyBind>>;

// The quick-start section.
struct MervidKeyJsonConf {
  std::map<std::string, std::string> ignored;  // names hidden from the offered list -> ""
  std::vector<types::Installed> custom;        // applications added by hand
  std::map<std::uint32_t, KeyBinds> keys;      // vp_id -> key text -> bindings

  // The quick-start section of the current settings (the empty configuration when unusable).
  static MervidKeyJsonConf read_from_file();
  // Replaces the quick-start section (the entry of vp_id 0 left out), keeping the rest of the file
  // as it stands on disk. False when nothing was written.
  static bool save_to_file(const MervidKeyJsonConf& conf);
  // True when `keys` holds `key` for `vp_id` (an empty list counts). Byte-for-byte comparison.
  static bool check_if_key_exist(const std::string& key, std::uint32_t vp_id);
  static MervidKeyJsonConf default_() { return {}; }
};

struct MosConf {
  double speed = 0;
  double step = 0;
  double duration = 0;
  bool enable = false;
  bool auto_enable = false;
  std::int64_t detect_distance = 0;  // 0 when the key is missing from a file
  std::int64_t interval = 0;
  std::vector<std::int64_t> reverse_key;
  std::vector<std::int64_t> speed_key;

  // What a new configuration holds: 1.0, 1.0, 1000.0, false, false, 3, 500, [-1,-1], [-1,-1].
  static MosConf default_();
};

enum class ReVuvActionType { New, Keep };

struct ReVuvConf {
  std::string key;
  std::string template_;  // "template" in the file
  ReVuvActionType window = ReVuvActionType::New;
  ReVuvActionType dialog = ReVuvActionType::New;
  std::int32_t model = 0;
  std::uint32_t vp_id = 0;
};

struct ReVuvConfList {
  std::vector<ReVuvConf> list;
};

// The whole file.
struct GlobalJson {
  MervidKeyJsonConf quick_start;
  MosConf mos;
  ReVuvConfList ai_key;
  std::int32_t version = 0;
  // The older bindings files whose bindings this file took in ("migrated_bindings", a list of
  // texts: "sha1:" and the hex digest of the older file's bytes, the latest kMigratedBindingsKept):
  // such a file found again (its removal lost to a power cut, a file that cannot be removed, a
  // copy put back) never replaces the quick-start section again. Written only when not empty, so
  // a file without a migration keeps the file's usual keys; a value of another form is kept as one
  // of the others below and counts as no record. It also holds kSavedBesideUnreadOlder once the
  // file was saved while an older file was left unread (path_for_old_json): that file, once read,
  // adds its bindings to the section instead of replacing it, so none saved meanwhile is lost.
  std::vector<std::string> migrated_bindings;
  // The file's other top-level keys (written by a newer version), kept as read and written back
  // after the known ones, in key order. A repeated key inside one of their values reads as its
  // last occurrence.
  std::map<std::string, sjson::Json> others;

  // The empty quick-start section, the MosConf defaults, no AI keys, version 1.
  static GlobalJson new_config();
  // The current settings; the new configuration when the file is missing or unusable (see above).
  static GlobalJson read_from_file();
  // Replaces the whole file. False when nothing was written (no home directory, a file that cannot
  // be read, an unusable file that could not be moved aside, a waiting migration's old file that
  // cannot be read just now (path_for_old_json), or an I/O failure; logged).
  static bool save_to_file(const GlobalJson& settings);
  // True when `key` is taken for `vp_id` by a quick-start binding or an AI-key entry.
  static bool check_key_exist(const std::string& key, std::uint32_t vp_id);
};

// --- the reader, a pure function over the file's text (fuzzed) ------------------------------------

// Parses the file's text by the file's rules (strict JSON, repeated keys refused, null never taken
// for a value, integers within their type). Throws sjson::Error.
GlobalJson parse_global_json(std::string_view text);
// Parses an older "mervid_key.json" (one quick-start section). Throws sjson::Error.
MervidKeyJsonConf parse_quick_start(std::string_view text);
// The file's text: pretty JSON with two-space indentation.
std::string settings_text(const GlobalJson& settings);
// Adds the older section's entries to `newer` where it has nothing of theirs: a binding where
// `newer` holds none for that device and key, a hidden or hand-added application whose name
// `newer` neither hides nor lists. Nothing of `newer` is replaced.
void merge_older_bindings(MervidKeyJsonConf& newer, const MervidKeyJsonConf& older);

// --- read-modify-write ----------------------------------------------------------------------------

enum class UpdateResult {
  Saved,    // the change was written
  Skipped,  // the change asked for no write
  Failed,   // the change was made but could not be written (nothing changed on disk)
};

// Parse: after the read, before its content is parsed (a test changes the file there as another
// program would once the read is done).
enum class SettingsFileStep { Read, Parse, Write };

// Reads the settings, hands the quick-start section to `change` and saves it when `change` answers
// true, all under the store's lock, so concurrent updates never lose each other's changes.
UpdateResult update_quick_start(const std::function<bool(MervidKeyJsonConf&)>& change);
// The same over the whole settings (checks that span the AI-key entries).
UpdateResult update_settings(const std::function<bool(GlobalJson&)>& change);

// --- the copy key presses read --------------------------------------------------------------------

// The settings of the last read or save that succeeded for the current settings file (a read that
// cannot read the file just now publishes nothing, so these stay); the new configuration before the
// first, and without a home directory. Never reads the file, never waits on the store's lock: every
// lookup a key press makes (bound or not, which binding) answers from it. A change saved through
// this store is in it once saved; one another program makes to the file, from the next read (the
// settings refresher, settings_refresh.h, reads the file within 500 ms of such a change, off the
// press path).
std::shared_ptr<const GlobalJson> published_settings();
// Reads the file as GlobalJson::read_from_file does (under the store's lock, by the same rules);
// true when the read published (the file read, found missing, or moved aside as not the settings),
// false when it published nothing (the file cannot be read just now; no home directory).
bool read_and_publish_settings();
// True when `conf` holds `key` for `vp_id` (an empty list counts). Byte-for-byte comparison.
bool holds_key(const MervidKeyJsonConf& conf, const std::string& key, std::uint32_t vp_id);

// --- the start-up step ----------------------------------------------------------------------------

// Creates the data folder's "ffmpeg" folder when nothing is at that path (and with it the data
// folder, 0700), then runs the migration. Fails with the message that stops start-up when the folder
// cannot be created: "创建目录失败: " and the system's text. Without a home directory it does
// nothing (logged) and start-up goes on.
lib::Status init_mervid_config();

// Moves the bindings of "mervid_key.json" into the settings file: its quick-start section replaces
// the file's whole, the rest stays, and the settings file records that this file (its bytes' digest,
// GlobalJson::migrated_bindings) was taken in. The old file is deleted afterwards; when it cannot be
// deleted it is renamed to "mervid_key.json.migrated". An old file whose bindings the settings
// already took in (its removal never reached the disk, it cannot be removed, or it was put back)
// replaces nothing: it is only removed again.
// An old file that stays unreadable until the user acts (this user may not read it: EACCES, EPERM,
// as a run under another account leaves it; no regular file at its path; content that is no
// quick-start section) ends the migration: it is left where it is, the settings are not touched,
// one log line names it, and bindings are saved as ever. Once it can be read, the start that reads
// it adds its entries to the bindings saved meanwhile (kSavedBesideUnreadOlder) instead of
// replacing them.
// Only what passes by itself waits (utils::store_files::passes_by_itself: EIO, ETIMEDOUT, ENOMEM,
// EMFILE...; or it changed while it was read), as does a settings file that cannot be read or
// written just now: the first save of this run takes the old file in, merged (merge_older_bindings:
// nothing saved since is replaced), records it and deletes it once saved, an old file that cannot be
// read just now then refusing that save (else the next start would replace what the save holds); a
// run that saves nothing leaves it to the next start.
void path_for_old_json();

// Tests only: run just before the file is read or written, as part of that step (and at Parse); a hook that throws
// std::system_error stands for the system refusing it (EMFILE, EIO, ENOSPC...). Null: none.
void set_settings_file_hook_for_tests(std::function<void(SettingsFileStep)> hook);

// Tests only: the clock that times how long content that is not the settings has held still. Null:
// the steady clock.
void set_settings_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock);

// The file's path; nullopt without a home directory.
std::optional<std::filesystem::path> settings_path();

// A vp_id written in decimal: an optional "+", then the digits 0-9 only, at most 4294967295.
std::optional<std::uint32_t> parse_u32_text(std::string_view text);

}  // namespace service::installed

// Maps keyed by vp_id: the key is written in decimal; a key that does not read as a vp_id, or that
// names a device twice ("42" and "042"), is refused.
template <class T>
struct sjson::Codec<std::map<std::uint32_t, T>> {
  static OJson encode(const std::map<std::uint32_t, T>& m) {
    OJson o = OJson::object();
    for (const auto& [k, e] : m) o[std::to_string(k)] = Codec<T>::encode(e);
    return o;
  }
  static std::map<std::uint32_t, T> decode(const OJson& v) {
    if (!v.is_object()) invalid_type(v, "a map");
    std::map<std::uint32_t, T> out;
    for (const auto& [k, e] : v.items()) {
      auto id = service::installed::parse_u32_text(k);
      if (!id) throw Error("invalid value: string `" + k + "`, expected u32");
      if (!out.emplace(*id, Codec<T>::decode(e)).second) throw Error("duplicate key `" + k + "`");
    }
    return out;
  }
};

SJSON_ENUM(service::installed::MervidOptType, None, Dir, Url, App)
SJSON_ENUM(service::installed::ReVuvActionType, New, Keep)
SJSON_RECORD(service::installed::MervidKeyBind, opt_type, opt_data)
SJSON_RECORD(service::installed::MervidKeyJsonConf, ignored, custom, keys)
SJSON_RECORD_FIELDS(service::installed::MosConf, ::sjson::field("speed", &service::installed::MosConf::speed),
                    ::sjson::field("step", &service::installed::MosConf::step),
                    ::sjson::field("duration", &service::installed::MosConf::duration),
                    ::sjson::field("enable", &service::installed::MosConf::enable),
                    ::sjson::field_default("auto_enable", &service::installed::MosConf::auto_enable),
                    ::sjson::field_default("detect_distance", &service::installed::MosConf::detect_distance),
                    ::sjson::field_default("interval", &service::installed::MosConf::interval),
                    ::sjson::field("reverse_key", &service::installed::MosConf::reverse_key),
                    ::sjson::field("speed_key", &service::installed::MosConf::speed_key))
SJSON_RECORD_FIELDS(service::installed::ReVuvConf, ::sjson::field("key", &service::installed::ReVuvConf::key),
                    ::sjson::field("template", &service::installed::ReVuvConf::template_),
                    ::sjson::field_default("window", &service::installed::ReVuvConf::window),
                    ::sjson::field_default("dialog", &service::installed::ReVuvConf::dialog),
                    ::sjson::field_default("model", &service::installed::ReVuvConf::model),
                    ::sjson::field_default("vp_id", &service::installed::ReVuvConf::vp_id))
SJSON_RECORD(service::installed::ReVuvConfList, list)

// The whole file: the known keys in their order, then the others as read.
template <>
struct sjson::Codec<service::installed::GlobalJson> {
  static bool is_text_list(const OJson& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
      if (!e.is_string()) return false;
    return true;
  }
  static auto fields() {
    using service::installed::GlobalJson;
    return std::make_tuple(
        ::sjson::field("quick_start", &GlobalJson::quick_start), ::sjson::field("mos", &GlobalJson::mos),
        ::sjson::field_default("ai_key", &GlobalJson::ai_key), ::sjson::field_default("version", &GlobalJson::version));
  }
  static OJson encode(const service::installed::GlobalJson& v) {
    OJson o = encode_record(v, fields());
    if (!v.migrated_bindings.empty())
      o[service::installed::kMigratedBindingsKey] = Codec<std::vector<std::string>>::encode(v.migrated_bindings);
    for (const auto& [k, e] : v.others)
      if (!o.contains(k)) o[k] = to_raw(e);
    return o;
  }
  static service::installed::GlobalJson decode(const OJson& raw) {
    auto g = decode_record<service::installed::GlobalJson>(raw, fields());
    if (!raw.is_object()) return g;
    // Its keys are unique: the record's decoding refuses a repeated one.
    for (const auto& member : raw.items()) {
      const std::string& k = member.key();
      const bool known = std::apply([&](const auto&... f) { return ((k == f.name) || ...); }, fields());
      if (known) continue;
      if (k == service::installed::kMigratedBindingsKey && is_text_list(member.value())) {
        g.migrated_bindings = Codec<std::vector<std::string>>::decode(member.value());
        continue;
      }
      g.others.emplace(k, to_untyped(member.value()));
    }
    return g;
  }
};
