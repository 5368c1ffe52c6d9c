/*
 * Tests the window helpers against a fake app handle that logs each call and tracks window
 * visibility and the activation policy. Hiding the pair-confirm window drops the policy to
 * Accessory only when main is hidden or absent. Showing pair-confirm sets Regular, centres it,
 * styles it before and after showing, then focuses it. A null handle or missing windows lead to no
 * calls, and the file selector returns the chosen path or nullopt.
 */
#include <gtest/gtest.h>

#include "platform/app_windows.h"
#include "platform/fake/fake_app_handle.h"

namespace {

using platform::ActivationPolicy;
using platform::fake::FakeAppHandle;

TEST(WindowHelpers, HidePairConfirmDropsThePolicyOnlyWhenMainIsHidden) {
  FakeAppHandle fake;
  fake.show_window("pair-confirm");
  fake.show_window("main");
  fake.set_activation_policy(ActivationPolicy::Regular);
  platform::detail::hide_pair_confirm_window(&fake);
  EXPECT_FALSE(fake.visible("pair-confirm"));
  EXPECT_EQ(fake.policy(), ActivationPolicy::Regular);

  // With main hidden, closing pair-confirm leaves no visible window, so the policy should fall to
  // Accessory.
  fake.hide_window("main");
  fake.show_window("pair-confirm");
  platform::detail::hide_pair_confirm_window(&fake);
  EXPECT_EQ(fake.policy(), ActivationPolicy::Accessory);

  // No main window at all counts as hidden.
  fake.set_activation_policy(ActivationPolicy::Regular);
  fake.remove_window("main");
  platform::detail::hide_pair_confirm_window(&fake);
  EXPECT_EQ(fake.policy(), ActivationPolicy::Accessory);
}

TEST(WindowHelpers, ShowPairConfirmStylesBeforeAndAfterShowing) {
  FakeAppHandle fake;
  platform::detail::show_pair_confirm_window(&fake);
  // The log must match in full and in order: shadow-off and style appear once before show and
  // again after it, and focus comes last.
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"policy:regular", "center:pair-confirm", "shadow-off:pair-confirm",
                                      "style:pair-confirm", "show:pair-confirm", "shadow-off:pair-confirm",
                                      "style:pair-confirm", "focus:pair-confirm"}));
  EXPECT_TRUE(fake.visible("pair-confirm"));
}

TEST(WindowHelpers, NothingHappensWithoutHandleOrWindow) {
  platform::detail::show_pair_confirm_window(nullptr);
  platform::detail::hide_pair_confirm_window(nullptr);
  EXPECT_EQ(platform::detail::open_file_selector(nullptr), std::nullopt);

  FakeAppHandle fake;
  fake.remove_window("pair-confirm");
  fake.remove_window("main");
  platform::detail::show_pair_confirm_window(&fake);
  platform::show_window_with_app(fake);
  // With both windows removed, neither show helper logs anything, not even the policy change.
  EXPECT_TRUE(fake.calls().empty());
}

TEST(WindowHelpers, ShowWindowWithAppDoesNotCentre) {
  FakeAppHandle fake;
  platform::show_window_with_app(fake);
  // Unlike pair-confirm, showing main logs no centre call.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"policy:regular", "show:main", "focus:main"}));
}

TEST(WindowHelpers, FileSelectorGivesTheChosenPathOrNone) {
  FakeAppHandle fake;
  // With no dialog answer set, the fake acts as a cancelled dialog.
  EXPECT_EQ(platform::detail::open_file_selector(&fake), std::nullopt) << "cancelled";
  fake.set_dialog_answer({"/home/u/a.txt"});
  EXPECT_EQ(platform::detail::open_file_selector(&fake), "/home/u/a.txt");
}

}  // namespace
