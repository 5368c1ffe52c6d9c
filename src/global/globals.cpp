/*
 * Computes the process-wide values, most of them held in function-local statics built on the first
 * call. HOME_DIR feeds data_dir, which in turn feeds log_file_path and the device identity. A test
 * override of the data folder, kept under its own mutex, takes precedence over HOME_DIR. DEVICE_ID
 * reuses a UUID stored in the folder's device_id file or saves a fresh one, and OS_INFO merges
 * os-release text with uname. The received-files folder can be replaced later and sits behind a
 * reader-writer lock.
 */
#include "global/globals.h"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "utils/fsutil.h"
#include "utils/log.h"
#include "utils/sjson.h"

namespace global {

namespace fs = std::filesystem;

namespace {

// Test override of the data folder: data_dir checks it on every call, before it looks at HOME_DIR.
std::mutex g_test_dir_mutex;
std::optional<fs::path> g_test_data_dir;

// $HOME wins when it is set and non-empty. Otherwise the password entry of the real user id is
// used, read through a 16 KiB getpwuid_r buffer, and an empty pw_dir counts as none.
std::string compute_home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return result->pw_dir;
  // No home directory: say so once, on standard output only, and write no data folder anywhere.
  std::string line =
      utils::format_log_line(utils::LogLevel::ERROR, static_cast<long long>(::time(nullptr)),
                             utils::LogCategory::Common, "home directory unknown: no data folder will be written");
  // Written straight to stdout rather than through the log, because the log file lies in the data
  // folder, which cannot exist without a home directory.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Accepts 8-4-4-4-12 groups: positions 8, 13, 18 and 23 must be hyphens, and the other 32
// characters must be hex digits of either case.
bool is_hyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!is_hex(s[i])) {
      return false;
    }
  }
  return true;
}

bool is_simple(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

// Length in bytes of a Unicode white-space character encoded at the start (or 0).
std::size_t space_len_front(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto is = [&](std::string_view enc) { return s.substr(0, enc.size()) == enc; };
  static const char* const multi[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\xA8",
                                      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (const char* m : multi)
    if (is(m)) return std::string_view(m).size();
  // U+2000..U+200A
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Tries tails of 1, 2 and 3 bytes and takes the first that is exactly one white-space character,
// so a multi-byte space at the end is still found.
std::size_t space_len_back(std::string_view s) {
  for (std::size_t l = 1; l <= 3 && l <= s.size(); ++l) {
    std::string_view tail = s.substr(s.size() - l);
    if (space_len_front(tail) == l) return l;
  }
  return 0;
}

// Takes the first line that starts with the key followed directly by '=', so NAME does not match
// NAME_X. A pair of matching quotes is removed, e.g. VERSION_ID="12" gives 12. Returns empty when
// no line matches.
std::string os_release_value(std::string_view text, std::string_view key) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
      std::string_view v = line.substr(key.size() + 1);
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

}  // namespace

const std::string& HOME_DIR() {
  static const std::string home = compute_home_dir();
  return home;
}

std::optional<fs::path> data_dir() {
  {
    std::lock_guard lk(g_test_dir_mutex);
    if (g_test_data_dir) return g_test_data_dir;
  }
  const std::string& home = HOME_DIR();
  if (home.empty()) return std::nullopt;
  return fs::path(home) / kDataFolderName;
}

std::optional<fs::path> log_file_path() {
  auto d = data_dir();
  if (!d) return std::nullopt;
  return *d / "log.json";
}

void set_data_dir_for_tests(fs::path dir) {
  std::lock_guard lk(g_test_dir_mutex);
  g_test_data_dir = std::move(dir);
}

// The braced form is 36 + 2 characters and the URN form 9 + 36; both wrap the hyphenated form
// only.
bool is_uuid_text(std::string_view s) {
  if (is_hyphenated(s) || is_simple(s)) return true;
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_hyphenated(s.substr(1, 36));
  if (s.size() == 45 && s.substr(0, 9) == "urn:uuid:") return is_hyphenated(s.substr(9));
  return false;
}

std::string new_uuid_v4() {
  uuid_t u;
  uuid_generate_random(u);
  char out[37];
  uuid_unparse_lower(u, out);
  return out;
}

std::string trim_unicode_space(std::string_view s) {
  while (std::size_t l = space_len_front(s)) s.remove_prefix(l);
  while (std::size_t l = space_len_back(s)) s.remove_suffix(l);
  return std::string(s);
}

// A valid stored id is returned trimmed but otherwise as written: case, braces or URN prefix are
// kept. Invalid UTF-8, an unreadable file or non-UUID text all lead to a fresh id.
std::string load_or_create_device_id(const std::optional<fs::path>& folder) {
  if (folder) {
    try {
      if (auto content = utils::read_file(*folder / "device_id"); content && sjson::is_valid_utf8(*content)) {
        std::string id = trim_unicode_space(*content);
        if (is_uuid_text(id)) return id;
      }
    } catch (const std::exception&) {
      // unreadable: a new identity replaces it
    }
  }
  std::string id = new_uuid_v4();
  // With no folder, or when the directories cannot be created, the fresh id is not stored, and the
  // next start makes another one.
  if (folder) {
    std::error_code ec;
    if (utils::create_private_dirs(*folder, ec)) {
      try {
        utils::atomic_write(*folder / "device_id", id);
      } catch (const std::exception&) {
        // this run keeps the fresh identity; the next start makes another one
      }
    }
  }
  return id;
}

const std::string& DEVICE_ID() {
  // data_dir is read only on the first call, so set_data_dir_for_tests must run before anything
  // asks for the device id.
  static const std::string id = load_or_create_device_id(data_dir());
  return id;
}

const std::string& HOST_NAME() {
  static const std::string name = [] {
    char buf[256] = {};
    // Passing one byte less than the buffer keeps its last byte zero, so a truncated name is still
    // terminated. An error or an empty name gives "Unknown Device".
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::string("Unknown Device");
    return sjson::lossy_utf8(buf);
  }();
  return name;
}

// Each part falls back separately: os-release first, then uname, then the Unknown-* text. For
// example, empty os-release text with sysname Linux and release 6.1 gives "Linux 6.1".
std::string compose_os_info(std::string_view os_release_text, std::string_view sysname, std::string_view release) {
  std::string name = os_release_value(os_release_text, "NAME");
  if (name.empty()) name = std::string(sysname);
  std::string version = os_release_value(os_release_text, "VERSION_ID");
  if (version.empty()) version = std::string(release);
  if (name.empty()) name = "Unknown-OS";
  if (version.empty()) version = "Unknown-Version";
  return name + " " + version;
}

const std::string& OS_INFO() {
  static const std::string info = [] {
    std::string os_release;
    for (const char* p : {"/etc/os-release", "/usr/lib/os-release"}) {
      try {
        if (auto c = utils::read_file(p)) {
          os_release = *c;
          break;
        }
      } catch (const std::exception&) {
        // unreadable: the next file, then the kernel's name alone
      }
    }
    struct utsname u {};
    std::string sys, rel;
    // If uname fails, both values stay empty, and compose_os_info substitutes Unknown-OS and
    // Unknown-Version wherever os-release gives nothing.
    if (::uname(&u) == 0) {
      sys = u.sysname;
      rel = u.release;
    }
    return sjson::lossy_utf8(compose_os_info(os_release, sys, rel));
  }();
  return info;
}

const GlobalServerPort& GLOBAL_SERVER_PORT() {
  static const GlobalServerPort ports{};
  return ports;
}

namespace {
std::shared_mutex g_rdp_folder_mutex;
fs::path& rdp_folder_storage() {
  // Without a home directory this is the relative path "Downloads", resolved against the working
  // directory whenever it is used.
  static fs::path folder = HOME_DIR().empty() ? fs::path("Downloads") : fs::path(HOME_DIR()) / "Downloads";
  return folder;
}
}  // namespace

fs::path RDP_FILE_FOLDER() {
  static std::once_flag once;
  std::call_once(once, [] { (void)rdp_folder_storage(); });
  // Readers share the lock and get back a copy, so a later set_RDP_FILE_FOLDER never changes a
  // path a caller already holds.
  std::shared_lock lk(g_rdp_folder_mutex);
  return rdp_folder_storage();
}

void set_RDP_FILE_FOLDER(fs::path folder) {
  (void)RDP_FILE_FOLDER();
  std::unique_lock lk(g_rdp_folder_mutex);
  rdp_folder_storage() = std::move(folder);
}

std::atomic<bool>& INITIAL_WINDOW_PENDING() {
  static std::atomic<bool> pending{true};
  return pending;
}

}  // namespace global
