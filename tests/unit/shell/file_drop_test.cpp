#include <gtest/gtest.h>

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

}  // namespace
