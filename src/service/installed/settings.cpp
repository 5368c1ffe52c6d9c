#include "service/installed/settings.h"

#include <sys/stat.h>

#include <boost/uuid/detail/sha1.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "global/globals.h"
#include "lib/copy_on_write.h"
#include "lib/runtime.h"
#include "lib/test_hook.h"
#include "utils/fsutil.h"
#include "utils/held_still.h"
#include "utils/log.h"
#include "utils/store_files.h"

namespace service::installed {

namespace fs = std::filesystem;
using utils::LogCategory;
using utils::LogLevel;

namespace {

std::mutex& settings_mutex() {
  static std::mutex* m = new std::mutex();  // outlives every static user at exit
  return *m;
}

void warn(std::string text) { utils::print_log(LogLevel::WARNING, LogCategory::QuickStart, std::move(text)); }

// "20261212-174500" in UTC.
std::string utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// A free name beside `path`: path + "." + stamp [+ "-n"] + suffix.
fs::path free_name_beside(const fs::path& path, const std::string& suffix) {
  const std::string base = path.string() + "." + utc_stamp();
  fs::path candidate = base + suffix;
  std::error_code ec;
  for (int n = 1; fs::exists(fs::symlink_status(candidate, ec)); ++n)
    candidate = base + "-" + std::to_string(n) + suffix;
  return candidate;
}

struct Loaded {
  GlobalJson settings;
  bool writable = true;  // false: no path, the file cannot be read, or an unusable file is in the way
  std::string refusal;   // why a save is refused when not writable
};

lib::TestHook<SettingsFileStep>& file_hook() {
  static auto* h = new lib::TestHook<SettingsFileStep>();
  return *h;
}

// The settings of the last read or save that succeeded, and the file they came from: the answer
// while the file cannot be read, and the copy key presses look their bindings up in. Published only
// with the store's lock held (so in the order of the reads and saves), read without it.
struct LastGood {
  fs::path path;
  GlobalJson settings;
};
lib::CopyOnWrite<std::optional<LastGood>>& last_good() {
  static auto* v = new lib::CopyOnWrite<std::optional<LastGood>>();  // outlives every static user at exit
  return *v;
}

// With the store's lock held.
void publish_good(const fs::path& path, const GlobalJson& settings) { last_good().replace(LastGood{path, settings}); }

// The new configuration, made once.
const std::shared_ptr<const GlobalJson>& new_config_version() {
  static const auto* v = new std::shared_ptr<const GlobalJson>(std::make_shared<GlobalJson>(GlobalJson::new_config()));
  return *v;
}

// The last good settings of `path`; the new configuration when there are none (or they came from
// another file). Never waits on the store's lock.
std::shared_ptr<const GlobalJson> published_of(const fs::path& path) {
  const auto last = last_good().load();
  if (!*last || (*last)->path != path) return new_config_version();
  return std::shared_ptr<const GlobalJson>(last, &(*last)->settings);
}

GlobalJson last_good_of(const fs::path& path) { return *published_of(path); }

// A failure to read a file that is there: the file stays, readers get the last good settings.
Loaded unreadable(const fs::path& path, const std::string& text) {
  utils::print_log_throttled(LogLevel::WARNING, LogCategory::QuickStart, "settings-unreadable",
                             std::string("Settings file ") + kSettingsFile + " cannot be read just now (" + text +
                                 "); it is left in place, the last settings read apply and nothing is saved");
  return {last_good_of(path), false, std::string(kSettingsFile) + " cannot be read (" + text + ")"};
}
Loaded unreadable(const fs::path& path, const std::error_code& ec) {
  return unreadable(path, utils::io_error_text(ec));
}

// --- what is taken for damage (held_still.h) -------------------------------------------------------

// The store's clock for the damage watch; tests set their own.
std::mutex& clock_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::function<std::chrono::steady_clock::time_point()>& test_clock() {
  static auto* c = new std::function<std::chrono::steady_clock::time_point()>();
  return *c;
}
std::chrono::steady_clock::time_point damage_clock_now() {
  std::function<std::chrono::steady_clock::time_point()> clock;
  {
    std::lock_guard lk(clock_mutex());
    clock = test_clock();
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

// Guarded by the store's lock.
utils::held_still::DamageWatch& damage_watch() {
  static auto* w = new utils::held_still::DamageWatch();
  return *w;
}

// Content that does not parse (`parse_error`), read as `text` from the file described as `before`
// just before the read: why it is not taken for damage yet, or nullopt once it is. Until it holds
// still it may be another program's write met in the middle (a copy restoring a backup empties the
// file first, an editor saves in place), left to that program and read again next time.
std::optional<std::string> not_damage_yet(const fs::path& path, const struct stat& before, const std::string& text,
                                          const std::string& parse_error) {
  const auto look = utils::held_still::look_of(before);
  if (!utils::held_still::read_whole(path, look, text.size())) return "it changed while it was read";
  if (!damage_watch().held_still(path, look, text, damage_clock_now()))
    return "it is not the settings (" + parse_error + "); kept aside once it stays so for " +
           std::to_string(utils::held_still::kHoldStill.count()) + " s";
  return std::nullopt;
}

// The read step, with the store's lock held.
Loaded load_locked() {
  lib::Runtime::note_blocking_call();
  auto path = settings_path();
  if (!path) return {GlobalJson::new_config(), false, "no home directory"};
  Loaded out{GlobalJson::new_config(), true, {}};
  std::optional<std::string> text;
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    // Missing (its folder too): the new configuration. Anything else may hide a good file.
    const int err = errno;
    if (err != ENOENT && err != ENOTDIR) return unreadable(*path, std::error_code(err, std::generic_category()));
  } else {
    try {
      file_hook()(SettingsFileStep::Read);
      text = utils::read_file(*path);  // nullopt: gone meanwhile
    } catch (const std::system_error& e) {
      return unreadable(*path, e.code());
    }
  }
  if (text) {
    file_hook()(SettingsFileStep::Parse);
    try {
      out.settings = parse_global_json(*text);
    } catch (const sjson::Error& e) {
      if (auto why = not_damage_yet(*path, st, *text, e.what())) return unreadable(*path, *why);
      // Not the settings, and it held still: moved aside, never overwritten, so no binding is lost.
      const fs::path aside = free_name_beside(*path, ".bad");
      if (std::rename(path->c_str(), aside.c_str()) != 0) {
        const std::string err = std::error_code(errno, std::generic_category()).message();
        warn(std::string("Settings file ") + kSettingsFile + " could not be read (" + e.what() + ") nor moved aside (" +
             err + "); it is left untouched and nothing is saved");
        return {GlobalJson::new_config(), false, std::string(kSettingsFile) + " is unusable and in the way"};
      }
      warn(std::string("Settings file ") + kSettingsFile + " could not be read (" + e.what() + "); kept as " +
           aside.filename().string() + ", defaults apply");
    }
  }
  publish_good(*path, out.settings);
  return out;
}

bool save_locked(const GlobalJson& settings) {
  lib::Runtime::note_blocking_call();
  auto path = settings_path();
  if (!path) return false;
  if (!utils::ensure_data_dir()) {
    warn("Settings not saved: the data folder cannot be created");
    return false;
  }
  try {
    file_hook()(SettingsFileStep::Write);
    utils::atomic_write(*path, settings_text(settings));
  } catch (const std::system_error& e) {
    warn(std::string("Settings not saved: ") + utils::io_error_text(e.code()));
    return false;
  }
  publish_good(*path, settings);
  return true;
}

// A save the read step refused: logged, nothing written.
bool refused(const Loaded& loaded) {
  warn("Settings not saved: " + loaded.refusal);
  return false;
}

// --- the older bindings file ------------------------------------------------------------------------

// The start-up migration waited (the settings could not be read or written then): the first save
// of this run takes the older file in, merged. Guarded by the store's lock.
bool& migration_waits() {
  static bool waits = false;
  return waits;
}

std::optional<fs::path> old_bindings_path() {
  auto dir = global::data_dir();
  if (!dir) return std::nullopt;
  return *dir / kOldBindingsFile;
}

// "sha1:" and the hex digest of `bytes`: which older file a record names.
std::string bindings_digest(std::string_view bytes) {
  boost::uuids::detail::sha1 sha;
  sha.process_bytes(bytes.data(), bytes.size());
  boost::uuids::detail::sha1::digest_type digest;
  sha.get_digest(digest);
  std::string out = "sha1:";
  for (const auto word : digest) {
    char hex[2 * sizeof word + 1];
    std::snprintf(hex, sizeof hex, "%0*llx", static_cast<int>(2 * sizeof word), static_cast<unsigned long long>(word));
    out += hex;
  }
  return out;
}

// The older file as found.
struct OldFile {
  enum Kind {
    None,       // nothing at its path
    Bindings,   // read whole: its section and digest
    Waits,      // cannot be looked at or read just now, or changed while it was read
    LeftAlone,  // stays unread until the user acts: not this user's to read, no regular file, or
                // read whole and no quick-start section
  } kind = None;
  MervidKeyJsonConf section;
  std::string digest;
  std::string error;
};

OldFile old_file_of(OldFile::Kind kind, std::string error) {
  OldFile out;
  out.kind = kind;
  out.error = std::move(error);
  return out;
}

// Whatever stops the read, waiting mends it only when it passes by itself (store_files.h): the
// system short of a resource, a disk or a network home stumbling, another program writing the file.
// A file this user may not read (left by a run as another user), something else at its path, or
// content that is no section stays so until the user acts: waiting for it would refuse every save.
OldFile read_old_file(const fs::path& old) {
  namespace store = utils::store_files;
  struct stat st {};
  // Never opened when no regular file: a pipe there would hold the start for ever.
  if (::stat(old.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return old_file_of(OldFile::LeftAlone, "not a regular file");
  auto file = store::read_text(old);
  if (!file.exists) return {};
  if (file.read_failed && !store::passes_by_itself(file.error_number) && !store::means_no_file(file.error_number))
    return old_file_of(OldFile::LeftAlone, *file.error);
  if (file.read_failed || !file.whole)
    return old_file_of(OldFile::Waits, file.error.value_or("it changed while it was read"));
  if (file.error) return old_file_of(OldFile::LeftAlone, *file.error);
  OldFile out;
  try {
    out.section = parse_quick_start(file.text);
  } catch (const sjson::Error& e) {
    return old_file_of(OldFile::LeftAlone, e.what());
  }
  out.kind = OldFile::Bindings;
  out.digest = bindings_digest(file.text);
  return out;
}

// The one line that says an older file is left where it is, naming it, so the user can mend it.
void log_left_alone(const fs::path& old, const std::string& why) {
  warn("Old bindings file " + old.string() + " is left where it is and the settings are not touched (" + why +
       "); bindings are saved as usual, and once it can be read its bindings are added to them");
}

// The older file the start-up migration left where it is, in this run. Guarded by the store's lock.
std::optional<fs::path>& older_left_alone() {
  static auto* left = new std::optional<fs::path>();
  return *left;
}

bool took_in(const GlobalJson& settings, const std::string& digest) {
  return std::find(settings.migrated_bindings.begin(), settings.migrated_bindings.end(), digest) !=
         settings.migrated_bindings.end();
}

// Records that `settings` took the older file of `digest` in; the latest kMigratedBindingsKept are kept.
void note_taken_in(GlobalJson& settings, const std::string& digest) {
  if (took_in(settings, digest)) return;
  settings.migrated_bindings.push_back(digest);
  if (settings.migrated_bindings.size() > kMigratedBindingsKept)
    settings.migrated_bindings.erase(settings.migrated_bindings.begin());
}

bool saved_beside_unread(const GlobalJson& settings) { return took_in(settings, kSavedBesideUnreadOlder); }

// Takes the older file's section in by adding its entries where the settings have none, and records
// it (which ends what the mark of bindings saved beside it asked for).
void merge_taken_in(GlobalJson& settings, const OldFile& older) {
  merge_older_bindings(settings.quick_start, older.section);
  std::erase(settings.migrated_bindings, std::string(kSavedBesideUnreadOlder));
  note_taken_in(settings, older.digest);
}

// The older file once its bindings are in the settings file: deleted, else renamed. Were it left,
// the record of it in the settings still keeps it from moving in again over bindings saved since.
void retire_old_file(const fs::path& old) {
  std::error_code ec;
  if (fs::remove(old, ec) || !ec) return;
  const fs::path done = old.string() + ".migrated";
  if (std::rename(old.c_str(), done.c_str()) == 0) {
    warn(std::string("Old bindings file ") + kOldBindingsFile + " could not be deleted (" + ec.message() +
         "); renamed to " + done.filename().string());
  } else {
    warn(std::string("Old bindings file ") + kOldBindingsFile + " could not be deleted nor renamed: " + ec.message() +
         "; its bindings are taken in and it replaces nothing again");
  }
}

// Saves `settings` over a file just read whole (writable). A migration that waited goes into this
// save, merged: the older file's entries are added where the settings have none, so nothing saved
// since is replaced, the file is recorded as taken in, and it goes once the save is on disk. An
// older file that cannot be read just now refuses the save: left for the next start, it would
// replace the section whole. One left alone is marked in the save (kSavedBesideUnreadOlder), so the
// start that can read it adds its bindings to those saved meanwhile.
bool save_with_waiting_migration(GlobalJson settings) {
  const std::optional<fs::path> old = migration_waits() ? old_bindings_path() : std::nullopt;
  OldFile older;
  if (old) {
    older = read_old_file(*old);
    if (older.kind == OldFile::Waits) {
      warn(std::string("Settings not saved: the bindings of ") + kOldBindingsFile +
           " wait to be taken in and cannot be read just now (" + older.error + ")");
      return false;
    }
    if (older.kind == OldFile::LeftAlone) {
      log_left_alone(*old, older.error);
      older_left_alone() = *old;
    }
    if (older.kind == OldFile::Bindings && !took_in(settings, older.digest)) merge_taken_in(settings, older);
  }
  if (older_left_alone() && older_left_alone() == old_bindings_path()) note_taken_in(settings, kSavedBesideUnreadOlder);
  if (!save_locked(settings)) return false;
  if (old) {
    migration_waits() = false;
    if (older.kind == OldFile::Bindings) retire_old_file(*old);
  }
  return true;
}

GlobalJson without_device_zero(GlobalJson settings) {
  settings.quick_start.keys.erase(0);
  return settings;
}

}  // namespace

void set_settings_file_hook_for_tests(std::function<void(SettingsFileStep)> hook) { file_hook().set(std::move(hook)); }

void set_settings_clock_for_tests(std::function<std::chrono::steady_clock::time_point()> clock) {
  std::lock_guard lk(clock_mutex());
  test_clock() = std::move(clock);
}

std::optional<fs::path> settings_path() {
  auto dir = global::data_dir();
  if (!dir) return std::nullopt;
  return *dir / kSettingsFile;
}

GlobalJson GlobalJson::read_from_file() {
  std::lock_guard lk(settings_mutex());
  return load_locked().settings;
}

bool GlobalJson::save_to_file(const GlobalJson& settings) {
  std::lock_guard lk(settings_mutex());
  auto loaded = load_locked();  // an unusable file is moved aside before it is replaced
  if (!loaded.writable) return refused(loaded);
  // What the file records of older files taken in stays, whatever the caller read.
  GlobalJson saved = settings;
  for (const auto& digest : loaded.settings.migrated_bindings) note_taken_in(saved, digest);
  return save_with_waiting_migration(std::move(saved));
}

bool GlobalJson::check_key_exist(const std::string& key, std::uint32_t vp_id) {
  const GlobalJson g = read_from_file();
  auto dev = g.quick_start.keys.find(vp_id);
  if (dev != g.quick_start.keys.end() && dev->second.count(key)) return true;
  for (const auto& e : g.ai_key.list)
    if (e.key == key && e.vp_id == vp_id) return true;
  return false;
}

MervidKeyJsonConf MervidKeyJsonConf::read_from_file() { return GlobalJson::read_from_file().quick_start; }

bool MervidKeyJsonConf::save_to_file(const MervidKeyJsonConf& conf) {
  return update_quick_start([&](MervidKeyJsonConf& current) {
           current = conf;
           return true;
         }) == UpdateResult::Saved;
}

bool MervidKeyJsonConf::check_if_key_exist(const std::string& key, std::uint32_t vp_id) {
  return holds_key(read_from_file(), key, vp_id);
}

bool holds_key(const MervidKeyJsonConf& conf, const std::string& key, std::uint32_t vp_id) {
  auto dev = conf.keys.find(vp_id);
  return dev != conf.keys.end() && dev->second.count(key) > 0;
}

bool read_and_publish_settings() {
  std::lock_guard lk(settings_mutex());
  const auto before = last_good().load();
  (void)load_locked();
  return last_good().load() != before;  // each publish is a new version
}

std::shared_ptr<const GlobalJson> published_settings() {
  auto path = settings_path();
  return path ? published_of(*path) : new_config_version();
}

UpdateResult update_quick_start(const std::function<bool(MervidKeyJsonConf&)>& change) {
  return update_settings([&](GlobalJson& g) { return change(g.quick_start); });
}

UpdateResult update_settings(const std::function<bool(GlobalJson&)>& change) {
  std::lock_guard lk(settings_mutex());
  Loaded loaded = load_locked();
  if (!change(loaded.settings)) return UpdateResult::Skipped;
  if (!loaded.writable) {
    refused(loaded);
    return UpdateResult::Failed;
  }
  return save_with_waiting_migration(without_device_zero(std::move(loaded.settings))) ? UpdateResult::Saved
                                                                                      : UpdateResult::Failed;
}

void path_for_old_json() {
  auto dir = global::data_dir();
  if (!dir) return;
  const fs::path old = *dir / kOldBindingsFile;
  std::lock_guard lk(settings_mutex());
  migration_waits() = false;
  older_left_alone().reset();
  OldFile older = read_old_file(old);
  if (older.kind == OldFile::None) return;
  if (older.kind == OldFile::LeftAlone) {
    log_left_alone(old, older.error);
    older_left_alone() = old;
    return;  // the settings untouched
  }
  if (older.kind == OldFile::Waits) {
    warn(std::string("Old bindings file ") + kOldBindingsFile + " cannot be read just now (" + older.error +
         "); the first save of this run takes it in");
    migration_waits() = true;  // else the next start
    return;
  }

  Loaded loaded = load_locked();
  if (!loaded.writable) {
    refused(loaded);
    migration_waits() = true;  // the first save of this run takes it in, else the next start
    return;
  }
  if (took_in(loaded.settings, older.digest)) {
    // Its bindings are in already; what was saved since stays.
    retire_old_file(old);
    return;
  }
  if (saved_beside_unread(loaded.settings)) {
    merge_taken_in(loaded.settings, older);  // bindings were saved while it could not be read
  } else {
    loaded.settings.quick_start = std::move(older.section);  // whole, device key "0" included
    note_taken_in(loaded.settings, older.digest);
  }
  if (!save_locked(loaded.settings)) {
    migration_waits() = true;
    return;
  }
  retire_old_file(old);
}

lib::Status init_mervid_config() {
  auto dir = global::data_dir();
  if (!dir) {
    utils::print_log(LogLevel::WARNING, LogCategory::QuickStart,
                     "No home directory: the settings file is neither read nor written");
    return {};
  }
  const fs::path ffmpeg = *dir / "ffmpeg";
  struct stat st {};
  if (::stat(ffmpeg.c_str(), &st) != 0) {
    std::error_code ec;
    if (!utils::create_private_dirs(ffmpeg, ec)) return lib::fail("创建目录失败: " + utils::io_error_text(ec));
  }
  path_for_old_json();
  (void)GlobalJson::read_from_file();  // published: the first key press finds the bindings
  return {};
}

}  // namespace service::installed
