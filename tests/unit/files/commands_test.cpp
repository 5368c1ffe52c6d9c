// The file-transfer commands through the dispatcher: receive folder, opener, picker, cancel, switch.
#include "commands/dispatcher.h"
#include "commands/register.h"
#include "platform/fake/fake_file_opener.h"
#include "service/init/install.h"
#include "service/remote_desk/files/names.h"
#include "unit/files/file_fixture.h"

namespace files_test {
namespace {

using rd::RdpNotifyType;

// Runs the file-transfer commands through the dispatcher with their bodies installed and
// registered, and swaps in a fake opener that records each open or reveal call as "open:path" or
// "reveal:path", or fails with a set message.
class FileCommands : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    service::init::install_command_bodies();
    commands::register_all_commands();
    opener_ = std::make_shared<platform::fake::FakeFileOpener>();
    platform::set_file_opener(opener_);
  }
  // The fake opener is unset before the base fixture tears down, so no later test reaches this
  // test's recorder.
  void TearDown() override {
    platform::set_file_opener(nullptr);
    FileTest::TearDown();
  }
  // Waits up to ten seconds; when no result comes back the test is marked failed with the
  // command's name, and an error result is returned so the caller's own checks still run.
  static commands::CommandResult call(const std::string& name, sjson::OJson args = sjson::OJson::object()) {
    auto r = commands::invoke_blocking(name, std::move(args), std::chrono::seconds(10));
    EXPECT_TRUE(r.has_value()) << name;
    return r.value_or(commands::CommandResult::error("not handled"));
  }
  std::shared_ptr<platform::fake::FakeFileOpener> opener_;
};

// An empty path, a plain file and a missing path are each refused with the same text and leave the
// folder as it was; only an existing directory is taken.
TEST_F(FileCommands, ReceiveFolderIsSetOnlyToADirectoryAndCreatedPrivateWhenOpened) {
  std::filesystem::create_directories(folder_ / "target");
  std::ofstream(folder_ / "plain.txt") << "x";
  const auto before = global::RDP_FILE_FOLDER();
  for (const auto& bad : {std::string(""), (folder_ / "plain.txt").string(), (folder_ / "missing").string()}) {
    auto r = call("set_rdp_file_folder", {{"path", bad}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.body, rd::kNotADirectoryText);
    EXPECT_EQ(global::RDP_FILE_FOLDER(), before);
  }
  EXPECT_TRUE(call("set_rdp_file_folder", {{"path", (folder_ / "target").string()}}).ok);
  EXPECT_EQ(global::RDP_FILE_FOLDER(), folder_ / "target");

  // Set directly, past the command's check, so the folder does not exist yet and opening it must
  // create every level.
  global::set_RDP_FILE_FOLDER(folder_ / "new" / "deeper");
  EXPECT_TRUE(call("open_rdp_file_folder").ok);
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "new" / "deeper"));
  struct stat st {};
  ASSERT_EQ(::stat((folder_ / "new" / "deeper").c_str(), &st), 0);
  // Masked to the permission bits: the created folder is readable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(opener_->calls(), std::vector<std::string>{"open:" + (folder_ / "new" / "deeper").string()});
  opener_->fail_with("xdg-open: not found");
  auto r = call("open_rdp_file_folder");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "xdg-open: not found");
}

// A file that exists is revealed; a missing file whose folder exists opens that folder; a missing
// file with no folder calls nothing; all three answer ok.
TEST_F(FileCommands, RevealShowsAFileOrItsFolderOrNothing) {
  std::filesystem::create_directories(folder_ / "d");
  std::ofstream(folder_ / "d" / "f.txt") << "x";
  EXPECT_TRUE(call("reveal_file_transfer_file", {{"path", (folder_ / "d" / "f.txt").string()}}).ok);
  EXPECT_TRUE(call("reveal_file_transfer_file", {{"path", (folder_ / "d" / "gone.txt").string()}}).ok);
  EXPECT_TRUE(call("reveal_file_transfer_file", {{"path", (folder_ / "nodir" / "gone.txt").string()}}).ok);
  EXPECT_EQ(opener_->calls(), (std::vector<std::string>{"reveal:" + (folder_ / "d" / "f.txt").string(),
                                                        "open:" + (folder_ / "d").string()}));
}

// Zero is refused; 25 asked with 12 chosen still yields 10 and sets truncated, so the limit is ten
// whatever is asked; no choice gives an empty list, not truncated.
TEST_F(FileCommands, PickerIsLimitedToTenAndZeroIsRefused) {
  auto r = call("select_transfer_files", {{"maxFiles", std::uint64_t(0)}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.body, "file_limit");
  std::vector<std::string> chosen;
  for (int i = 0; i < 12; ++i) chosen.push_back("/f" + std::to_string(i));
  app()->set_dialog_answer(chosen);
  r = call("select_transfer_files", {{"maxFiles", std::uint64_t(25)}});
  ASSERT_TRUE(r.ok) << r.body;
  auto v = sjson::parse_untyped(r.body);
  EXPECT_EQ(v["files"].size(), 10u);
  EXPECT_EQ(v["truncated"], true);
  app()->set_dialog_answer({});
  r = call("select_transfer_files", {{"maxFiles", std::uint64_t(3)}});
  EXPECT_EQ(r.body, R"({"files":[],"truncated":false})");
}

// Cancels a receive the peer started: it ends as cancelled with a null error, and three FileCancel
// records carry the id.
TEST_F(FileCommands, CancelCleansUpLocallyAndTellsThePeerThreeTimes) {
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"c1", "f", 2, 2000, "c1"});
  auto r = call("cancel_file_transfer", {{"id", "c1"}});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.body, "true");
  ASSERT_TRUE(wait_final("receive"));
  auto fin = final_event("receive");
  ASSERT_TRUE(fin.has_value());
  EXPECT_EQ((*fin)["status"], "cancelled");
  EXPECT_EQ((*fin)["error"], nullptr);
  EXPECT_EQ(sent_of("FileCancel").size(), 3u);
  EXPECT_EQ(sent_of("FileCancel")[0].data(), "c1");
  EXPECT_TRUE(rd::is_file_transfer_cancelled("c1"));
  EXPECT_TRUE(rd::is_file_transfer_cancelled_by_user("c1")) << "the user's own cancel, kept apart";

  // With the peer reset to its default, a cancel still answers true but adds no record, so the
  // count stays three.
  rd::RDP_CONF().write([](rd::RdpConf& c) { c.peer = rd::PeerClient::default_(); });
  r = call("cancel_file_transfer", {{"id", "c2"}});
  EXPECT_EQ(r.body, "true");
  EXPECT_EQ(sent_of("FileCancel").size(), 3u) << "nothing is sent without a peer";
}

// The send answers null before its file is looked at; the missing file's failure arrives later as
// the final event, and the switch sends one record holding the value given.
TEST_F(FileCommands, SendAnswersAtOnceAndSwitchTellsThePeer) {
  auto r = call("send_file_by_path", {{"id", "c3"}, {"path", (folder_ / "none").string()}, {"name", "none"}});
  EXPECT_EQ(r.body, "null");
  ASSERT_TRUE(wait_final("send"));
  EXPECT_EQ(final_event("send").value()["status"], "failed");
  r = call("switch_file_transfer", {{"v", false}});
  EXPECT_EQ(r.body, "null");
  ASSERT_EQ(sent_of("FileTransferSwitch").size(), 1u);
  EXPECT_EQ(sent_of("FileTransferSwitch")[0].data(), false);
}

}  // namespace
}  // namespace files_test
