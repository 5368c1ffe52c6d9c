#pragma once
// Screen geometry of the pointer hand-over: the display list and where each display stands, the
// edge where the screens end and the pinning point there while this computer drives the peer, the
// entry point of a peer's pointer and the park point after giving control back. Each point has a
// pure form over plain values; the process-wide forms read MONITORS_INFO / DISPLAY_LAYOUT and the
// cursor through the platform layer.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/displays.h"
#include "service/remote_desk/session/protocol.h"

namespace service::remote_desk {

struct PointF {
  double x = 0;
  double y = 0;
  bool operator==(const PointF&) const = default;
};
struct PointI {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PointI&) const = default;
};

// One display where it stands on the desktop, in the cursor's coordinates.
struct DisplayRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const DisplayRect&) const = default;
};

// The edge at `dir` is where the screens end: the cursor is at it when nothing of the desktop lies
// beyond it in that direction, on its row (Left, Right) or its column (Top, Bottom), within the
// last 3 points (Left, Top) or 2 points (Right, Bottom), or past them. Answers the pinning point
// there, one point inside that end ((end - 1, y) for Right, (x, start + 1) for Top ...); none when
// the cursor is not at that edge, for Off, and without displays. Displays side by side from x = 0
// have the edges of their combined extent.
std::optional<PointF> crossing_point(RdpDir dir, PointI cursor, std::span<const DisplayRect> layout);
// The smallest rectangle holding every display; 0 x 0 at (0, 0) without one.
DisplayRect desktop_extent(std::span<const DisplayRect> layout);

// LOCK_ANCHOR: where the cursor is pinned while this computer controls the peer. It and
// STRICT_LOCK_ENGAGED live in the process's session (session.h).
void set_lock_anchor(PointF p);
PointF lock_anchor();
std::atomic<bool>& STRICT_LOCK_ENGAGED();

// Warp to LOCK_ANCHOR, dissociate mouse and cursor, set STRICT_LOCK_ENGAGED.
void lock_cursor_to_boundary();
// Associate mouse and cursor again and clear STRICT_LOCK_ENGAGED (under cursor_pin_mutex).
void disable_strict_mouse_lock();

// Held while a pin is checked and made, and while control comes back from the peer: the capture
// thread decides to pin from a state it read earlier, and a pin made after the peer's Release would
// put the pointer back at the edge (and dissociate it) after it was placed at its entry point.
std::mutex& cursor_pin_mutex();
// lock_cursor_to_boundary only while this computer still controls the peer (checked under
// cursor_pin_mutex); true when it pinned.
bool pin_cursor_while_controlling();

// Monitors from the system's display list (sizes truncated, clamped to u32).
std::vector<Monitor> monitors_from(const std::vector<platform::DisplayInfo>& displays);
// Where the listed displays stand (sizes as monitors_from, positions truncated into i32).
std::vector<DisplayRect> display_layout_from(const std::vector<platform::DisplayInfo>& displays);
// The system's display list through the platform layer; empty (and logged) when it cannot be read.
std::vector<platform::DisplayInfo> read_display_list();
// The display list as the peer is told it.
std::vector<Monitor> get_monitor_info();

// True when the ratio is outside 0..1 (NaN included).
bool ratio_out_of_range(float r);
// "(1.2, 0.5)": each float in its shortest text with at least one decimal.
std::string ratio_pair_text(float rx, float ry);
// One float as ratio_pair_text writes it ("0.5", "1.0").
std::string float_decimal_text(float v);

// Entry point of a peer's pointer crossing at `dir`, with the ratios along the crossed edge over
// this desktop's extent (edge_ratios_for on the peer): on the display where the screens end on
// that row (Left, Right) or column (Top, Bottom), as crossing_point finds the edge (on a row no
// display covers, the nearest one's), 40 points inside that edge and at least as far
// inside that display's other sides. A display shorter than 80 along a side gets the middle of
// that side. (0, 0) without displays.
PointI entry_point_in(RdpDir dir, float rx, float ry, std::span<const DisplayRect> layout);
// entry_point_in on one display of w x h at the origin.
PointI entry_point(RdpDir dir, float rx, float ry, std::uint32_t w, std::uint32_t h);
// Logs a warning for ratios outside 0..1 and answers the entry point on DISPLAY_LAYOUT.
PointI get_current_mouse_position(RdpDir dir, float rx, float ry);

// Park point after giving control back from the cursor at `cursor`: 40 points inside the `dir`
// edge of the display where the screens end on the cursor's row or column (as for the entry
// point), the other coordinate kept within that display. For Off, the cursor kept within the
// display holding it (else the nearest; the first listed of equally near ones). (0, 0) without displays.
PointI park_point_in(RdpDir dir, PointI cursor, std::span<const DisplayRect> layout);
// park_point_in on one display of w x h at the origin.
PointI park_point(RdpDir dir, std::uint32_t w, std::uint32_t h, std::int32_t cx, std::int32_t cy);
// park_point_in for the current cursor on DISPLAY_LAYOUT.
PointI parked_position_after_give_back(RdpDir dir);

// The global cursor position truncated to integers; (0, 0) when unknown.
PointI current_cursor_position();
// Truncates toward zero into i32, saturating; NaN gives 0.
std::int32_t saturating_i32(double v);

}  // namespace service::remote_desk
