// The stores' writer for the crash-consistency test.
//   crash_writer write <data folder> <first generation>
//     writes "w" to its output once started, then rewrites every store again and again,
//     generation after generation, until it is killed:
//     the connection history (with a trust token), the automatic connection, the language
//     preference and cache, and a device's file-transfer history;
//   crash_writer check <data folder>
//     starts as the application does (prepares the data folder), then reads every file. Prints
//     "temporaries N" (found before the folder was prepared) and exits 0 when every file is whole:
//     it parses and is one generation's content throughout; 1 with the reason otherwise.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "commands/language_store.h"
#include "commands/rdp_history_store.h"
#include "commands/rdp_settings_store.h"
#include "global/globals.h"
#include "service/remote_desk/files/history.h"
#include "utils/fsutil.h"
#include "utils/store_files.h"

namespace {

namespace fs = std::filesystem;
namespace rd = service::remote_desk;

const char* const kPeer = "peer-device";

std::string languages(long long gen) { return gen % 2 ? "en" : "zh-CN"; }

sjson::Json cache_of(long long gen) {
  sjson::Json c = sjson::Json::object();
  c["gen"] = gen;
  c["text"] = "gen-" + std::to_string(gen) + std::string(2000, 'x');  // several blocks: a torn write would show
  return c;
}

int write_loop(long long gen) {
  commands::rdp_history::set_clock_for_tests(
      [&gen] { return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 + gen)); });
  // Tells the test that start-up is over and the writes begin: its kills are timed from here, so
  // they land among the writes however long a slow build takes to start.
  if (::write(STDOUT_FILENO, "w", 1) != 1) return 3;
  for (;; ++gen) {
    const std::string g = std::to_string(gen);
    commands::rdp_history::ConnectionHistoryDevice device;
    device.device_id = "dev-1";
    device.name = "gen-" + g;
    device.addr = "192.0.2.1";
    device.os_info = "os-" + g;
    device.trusted = true;
    device.trust_uuid = "trust-" + g;
    device.remember = true;
    commands::rdp_history::record_connection(device);
    commands::rdp_settings::write_automatic_connection_device("auto-" + g);
    commands::language::write_language_preference(languages(gen));
    commands::language::write_language_cache("en", cache_of(gen));
    rd::FileTransferHistoryRecord r;
    r.id = "r-" + g;
    r.name = "file-" + g;
    r.path = "/tmp/file-" + g;
    r.direction = "send";
    r.status = "sent";
    r.completed_at = static_cast<std::uint64_t>(gen);
    r.device_name = "peer";
    r.device_id = kPeer;
    (void)rd::record_file_transfer_history(r);
  }
}

int fail(const std::string& why) {
  std::printf("broken: %s\n", why.c_str());
  return 1;
}

std::size_t count_temporaries(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (utils::is_temporary_name(it->path().filename().string())) ++n;
  return n;
}

// The generation a text names ("<prefix><n>"); -1 when it names none.
long long gen_of(const std::string& text, const std::string& prefix) {
  if (text.rfind(prefix, 0) != 0) return -1;
  try {
    return std::stoll(text.substr(prefix.size()));
  } catch (const std::exception&) {
    return -1;
  }
}

int check(const fs::path& dir) {
  const std::size_t before = count_temporaries(dir);
  if (!utils::ensure_data_dir()) return fail("data folder not prepared");
  std::printf("temporaries %zu\n", before);
  if (std::size_t after = count_temporaries(dir)) return fail(std::to_string(after) + " temporaries left after start");

  namespace sf = utils::store_files;
  auto history =
      sf::read_json_file<std::vector<commands::rdp_history::ConnectionHistoryRecord>>(dir / "rdp_history.json");
  if (history.error) return fail("rdp_history.json: " + *history.error);
  if (history.exists) {
    if (history.value.size() != 1)
      return fail("rdp_history.json: " + std::to_string(history.value.size()) + " records");
    const auto& h = history.value[0];
    const long long g = gen_of(h.name, "gen-");
    if (g < 0 || gen_of(h.os_info, "os-") != g || h.trust_uuid != "trust-" + std::to_string(g) ||
        h.last_time != static_cast<std::uint64_t>(1700000000 + g) || !h.trusted)
      return fail("rdp_history.json mixes generations");
  }
  auto settings = sf::read_json_file<commands::rdp_settings::RdpSettings>(dir / "rdp_settings.json");
  if (settings.error) return fail("rdp_settings.json: " + *settings.error);
  if (settings.exists && gen_of(settings.value.automatic_connection_device_id, "auto-") < 0)
    return fail("rdp_settings.json holds no generation");
  auto pref = sf::read_json_file<sjson::Json>(dir / "i18n_cache" / "settings.json");
  if (pref.error) return fail("language preference: " + *pref.error);
  if (pref.exists && !(pref.value.is_object() && pref.value.contains("selectedLanguage")))
    return fail("language preference without a language");
  auto cache = sf::read_json_file<sjson::Json>(dir / "i18n_cache" / "en.json");
  if (cache.error) return fail("language cache: " + *cache.error);
  if (cache.exists) {
    if (!cache.value.is_object() || !cache.value.contains("gen") || !cache.value["gen"].is_number_integer())
      return fail("language cache holds no generation");
    if (cache.value != cache_of(cache.value["gen"].get<long long>())) return fail("language cache mixes generations");
  }
  auto transfers = sf::read_json_file<std::vector<rd::FileTransferHistoryRecord>>(
      dir / "file_transfer_history" / rd::file_transfer_history_file_name(kPeer));
  if (transfers.error) return fail("file-transfer history: " + *transfers.error);
  if (transfers.exists) {
    if (transfers.value.empty() || transfers.value.size() > rd::kFileTransferHistoryLimit)
      return fail("file-transfer history holds " + std::to_string(transfers.value.size()) + " records");
    for (const auto& r : transfers.value) {
      const long long g = gen_of(r.id, "r-");
      if (g < 0 || r.name != "file-" + std::to_string(g) || r.completed_at != static_cast<std::uint64_t>(g))
        return fail("file-transfer record mixes generations");
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: crash_writer write <folder> <generation> | check <folder>\n");
    return 2;
  }
  const std::string mode = argv[1];
  const fs::path dir = argv[2];
  global::set_data_dir_for_tests(dir);
  if (mode == "write" && argc >= 4) return write_loop(std::atoll(argv[3]));
  if (mode == "check") return check(dir);
  return 2;
}
