#pragma once
// The interface files compiled into the executable, each one Brotli stream, and the way a request
// address of the app://localhost/ scheme finds its file. Decompression lives with the shell; this
// part is pure and runs in tests.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view kAppOrigin = "app://localhost";

struct AssetEntry {
  std::string_view path;  // "/" + path relative to the interface root, compared exactly
  const unsigned char* data;
  std::size_t size;
};

struct AssetSet {
  const AssetEntry* entries = nullptr;
  std::size_t count = 0;
  // "'sha256-...'" of every inline script of index.html, admitted by the content-security policy.
  const std::string_view* inline_script_hashes = nullptr;
  std::size_t hash_count = 0;

  const AssetEntry* find(std::string_view path) const;
};

// Decodes percent escapes; byte sequences that are not valid UTF-8 become U+FFFD.
std::string percent_decode_lossy(std::string_view text);

// The path part of a request address: after the origin, without query and fragment. nullopt when
// the address does not belong to app://localhost.
std::optional<std::string> request_path(std::string_view uri);

// The entry that answers a request path (as given by request_path): the path itself, then with
// ".html", then with "/index.html", then "/index.html". nullptr only when the set has no document.
const AssetEntry* resolve_asset(const AssetSet& set, std::string_view path);

// "text/html; charset=utf-8", "text/javascript; charset=utf-8", ... by file name.
std::string content_type_for(std::string_view path);

// The policy sent with every response: scripts from the app and the document's inline scripts by
// hash, styles from the app and inline, images from the app and data URLs, no objects or frames,
// connections to the app and (when set) the translation server.
std::string content_security_policy(const AssetSet& set, std::string_view translation_server);

}  // namespace app
