/*
 * Tests the device identity kept in a device_id file under the data folder, the operating-system
 * text built from os-release fields, the default ports and the UUID text check. Each
 * device-identity test makes its own temporary folder, so no test sees another's file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "global/globals.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// True only for 36 characters with hyphens at 8, 13, 18 and 23, '4' at 14 and lowercase hex
// everywhere else, which is the form a freshly made identity must have. An uppercase digit or a
// missing hyphen fails it.
bool is_lower_hyphenated_v4(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) {
      return false;
    }
  }
  return true;
}

// The second call must find the file the first one wrote and return the same identity rather than
// make a new one.
TEST(DeviceId, MissingFileCreatesOneThatIsKept) {
  testsupport::TempDir tmp;
  const fs::path folder = tmp.path() / "home" / ".Orvantis_Screen";
  const std::string id = global::load_or_create_device_id(folder);
  EXPECT_TRUE(is_lower_hyphenated_v4(id)) << id;
  EXPECT_EQ(testsupport::read_all(folder / "device_id"), id);  // exactly 36 characters, no line end
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder / "device_id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(global::load_or_create_device_id(folder), id);
}

// Accepted forms come back exactly as stored, spaces aside, and the file is not rewritten.
// Anything else is replaced by a fresh lowercase version-4 identity that is also written back.
TEST(DeviceId, FileFormsTable) {
  struct Case {
    std::string content;
    std::string expected;  // empty: a fresh identity replaces the content
  } cases[] = {
      {"  6f9619ff-8b86-d011-b42d-00c04fc964ff\n", "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"6F9619FF-8B86-D011-B42D-00C04FC964FF", "6F9619FF-8B86-D011-B42D-00C04FC964FF"},
      {"6f9619ff8b86d011b42d00c04fc964ff", "6f9619ff8b86d011b42d00c04fc964ff"},
      {"{6f9619ff-8b86-d011-b42d-00c04fc964ff}", "{6f9619ff-8b86-d011-b42d-00c04fc964ff}"},
      {"urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff", "urn:uuid:6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"\xC2\xA0"
       "6f9619ff-8b86-d011-b42d-00c04fc964ff\xE3\x80\x80",
       "6f9619ff-8b86-d011-b42d-00c04fc964ff"},
      {"", ""},
      {"not a uuid", ""},
      {"6f9619ff-8b86-d011-b42d-00c04fc964f", ""},
      {"6f9619ff-8b86-d011-b42d-00c04fc964fg", ""},
      {"\xff\xfe", ""},
  };
  for (const auto& c : cases) {
    testsupport::TempDir tmp;
    const fs::path folder = tmp.path() / ".Orvantis_Screen";
    testsupport::write_all(folder / "device_id", c.content);
    const std::string id = global::load_or_create_device_id(folder);
    if (c.expected.empty()) {
      EXPECT_TRUE(is_lower_hyphenated_v4(id)) << c.content;
      EXPECT_EQ(testsupport::read_all(folder / "device_id"), id) << c.content;
    } else {
      EXPECT_EQ(id, c.expected);
      EXPECT_EQ(testsupport::read_all(folder / "device_id"), c.content) << "a valid file is left untouched";
    }
  }
}

TEST(DeviceId, UnwritableFolderStillGivesAnIdentity) {
  testsupport::TempDir tmp;
  testsupport::write_all(tmp.path() / "blocker", "file, not a folder");
  // A regular file stands where a folder must be created, so nothing can be stored. An identity is
  // still returned, as it is when no folder is given at all.
  const std::string id = global::load_or_create_device_id(tmp.path() / "blocker" / ".Orvantis_Screen");
  EXPECT_TRUE(is_lower_hyphenated_v4(id));
  EXPECT_TRUE(is_lower_hyphenated_v4(global::load_or_create_device_id(std::nullopt)));
}

// NAME is joined with VERSION_ID when present. Without VERSION_ID, the kernel release is used.
// "Unknown-OS" and "Unknown-Version" fill in for whatever is empty.
TEST(OsInfo, ComposedFromOsReleaseWithSubstitutes) {
  EXPECT_EQ(global::compose_os_info("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Linux", "6.1.0"),
            "Debian GNU/Linux 12");
  EXPECT_EQ(global::compose_os_info("NAME=Arch Linux\n", "Linux", "6.6.1-arch1"), "Arch Linux 6.6.1-arch1");
  EXPECT_EQ(global::compose_os_info("", "Linux", ""), "Linux Unknown-Version");
  EXPECT_EQ(global::compose_os_info("", "", ""), "Unknown-OS Unknown-Version");
}

TEST(Globals, PortsAndFoldersHaveTheirDefaults) {
  EXPECT_EQ(global::GLOBAL_SERVER_PORT().discover_port, "40000");
  EXPECT_EQ(global::GLOBAL_SERVER_PORT().global_udp_channel, "40001");
  EXPECT_EQ(global::GLOBAL_SERVER_PORT().global_ws_channel, "40003");
  EXPECT_FALSE(global::HOST_NAME().empty());
  // The operating-system text always holds a space, since it is built as a name followed by a
  // version.
  EXPECT_NE(global::OS_INFO().find(' '), std::string::npos);
}

// Only the bare hyphenated layout passes, whatever its digits. Prefixes, braces and misplaced
// hyphens do not, even though the identity loader accepts some of those forms.
TEST(Uuid, TextForms) {
  EXPECT_TRUE(global::is_uuid_text("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(global::is_uuid_text("URN:UUID:6f9619ff-8b86-d011-b42d-00c04fc964ff"));
  EXPECT_FALSE(global::is_uuid_text("{6f9619ff8b86d011b42d00c04fc964ff}"));
  EXPECT_FALSE(global::is_uuid_text("6f9619ff-8b86d011-b42d-00c04fc964ff0"));
}

}  // namespace
