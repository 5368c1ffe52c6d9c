#pragma once
// Files dropped on the web view. WebKitGTK hands the page File objects without their paths, so the
// shell reads the drop's "text/uri-list" itself and sends the page a "file-drop" event with the
// local paths. These functions are the pure part: reading the list and writing the payload.
#include <cstddef>
#include <optional>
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

// Where a drop landed, in the view's pixels.
struct DropPoint {
  double x = 0, y = 0;
  friend bool operator==(const DropPoint&, const DropPoint&) = default;
};

// What goes to the page for one drop: its drag's URI list and the point of that drop.
struct DropToSend {
  std::string uris;
  DropPoint at;
  friend bool operator==(const DropToSend&, const DropToSend&) = default;
};

// The drags over the view as their signals reach the shell (one thread). A drag is named by a key
// (its drag context's address). WebKit asks for a drag's URI list once, when the drag enters the
// view, and the drop may come before the list; a source may answer late, after its drag left the
// view and another came. Each drag's list is kept for that drag until it is dropped or the drag
// ends, whatever other drags' lists, drops or ends arrive between, and a drop that waits is
// answered by its own drag's list at its own point. A drag's context goes away when the drag ends,
// with or without a drop, and a later drag may get the same address: `ended` lets go of what was
// kept of it, so a list kept from a drag that ended without a drop is never sent for a later one,
// nor a later drag's list for a drop of one that ended.
class DropTracker {
 public:
  // At most this many drags' lists are kept (a drag's context lives only as long as its drag, so a
  // few at a time are alive); beyond it the list kept longest is let go.
  static constexpr std::size_t kMaxKept = 16;

  // The URI list of `drag` arrived: what to send when a drop of that drag waited for it.
  std::optional<DropToSend> data(const void* drag, std::string uris);
  // A drop of `drag` at `at`: what to send now (an empty list when the drag offers none), or
  // nothing when the list is still to come (`data` then answers it, at this point).
  std::optional<DropToSend> drop(const void* drag, bool offers_uri_list, DropPoint at);
  // `drag`'s context is gone.
  void ended(const void* drag);
  // Nothing is kept of any drag.
  bool idle() const { return kept_.empty() && waiting_.empty(); }

 private:
  struct Kept {
    const void* drag;
    std::string uris;
  };
  struct Waiting {
    const void* drag;
    DropPoint at;
  };
  // The lists that arrived with no drop waiting for them, one per drag, the oldest first.
  std::vector<Kept> kept_;
  // The drops that wait for their drag's list (each drag once, at its latest drop's point), in the
  // order dropped.
  std::vector<Waiting> waiting_;
};

}  // namespace app
