/*
 * Exercises lib::Status and lib::Result. A default Status is success with an empty error text, and
 * lib::fail makes a failure from any text. A Result holds either a value, read through * and ->,
 * or a failure whose status() equals a Status made from the same fail.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "lib/result.h"

namespace {

// A failure stays a failure whatever its text; an empty text once read as success.
TEST(Result, FailureIsNeverReadAsSuccess) {
  const lib::Status fine;
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.error(), "");
  for (const char* text : {"disk full", ""}) {
    const lib::Status failed = lib::fail(text);
    EXPECT_FALSE(failed.ok()) << '"' << text << '"';
    EXPECT_EQ(failed.error(), text);
    EXPECT_NE(failed, fine);
  }
}

TEST(Result, CarriesTheValueOrTheFailureAndItsStatus) {
  lib::Result<std::string> value = std::string("pid 7");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(*value, "pid 7");
  EXPECT_EQ(value->size(), 5u);
  EXPECT_EQ(value.error(), "");
  EXPECT_TRUE(value.status().ok());

  lib::Result<std::string> failed = lib::fail("not found");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "not found");
  EXPECT_EQ(failed.status(), lib::Status(lib::fail("not found")));

  // Move-only values move out.
  lib::Result<std::unique_ptr<int>> owned = std::make_unique<int>(3);
  // value() on an rvalue Result hands the unique_ptr over, which a copy could not do for a
  // move-only type.
  auto p = std::move(owned).value();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, 3);
}

}  // namespace
