/*
 * Tests two helpers: whether a deep link asks the app to start in the background, and how an
 * argument list is printed for debugging, with each quote and backslash escaped.
 */
#include <gtest/gtest.h>

#include "utils/deep_link.h"

namespace {

TEST(DeepLink, BackgroundDecisionTable) {
  struct Case {
    const char* url;
    bool background;
  } cases[] = {
      {"verandelmervid://open?background=1", true},
      {"VerandelMervid://x/y/z?a=2&BackGround=1&c", true},
      {"verandelmervid://open?background=1#frag", true},
      {"verandelmervid://?background=1", true},
      {"verandelmervid://open#?background=1", false},
      {"verandelmervid://open?a=1#background=1", false},
      {"verandelmervid://open?background=true", false},
      {"verandelmervid://open?background=01", false},
      {"verandelmervid://open?background", false},
      {"verandelmervid://open?back ground=1", false},
      {"verandelmervid://open?%62ackground=1", false},
      {"verandelmervid:/open?background=1", false},
      {"xverandelmervid://open?background=1", false},
      {"verandelmervid://open?b=1?background=1", false},
      {"other://open?background=1", false},
      {"verandelmervid://open", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(utils::is_background_deep_link(c.url), c.background) << c.url;
}

TEST(DeepLink, DebugListEscapesQuotesAndBackslashes) {
  EXPECT_EQ(utils::debug_list({"/usr/bin/app", "a\"b\\c"}), R"(["/usr/bin/app", "a\"b\\c"])");
  // An empty list prints as empty brackets, with no space inside.
  EXPECT_EQ(utils::debug_list({}), "[]");
}

}  // namespace
