// The key-press watcher: which binding an event runs, through the recording launcher; and the
// whole chain from a scripted device's report to the opened URL.
#include <boost/asio/co_spawn.hpp>

#include <fstream>
#include <future>

#include "fixture.h"
#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/button_blocker.h"
#include "platform/fake/fake_capture.h"
#include "platform/fake/fake_launcher.h"
#include "real_descriptors.h"
#include "service/devices/install.h"
#include "service/devices/key_press.h"
#include "service/devices/mouse_block.h"
#include "service/installed/receiver_map.h"
#include "service/installed/settings.h"
#include "service/installed/settings_refresh.h"
#include "service/remote_desk/input/control_period.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/settings_faults.h"
#include "support/temp_dir.h"

namespace {

using namespace devtest;
namespace si = service::installed;
namespace mac = service::device_listener::mac;
using platform::fake::FakeLauncher;
using types::GlobalInsideEvent;
using Launches = std::vector<FakeLauncher::Launch>;

constexpr std::uint32_t kKeyboard = 0x1A2B0101;
constexpr std::uint32_t kMouse = 0x1A2B0202;
constexpr std::uint32_t kReceiver = 0x1A2B0909;

si::MervidKeyBind url(std::string u) {
  return {si::MervidOptType::Url, types::Installed{"Page", std::move(u), "", "Unknown"}};
}

class KeyPress : public DeviceWorld {
 protected:
  void SetUp() override {
    DeviceWorld::SetUp();
    global::set_data_dir_for_tests(tmp_.path() / ".Orvantis_Screen");
    launcher = std::make_shared<FakeLauncher>();
    platform::set_launcher(launcher);
    si::clear_receiver_map_for_tests();
    app_path = (tmp_.path() / "editor").string();
    std::ofstream(app_path) << "#!/bin/sh\n";
  }
  void TearDown() override {
    si::stop_key_press_watcher_for_tests();
    si::stop_settings_refresh();
    si::clear_receiver_map_for_tests();
    platform::set_launcher(nullptr);
    DeviceWorld::TearDown();
  }
  void bind(std::map<std::uint32_t, si::KeyBinds> keys) {
    si::MervidKeyJsonConf conf;
    conf.keys = std::move(keys);
    ASSERT_TRUE(si::MervidKeyJsonConf::save_to_file(conf));
  }
  static void connect(std::vector<std::pair<std::string, std::uint32_t>> devices) {
    types::CONNECTED_DEVICES().write([&](auto& l) {
      for (auto& [name, vp] : devices) {
        types::OrvantisDeviceInfo d;
        d.device_name = name;
        d.vp_id = vp;
        l.push_back(d);
      }
    });
  }
  Launches run(const GlobalInsideEvent& e) {
    launcher->clear();
    si::handle_key_event(e);
    return launcher->launches();
  }

  testsupport::TempDir tmp_;
  std::shared_ptr<FakeLauncher> launcher;
  std::string app_path;
};

TEST(DeviceKeyText, SplitsVpIdAndKeyAndNamesHookKeys) {
  EXPECT_EQ(si::split_device_key("439025921,0x00E9"), (std::pair<std::uint32_t, std::string>{439025921, "0x00E9"}));
  EXPECT_EQ(si::split_device_key("7,MOUSE_LEFT,extra"), (std::pair<std::uint32_t, std::string>{7, "MOUSE_LEFT"}));
  EXPECT_EQ(si::split_device_key("4294967295,K"), (std::pair<std::uint32_t, std::string>{4294967295u, "K"}));
  for (const char* bad : {"4294967296,K", "12", ",K", "-1,K", "+1,K", " 1,K", "0x10,K", ""})
    EXPECT_EQ(si::split_device_key(bad), std::nullopt) << bad;
  EXPECT_EQ(si::hook_key_text({"KeyA", 0, false}), "KEYA");
  EXPECT_EQ(si::hook_key_text({"ShiftLeft", 56, false}), "SHIFTLEFT");
  EXPECT_EQ(si::hook_key_text({"", 52, false}), "UNKNOWN(52)");
  EXPECT_EQ(si::hook_key_text({"Unknown", 108, false}), "UNKNOWN(108)");
}

TEST_F(KeyPress, HidKeysAreLookedUpInLowerCaseAndRunTheFirstBindingOnly) {
  bind({{kKeyboard,
         {{"0x00e9", {url("https://example.org/a"), url("https://example.org/b")}},
          {"0x0223", {{si::MervidOptType::App, {"Editor", app_path, "", "Unknown"}}}},
          {"0x0224", {}},
          {"0x0225", {{si::MervidOptType::Dir, {"D", "/tmp", "", ""}}, url("https://example.org/never")}}}}});
  EXPECT_EQ(run(GlobalInsideEvent::hid_key(kKeyboard, 0x00E9)), (Launches{{"url", "https://example.org/a"}}));
  EXPECT_EQ(run(GlobalInsideEvent::hid_key(kKeyboard, 0x0223)), (Launches{{"app", app_path}}));
  EXPECT_EQ(run(GlobalInsideEvent::hid_key(kKeyboard, 0x0224)), Launches{});  // empty list
  EXPECT_EQ(run(GlobalInsideEvent::hid_key(kKeyboard, 0x0225)), Launches{});  // Dir: logged only
  EXPECT_EQ(run(GlobalInsideEvent::hid_key(kMouse, 0x00E9)), Launches{});     // other device
  EXPECT_EQ(run({types::GlobalInsideEvtType::HidKey, std::string("x,0x00E9")}), Launches{});
  EXPECT_EQ(run({types::GlobalInsideEvtType::HidKey, std::uint32_t{5}}), Launches{});  // wrong payload type
}

TEST_F(KeyPress, MouseKeysFollowTheReceiverMap) {
  bind({{kMouse, {{"MOUSE_4", {url("https://example.org/device")}}}},
        {kReceiver,
         {{"MOUSE_4", {url("https://example.org/receiver")}}, {"MOUSE_5", {url("https://example.org/r5")}}}}});
  // Unmapped: the receiver's own bindings.
  EXPECT_EQ(run(GlobalInsideEvent::hid_mouse_key(kReceiver, "MOUSE_4")),
            (Launches{{"url", "https://example.org/receiver"}}));
  si::set_receiver_vpid_map({kReceiver, kMouse, std::nullopt});
  EXPECT_EQ(run(GlobalInsideEvent::hid_mouse_key(kReceiver, "MOUSE_4")),
            (Launches{{"url", "https://example.org/device"}}));
  // Mapped: the receiver's own binding is not consulted.
  EXPECT_EQ(run(GlobalInsideEvent::hid_mouse_key(kReceiver, "MOUSE_5")), Launches{});
  EXPECT_EQ(si::resolve_mouse_vpid(kReceiver, "MOUSE_5"), (std::pair<bool, std::uint32_t>{false, kMouse}));
  EXPECT_EQ(si::resolve_mouse_vpid(kMouse, "MOUSE_4"), (std::pair<bool, std::uint32_t>{true, kMouse}));
  // Mouse key names keep their case.
  EXPECT_EQ(run(GlobalInsideEvent::hid_mouse_key(kMouse, "mouse_4")), Launches{});
}

TEST_F(KeyPress, HookPressesRunOncePerDeviceModelAndSkipControllers) {
  bind({{kKeyboard, {{"KEYA", {url("https://example.org/k")}}}},
        {kMouse, {{"KEYA", {url("https://example.org/m")}}}},
        {kReceiver,
         {{"KEYA", {url("https://example.org/controller")}}, {"0x00e9", {url("https://example.org/c-hid")}}}}});
  connect(
      {{"K1 Keyboard", kKeyboard}, {"K1 Keyboard 2", kKeyboard}, {"M1 Mouse", kMouse}, {"Game Controller", kReceiver}});
  EXPECT_EQ(run(GlobalInsideEvent::hook_key("KeyA", 0, false)),
            (Launches{{"url", "https://example.org/k"}, {"url", "https://example.org/m"}}));
  EXPECT_EQ(run(GlobalInsideEvent::hook_key("KeyA", 0, true)), Launches{});  // release
  // A "Controller" still runs its own HID bindings; "controller" in lower case is no controller.
  EXPECT_EQ(run(GlobalInsideEvent::hid_key(kReceiver, 0x00E9)), (Launches{{"url", "https://example.org/c-hid"}}));
  types::CONNECTED_DEVICES().write([](auto& l) { l.back().device_name = "game controller"; });
  EXPECT_EQ(run(GlobalInsideEvent::hook_key("KeyA", 0, false)).size(), 3u);
}

// The button grab's refresh reads the file; presses answer from the settings last read or saved:
// while the file cannot be read, they answer with those and the file stays where it is.
TEST_F(KeyPress, PressesAndTheButtonBlockerLeaveAFileThatCannotBeReadInPlace) {
  bind({{kKeyboard, {{"0x00e9", {url("https://example.org/volume")}}}},
        {kMouse, {{"MOUSE_RIGHT", {url("https://example.org/right")}}}}});
  const auto file = tmp_.path() / ".Orvantis_Screen" / "mervid.json";
  const std::string before = testsupport::read_all(file);
  testsupport::SettingsFileFaults faults;
  faults.read_error = EMFILE;
  mac::MOUSE_DEFAULT_BLOCK_UNTIL().clear();
  EXPECT_EQ(mac::x_buttons_for(mac::bound_mouse_names()), std::vector<unsigned>{3});
  mac::mark_mouse_default_block(kMouse, "MOUSE_RIGHT");
  EXPECT_TRUE(mac::decide_press(3, false));
  mac::MOUSE_DEFAULT_BLOCK_UNTIL().clear();
  EXPECT_EQ(run(GlobalInsideEvent::hid_key(kKeyboard, 0x00E9)), (Launches{{"url", "https://example.org/volume"}}));
  EXPECT_EQ(run(GlobalInsideEvent::hid_mouse_key(kMouse, "MOUSE_RIGHT")),
            (Launches{{"url", "https://example.org/right"}}));
  EXPECT_EQ(faults.reads.load(), 1) << "only the refresh reads the file, never a press";
  EXPECT_EQ(testsupport::read_all(file), before);
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) EXPECT_NE(e.path().extension(), ".bad");
}

// A save held in its write (a disk slow to take it) holds the settings' lock meanwhile. Every lookup
// of a press decided then answers at once from the settings last published: the blocker's mark
// (which receiver, bound or not), the binding the watcher runs (which binding), so the grabbed
// press of the same click never gives up on its mark and replays beside the binding. Once the save
// is published, the next press follows it.
TEST_F(KeyPress, APressIsDecidedWhileASaveIsHeldInItsWrite) {
  bind({{kMouse, {{"MOUSE_RIGHT", {url("https://example.org/right")}}}},
        {kKeyboard, {{"0x00e9", {url("https://example.org/volume")}}}}});
  si::set_receiver_vpid_map({kReceiver, kMouse, std::nullopt});
  struct Decided {
    bool right_blocked = false, left_blocked = false;
    Launches right, left, volume;
  };
  const auto press_all = [&] {
    Decided d;
    mac::MOUSE_DEFAULT_BLOCK_UNTIL().clear();
    mac::mark_mouse_default_block(kReceiver, "MOUSE_RIGHT");
    mac::mark_mouse_default_block(kReceiver, "MOUSE_LEFT");
    d.right_blocked = mac::decide_press(3, false);
    d.left_blocked = mac::decide_press(1, false);
    d.right = run(GlobalInsideEvent::hid_mouse_key(kReceiver, "MOUSE_RIGHT"));
    d.left = run(GlobalInsideEvent::hid_mouse_key(kReceiver, "MOUSE_LEFT"));
    d.volume = run(GlobalInsideEvent::hid_key(kKeyboard, 0x00E9));
    mac::MOUSE_DEFAULT_BLOCK_UNTIL().clear();
    return d;
  };
  testsupport::Gate write;
  struct HookRemoved {
    ~HookRemoved() { si::set_settings_file_hook_for_tests(nullptr); }
  } removed;
  si::set_settings_file_hook_for_tests([&](si::SettingsFileStep step) {
    if (step == si::SettingsFileStep::Write) write.pass();
  });
  auto save = std::async(std::launch::async, [] {
    return si::update_quick_start([](si::MervidKeyJsonConf& conf) {
      conf.keys[kMouse]["MOUSE_RIGHT"] = {url("https://example.org/changed")};
      conf.keys[kMouse]["MOUSE_LEFT"] = {url("https://example.org/left")};
      conf.keys.erase(kKeyboard);
      return true;
    });
  });
  ASSERT_TRUE(write.wait_until_inside());
  // On a thread of its own: a press that waited for the save would wait until the release below.
  auto during = std::async(std::launch::async, press_all);
  const bool decided_meanwhile = during.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  write.release();
  ASSERT_EQ(save.get(), si::UpdateResult::Saved);
  ASSERT_TRUE(decided_meanwhile) << "a press waited for the save";
  const Decided before = during.get();
  EXPECT_TRUE(before.right_blocked);
  EXPECT_FALSE(before.left_blocked);
  EXPECT_EQ(before.right, (Launches{{"url", "https://example.org/right"}}));
  EXPECT_EQ(before.left, Launches{});
  EXPECT_EQ(before.volume, (Launches{{"url", "https://example.org/volume"}}));

  const Decided after = press_all();
  EXPECT_TRUE(after.right_blocked);
  EXPECT_TRUE(after.left_blocked);
  EXPECT_EQ(after.right, (Launches{{"url", "https://example.org/changed"}}));
  EXPECT_EQ(after.left, (Launches{{"url", "https://example.org/left"}}));
  EXPECT_EQ(after.volume, Launches{});
}

// A change another program makes to the file reaches the presses through the next read off their
// path, the button blocker's refresh: until then they answer from the settings last read.
TEST_F(KeyPress, AChangeMadeOutsideReachesThePressesAtTheBlockersNextRefresh) {
  bind({{kKeyboard, {{"0x00e9", {url("https://example.org/volume")}}}}});
  si::GlobalJson edited = si::GlobalJson::read_from_file();
  edited.quick_start.keys[kKeyboard]["0x00e9"] = {url("https://example.org/edited")};
  edited.quick_start.keys[kMouse]["MOUSE_RIGHT"] = {url("https://example.org/right")};
  testsupport::write_all(tmp_.path() / ".Orvantis_Screen" / "mervid.json", si::settings_text(edited));
  EXPECT_EQ(run(GlobalInsideEvent::hid_key(kKeyboard, 0x00E9)), (Launches{{"url", "https://example.org/volume"}}));
  EXPECT_EQ(mac::x_buttons_for(mac::bound_mouse_names()), std::vector<unsigned>{3});
  EXPECT_EQ(run(GlobalInsideEvent::hid_key(kKeyboard, 0x00E9)), (Launches{{"url", "https://example.org/edited"}}));
  EXPECT_TRUE(si::resolve_mouse_vpid(kMouse, "MOUSE_RIGHT").first);
}

// The button blocker as the X11 one runs its refresh: it asks for the buttons to grab only while it
// does not stand aside.
class RefreshingBlocker : public platform::ButtonBlocker {
 public:
  bool start(platform::ButtonBlockHooks h) override {
    hooks = std::move(h);
    return true;
  }
  void stop() override {}
  void refresh() {
    if (!hooks.stand_aside()) grabbed = hooks.buttons();
  }
  platform::ButtonBlockHooks hooks;
  std::optional<std::vector<unsigned>> grabbed;
};

void run_step(boost::asio::awaitable<void> (*step)()) {
  std::promise<void> done;
  boost::asio::co_spawn(lib::Runtime::global().io(), step(), [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
}

// A change another program makes to the file (an edit of the same size) reaches the presses at the
// settings refresher's next look, whatever the
// button blocker does: with none running (no X display), and while this computer controls its peer,
// when the blocker stands aside (the session's grab owns the pointer) and asks for nothing.
TEST_F(KeyPress, AChangeMadeOutsideReachesThePressesWithNoBlockerAndWhileControllingThePeer) {
  struct Case {
    const char* name;
    bool controlling;
  };
  for (const Case c : {Case{"no blocker running", false}, Case{"controlling the peer, the blocker aside", true}}) {
    SCOPED_TRACE(c.name);
    bind({{kKeyboard, {{"0x00e9", {url("https://example.org/volume")}}}}});
    const auto blocker = c.controlling ? std::make_shared<RefreshingBlocker>() : nullptr;
    platform::set_button_blocker(blocker);
    mac::reset_blocker_for_tests();
    mac::watch_mouse_default_event_blocker();
    platform::fake::FakeCaptureSource capture;
    service::remote_desk::ControlPeriod period(capture);
    if (c.controlling) {
      ASSERT_TRUE(period.begin());
    }
    run_step(&service::devices::key_press_step);  // as the program starts: the watcher, the refresher
    EXPECT_EQ(run(GlobalInsideEvent::hid_key(kKeyboard, 0x00E9)), (Launches{{"url", "https://example.org/volume"}}));

    const auto file = tmp_.path() / ".Orvantis_Screen" / "mervid.json";
    std::string text = testsupport::read_all(file);
    text.replace(text.find("example.org/volume"), 18, "example.org/edited");
    // Through a new file, as an editor saves: the refresher runs meanwhile, and a read that met the
    // file half written is another matter (the read's rules for a file that changes under it).
    testsupport::write_all(file.string() + ".new", text);
    std::filesystem::rename(file.string() + ".new", file);
    if (blocker) blocker->refresh();
    ASSERT_TRUE(si::settings_refresh_look_now_for_tests());
    EXPECT_EQ(run(GlobalInsideEvent::hid_key(kKeyboard, 0x00E9)), (Launches{{"url", "https://example.org/edited"}}));
    // Unasked, the refresher's own looks (every 500 ms) bring the next change as well.
    text.replace(text.find("example.org/edited"), 18, "example.org/second");
    testsupport::write_all(file.string() + ".new", text);
    std::filesystem::rename(file.string() + ".new", file);
    EXPECT_TRUE(eventually([] {
      const auto settings = si::published_settings();
      return settings->quick_start.keys.at(kKeyboard).at("0x00e9").front().opt_data.path ==
             "https://example.org/second";
    }));
    if (blocker) {
      EXPECT_TRUE(blocker->hooks.stand_aside());
      EXPECT_EQ(blocker->grabbed, std::nullopt) << "the blocker holds no grab while this computer controls its peer";
    }
    period.end();
    si::stop_settings_refresh();
    mac::reset_blocker_for_tests();
    platform::set_button_blocker(nullptr);
  }
}

// A scripted keyboard's key press opens its bound URL through the whole chain: backend, registry,
// reader, channel, watcher, launcher.
TEST_F(KeyPress, ScriptedDeviceKeyPressOpensItsBoundUrl) {
  bind({{kKeyboard, {{"0x00e9", {url("https://example.org/volume")}}}},
        {kMouse, {{"MOUSE_RIGHT", {url("https://example.org/right")}}}}});
  hid->attach({consumer("K1 Keyboard", 1), mouse("M1 Mouse", 2)});
  run_step(&service::devices::device_scan_step);
  run_step(&service::devices::key_press_step);
  ASSERT_TRUE(opened("/dev/hidraw1") && opened("/dev/hidraw2"));

  hid->push_report("/dev/hidraw1", {0x02, 0xE9, 0x00});
  hid->push_report("/dev/hidraw1", {0x02, 0x00, 0x00});
  ASSERT_TRUE(eventually([&] { return launcher->launches() == Launches{{"url", "https://example.org/volume"}}; }));

  hid->push_report("/dev/hidraw2", {0x00, 0x00, 0x00, 0x00});
  hid->push_report("/dev/hidraw2", {0x02, 0x00, 0x00, 0x00});
  ASSERT_TRUE(eventually([&] { return launcher->launches().size() == 2; }));
  EXPECT_EQ(launcher->launches()[1], (FakeLauncher::Launch{"url", "https://example.org/right"}));

  // Plugged in later: found by the hot-plug watcher and read as well.
  hid->plug({consumer("K1 Keyboard", 3)});
  ASSERT_TRUE(eventually([&] { return running(service::device_listener::ReaderKind::Keyboard) == 2u; }));
  ASSERT_TRUE(opened("/dev/hidraw3"));
  hid->push_report("/dev/hidraw3", {0x02, 0xE9, 0x00});
  ASSERT_TRUE(eventually([&] { return launcher->launches().size() == 3; }));
  EXPECT_TRUE(hid->reports_drained("/dev/hidraw1"));
}

// A receiver's keyboard shares its node with the receiver's sleep and media keys. Typing Ctrl+C
// on it runs no binding (the system types it), though its modifier byte and key code look like
// the sleep key's code and another's; the sleep key itself still opens its page, once.
TEST_F(KeyPress, TypingOnAReceiversKeyboardRunsNoBinding) {
  bind({{kReceiver,
         {{"0x0001", {url("https://example.org/sleep")}},
          {"0x0601", {url("https://example.org/c")}},
          {"0x00e9", {url("https://example.org/volume")}}}}});
  hid->set_report_descriptor("/dev/hidraw1", real::receiver_paired_node());
  hid->attach({hid_iface("R1 Receiver", 1, kVidA, 0x0909, 0, 0)});  // listed from its descriptor
  run_step(&service::devices::device_scan_step);
  run_step(&service::devices::key_press_step);
  ASSERT_TRUE(opened("/dev/hidraw1", 2));

  for (std::vector<std::uint8_t> report : {
           std::vector<std::uint8_t>{0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // Left Ctrl
           {0x01, 0x01, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00},                           // Ctrl+C
           {0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},                           // C let go
           {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},                           // Ctrl let go
           {0x04, 0x01},                                                               // sleep
           {0x04, 0x00},
           {0x03, 0xE9, 0x00, 0x00, 0x00},  // volume up: the last, so every press before it has run
       })
    hid->push_report("/dev/hidraw1", report);
  ASSERT_TRUE(eventually([&] {
    const auto l = launcher->launches();
    return !l.empty() && l.back() == FakeLauncher::Launch{"url", "https://example.org/volume"};
  }));
  EXPECT_EQ(launcher->launches(),
            (Launches{{"url", "https://example.org/sleep"}, {"url", "https://example.org/volume"}}));
}

}  // namespace
