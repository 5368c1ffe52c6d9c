/*
 * Drives the shell's start-up and event rules against one shared fake application handle that
 * records window calls, visibility, activation policy, emitted events and exit requests. init_app
 * runs the setup operations through FakeSetup, stores the handle globally and decides whether main
 * starts shown. on_run_event, on_single_instance, on_tray_item and on_close_requested then act on
 * that handle. The global INITIAL_WINDOW_PENDING flag is shared by the setup hook and an
 * opened-URLs event, so whichever comes first decides the start.
 */
#include <gtest/gtest.h>

#include "app/shell_logic.h"
#include "global/globals.h"
#include "platform/fake/fake_app_handle.h"

namespace {

using app::RunEvent;
using app::RunOutcome;
using platform::ActivationPolicy;
using Kind = RunEvent::Kind;

// The application handle is set once per process, so every test shares one fake.
std::shared_ptr<platform::fake::FakeAppHandle> shared_fake() {
  static auto fake = std::make_shared<platform::fake::FakeAppHandle>();
  return fake;
}

class FakeSetup : public app::SetupOps {
 public:
  // Each status is what its operation returns: left at its default it lets init_app go on, and set
  // to lib::fail it makes that step fail.
  lib::Status menu_error, transparent_error, icon_error;
  // Operation names in call order, so a test can check the order init_app keeps.
  std::vector<std::string> calls;
  std::vector<app::TrayItem> items;
  lib::Status create_tray_menu(const std::vector<app::TrayItem>& i) override {
    calls.push_back("menu");
    items = i;
    return menu_error;
  }
  lib::Status make_pair_confirm_transparent() override {
    calls.push_back("transparent");
    return transparent_error;
  }
  void install_close_handlers() override { calls.push_back("close-handlers"); }
  lib::Status build_tray_icon() override {
    calls.push_back("icon");
    return icon_error;
  }
};

class ShellLogic : public ::testing::Test {
 protected:
  // The fake and the pending flag outlive each test, so both are reset here; otherwise a window
  // shown or a start decided in one test would leak into the next.
  void SetUp() override {
    fake = shared_fake();
    fake->reset();
    global::INITIAL_WINDOW_PENDING().store(true);
  }
  std::shared_ptr<platform::fake::FakeAppHandle> fake;
  const std::vector<std::string> plain_args{"/opt/app/orvantis-screen"};
};

TEST_F(ShellLogic, ExitRuleLetsOnlyCodeZeroEndAndRestartRestart) {
  struct Case {
    RunEvent event;
    RunOutcome expected;
  } cases[] = {
      {{Kind::ExitRequested, {}, 0}, RunOutcome::Exit},
      {{Kind::ExitRequested, {}, std::nullopt}, RunOutcome::Continue},
      {{Kind::ExitRequested, {}, 1}, RunOutcome::Continue},
      {{Kind::ExitRequested, {}, -1}, RunOutcome::Continue},
      {{Kind::RestartRequested, {}, std::nullopt}, RunOutcome::Restart},
  };
  // Only an exit request with code 0 ends the loop; a missing code, 1 and -1 all continue, and a
  // restart request restarts. In the failure message, 999 only labels a missing code.
  for (const auto& c : cases) {
    fake->reset();
    EXPECT_EQ(app::on_run_event(*fake, c.event), c.expected) << "code " << c.event.code.value_or(999);
    EXPECT_TRUE(fake->calls().empty()) << "an exit request must leave the windows unchanged";
  }
}

TEST_F(ShellLogic, UrlsOpenedHideForAnyBackgroundLinkAndShowOtherwise) {
  struct Case {
    std::vector<std::string> urls;
    bool background;
  } cases[] = {
      {{"verandelmervid://open?background=1"}, true},
      {{"https://example.invalid/", "VERANDELMERVID://x/y?a=1&BackGround=1#frag"}, true},
      {{"verandelmervid://open?background=true"}, false},
      {{"verandelmervid://open#background=1"}, false},
      {{}, false},
  };
  // One URL in the list is enough. Its query must hold background=1, with the scheme and the key
  // matched regardless of case; the value true, or the key in the fragment, does not count, and an
  // empty list shows main.
  for (const auto& c : cases) {
    fake->reset();
    global::INITIAL_WINDOW_PENDING().store(true);
    // Main starts in the opposite state to the expected one, so each case proves that the event
    // itself changed it.
    fake->show_window("main");
    if (!c.background) fake->hide_window("main");
    EXPECT_EQ(app::on_run_event(*fake, {Kind::UrlsOpened, c.urls, std::nullopt}), RunOutcome::Continue);
    EXPECT_FALSE(global::INITIAL_WINDOW_PENDING().load()) << "an opened-URLs event decides the start";
    EXPECT_EQ(fake->visible("main"), !c.background);
    EXPECT_EQ(fake->policy(), c.background ? ActivationPolicy::Accessory : ActivationPolicy::Regular);
  }
}

TEST_F(ShellLogic, SecondLaunchShowsMainUnlessItCarriesABackgroundLink) {
  // Only the program path: shown, focused, regular.
  app::on_single_instance(*fake, plain_args);
  EXPECT_TRUE(fake->visible("main"));
  auto calls = fake->calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"policy:regular", "show:main", "focus:main"}));
  EXPECT_TRUE(global::INITIAL_WINDOW_PENDING().load()) << "a plain second launch is no opened-URLs event";

  // A background link hides a running main window, as an opened-URLs event does.
  app::on_single_instance(*fake, {plain_args[0], "verandelmervid://x?background=1"});
  EXPECT_FALSE(fake->visible("main"));
  EXPECT_EQ(fake->policy(), ActivationPolicy::Accessory);

  // Any other link of our scheme shows it.
  app::on_single_instance(*fake, {plain_args[0], "verandelmervid://open"});
  EXPECT_TRUE(fake->visible("main"));

  // An argument that is not a link of ours is no URL event.
  fake->hide_window("main");
  global::INITIAL_WINDOW_PENDING().store(true);
  // An argument outside the scheme is treated like a plain launch: main is shown and, as there,
  // the start stays undecided.
  app::on_single_instance(*fake, {plain_args[0], "--verbose"});
  EXPECT_TRUE(fake->visible("main"));
  EXPECT_TRUE(global::INITIAL_WINDOW_PENDING().load());
}

TEST_F(ShellLogic, SetupHookShowsMainOnAPlainStartAndKeepsTheHandle) {
  FakeSetup setup;
  EXPECT_TRUE(app::init_app(fake, plain_args, setup).ok());
  EXPECT_TRUE(fake->visible("main"));
  EXPECT_EQ(fake->policy(), ActivationPolicy::Regular);
  EXPECT_FALSE(global::INITIAL_WINDOW_PENDING().load());
  EXPECT_EQ(global::GLOBAL_APP_HANDLE(), fake);
  // The setup operations run in this order, and the tray menu gets three items: Quit, Open,
  // Version.
  EXPECT_EQ(setup.calls, (std::vector<std::string>{"menu", "transparent", "close-handlers", "icon"}));
  ASSERT_EQ(setup.items.size(), 3u);
  EXPECT_EQ(setup.items[0].text, "Quit");
  EXPECT_EQ(setup.items[1].text, "Open");
  EXPECT_EQ(setup.items[2].text, "Version");
  auto calls = fake->calls();
  auto center = std::find(calls.begin(), calls.end(), "center:main");
  auto show = std::find(calls.begin(), calls.end(), "show:main");
  EXPECT_TRUE(center < show) << "main is centred before it is shown";
}

TEST_F(ShellLogic, SetupHookKeepsMainHiddenOnABackgroundStart) {
  FakeSetup setup;
  EXPECT_TRUE(app::init_app(fake, {plain_args[0], "verandelmervid://open?background=1"}, setup).ok());
  // A background link at start keeps main hidden under the accessory policy, yet the start still
  // counts as decided.
  EXPECT_FALSE(fake->visible("main"));
  EXPECT_EQ(fake->policy(), ActivationPolicy::Accessory);
  EXPECT_FALSE(global::INITIAL_WINDOW_PENDING().load());
  EXPECT_EQ(setup.calls.back(), "icon") << "the tray is built on a background start too";
}

TEST_F(ShellLogic, OpenedUrlsEventAndSetupHookDecideOnceInEitherOrder) {
  FakeSetup setup;
  // Event first, not a background link: the event shows main, the hook does not show it again.
  app::on_run_event(*fake, {Kind::UrlsOpened, {"verandelmervid://open"}, std::nullopt});
  (void)app::init_app(fake, plain_args, setup);
  // Main is shown once only, because init_app saw the flag the event had cleared and skipped its
  // own show.
  auto calls = fake->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show:main"), 1);

  // Event first with a background link: the hook leaves main hidden.
  fake->reset();
  global::INITIAL_WINDOW_PENDING().store(true);
  app::on_run_event(*fake, {Kind::UrlsOpened, {"verandelmervid://open?background=1"}, std::nullopt});
  (void)app::init_app(fake, plain_args, setup);
  EXPECT_FALSE(fake->visible("main"));

  // Hook first: a later background event overrides what the hook did.
  fake->reset();
  global::INITIAL_WINDOW_PENDING().store(true);
  (void)app::init_app(fake, plain_args, setup);
  EXPECT_TRUE(fake->visible("main"));
  // The hook decided first, but a later opened-URLs event with a background link still hides main.
  app::on_run_event(*fake, {Kind::UrlsOpened, {"verandelmervid://open?background=1"}, std::nullopt});
  EXPECT_FALSE(fake->visible("main"));
}

TEST_F(ShellLogic, SetupHookStopsOnTrayOrStylingErrors) {
  {
    FakeSetup setup;
    setup.menu_error = lib::fail("menu broken");
    EXPECT_EQ(app::init_app(fake, plain_args, setup).error(), "menu broken");
    // A failed menu stops init_app at once, and its error text is returned unchanged.
    EXPECT_FALSE(fake->visible("main")) << "nothing is shown after a failed menu";
  }
  {
    fake->reset();
    FakeSetup setup;
    setup.icon_error = lib::fail("no icon");
    EXPECT_EQ(app::init_app(fake, plain_args, setup).error(), "no icon");
  }
  {
    fake->reset();
    // With no pair-confirm window the styling step is skipped, so its preset error never surfaces.
    fake->remove_window("pair-confirm");
    FakeSetup setup;
    setup.transparent_error = lib::fail("never asked");
    EXPECT_TRUE(app::init_app(fake, plain_args, setup).ok()) << "no pair-confirm window, no styling";
  }
}

TEST_F(ShellLogic, TrayItems) {
  FakeSetup setup;
  (void)app::init_app(fake, {plain_args[0], "verandelmervid://x?background=1"}, setup);
  ASSERT_EQ(global::GLOBAL_APP_HANDLE(), fake);

  fake->reset();
  app::on_tray_item(*fake, "version");
  // The version item brings main forward, centred, then emits one notify event naming the settings
  // view.
  EXPECT_EQ(fake->calls(), (std::vector<std::string>{"policy:regular", "center:main", "show:main", "focus:main"}));
  ASSERT_EQ(fake->emitted().size(), 1u);
  EXPECT_EQ(fake->emitted()[0].event, "notify");
  EXPECT_EQ(fake->emitted()[0].payload, R"({"evt_type":"WindowActive","evt_data":"settings"})");

  fake->reset();
  app::on_tray_item(*fake, "open");
  EXPECT_TRUE(fake->visible("main"));

  fake->reset();
  app::on_tray_item(*fake, "quit");
  // Quit asks for an exit with code 0; an unknown id neither touches windows nor asks to exit.
  EXPECT_EQ(fake->exit_requests(), std::vector<int>{0});

  fake->reset();
  app::on_tray_item(*fake, "unknown");
  EXPECT_TRUE(fake->calls().empty());
  EXPECT_TRUE(fake->exit_requests().empty());
}

TEST_F(ShellLogic, ClosingMainHidesItAndPairConfirmStays) {
  fake->show_window("main");
  fake->show_window("pair-confirm");
  fake->set_activation_policy(ActivationPolicy::Regular);
  // Both known windows report the close as handled: main is hidden and the policy turns accessory,
  // while pair-confirm stays shown. Any other label returns false.
  EXPECT_TRUE(app::on_close_requested(*fake, "main"));
  EXPECT_FALSE(fake->visible("main"));
  EXPECT_EQ(fake->policy(), ActivationPolicy::Accessory);
  EXPECT_TRUE(app::on_close_requested(*fake, "pair-confirm"));
  EXPECT_TRUE(fake->visible("pair-confirm"));
  EXPECT_FALSE(app::on_close_requested(*fake, "other"));
}

}  // namespace
