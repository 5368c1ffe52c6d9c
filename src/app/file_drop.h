#pragma once
// Files dropped on the web view. WebKitGTK hands the page File objects without their paths, so the
// shell reads the drop's "text/uri-list" itself and sends the page a "file-drop" event with the
// local paths. These functions are the pure part: reading the list and writing the payload.
#include <string>
#include <string_view>
#include <vector>

namespace app {

struct DroppedFiles {
  std::vector<std::string> paths;  // local files, in the list's order
  int skipped = 0;                 // entries that are no local file (other schemes, remote hosts, bad text)
};

// Reads a "text/uri-list" (RFC 2483): one URI per line (CRLF or LF), lines starting with "#" are
// comments. A "file:" URI with an empty host or "localhost" gives its percent-decoded path, which
// must be absolute, hold no NUL byte and be valid UTF-8; every other entry counts as skipped.
DroppedFiles read_uri_list(std::string_view text);

// The event's payload: {"paths": [...], "skipped": n, "x": x, "y": y}, the point in CSS pixels.
std::string file_drop_payload(const DroppedFiles& files, double x, double y);

}  // namespace app
