/*
 * Maps between the peer's edge ratios and pixel positions on this computer's display layout, and
 * pins or releases the cursor while this side controls. entry_point_in scales the ratios across
 * the desktop's bounding box, lets edge_display pick the display whose edge meets that row or
 * column, then moves the point kEdgeInset inside that edge. park_point_in does the same from a
 * cursor position. crossing_point says whether the cursor has reached the outer end of the
 * displays on its row or column. The lock anchor and engaged flag live in session(), and
 * cursor_pin_mutex orders pinning against releasing.
 */
#include "service/remote_desk/session/geometry.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/cursor.h"
#include "service/remote_desk/session/identity.h"
#include "service/remote_desk/session/session.h"
#include "service/remote_desk/session/state.h"
#include "utils/log.h"

namespace service::remote_desk {

namespace {

// Clamps v into lo..hi; an empty range (lo > hi) gives its middle instead.
std::int64_t clamp_or_middle(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  // Example: a display at x 0, 60 wide, gives lo 40 and hi 20, so the result is 30, still inside
  // the display.
  if (lo > hi) return (lo + hi) / 2;
  return v < lo ? lo : (v > hi ? hi : v);
}

std::int32_t to_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

std::uint32_t to_u32_size(double v) {
  // Zero lands here too, because NaN and non-positive values all fail v > 0.
  if (!(v > 0)) return 0;  // NaN and negatives
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);  // truncation toward zero
}

// Rounds half away from zero a float in 0..w, saturating into i32.
std::int32_t scaled(std::uint32_t size, float ratio) {
  // The ratio is forced into 0..1 (NaN as 0), so the result stays within 0..size: size 1920 with
  // ratio 0.5 gives 960, and with ratio 1.3 gives 1920.
  float r = std::isnan(ratio) ? 0.0f : (ratio < 0.0f ? 0.0f : (ratio > 1.0f ? 1.0f : ratio));
  float v = static_cast<float>(size) * r;
  // Example: size 3 with ratio 0.5 gives 1.5, which rounds to 2.
  return saturating_i32(std::round(static_cast<double>(v)));
}

// How far inside the screen's edge the cursor enters and is parked, in pixels.
constexpr std::int64_t kEdgeInset = 40;

// Puts the coordinate that crosses `dir` kEdgeInset inside that edge of display `d`; the other
// coordinate stays. Off moves nothing.
void move_inside_edge(RdpDir dir, const DisplayRect& d, std::int64_t& x, std::int64_t& y) {
  switch (dir) {
    case RdpDir::Left:
      x = std::int64_t{d.x} + kEdgeInset;
      break;
    case RdpDir::Right:
      // Widened to 64 bits so x + width cannot overflow; for a display at x 0, 1920 wide, x
      // becomes 1880.
      x = std::int64_t{d.x} + d.width - kEdgeInset;
      break;
    case RdpDir::Top:
      y = std::int64_t{d.y} + kEdgeInset;
      break;
    case RdpDir::Bottom:
      // Example: a display at y 0, 1080 high, puts y at 1040.
      y = std::int64_t{d.y} + d.height - kEdgeInset;
      break;
    case RdpDir::Off:
      break;
  }
}

// How far v lies outside [lo, lo + size): 0 inside.
std::int64_t distance_outside(std::int64_t v, std::int64_t lo, std::int64_t size) {
  if (v < lo) return lo - v;
  // Example: lo 100 and size 50 cover 100..149; v 150 gives 1 and v 90 gives 10.
  if (v >= lo + size) return v - (lo + size) + 1;
  return 0;
}

// The display whose `dir` edge is where the screens end on the row (Left, Right) or column (Top,
// Bottom) of (x, y), as crossing_point finds it: of the displays on that row, the one reaching
// farthest toward `dir`; on a row no display covers, of the nearest ones. For Off, the display
// holding the point, else the nearest. Null without displays.
const DisplayRect* edge_display(RdpDir dir, std::int64_t x, std::int64_t y, std::span<const DisplayRect> layout) {
  const DisplayRect* best = nullptr;
  std::int64_t best_distance = 0;
  for (const auto& d : layout) {
    std::int64_t distance = 0;
    const std::int64_t along_x = distance_outside(x, d.x, d.width), along_y = distance_outside(y, d.y, d.height);
    switch (dir) {
      case RdpDir::Left:
      case RdpDir::Right:
        // Left and Right rank displays only by how far the point's row lies from them, so a
        // display to either side covering the row scores 0.
        distance = along_y;
        break;
      case RdpDir::Top:
      case RdpDir::Bottom:
        distance = along_x;
        break;
      case RdpDir::Off:
        // Off uses the sum of both axes, so a display holding the point scores 0.
        distance = along_x + along_y;
        break;
    }
    bool better = !best || distance < best_distance;
    // On equal distance, as with several displays all covering the row, the one reaching farthest
    // toward dir wins. For Off, better stays false, so the first display found keeps the tie.
    if (best && distance == best_distance) {
      switch (dir) {
        case RdpDir::Left:
          better = d.x < best->x;
          break;
        case RdpDir::Right:
          better = std::int64_t{d.x} + d.width > std::int64_t{best->x} + best->width;
          break;
        case RdpDir::Top:
          better = d.y < best->y;
          break;
        case RdpDir::Bottom:
          better = std::int64_t{d.y} + d.height > std::int64_t{best->y} + best->height;
          break;
        case RdpDir::Off:
          break;
      }
    }
    if (better) {
      best = &d;
      best_distance = distance;
    }
  }
  return best;
}

// A display of w x h at the origin: the layout of the single-display forms.
std::array<DisplayRect, 1> one_display(std::uint32_t w, std::uint32_t h) { return {DisplayRect{0, 0, w, h}}; }

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // The shortest digits that read back as this float, laid out as a plain decimal without an
  // exponent: 1e20 is 100000000000000000000.0, 1e-7 is 0.0000001.
  char buf[64];
  // With no precision given, to_chars writes the shortest digits that read back as this float:
  // 0.25 becomes "2.5e-01".
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string sign;
  if (!sci.empty() && sci.front() == '-') {
    sign = "-";
    sci.remove_prefix(1);
  }
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // Skips an explicit '+' before the exponent, because from_chars does not accept a leading plus.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  // digits = d1 d2 d3 ..., value = d1.d2d3... x 10^exp
  const int int_len = exp + 1;
  std::string int_part, frac_part;
  if (int_len <= 0) {
    int_part = "0";
    frac_part = std::string(static_cast<std::size_t>(-int_len), '0') + digits;
  } else if (static_cast<std::size_t>(int_len) >= digits.size()) {
    int_part = digits + std::string(static_cast<std::size_t>(int_len) - digits.size(), '0');
  } else {
    // Example: "1.25e+00" has int_len 1, which splits "125" into "1" and "25".
    int_part = digits.substr(0, static_cast<std::size_t>(int_len));
    frac_part = digits.substr(static_cast<std::size_t>(int_len));
  }
  // The output always has a fraction digit: 15 becomes "15.0".
  if (frac_part.empty()) frac_part = "0";
  return sign + int_part + "." + frac_part;
}

}  // namespace

std::int32_t saturating_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  // In-range values are truncated toward zero by the cast: 3.9 gives 3 and -3.9 gives -3.
  return static_cast<std::int32_t>(v);
}

std::optional<PointF> crossing_point(RdpDir dir, PointI c, std::span<const DisplayRect> layout) {
  // For Left and Right, the span is measured along x across the displays that cover the cursor's
  // row; for Top and Bottom, along y across those covering its column.
  const bool across = dir == RdpDir::Left || dir == RdpDir::Right;
  // The desktop's span on the cursor's row (Left, Right) or column (Top, Bottom).
  const std::int64_t at = across ? c.y : c.x;
  std::optional<std::int64_t> start, end;
  for (const auto& d : layout) {
    const std::int64_t lo = across ? d.y : d.x;
    const std::int64_t extent = across ? d.height : d.width;
    // Each display's range is half-open, so a row equal to lo + extent belongs to the next display
    // down.
    if (at < lo || at >= lo + extent) continue;
    const std::int64_t from = across ? d.x : d.y;
    const std::int64_t to = from + (across ? d.width : d.height);
    start = start ? std::min(*start, from) : from;
    // Only the outer bounds are kept, so a gap between the covering displays never counts as an
    // edge.
    end = end ? std::max(*end, to) : to;
  }
  // A cursor on a row or column no display covers never crosses.
  if (!start) return std::nullopt;
  const double x = c.x, y = c.y;
  switch (dir) {
    case RdpDir::Left:
      // Example with start 0: x of 0, 1 or 2 crosses, reported at 1.
      if (c.x < *start + 3) return PointF{static_cast<double>(*start) + 1.0, y};
      break;
    case RdpDir::Right:
      // Example with end 1920: x of 1918 or 1919 crosses, reported at 1919.
      if (c.x >= *end - 2) return PointF{static_cast<double>(*end) - 1.0, y};
      break;
    case RdpDir::Top:
      if (c.y < *start + 3) return PointF{x, static_cast<double>(*start) + 1.0};
      break;
    case RdpDir::Bottom:
      if (c.y >= *end - 2) return PointF{x, static_cast<double>(*end) - 1.0};
      break;
    case RdpDir::Off:
      break;
  }
  return std::nullopt;
}

DisplayRect desktop_extent(std::span<const DisplayRect> layout) {
  if (layout.empty()) return {};
  // x1 and y1 start at the first origin and grow to the farthest right and bottom edges, all in 64
  // bits.
  std::int64_t x0 = layout.front().x, y0 = layout.front().y, x1 = x0, y1 = y0;
  for (const auto& d : layout) {
    x0 = std::min<std::int64_t>(x0, d.x);
    y0 = std::min<std::int64_t>(y0, d.y);
    x1 = std::max<std::int64_t>(x1, std::int64_t{d.x} + d.width);
    y1 = std::max<std::int64_t>(y1, std::int64_t{d.y} + d.height);
  }
  // The width and height are the 64-bit differences, saturated into u32.
  return {static_cast<std::int32_t>(x0), static_cast<std::int32_t>(y0), to_u32_size(static_cast<double>(x1 - x0)),
          to_u32_size(static_cast<double>(y1 - y0))};
}

void set_lock_anchor(PointF p) { session().set_lock_anchor(p.x, p.y); }

PointF lock_anchor() {
  auto [x, y] = session().lock_anchor();
  return {x, y};
}

std::atomic<bool>& STRICT_LOCK_ENGAGED() { return session().strict_lock_engaged(); }

// Without a cursor interface, only the engaged flag is set; the cursor does not move.
void lock_cursor_to_boundary() {
  PointF p = lock_anchor();
  if (auto c = platform::cursor()) {
    c->warp(p.x, p.y);
    c->associate(false);
  }
  STRICT_LOCK_ENGAGED().store(true);
}

void disable_strict_mouse_lock() {
  // Shares cursor_pin_mutex with pin_cursor_while_controlling, so a release cannot fall between
  // that function's state check and its pin.
  std::lock_guard lk(cursor_pin_mutex());
  if (auto c = platform::cursor()) c->associate(true);
  STRICT_LOCK_ENGAGED().store(false);
}

std::mutex& cursor_pin_mutex() {
  static auto* m = new std::mutex;  // used by the capture thread until exit: never destroyed
  return *m;
}

bool pin_cursor_while_controlling() {
  std::lock_guard lk(cursor_pin_mutex());
  // Outside MasterControl, the cursor is left alone and false is returned.
  if (get_current_state() != RemoteState::MasterControl) return false;
  lock_cursor_to_boundary();
  return true;
}

std::vector<Monitor> monitors_from(const std::vector<platform::DisplayInfo>& displays) {
  std::vector<Monitor> out;
  out.reserve(displays.size());
  for (std::size_t i = 0; i < displays.size(); ++i) {
    // The fourth field is the display's position in the list; sizes are saturated by to_u32_size,
    // with NaN or negative giving 0.
    out.push_back(Monitor{to_u32_size(displays[i].width), to_u32_size(displays[i].height), displays[i].is_main,
                          static_cast<std::uint64_t>(i)});
  }
  return out;
}

std::vector<DisplayRect> display_layout_from(const std::vector<platform::DisplayInfo>& displays) {
  std::vector<DisplayRect> out;
  out.reserve(displays.size());
  for (const auto& d : displays) {
    // Coordinates saturate into i32 and sizes into u32, so odd platform values cannot overflow the
    // casts.
    out.push_back(DisplayRect{saturating_i32(d.x), saturating_i32(d.y), to_u32_size(d.width), to_u32_size(d.height)});
  }
  return out;
}

std::vector<platform::DisplayInfo> read_display_list() {
  std::optional<std::vector<platform::DisplayInfo>> list;
  // A missing display interface and a list that fails both leave list empty, which leads to the
  // warning and an empty vector.
  if (auto d = platform::displays()) list = d->list();
  if (!list) {
    utils::print_log_throttled(utils::LogLevel::WARNING, utils::LogCategory::Common, "no-displays", "无法获取屏幕信息");
    return {};
  }
  return std::move(*list);
}

std::vector<Monitor> get_monitor_info() { return monitors_from(read_display_list()); }

// NaN counts as out of range, since both comparisons fail for it.
bool ratio_out_of_range(float r) { return !(r >= 0.0f && r <= 1.0f); }

std::string float_decimal_text(float v) { return float_text(v); }

std::string ratio_pair_text(float rx, float ry) { return "(" + float_text(rx) + ", " + float_text(ry) + ")"; }

PointI entry_point_in(RdpDir dir, float rx, float ry, std::span<const DisplayRect> layout) {
  // Example: one 1920x1080 display, Right, rx 1.0, ry 0.5. This gives x 1920 and y 540, then x
  // moves to 1880; the clamp to 40..1880 and 40..1040 keeps (1880, 540).
  const DisplayRect extent = desktop_extent(layout);
  std::int64_t x = std::int64_t{extent.x} + scaled(extent.width, rx);
  std::int64_t y = std::int64_t{extent.y} + scaled(extent.height, ry);
  const DisplayRect* d = edge_display(dir, x, y, layout);
  // With no displays, the result is (0, 0).
  if (!d) return {0, 0};
  move_inside_edge(dir, *d, x, y);
  // The clamp also pulls the other coordinate kEdgeInset inside, for when the chosen display is
  // only the nearest to the scaled point.
  return {to_i32(clamp_or_middle(x, std::int64_t{d->x} + kEdgeInset, std::int64_t{d->x} + d->width - kEdgeInset)),
          to_i32(clamp_or_middle(y, std::int64_t{d->y} + kEdgeInset, std::int64_t{d->y} + d->height - kEdgeInset))};
}

PointI entry_point(RdpDir dir, float rx, float ry, std::uint32_t w, std::uint32_t h) {
  return entry_point_in(dir, rx, ry, one_display(w, h));
}

PointI get_current_mouse_position(RdpDir dir, float rx, float ry) {
  // Out-of-range ratios are only logged; scaled still clamps them into 0..1.
  if (ratio_out_of_range(rx) || ratio_out_of_range(ry)) {
    utils::print_log_throttled(
        utils::LogLevel::WARNING, utils::LogCategory::Common, "peer-edge-ratio",
        "跨屏边缘比例超出 0~1（收到 " + ratio_pair_text(rx, ry) + "），对端很可能是未更新的旧版本，仍在发绝对像素");
  }
  return entry_point_in(dir, rx, ry, DISPLAY_LAYOUT());
}

PointI park_point_in(RdpDir dir, PointI cursor, std::span<const DisplayRect> layout) {
  std::int64_t x = cursor.x, y = cursor.y;
  const DisplayRect* d = edge_display(dir, x, y, layout);
  if (!d) return {0, 0};
  move_inside_edge(dir, *d, x, y);
  // Parking clamps to the display's full pixel range (x up to x + width - 1), not to the inset
  // range used on entry.
  return {to_i32(clamp_or_middle(x, d->x, std::int64_t{d->x} + d->width - 1)),
          to_i32(clamp_or_middle(y, d->y, std::int64_t{d->y} + d->height - 1))};
}

PointI park_point(RdpDir dir, std::uint32_t w, std::uint32_t h, std::int32_t cx, std::int32_t cy) {
  return park_point_in(dir, {cx, cy}, one_display(w, h));
}

PointI parked_position_after_give_back(RdpDir dir) {
  // Uses the live cursor position and the current display layout.
  return park_point_in(dir, current_cursor_position(), DISPLAY_LAYOUT());
}

PointI current_cursor_position() {
  auto c = platform::cursor();
  // With no cursor interface, or no position from it, the result is (0, 0).
  if (!c) return {0, 0};
  auto p = c->position();
  if (!p) return {0, 0};
  return {saturating_i32(p->first), saturating_i32(p->second)};
}

}  // namespace service::remote_desk
