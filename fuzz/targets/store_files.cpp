// The data files, read as their stores read them (bytes that must be UTF-8, then the file's
// record). The first byte picks the file, the rest is its content. Whatever is accepted, written
// again as the store writes it, reads back to the same written form.
#include "utils/store_files.h"
#include "commands/rdp_history_store.h"
#include "commands/rdp_settings_store.h"
#include "fuzz_check.h"
#include "service/remote_desk/files/history.h"
#include "service/tcp/origin_list.h"

namespace {

template <class T>
void read_store(std::string_view content) {
  auto read = utils::store_files::decode_json_file<T>(content);
  FUZZ_CHECK(read.exists, "decoded bytes exist");
  if (read.error) return;
  const std::string written = sjson::to_pretty(read.value);
  auto back = utils::store_files::decode_json_file<T>(written);
  if (back.error) std::fprintf(stderr, "written: %s\nrefused: %s\n", written.c_str(), back.error->c_str());
  FUZZ_CHECK(!back.error, "a written file reads back");
  FUZZ_CHECK(sjson::to_pretty(back.value) == written, "write-read-write is stable");
}

// The endpoint's reading of the origins file: every entry either kept or counted as refused, no
// refused one kept, and an entry compares the same once normalised again.
void read_origins(std::string_view content) {
  auto list = service::tcp::parse_allowed_origins(content);
  if (!list.ok()) return;
  const auto entries = sjson::from_text<std::vector<std::string>>(content);
  FUZZ_CHECK(list.value().origins.size() + list.value().refused == entries.size(), "each entry kept or refused");
  for (const auto& origin : list.value().origins) {
    FUZZ_CHECK(!service::tcp::refused_origin_entry(origin), "no refused entry kept");
    const std::string once = service::tcp::normalise_origin(origin);
    FUZZ_CHECK(service::tcp::normalise_origin(once) == once, "normalising is stable");
  }
}

// A history file's mark of the peer's words of another type than a boolean (a hand edit, another
// build) costs that mark only: every record of a file that reads still reads, unmarked.
void read_history_with_other_marks(std::string_view content, std::uint8_t pick) {
  using Records = std::vector<service::remote_desk::FileTransferHistoryRecord>;
  auto read = utils::store_files::decode_json_file<Records>(content);
  if (read.error) return;
  sjson::OJson list = sjson::encode(read.value);
  const sjson::OJson others[] = {sjson::OJson("true"), sjson::OJson(1), sjson::OJson::array(), sjson::OJson::object()};
  for (auto& record : list) record["error_by_peer"] = others[pick % 4];
  auto marked = utils::store_files::decode_json_file<Records>(sjson::dump(list));
  FUZZ_CHECK(!marked.error, "a mark of another type damages no file");
  FUZZ_CHECK(marked.value.size() == read.value.size(), "every record still reads");
  for (const auto& r : marked.value) FUZZ_CHECK(!r.error_by_peer, "a mark of another type reads as none");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view content = fuzz::bytes(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:  // rdp_history.json: the connection history, trust tokens included
      read_store<std::vector<commands::rdp_history::ConnectionHistoryRecord>>(content);
      break;
    case 1:  // rdp_settings.json: the automatic connection
      read_store<commands::rdp_settings::RdpSettings>(content);
      break;
    case 2:  // file_transfer_history/<device>.json
      read_store<std::vector<service::remote_desk::FileTransferHistoryRecord>>(content);
      read_history_with_other_marks(content, static_cast<std::uint8_t>(data[0] / 5));
      break;
    case 3:  // i18n_cache/settings.json and the language caches
      read_store<sjson::Json>(content);
      break;
    case 4:  // ws_allowed_origins.json: further origins the WebSocket endpoint admits
      read_store<std::vector<std::string>>(content);
      read_origins(content);
      break;
  }
  return 0;
}
