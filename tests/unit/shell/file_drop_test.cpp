#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/file_drop.h"
#include "utils/sjson.h"

namespace {

struct UriCase {
  std::string uri;
  std::string path;  // empty: skipped
};

TEST(FileDrop, EachUriGivesItsLocalPathOrIsSkipped) {
  const std::vector<UriCase> cases = {
      {"file:///home/u/report.pdf", "/home/u/report.pdf"},
      {"file://localhost/tmp/a.txt", "/tmp/a.txt"},
      {"FILE://LocalHost/tmp/a.txt", "/tmp/a.txt"},
      {"file:/tmp/short-form", "/tmp/short-form"},
      {"file:///tmp/with%20space%25.txt", "/tmp/with space%.txt"},
      {"file:///tmp/%E6%96%87%E4%BB%B6.txt", "/tmp/\xE6\x96\x87\xE4\xBB\xB6.txt"},
      {"file:///tmp/folder/", "/tmp/folder/"},
      {"file://otherhost/tmp/a.txt", ""},
      {"file://localhost.example.org/tmp/a.txt", ""},
      {"https://example.com/a.txt", ""},
      {"file:///tmp/a%00b", ""},
      {"file:///tmp/%ff.bin", ""},
      {"file:///tmp/bad%2", ""},
      {"file:///tmp/bad%zz", ""},
      {"file:///tmp/a?x=1", ""},
      {"file://", ""},
      {"file:relative/path", ""},
  };
  for (const auto& c : cases) {
    const auto files = app::read_uri_list(c.uri);
    if (c.path.empty()) {
      EXPECT_TRUE(files.paths.empty()) << c.uri;
      EXPECT_EQ(files.skipped, 1) << c.uri;
    } else {
      ASSERT_EQ(files.paths.size(), 1u) << c.uri;
      EXPECT_EQ(files.paths[0], c.path) << c.uri;
      EXPECT_EQ(files.skipped, 0) << c.uri;
    }
  }
}

TEST(FileDrop, ListKeepsOrderSkipsCommentsAndBlankLinesAcceptsCrlfAndLf) {
  const auto files =
      app::read_uri_list("# a comment\r\nfile:///b.txt\r\n\r\n  file:///a.txt  \nhttp://x/y\nfile:///c.txt");
  EXPECT_EQ(files.paths, (std::vector<std::string>{"/b.txt", "/a.txt", "/c.txt"}));
  EXPECT_EQ(files.skipped, 1);
  EXPECT_TRUE(app::read_uri_list("").paths.empty());
  EXPECT_EQ(app::read_uri_list("").skipped, 0);
}

TEST(FileDrop, PayloadCarriesPathsAsTextAndThePoint) {
  app::DroppedFiles files;
  files.paths = {"/tmp/\"quoted\" <b>.txt"};
  files.skipped = 2;
  const auto payload = sjson::parse_raw(app::file_drop_payload(files, 12.5, 40));
  EXPECT_EQ(payload["paths"][0].get<std::string>(), "/tmp/\"quoted\" <b>.txt");
  EXPECT_EQ(payload["skipped"].get<int>(), 2);
  EXPECT_DOUBLE_EQ(payload["x"].get<double>(), 12.5);
  EXPECT_DOUBLE_EQ(payload["y"].get<double>(), 40.0);
}

// The drag signals in the order they reach the shell, and what is sent to the page after each. Two
// drag contexts (`A`, `B`) stand for addresses: a drag that comes after one that ended may get the
// same address as it.
struct DragStep {
  enum Kind { Data, Drop, DropOfNoList, Ended } kind;
  int drag;
  std::string uris;                 // Data: the list that arrived
  std::optional<std::string> sent;  // what goes to the page now
};

struct DragCase {
  const char* name;
  std::vector<DragStep> steps;
};

TEST(FileDrop, OnlyTheDroppedDragsListGoesAndNothingOutlivesItsDrag) {
  const std::string off = "file:///tmp/beside-the-zone.bin\r\n";
  const std::string on = "file:///tmp/dropped.bin\r\n";
  using S = DragStep;
  const std::vector<DragCase> cases = {
      {"the list before the drop", {{S::Data, 1, on, {}}, {S::Drop, 1, "", on}}},
      {"the drop before the list: sent on arrival, once",
       {{S::Drop, 1, "", {}}, {S::Data, 1, on, on}, {S::Data, 1, on, {}}}},
      {"a drag without a list: an empty one, at once", {{S::DropOfNoList, 1, "", std::string()}}},
      {"a list asked again after the drop is not sent again",
       {{S::Data, 1, on, {}}, {S::Drop, 1, "", on}, {S::Data, 1, on, {}}}},
      {"a drag that ended without a drop, then one at the same address dropped before its list",
       {{S::Data, 1, off, {}}, {S::Ended, 1, "", {}}, {S::Drop, 1, "", {}}, {S::Data, 1, on, on}}},
      {"the same, the later drag's list first",
       {{S::Data, 1, off, {}}, {S::Ended, 1, "", {}}, {S::Data, 1, on, {}}, {S::Drop, 1, "", on}}},
      {"a drop whose drag ended before its list came: the later drag's list is not sent for it",
       {{S::Drop, 1, "", {}}, {S::Ended, 1, "", {}}, {S::Data, 1, off, {}}}},
      {"each list goes once: a second drop of the same drag waits for a list of its own",
       {{S::Data, 1, on, {}}, {S::Drop, 1, "", on}, {S::Drop, 1, "", {}}}},
      {"a drag dropped twice before its list came waits once: the list goes once",
       {{S::Drop, 1, "", {}}, {S::Drop, 1, "", {}}, {S::Data, 1, on, on}, {S::Data, 1, on, {}}}},
      {"a drop of a drag whose list has not come is never answered with another drag's",
       {{S::Data, 1, off, {}}, {S::Drop, 2, "", {}}, {S::Data, 2, on, on}}},
      {"a new drag at another address replaces the kept list",
       {{S::Data, 1, off, {}}, {S::Data, 2, on, {}}, {S::Drop, 2, "", on}}},
      {"a drop waiting for one drag is not answered by another's list",
       {{S::Drop, 1, "", {}}, {S::Data, 2, off, {}}, {S::Drop, 2, "", off}}},
      {"a drop waiting for its list gets it whatever came between: another drag's list and drop",
       {{S::Drop, 1, "", {}}, {S::Data, 2, off, {}}, {S::Drop, 2, "", off}, {S::Data, 1, on, on}}},
      {"a drag that left without a drop answers late and ends: the next drag's drop gets its own list",
       {{S::Drop, 2, "", {}}, {S::Data, 1, off, {}}, {S::Ended, 1, "", {}}, {S::Data, 2, on, on}}},
      {"the end of an earlier drag leaves the current one",
       {{S::Data, 1, off, {}}, {S::Data, 2, on, {}}, {S::Ended, 1, "", {}}, {S::Drop, 2, "", on}}},
      {"a late list of a drag that left without a drop leaves the next drag's list for its drop",
       {{S::Data, 2, on, {}}, {S::Data, 1, off, {}}, {S::Drop, 2, "", on}}},
      {"the same, the late drag then dropped and ended: each drop gets its own list",
       {{S::Data, 2, on, {}},
        {S::Data, 1, off, {}},
        {S::Ended, 1, "", {}},
        {S::Drop, 2, "", on},
        {S::Drop, 1, "", {}}}},
      {"two drags' lists kept, dropped in the other order",
       {{S::Data, 1, off, {}}, {S::Data, 2, on, {}}, {S::Drop, 1, "", off}, {S::Drop, 2, "", on}}},
      {"a drag's list asked again replaces its own",
       {{S::Data, 1, off, {}}, {S::Data, 1, on, {}}, {S::Drop, 1, "", on}}},
  };
  int addresses[3] = {};
  for (const auto& c : cases) {
    app::DropTracker drops;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const DragStep& step = c.steps[i];
      const void* drag = &addresses[step.drag];
      std::optional<std::string> sent;
      switch (step.kind) {
        case DragStep::Data:
          sent = drops.data(drag, step.uris);
          break;
        case DragStep::Drop:
          sent = drops.drop(drag, true);
          break;
        case DragStep::DropOfNoList:
          sent = drops.drop(drag, false);
          break;
        case DragStep::Ended:
          drops.ended(drag);
          break;
      }
      EXPECT_EQ(sent, step.sent) << c.name << ", step " << i;
    }
  }
}

// The lists kept are bounded in count: past the bound the list kept longest goes (its drop then
// waits for a list of its own), the others stay.
TEST(FileDrop, TheListsKeptAreBoundedTheOldestGoingFirst) {
  app::DropTracker drops;
  std::vector<int> drags(app::DropTracker::kMaxKept + 1);
  for (std::size_t i = 0; i < drags.size(); ++i)
    EXPECT_EQ(drops.data(&drags[i], "file:///tmp/" + std::to_string(i) + "\r\n"), std::nullopt);
  EXPECT_EQ(drops.drop(&drags[1], true), std::optional<std::string>("file:///tmp/1\r\n"));
  EXPECT_EQ(drops.drop(&drags.back(), true),
            std::optional<std::string>("file:///tmp/" + std::to_string(drags.size() - 1) + "\r\n"));
  EXPECT_EQ(drops.drop(&drags[0], true), std::nullopt);
  for (int& drag : drags) drops.ended(&drag);
  EXPECT_TRUE(drops.idle());
}

}  // namespace
