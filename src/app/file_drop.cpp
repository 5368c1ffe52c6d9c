/*
 * Turns a dropped "text/uri-list" into local paths and pairs each drag's list with its own drop.
 * read_uri_list splits the text into lines and passes each entry to local_path, which keeps only
 * file: URIs on an empty or localhost host and percent-decodes them. DropTracker keys two vectors
 * by the drag's address: kept_ holds lists that have no drop yet, and waiting_ holds drops that
 * have no list yet. data and drop each look in the other's vector first, and ended clears both.
 * file_drop_payload writes the result as JSON.
 */
#include "app/file_drop.h"

#include <algorithm>
#include <cmath>

#include "utils/percent.h"
#include "utils/sjson.h"

namespace app {

namespace {

// ASCII-only case folding: bytes outside A-Z, UTF-8 bytes included, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The local path of one URI, or an empty text when it is none.
std::string local_path(std::string_view uri) {
  constexpr std::string_view kScheme = "file:";
  if (uri.size() < kScheme.size() || !iequals(uri.substr(0, kScheme.size()), kScheme)) return {};
  std::string_view rest = uri.substr(kScheme.size());
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !iequals(host, "localhost")) return {};
    rest.remove_prefix(slash);
  }
  // A query or fragment is no part of a file's path.
  if (rest.find_first_of("?#") != std::string_view::npos) return {};
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    // A '%' needs two more characters: for "a%4", i is 1 and i+2 is 3, which equals the size, so
    // the entry is refused.
    if (i + 2 >= rest.size()) return {};
    const int hi = utils::hex_digit_value(rest[i + 1]);
    const int lo = utils::hex_digit_value(rest[i + 2]);
    if (hi < 0 || lo < 0) return {};
    // Example: "%2F" gives hi 2 and lo 15, so byte 47, a slash.
    path.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // Checked after decoding, so "file:%2Ftmp" decodes to "/tmp" and passes, while "file:tmp" fails.
  if (path.empty() || path.front() != '/') return {};
  if (path.find('\0') != std::string::npos) return {};
  if (!sjson::is_valid_utf8(path)) return {};
  return path;
}

// Matches what is kept of `drag` (a list, or a drop that waits).
auto of_drag(const void* drag) {
  return [drag](const auto& entry) { return entry.drag == drag; };
}

}  // namespace

DroppedFiles read_uri_list(std::string_view text) {
  DroppedFiles out;
  std::size_t start = 0;
  // The <= lets a last line without a newline be read. For "a\n", the second pass reads an empty
  // line at start 2 and breaks.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // Blank lines and '#' lines count neither as paths nor as skipped.
    if (!line.empty() && line.front() != '#') {
      std::string path = local_path(line);
      if (path.empty()) {
        ++out.skipped;
      } else {
        out.paths.push_back(std::move(path));
      }
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return out;
}

std::optional<DropToSend> DropTracker::data(const void* drag, std::string uris) {
  // A drop that waited for this drag is answered now, at its own point, and the list is not kept.
  if (auto it = std::find_if(waiting_.begin(), waiting_.end(), of_drag(drag)); it != waiting_.end()) {
    DropToSend now{std::move(uris), it->at};
    waiting_.erase(it);
    return now;
  }
  auto it = std::find_if(kept_.begin(), kept_.end(), of_drag(drag));
  if (it != kept_.end()) {
    // A second list for the same drag replaces the first instead of adding an entry.
    it->uris = std::move(uris);
    return std::nullopt;
  }
  // At kMaxKept, the front entry, which is the oldest kept list, is let go to make room.
  if (kept_.size() >= kMaxKept) kept_.erase(kept_.begin());
  kept_.push_back({drag, std::move(uris)});
  return std::nullopt;
}

std::optional<DropToSend> DropTracker::drop(const void* drag, bool offers_uri_list, DropPoint at) {
  if (auto it = std::find_if(kept_.begin(), kept_.end(), of_drag(drag)); it != kept_.end()) {
    // The list is moved out and its entry erased, so a later drop of the same drag finds no list
    // here.
    DropToSend now{std::move(it->uris), at};
    kept_.erase(it);
    return now;
  }
  // No files at all: the page says so when the point is on its zone.
  if (!offers_uri_list) return DropToSend{{}, at};
  if (auto it = std::find_if(waiting_.begin(), waiting_.end(), of_drag(drag)); it != waiting_.end()) {
    // A repeated drop of the same waiting drag moves its point instead of queueing it twice.
    it->at = at;
  } else {
    waiting_.push_back({drag, at});
  }
  return std::nullopt;
}

void DropTracker::ended(const void* drag) {
  // Both vectors are cleared, so a new drag at the same address finds neither an old list nor an
  // old waiting drop.
  std::erase_if(waiting_, of_drag(drag));
  std::erase_if(kept_, of_drag(drag));
}

std::string file_drop_payload(const DroppedFiles& files, double x, double y) {
  sjson::OJson payload = sjson::OJson::object();
  payload["paths"] = sjson::OJson::array();
  for (const auto& path : files.paths) payload["paths"].push_back(path);
  payload["skipped"] = files.skipped;
  // Non-finite values become 0 because JSON has no NaN or infinity.
  payload["x"] = std::isfinite(x) ? x : 0.0;
  payload["y"] = std::isfinite(y) ? y : 0.0;
  return sjson::dump(payload);
}

}  // namespace app
