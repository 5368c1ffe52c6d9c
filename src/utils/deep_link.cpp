/*
 * Recognises links of this app's scheme and finds a background flag in their query, working on raw
 * bytes with ASCII-only case folding. debug_list renders strings as a quoted, bracketed list for
 * the deep-link log lines.
 */
#include "utils/deep_link.h"

namespace utils {

namespace {

// Folds only A to Z, so other bytes, UTF-8 included, compare exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

bool is_our_deep_link(std::string_view url) {
  auto sep = url.find("://");
  // The separator must sit exactly at the scheme's length, so a longer or shorter prefix fails.
  // npos never equals that size.
  return sep == kDeepLinkScheme.size() && equals_folded(url.substr(0, sep), kDeepLinkScheme);
}

bool is_background_deep_link(std::string_view url) {
  if (auto hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
  auto q = url.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view head = url.substr(0, q);
  std::string_view query = url.substr(q + 1);
  auto sep = head.find("://");
  if (sep == std::string_view::npos || sep != kDeepLinkScheme.size()) return false;
  if (!equals_folded(head.substr(0, sep), kDeepLinkScheme)) return false;
  for (;;) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      std::string_view value = piece.substr(eq + 1);
      // The key's case is folded but the value must be exactly "1": "BACKGROUND=1" counts,
      // "background=01" does not.
      if (key.size() == 10 && equals_folded(key, "background") && value == "1") return true;
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return false;
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    for (char c : items[i]) {
      // Quotes and backslashes inside an item are escaped, so an item ending in a backslash cannot
      // close its own quote.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace utils
