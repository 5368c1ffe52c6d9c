/*
 * Maps app-origin request URIs onto the entries of an embedded asset set and gives each response
 * its content type and policy header. request_path cuts the path out of the URI. resolve_asset
 * percent-decodes it and tries a fixed series of fallbacks against the set. content_type_for picks
 * a type from the path's extension, and content_security_policy builds the header from the set's
 * inline script hashes and a configured server's origin.
 */
#include "app/assets.h"

#include "utils/percent.h"
#include "utils/sjson.h"

namespace app {

// Linear scan of the first `count` entries; the first exact match wins, so a repeated path shadows
// later ones.
const AssetEntry* AssetSet::find(std::string_view path) const {
  for (std::size_t i = 0; i < count; ++i)
    if (entries[i].path == path) return &entries[i];
  return nullptr;
}

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The origin of a configured server address ("https://host[:port]"), or empty.
std::string origin_of(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  auto end = url.find('/', sep + 3);
  return std::string(url.substr(0, end));
}

}  // namespace

std::string percent_decode_lossy(std::string_view text) { return sjson::lossy_utf8(utils::percent_decode(text)); }

std::optional<std::string> request_path(std::string_view uri) {
  // A URI shorter than kAppOrigin, or not starting with it, is refused.
  if (uri.size() < kAppOrigin.size() || uri.substr(0, kAppOrigin.size()) != kAppOrigin) return std::nullopt;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // The host must end here: "app://localhost.evil/" is not ours.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  // Query and fragment are dropped; an empty rest gives an empty path, which resolve_asset turns
  // into index.html.
  auto cut = rest.find_first_of("?#");
  return std::string(rest.substr(0, cut));
}

const AssetEntry* resolve_asset(const AssetSet& set, std::string_view raw_path) {
  std::string_view trimmed = raw_path;
  // Only one trailing slash is removed, before decoding: "/docs/" becomes "docs", then tries
  // "/docs", "/docs.html" and "/docs/index.html".
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode_lossy(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path[0] == '/') {
    path.erase(0, 1);
  }
  const std::string base = "/" + path;
  // Any path with no match of its own falls back to "/index.html"; nullptr comes back only when
  // the set lacks that too.
  for (const std::string& candidate : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (const AssetEntry* e = set.find(candidate)) return e;
  }
  return nullptr;
}

std::string content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  // The first suffix in table order wins; the comparison is case-sensitive, so ".PNG" gets
  // application/octet-stream.
  for (const auto& k : kinds)
    if (ends_with(path, k.ext)) return std::string(k.type);
  return "application/octet-stream";
}

std::string content_security_policy(const AssetSet& set, std::string_view translation_server) {
  std::string self = "'self' " + std::string(kAppOrigin);
  std::string script = "script-src " + self;
  for (std::size_t i = 0; i < set.hash_count; ++i) script += " " + std::string(set.inline_script_hashes[i]);
  std::string connect = "connect-src " + self;
  // A server address without "://" adds nothing to connect-src.
  if (std::string origin = origin_of(translation_server); !origin.empty()) connect += " " + origin;
  return "default-src " + self + "; " + script + "; style-src " + self + " 'unsafe-inline'; img-src " + self +
         " data:; font-src " + self + " data:; " + connect +
         "; object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'none'; base-uri " + self +
         "; form-action 'none'";
}

}  // namespace app
