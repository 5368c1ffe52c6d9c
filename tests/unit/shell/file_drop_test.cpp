/*
 * Tests the file-drop path. read_uri_list turns a text/uri-list into local paths plus a skipped
 * count, and file_drop_payload makes the JSON sent to the page. DropTracker pairs each drag's list
 * with that drag's drop, whatever order the signals come in. Drag cases are scripted as data, drop
 * and end steps keyed by the address of an int, and run_drag_cases checks what is sent after each
 * step.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/file_drop.h"
#include "utils/sjson.h"

namespace app {
// Lets gtest print a DropToSend as its uri text and point in failure messages.
void PrintTo(const DropToSend& sent, std::ostream* out) {
  *out << "{" << testing::PrintToString(sent.uris) << " at (" << sent.at.x << ", " << sent.at.y << ")}";
}
}  // namespace app

namespace {

struct UriCase {
  std::string uri;
  std::string path;  // empty: skipped
};

// Accepted: an empty or localhost host in any letter case, the short file:/ form, percent-escapes
// decoded to bytes (UTF-8 included), and a kept trailing slash. Each skipped entry counts as one:
// another host, another scheme, an escape giving NUL or a lone %ff byte, a broken escape, a query,
// an empty path, and a relative path.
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

// Lines are trimmed of blanks, CRLF and LF both end a line, and comments and blank lines are
// ignored without counting as skipped. Only the http line is skipped here, and empty input gives
// no paths and a zero count.
TEST(FileDrop, ListKeepsOrderSkipsCommentsAndBlankLinesAcceptsCrlfAndLf) {
  const auto files =
      app::read_uri_list("# a comment\r\nfile:///b.txt\r\n\r\n  file:///a.txt  \nhttp://x/y\nfile:///c.txt");
  EXPECT_EQ(files.paths, (std::vector<std::string>{"/b.txt", "/a.txt", "/c.txt"}));
  EXPECT_EQ(files.skipped, 1);
  EXPECT_TRUE(app::read_uri_list("").paths.empty());
  EXPECT_EQ(app::read_uri_list("").skipped, 0);
}

// Quotes and angle brackets in a path come back unchanged through the JSON. The integer y reads
// back as the number 40.0.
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

// The drag signals in the order they reach the shell, and what is sent to the page after each. Drag
// contexts (`1`, `2`) stand for addresses: a drag that comes after one that ended may get the same
// address as it. A drag that leaves the view without a drop is seen only as its list (asked when it
// entered) and, once it ends, its end.
struct DragStep {
  // Data is a list arriving for a drag; Drop is a drop whose drag offered a list; DropOfNoList is
  // a drop that offered none; Ended is the drag's end.
  enum Kind { Data, Drop, DropOfNoList, Ended } kind;
  int drag;
  std::string uris;                          // Data: the list that arrived
  app::DropPoint at;                         // Drop, DropOfNoList: where it landed
  std::optional<app::DropToSend> sent = {};  // what goes to the page now
};

DragStep data(int drag, std::string uris, std::optional<app::DropToSend> sent = {}) {
  return {DragStep::Data, drag, std::move(uris), {}, std::move(sent)};
}
DragStep drop(int drag, app::DropPoint at, std::optional<app::DropToSend> sent = {}) {
  return {DragStep::Drop, drag, "", at, std::move(sent)};
}
// A drop with no list is answered at once with empty uri text at the drop point.
DragStep drop_of_no_list(int drag, app::DropPoint at) {
  return {DragStep::DropOfNoList, drag, "", at, app::DropToSend{"", at}};
}
// An end never sends anything itself.
DragStep ended(int drag) { return {DragStep::Ended, drag, "", {}}; }

struct DragCase {
  const char* name;
  std::vector<DragStep> steps;
};

// Each case gets a fresh tracker. Drag numbers map to fixed slots of one local array, so within a
// case the same number stands for the same, possibly reused, address.
void run_drag_cases(const std::vector<DragCase>& cases) {
  int addresses[3] = {};
  for (const auto& c : cases) {
    app::DropTracker drops;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const DragStep& step = c.steps[i];
      const void* drag = &addresses[step.drag];
      std::optional<app::DropToSend> sent;
      switch (step.kind) {
        case DragStep::Data:
          sent = drops.data(drag, step.uris);
          break;
        case DragStep::Drop:
          sent = drops.drop(drag, true, step.at);
          break;
        case DragStep::DropOfNoList:
          sent = drops.drop(drag, false, step.at);
          break;
        case DragStep::Ended:
          drops.ended(drag);
          break;
      }
      // Every step is checked, including those expected to send nothing.
      EXPECT_EQ(sent, step.sent) << c.name << ", step " << i;
    }
  }
}

// Points in the view: on the zone, beside it, and a third.
const app::DropPoint zone{290, 70}, beside{700, 600}, elsewhere{20, 900};

TEST(FileDrop, OnlyTheDroppedDragsListGoesAndNothingOutlivesItsDrag) {
  // Two different lists, so a send that carries the wrong drag's list is caught.
  const std::string off = "file:///tmp/beside-the-zone.bin\r\n";
  const std::string on = "file:///tmp/dropped.bin\r\n";
  using app::DropToSend;
  run_drag_cases({
      {"the list before the drop", {data(1, on), drop(1, zone, DropToSend{on, zone})}},
      {"the drop before the list: sent on arrival, once",
       {drop(1, zone), data(1, on, DropToSend{on, zone}), data(1, on)}},
      {"a drag without a list: an empty one, at once", {drop_of_no_list(1, zone)}},
      {"a list asked again after the drop is not sent again",
       {data(1, on), drop(1, zone, DropToSend{on, zone}), data(1, on)}},
      {"a drag that ended without a drop, then one at the same address dropped before its list",
       {data(1, off), ended(1), drop(1, zone), data(1, on, DropToSend{on, zone})}},
      {"the same, the later drag's list first",
       {data(1, off), ended(1), data(1, on), drop(1, zone, DropToSend{on, zone})}},
      {"a drop whose drag ended before its list came: the later drag's list is not sent for it",
       {drop(1, zone), ended(1), data(1, off)}},
      {"each list goes once: a second drop of the same drag waits for a list of its own",
       {data(1, on), drop(1, zone, DropToSend{on, zone}), drop(1, zone)}},
      {"a drag dropped twice before its list came waits once, at its latest drop: the list goes once",
       {drop(1, beside), drop(1, zone), data(1, on, DropToSend{on, zone}), data(1, on)}},
      {"a drop of a drag whose list has not come is never answered with another drag's",
       {data(1, off), drop(2, zone), data(2, on, DropToSend{on, zone})}},
      {"a new drag at another address replaces the kept list",
       {data(1, off), data(2, on), drop(2, zone, DropToSend{on, zone})}},
      {"a drop waiting for one drag is not answered by another's list",
       {drop(1, zone), data(2, off), drop(2, beside, DropToSend{off, beside})}},
      {"a drop waiting for its list gets it whatever came between: another drag's list and drop",
       {drop(1, zone), data(2, off), drop(2, beside, DropToSend{off, beside}), data(1, on, DropToSend{on, zone})}},
      {"a drag that left without a drop answers late and ends: the next drag's drop gets its own list",
       {drop(2, zone), data(1, off), ended(1), data(2, on, DropToSend{on, zone})}},
      {"the end of an earlier drag leaves the current one",
       {data(1, off), data(2, on), ended(1), drop(2, zone, DropToSend{on, zone})}},
      {"a late list of a drag that left without a drop leaves the next drag's list for its drop",
       {data(2, on), data(1, off), drop(2, zone, DropToSend{on, zone})}},
      {"the same, the late drag then dropped and ended: each drop gets its own list",
       {data(2, on), data(1, off), ended(1), drop(2, zone, DropToSend{on, zone}), drop(1, beside)}},
      {"two drags' lists kept, dropped in the other order",
       {data(1, off), data(2, on), drop(1, beside, DropToSend{off, beside}), drop(2, zone, DropToSend{on, zone})}},
      {"a drag's list asked again replaces its own", {data(1, off), data(1, on), drop(1, zone, DropToSend{on, zone})}},
  });
}

// Two drops that both wait for their lists: each list goes to the page with its own drop's point,
// whatever order the drops, the lists and the ends come in.
TEST(FileDrop, EachDropsListGoesWithThatDropsPoint) {
  const std::string a = "file:///tmp/a.bin\r\n";
  const std::string b = "file:///tmp/b.bin\r\n";
  using app::DropToSend;
  // Every case runs twice with the two points swapped, so a tracker that remembered only one
  // pending point would send a wrong one in one of the orders.
  for (const auto& [pa, pb] : {std::pair{zone, beside}, std::pair{beside, zone}}) {
    run_drag_cases({
        {"A dropped, B dropped, A's list, B's list",
         {drop(1, pa), drop(2, pb), data(1, a, DropToSend{a, pa}), data(2, b, DropToSend{b, pb})}},
        {"the lists in reverse order",
         {drop(1, pa), drop(2, pb), data(2, b, DropToSend{b, pb}), data(1, a, DropToSend{a, pa})}},
        {"A's list never comes: A ends, and a later drag at A's address is dropped before its list",
         {drop(1, pa), drop(2, pb), data(2, b, DropToSend{b, pb}), ended(1), drop(1, elsewhere),
          data(1, a, DropToSend{a, elsewhere})}},
        {"B's list never comes and B ends before A's list",
         {drop(1, pa), drop(2, pb), ended(2), data(1, a, DropToSend{a, pa}), data(2, b)}},
        {"a drag left the view between (its list came, it ended), then A's list",
         {drop(1, pa), data(2, b), ended(2), data(1, a, DropToSend{a, pa})}},
        {"a drag left the view between and came back to drop with its list kept, then A's list",
         {drop(1, pa), data(2, b), drop(2, pb, DropToSend{b, pb}), data(1, a, DropToSend{a, pa})}},
        {"a drop without files between, then A's list",
         {drop(1, pa), drop_of_no_list(2, pb), data(1, a, DropToSend{a, pa})}},
        {"B dropped while A waits, A ends, then B's list",
         {drop(1, pa), drop(2, pb), ended(1), data(1, a), data(2, b, DropToSend{b, pb})}},
    });
  }
}

// The lists kept are bounded in count: past the bound the list kept longest goes (its drop then
// waits for a list of its own), the others stay.
TEST(FileDrop, TheListsKeptAreBoundedTheOldestGoingFirst) {
  // Keeps kMaxKept+1 lists with no drops, which evicts the list of drags[0]. drags[1] and the
  // newest still get their own lists, while the drop of drags[0] waits and sends nothing.
  app::DropTracker drops;
  std::vector<int> drags(app::DropTracker::kMaxKept + 1);
  for (std::size_t i = 0; i < drags.size(); ++i)
    EXPECT_EQ(drops.data(&drags[i], "file:///tmp/" + std::to_string(i) + "\r\n"), std::nullopt);
  EXPECT_EQ(drops.drop(&drags[1], true, zone), (app::DropToSend{"file:///tmp/1\r\n", zone}));
  EXPECT_EQ(drops.drop(&drags.back(), true, beside),
            (app::DropToSend{"file:///tmp/" + std::to_string(drags.size() - 1) + "\r\n", beside}));
  EXPECT_EQ(drops.drop(&drags[0], true, zone), std::nullopt);
  // Once every drag has ended, the tracker holds nothing, not even the pending drop of drags[0].
  for (int& drag : drags) drops.ended(&drag);
  EXPECT_TRUE(drops.idle());
}

}  // namespace
