// Display geometry (entry, park and pinning points), cursor pinning, and the identity records
// built from the display list. The test process shows 1920.7 x 1080 first and 1440 x 900 second
// (primary).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "global/globals.h"
#include "service/remote_desk/session/geometry.h"
#include "service/remote_desk/session/identity.h"
#include "unit/protocol/test_env.h"

namespace service::remote_desk {
void PrintTo(const PointI& p, std::ostream* os) { *os << "(" << p.x << ", " << p.y << ")"; }
}  // namespace service::remote_desk

namespace rd = service::remote_desk;
using rd::PointF;
using rd::PointI;
using rd::RdpDir;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Geometry, EntryPoints) {
  struct Case {
    RdpDir dir;
    float rx, ry;
    std::uint32_t w, h;
    PointI expected;
  };
  const Case cases[] = {
      {RdpDir::Left, 0.0f, 0.5f, 1920, 1080, {40, 540}},
      {RdpDir::Left, 0.0f, 0.0f, 1920, 1080, {40, 40}},
      {RdpDir::Left, 0.0f, 1.2f, 1920, 1080, {40, 1040}},  // treated as 1, then clamped
      {RdpDir::Right, 0.3f, 0.25f, 1920, 1080, {1880, 270}},
      {RdpDir::Top, 0.5f, 0.9f, 1920, 1080, {960, 40}},
      {RdpDir::Bottom, 0.999f, 0.1f, 1920, 1080, {1880, 1040}},
      {RdpDir::Off, 0.25f, 0.75f, 1920, 1080, {480, 810}},
      {RdpDir::Off, -3.0f, kNaN, 1920, 1080, {40, 40}},  // negative and NaN clamp low
      {RdpDir::Top, 0.0003f, 0.0f, 1920, 1080, {40, 40}},
      {RdpDir::Off, 0.5f, 0.5f, 1001, 1001, {501, 501}},  // 500.5 rounds away from zero
      // A display too small for the 40-point margin: the middle of the short side.
      {RdpDir::Left, 0.5f, 0.5f, 60, 1080, {30, 540}},
      {RdpDir::Right, 0.5f, 0.5f, 0, 0, {0, 0}},
      // Huge display: results saturate instead of overflowing.
      {RdpDir::Bottom, 1.0f, 0.5f, 4294967295u, 4294967295u, {2147483647, 2147483647}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rd::entry_point(c.dir, c.rx, c.ry, c.w, c.h), c.expected)
        << rd::dir_name(c.dir) << " " << c.rx << "," << c.ry << " on " << c.w << "x" << c.h;
  }
  // The process-wide form uses the layout: 1920 x 1080, then 1440 x 900 to its right.
  EXPECT_EQ(rd::get_current_mouse_position(RdpDir::Left, 0.0f, 0.5f), (PointI{40, 540}));
  EXPECT_EQ(rd::get_current_mouse_position(RdpDir::Right, 0.0f, 0.5f), (PointI{3320, 540}));
  EXPECT_EQ(rd::get_current_mouse_position(RdpDir::Right, 0.0f, 0.9f), (PointI{1880, 972}));
}

// The pointer enters, and is parked, 40 points inside the edge it crossed, on the monitor where
// that edge is. The ratios along the edge are over the desktop's extent, as the peer sends them.
TEST(Geometry, EntryAndParkPointsOnTheMonitorWhereTheEdgeIs) {
  using Layout = std::vector<rd::DisplayRect>;
  // Two side by side, a third under the left one: 3840 x 2160, the lower right quarter empty.
  const Layout ell{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}, {0, 1080, 1920, 1080}};
  // A 1920 x 1080 laptop centred under a 2560 x 1440 monitor.
  const Layout stacked{{0, 0, 2560, 1440}, {320, 1440, 1920, 1080}};
  // The right one lower, with rows neither covers between them (1080 .. 1199 on the left one).
  const Layout offset{{0, 0, 1920, 1080}, {1920, 1200, 1920, 1080}};
  const Layout mirrored{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  const Layout rotated{{0, 0, 1080, 1920}, {1080, 420, 1920, 1080}};
  // A monitor left of the origin.
  const Layout left_of_origin{{-1920, 0, 1920, 1080}, {0, 0, 1920, 1080}};
  struct Entry {
    const char* layout_name;
    const Layout& layout;
    RdpDir dir;
    float rx, ry;
    PointI expected;
  };
  const Entry entries[] = {
      {"L", ell, RdpDir::Right, 0.0f, 0.25f, {3800, 540}},
      {"L", ell, RdpDir::Right, 0.0f, 0.75f, {1880, 1620}},
      {"L", ell, RdpDir::Bottom, 0.25f, 0.0f, {960, 2120}},
      {"L", ell, RdpDir::Bottom, 0.75f, 0.0f, {2880, 1040}},
      {"L", ell, RdpDir::Left, 0.0f, 0.75f, {40, 1620}},
      {"L", ell, RdpDir::Top, 0.75f, 0.0f, {2880, 40}},
      {"L", ell, RdpDir::Right, 0.0f, 1.0f, {1880, 2120}},  // the last row: inside the lower monitor
      {"stacked", stacked, RdpDir::Bottom, 0.5f, 0.0f, {1280, 2480}},
      {"stacked", stacked, RdpDir::Bottom, 0.05f, 0.0f, {128, 1400}},  // left of the laptop
      {"stacked", stacked, RdpDir::Top, 0.5f, 0.0f, {1280, 40}},
      {"stacked", stacked, RdpDir::Right, 0.0f, 0.8f, {2200, 2016}},
      {"stacked", stacked, RdpDir::Left, 0.0f, 0.8f, {360, 2016}},
      {"stacked", stacked, RdpDir::Bottom, 1.0f, 0.0f, {2520, 1400}},  // past the laptop's side: the monitor
      {"offset", offset, RdpDir::Right, 0.0f, 0.4825f, {1880, 1040}},  // row 1100: the nearest monitor
      {"offset", offset, RdpDir::Right, 0.0f, 0.75f, {3800, 1710}},
      {"mirrored", mirrored, RdpDir::Right, 0.0f, 0.5f, {1880, 540}},
      {"rotated", rotated, RdpDir::Right, 0.0f, 0.1f, {1040, 192}},
      {"rotated", rotated, RdpDir::Right, 0.0f, 0.5f, {2960, 960}},
      {"left of origin", left_of_origin, RdpDir::Left, 0.0f, 0.5f, {-1880, 540}},
      {"left of origin", left_of_origin, RdpDir::Right, 0.0f, 0.5f, {1880, 540}},
      {"left of origin", left_of_origin, RdpDir::Bottom, 0.25f, 0.0f, {-960, 1040}},
      {"none", Layout{}, RdpDir::Right, 0.0f, 0.5f, {0, 0}},
  };
  for (const auto& e : entries) {
    EXPECT_EQ(rd::entry_point_in(e.dir, e.rx, e.ry, e.layout), e.expected)
        << e.layout_name << " " << rd::dir_name(e.dir) << " " << e.rx << "," << e.ry;
  }
  struct Park {
    const char* layout_name;
    const Layout& layout;
    RdpDir dir;
    PointI cursor, expected;
  };
  const Park parks[] = {
      {"L", ell, RdpDir::Right, {3839, 500}, {3800, 500}},
      {"L", ell, RdpDir::Right, {1919, 1600}, {1880, 1600}},
      {"L", ell, RdpDir::Bottom, {500, 2159}, {500, 2120}},
      {"L", ell, RdpDir::Bottom, {3000, 1079}, {3000, 1040}},
      {"L", ell, RdpDir::Left, {2, 1500}, {40, 1500}},
      {"L", ell, RdpDir::Right, {1919, 1080}, {1880, 1080}},  // the lower monitor's first row
      {"stacked", stacked, RdpDir::Left, {320, 2000}, {360, 2000}},
      {"stacked", stacked, RdpDir::Bottom, {1000, 2519}, {1000, 2480}},
      {"stacked", stacked, RdpDir::Bottom, {100, 1439}, {100, 1400}},
      {"stacked", stacked, RdpDir::Top, {2500, 0}, {2500, 40}},
      {"stacked", stacked, RdpDir::Right, {2239, 2000}, {2200, 2000}},
      {"offset", offset, RdpDir::Right, {3839, 2279}, {3800, 2279}},
      {"offset", offset, RdpDir::Right, {3000, 1150}, {3800, 1200}},  // between the rows: the nearer monitor
      {"offset", offset, RdpDir::Off, {3000, 100}, {1919, 100}},      // kept on the nearest monitor
      {"offset", offset, RdpDir::Off, {1998, 1100}, {1919, 1079}},    // as near to both: the first listed
      {"none", Layout{}, RdpDir::Right, {5, 5}, {0, 0}},
  };
  for (const auto& p : parks) {
    EXPECT_EQ(rd::park_point_in(p.dir, p.cursor, p.layout), p.expected)
        << p.layout_name << " " << rd::dir_name(p.dir) << " " << p.cursor.x << "," << p.cursor.y;
  }
}

TEST(Geometry, RatioWarningText) {
  EXPECT_TRUE(rd::ratio_out_of_range(1.2f));
  EXPECT_TRUE(rd::ratio_out_of_range(-0.0001f));
  EXPECT_TRUE(rd::ratio_out_of_range(kNaN));
  EXPECT_FALSE(rd::ratio_out_of_range(0.0f));
  EXPECT_FALSE(rd::ratio_out_of_range(1.0f));
  EXPECT_EQ(rd::ratio_pair_text(1.2f, 0.5f), "(1.2, 0.5)");
  EXPECT_EQ(rd::ratio_pair_text(2.0f, 0.1f), "(2.0, 0.1)");
  EXPECT_EQ(rd::ratio_pair_text(kNaN, -std::numeric_limits<float>::infinity()), "(NaN, -inf)");
  // Plain decimals only, whatever the magnitude.
  EXPECT_EQ(rd::ratio_pair_text(1e20f, 1e-7f), "(100000000000000000000.0, 0.0000001)");
  EXPECT_EQ(rd::ratio_pair_text(-0.0f, 3.0e9f), "(-0.0, 3000000000.0)");
}

TEST(Geometry, ParkPoints) {
  struct Case {
    RdpDir dir;
    std::uint32_t w, h;
    std::int32_t cx, cy;
    PointI expected;
  };
  const Case cases[] = {
      {RdpDir::Bottom, 1920, 1080, 700, 5, {700, 1040}},
      {RdpDir::Bottom, 1920, 1080, 2500, 5, {1919, 1040}},  // x clamped to 0 .. w-1
      {RdpDir::Bottom, 1920, 1080, -30, 5, {0, 1040}},
      {RdpDir::Left, 1920, 1080, 900, 2000, {40, 1079}},
      {RdpDir::Right, 1920, 1080, 900, 300, {1880, 300}},
      {RdpDir::Top, 1920, 1080, 900, 300, {900, 40}},
      {RdpDir::Off, 1920, 1080, 3000, -1, {1919, 0}},
      {RdpDir::Right, 30, 20, 5, 5, {0, 5}},  // narrower than 40: w-40 clamps to 0
      {RdpDir::Off, 0, 0, 5, 5, {0, 0}},      // no display at all
      {RdpDir::Off,
       1920,
       1080,
       std::numeric_limits<std::int32_t>::min(),
       std::numeric_limits<std::int32_t>::max(),
       {0, 1079}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rd::park_point(c.dir, c.w, c.h, c.cx, c.cy), c.expected) << rd::dir_name(c.dir) << " " << c.cx;

  // Process-wide: on the layout. The cursor's column ends with the second display, 900 high.
  protocol_test::cursor()->set_position(std::pair{3000.9, 77.6});
  EXPECT_EQ(rd::parked_position_after_give_back(RdpDir::Bottom), (PointI{3000, 860}));
  protocol_test::cursor()->set_position(std::nullopt);  // unknown position: (0, 0)
  EXPECT_EQ(rd::parked_position_after_give_back(RdpDir::Left), (PointI{40, 0}));
}

TEST(Geometry, PinningPointsAndCursorLock) {
  const std::vector<rd::DisplayRect> one{{0, 0, 1920, 1080}}, wide{{0, 0, 3000, 1200}};
  EXPECT_EQ(rd::crossing_point(RdpDir::Left, {2, 20}, one), (PointF{1.0, 20}));
  EXPECT_EQ(rd::crossing_point(RdpDir::Right, {2998, 20}, wide), (PointF{2999.0, 20}));
  EXPECT_EQ(rd::crossing_point(RdpDir::Top, {10, 2}, wide), (PointF{10, 1.0}));
  EXPECT_EQ(rd::crossing_point(RdpDir::Bottom, {10, 1198}, wide), (PointF{10, 1199.0}));
  EXPECT_FALSE(rd::crossing_point(RdpDir::Off, {0, 0}, wide));
  // Process-wide: the two displays stand side by side, 3360 wide; the second is 900 high.
  EXPECT_EQ(rd::DISPLAY_LAYOUT(), (std::vector<rd::DisplayRect>{{0, 0, 1920, 1080}, {1920, 0, 1440, 900}}));
  EXPECT_EQ(rd::crossing_point(RdpDir::Right, {3359, 6}, rd::DISPLAY_LAYOUT()), (PointF{3359.0, 6}));
  EXPECT_EQ(rd::crossing_point(RdpDir::Bottom, {5, 1079}, rd::DISPLAY_LAYOUT()), (PointF{5, 1079.0}));
  EXPECT_EQ(rd::crossing_point(RdpDir::Bottom, {2000, 899}, rd::DISPLAY_LAYOUT()), (PointF{2000, 899.0}));

  auto cur = protocol_test::cursor();
  cur->clear();
  rd::set_lock_anchor({3359.0, 500.0});
  rd::lock_cursor_to_boundary();
  EXPECT_TRUE(rd::STRICT_LOCK_ENGAGED().load());
  EXPECT_EQ(cur->warps(), (std::vector<std::pair<double, double>>{{3359.0, 500.0}}));
  EXPECT_EQ(cur->associations(), std::vector<bool>{false});
  rd::disable_strict_mouse_lock();
  EXPECT_FALSE(rd::STRICT_LOCK_ENGAGED().load());
  EXPECT_EQ(cur->associations(), (std::vector<bool>{false, true}));
}

TEST(Geometry, DisplayListAndTotals) {
  std::vector<platform::DisplayInfo> d{{1920.9, 1080, false}, {-5, std::nan(""), true}, {1e12, 10, false}};
  EXPECT_EQ(rd::monitors_from(d),
            (std::vector<rd::Monitor>{{1920, 1080, false, 0}, {0, 0, true, 1}, {4294967295u, 10, false, 2}}));
  std::vector<platform::DisplayInfo> placed{{1920.9, 1080, false, -1920.5, 0}, {2560, 1440, true, 0, 1e12}};
  EXPECT_EQ(rd::display_layout_from(placed),
            (std::vector<rd::DisplayRect>{{-1920, 0, 1920, 1080}, {0, 2147483647, 2560, 1440}}));
  EXPECT_EQ(rd::desktop_extent(std::vector<rd::DisplayRect>{{0, 0, 1920, 1080}, {1920, 0, 1440, 900}}),
            (rd::DisplayRect{0, 0, 3360, 1080}));
  EXPECT_EQ(rd::desktop_extent(std::vector<rd::DisplayRect>{{100, 1080, 1366, 768}, {0, 0, 2560, 1440}}),
            (rd::DisplayRect{0, 0, 2560, 1848}));
  EXPECT_EQ(rd::desktop_extent(std::vector<rd::DisplayRect>{{100, 200, 1920, 1080}, {2020, 300, 1280, 1024}}),
            (rd::DisplayRect{100, 200, 3200, 1124}));
  EXPECT_EQ(rd::desktop_extent({}), (rd::DisplayRect{}));

  // Resolution rule: first primary, else first, else none.
  EXPECT_EQ(rd::screen_resolution_of({{1, 2, false, 0}, {3, 4, true, 1}, {5, 6, true, 2}}),
            (rd::ScreenResolution{3, 4}));
  EXPECT_EQ(rd::screen_resolution_of({{1, 2, false, 0}, {3, 4, false, 1}}), (rd::ScreenResolution{1, 2}));
  EXPECT_FALSE(rd::screen_resolution_of({}));

  // An unreadable display list gives no displays.
  auto fake = protocol_test::displays();
  auto before = fake->list();
  fake->set({}, false);
  EXPECT_TRUE(rd::get_monitor_info().empty());
  fake->set(*before);

  // The process-wide list is read once and keeps the system's order.
  EXPECT_EQ(rd::MONITORS_INFO(), (std::vector<rd::Monitor>{{1920, 1080, false, 0}, {1440, 900, true, 1}}));
  EXPECT_EQ(rd::DISPLAY_LAYOUT().size(), 2u);
  fake->set({{800, 600, true}});
  EXPECT_EQ(rd::MONITORS_INFO().size(), 2u);
  fake->set(*before);
}

TEST(Identity, LocalRecords) {
  auto peer = rd::PeerClient::local("192.168.1.20");
  EXPECT_EQ(peer.addr, "192.168.1.20");
  EXPECT_EQ(peer.device_id, global::DEVICE_ID());
  EXPECT_EQ(peer.name, global::HOST_NAME());
  EXPECT_EQ(peer.os_info, global::OS_INFO());
  EXPECT_EQ(peer.screen_resolution, (rd::ScreenResolution{1440, 900}));  // the primary, second display
  EXPECT_FALSE(peer.interface_name || peer.network_type || peer.mac_address || peer.session_id || peer.remember);

  auto pair = rd::RdpRequestPairInfo::local("", rd::PROCESS_SESSION_ID(), RdpDir::Right, std::nullopt, true);
  EXPECT_EQ(pair.monitors, rd::MONITORS_INFO());
  EXPECT_EQ(pair.monitors[0].index, 0u);
  EXPECT_EQ(pair.screen_resolution, (rd::ScreenResolution{1440, 900}));
  EXPECT_EQ(pair.device_id, global::DEVICE_ID());
  EXPECT_EQ(pair.session_id, rd::PROCESS_SESSION_ID());
  EXPECT_FALSE(pair.trust_uuid);
  EXPECT_TRUE(pair.automatic);
  EXPECT_EQ(pair.dir, RdpDir::Right);

  // new_ takes the screen size from this computer, never from the monitors argument.
  auto other = rd::RdpRequestPairInfo::new_({{10, 10, true, 0}}, "o", "", "n", std::nullopt, std::nullopt, RdpDir::Off,
                                            std::nullopt, false);
  EXPECT_EQ(other.screen_resolution, (rd::ScreenResolution{1440, 900}));
  EXPECT_EQ(sjson::to_string(other).find("device_id"), std::string::npos);

  EXPECT_EQ(rd::PeerClient::create_by_addr("1.2.3.4"), [] {
    rd::PeerClient p;
    p.addr = "1.2.3.4";
    return p;
  }());
}

TEST(Identity, SessionIdAndDeviceInfo) {
  const auto& id = rd::PROCESS_SESSION_ID();
  EXPECT_EQ(id.substr(0, id.find('-')), std::to_string(::getpid()));
  EXPECT_EQ(&id, &rd::PROCESS_SESSION_ID());
  EXPECT_EQ(rd::make_session_id(12, std::nullopt), "12-0");
  // Nanosecond counts beyond 64 bits are written whole.
  unsigned __int128 big = static_cast<unsigned __int128>(1) << 64;
  EXPECT_EQ(rd::make_session_id(7, big), "7-18446744073709551616");
  EXPECT_EQ(rd::make_session_id(7, 1700000000123456789ull), "7-1700000000123456789");

  auto info = rd::get_local_device_info();
  EXPECT_EQ(sjson::dump(rd::local_device_info_value(info)),
            sjson::dump(sjson::OJson{{"device_id", global::DEVICE_ID()},
                                     {"name", global::HOST_NAME()},
                                     {"os_info", global::OS_INFO()},
                                     {"screen_resolution", {{"width", 1440}, {"height", 900}}}}));
  info.screen_resolution.reset();
  auto text = sjson::dump(rd::local_device_info_value(info));
  EXPECT_NE(text.find(R"("screen_resolution":null})"), std::string::npos) << text;
}

}  // namespace
