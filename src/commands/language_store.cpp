/*
 * Keeps the selected interface language in "settings.json" and one translation cache per language
 * as "<code>.json", both in the data folder's "i18n_cache" folder, and registers the four commands
 * over them. Each command checks its code before it builds a path, and a cache code is also
 * refused when it is "settings". Reads answer null for a missing file and reject a read or parse
 * error. Writes replace the file with pretty JSON through store_files and answer null.
 */
#include "commands/language_store.h"

#include "utils/store_files.h"

namespace commands::language {

namespace fs = std::filesystem;

namespace {

// The allowed set excludes '.', '/' and '\\', so a checked code cannot name a parent or a
// subfolder and stays one file name inside the folder.
bool is_code_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The cache file of a checked code; nullopt without a home directory.
std::optional<fs::path> cache_path(std::string_view code) {
  auto dir = language_folder();
  if (!dir) return std::nullopt;
  // For example, the code "en-US" gives "<data>/i18n_cache/en-US.json".
  return *dir / (std::string(code) + ".json");
}

CommandResult write_json(const std::optional<fs::path>& path, const sjson::Json& value) {
  // The store's error text becomes the rejection; success answers null.
  if (auto st = utils::store_files::write_data_file(path, sjson::dump_pretty(value), language_folder()); !st.ok())
    return CommandResult::error(st.error());
  return CommandResult::null();
}

}  // namespace

bool is_valid_language_code(std::string_view code) {
  // An empty code is refused, so a cache path never ends in a bare ".json".
  if (code.empty()) return false;
  for (char c : code)
    if (!is_code_char(c)) return false;
  return true;
}

std::optional<fs::path> language_folder() { return utils::store_files::data_path("i18n_cache"); }

std::optional<fs::path> language_settings_path() {
  auto dir = language_folder();
  if (!dir) return std::nullopt;
  return *dir / "settings.json";
}

CommandResult read_language_preference() {
  auto read = utils::store_files::read_json_file<sjson::Json>(language_settings_path());
  if (read.error) return CommandResult::error(*read.error);
  // A preference file that holds something other than an object answers null, not an error, so the
  // interface falls back to having no choice.
  if (!read.exists || !read.value.is_object()) return CommandResult::null();
  auto it = read.value.find("selectedLanguage");
  // The stored value is not checked again as a code; any string is answered as is.
  if (it == read.value.end() || !it->is_string()) return CommandResult::null();
  return CommandResult::of(it->get<std::string>());
}

CommandResult write_language_preference(const std::string& language_code) {
  if (!is_valid_language_code(language_code)) return CommandResult::error(kInvalidCodeText);
  sjson::Json settings = sjson::Json::object();
  // The file is rebuilt with only this key, so any other keys it held are dropped.
  settings["selectedLanguage"] = language_code;
  return write_json(language_settings_path(), settings);
}

// The cache of a language shares its folder with the preference file "settings.json": the code
// "settings" would read or overwrite the preference, so it names no cache.
static bool is_cache_language_code(std::string_view code) { return is_valid_language_code(code) && code != "settings"; }

CommandResult read_language_cache(const std::string& language_code) {
  if (!is_cache_language_code(language_code)) return CommandResult::error(kInvalidCodeText);
  auto read = utils::store_files::read_json_file<sjson::Json>(cache_path(language_code));
  if (read.error) return CommandResult::error(*read.error);
  if (!read.exists) return CommandResult::null();
  // Unlike the preference, a cache file that exists but is not an object is an error.
  if (!read.value.is_object()) return CommandResult::error(kInvalidContentText);
  return CommandResult::value(sjson::to_raw(read.value));
}

CommandResult write_language_cache(const std::string& language_code, const sjson::Json& translations) {
  // The content is examined before the code.
  if (!translations.is_object()) return CommandResult::error(kInvalidContentText);
  // Example: translations [] with the code "settings" is refused with the content text, not the
  // code text.
  if (!is_cache_language_code(language_code)) return CommandResult::error(kInvalidCodeText);
  return write_json(cache_path(language_code), translations);
}

void register_commands() {
  register_inline("read_language_preference", [](const Args&) { return read_language_preference(); });
  register_inline("write_language_preference",
                  [](const Args& a) { return write_language_preference(a.required<std::string>("languageCode")); });
  register_inline("read_language_cache",
                  [](const Args& a) { return read_language_cache(a.required<std::string>("languageCode")); });
  register_inline("write_language_cache", [](const Args& a) {
    // languageCode is read first, so a call that lacks both arguments is refused for languageCode.
    auto code = a.required<std::string>("languageCode");
    auto translations = a.required<sjson::Json>("translations");
    return write_language_cache(code, translations);
  });
}

}  // namespace commands::language
