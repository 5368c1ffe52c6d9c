// The program's end and its next start: quitting (or restarting) mid-transfer ends every transfer
// with a record saying so and leaves no partial file; what a crash left is removed at the next start,
// and nothing else is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>

#include <future>

#include "lib/runtime.h"
#include "service/devices/install.h"
#include "service/devices/key_press.h"
#include "service/init/install.h"
#include "service/installed/settings.h"
#include "service/installed/settings_refresh.h"
#include "service/remote_desk/files/names.h"
#include "support/files.h"
#include "support/settings_faults.h"
#include "unit/files/file_fixture.h"
#include "utils/fsutil.h"

namespace files_test {
namespace {

using rd::RdpNotifyType;

std::string b64(const std::string& s) { return utils::base64_encode(s); }

// Another process receiving into the same folder (a second copy of the program for the same home):
// it holds its temporary open and locked until this ends.
class OtherReceiver {
 public:
  explicit OtherReceiver(const std::filesystem::path& temp) {
    int ready[2];
    int stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(stop[1]);  // else the read below never sees the end
      ::close(ready[0]);
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(stop[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    char c = 'n';
    started_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
    ::close(ready[0]);
    stop_ = stop[1];
  }
  ~OtherReceiver() { end(); }
  bool started() const { return started_; }
  void end() {
    if (stop_ >= 0) ::close(std::exchange(stop_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool started_ = false;
};

class Quit : public FileTest {
 protected:
  void TearDown() override {
    service::installed::stop_key_press_watcher_for_tests();
    service::installed::reopen_settings_refresh_for_tests();
    rd::reopen_file_transfers_for_tests();
    FileTest::TearDown();
  }
  std::optional<sjson::Json> final_of(const std::string& id, const std::string& direction) const {
    for (auto& e : transfer_events(direction)) {
      if (e["id"] != id) continue;
      const auto s = e["status"].get<std::string>();
      if (s == "completed" || s == "failed" || s == "cancelled") return e;
    }
    return std::nullopt;
  }
};

// The shutdown step ends a receive (its partial file deleted) and a send still streaming, each with
// one "failed" record that says the program quit, written by the history writer's last write; no
// transfer starts after it.
TEST_F(Quit, TheShutdownStepEndsEveryTransferAndLeavesNoPartialFile) {
  rd::set_file_transfer_virtual_time(false);  // the send waits for acknowledgements in real time
  ASSERT_TRUE(rd::clear_file_transfer_history(kPeerDevice).ok());
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"q-in", "in.bin", 3, 3000, "q-in"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"q-in", 0, b64(std::string(1152, 'q'))});
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"q-in", 0, 3});
  rd::wait_for_file_writer_idle();
  ASSERT_EQ(folder_entries().size(), 1u) << "the partial file exists while receiving";
  const auto source = write_source("out.bin", random_bytes(200000));
  rd::send_file_by_path("q-out", source.string(), "out.bin", std::string("q-out-record"));
  ASSERT_TRUE(eventually([] { return !sent_of("FileBatchEnd").empty(); }));
  service::installed::start_settings_refresh();

  service::init::shutdown_services();
  EXPECT_FALSE(service::installed::settings_refresh_look_now_for_tests()) << "the settings refresher runs on";

  // The step waits a bounded time for the disk; a busy machine may take longer to finish the
  // deletion and the last write, which still come.
  EXPECT_TRUE(eventually([&] { return folder_entries().empty(); }));
  const auto in = final_of("q-in", "receive");
  const auto out = final_of("q-out", "send");
  ASSERT_TRUE(in && out);
  EXPECT_EQ((*in)["status"], "failed");
  EXPECT_EQ((*in)["error"], rd::kProgramQuitText);
  EXPECT_EQ((*in)["transferred_bytes"], 1152);
  EXPECT_EQ((*out)["status"], "failed");
  EXPECT_EQ((*out)["error"], rd::kProgramQuitText);
  // Written to the file by the writer before it stopped, one record each.
  const auto file = rd::file_transfer_history_path(kPeerDevice);
  ASSERT_TRUE(file);
  sjson::Json records;
  EXPECT_TRUE(eventually([&] {
    const auto text = read_all(*file);
    if (text.empty()) return false;
    records = sjson::parse_untyped(text);
    return records.size() >= 2;
  }));
  std::map<std::string, std::string> status_of;
  for (const auto& r : records) {
    EXPECT_EQ(r["error"], rd::kProgramQuitText) << r;
    status_of[r["id"].get<std::string>()] = r["status"].get<std::string>();
  }
  EXPECT_EQ(status_of, (std::map<std::string, std::string>{{"q-in", "receive-error"}, {"q-out-record", "failed"}}));

  // Nothing starts once the program is ending.
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"late", "late.bin", 1, 10, "late"});
  EXPECT_EQ(rd::incoming_count(), 0u);
  rd::send_file_by_path("late-out", source.string(), "out.bin", std::nullopt);
  ASSERT_TRUE(final_of("late-out", "send"));
  EXPECT_EQ((*final_of("late-out", "send"))["error"], rd::kProgramQuitText);
  EXPECT_TRUE(eventually([] { return rd::running_file_tasks() == 0; }));
  EXPECT_TRUE(folder_entries().empty());
}

// A quit before the start-up task reached its quick-start step: that step, coming after the shutdown
// step, starts no settings refresher, and no look of the settings watch (the button blocker's too)
// touches the file or the data folder's path any more, so nothing of it runs into the exit.
TEST_F(Quit, AQuitBeforeStartUpEndsLeavesNoSettingsWatchBehind) {
  testsupport::write_all(*service::installed::settings_path(),
                         R"({"quick_start":{"ignored":{},"custom":[],"keys":{}},"mos":{"speed":1,"step":1,)"
                         R"("duration":1,"enable":false,"reverse_key":[],"speed_key":[]}})");
  testsupport::SettingsFileFaults reads;
  service::init::shutdown_services();
  std::promise<void> done;
  boost::asio::co_spawn(lib::Runtime::global().io(), service::devices::key_press_step(),
                        [&](std::exception_ptr) { done.set_value(); });
  done.get_future().wait();
  EXPECT_FALSE(service::installed::settings_refresh_look_now_for_tests()) << "a refresher started after the quit";
  EXPECT_FALSE(service::installed::settings_refresh().step());
  EXPECT_EQ(reads.reads.load(), 0);
}

// The program's end reports an outgoing transfer failed before it marks it cancelled: its task, which
// may run at any moment, finds the report made, and never reports a cancel the user did not ask for.
TEST_F(Quit, AnOutgoingTransferIsReportedFailedBeforeItsCancelMarkIsSet) {
  rd::set_file_transfer_virtual_time(false);  // the send waits for acknowledgements in real time
  const auto source = write_source("out.bin", random_bytes(200000));
  rd::send_file_by_path("q-mark", source.string(), "out.bin", std::nullopt);
  ASSERT_TRUE(eventually([] { return !sent_of("FileBatchEnd").empty(); }));
  std::optional<sjson::Json> reported_at_mark;
  bool marked = false;
  rd::set_file_transfer_cancel_mark_hook_for_tests([&](const std::string& id) {
    if (id != "q-mark" || marked) return;
    marked = true;
    reported_at_mark = final_of("q-mark", "send");
  });
  rd::end_file_transfers_for_quit();
  rd::set_file_transfer_cancel_mark_hook_for_tests(nullptr);
  ASSERT_TRUE(marked);
  ASSERT_TRUE(reported_at_mark.has_value()) << "reported before the mark";
  EXPECT_EQ((*reported_at_mark)["status"], "failed");
  EXPECT_EQ((*reported_at_mark)["error"], rd::kProgramQuitText);
  EXPECT_TRUE(eventually([] { return rd::running_file_tasks() == 0; }));
  std::size_t finals = 0;
  for (auto& e : transfer_events("send")) {
    const auto s = e["status"].get<std::string>();
    finals += e["id"] == "q-mark" && (s == "completed" || s == "failed" || s == "cancelled");
  }
  EXPECT_EQ(finals, 1u);
}

// What a crash left in the receive folder is removed at the next start, at the folder the page
// sets: only files of our temporary's exact name, never another file, a folder, a link, another
// account's file or the temporary of a transfer being received now, here (however the folder is
// spelled) or by another process.
TEST_F(Quit, LeftoversOfAnInterruptedReceiveAreRemovedAndNothingElse) {
  const auto in = folder_ / "in";
  ASSERT_TRUE(rd::create_receive_folder(in).ok());
  peer_says(RdpNotifyType::FileStart, rd::FileStartMsg{"live", "live.bin", 2, 2000, "live"});
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"live", 0, b64(std::string(1152, 'l'))});
  peer_says(RdpNotifyType::FileBatchEnd, rd::FileBatchEndMsg{"live", 0, 2});
  rd::wait_for_file_writer_idle();
  const auto live = folder_entries();
  ASSERT_EQ(live.size(), 1u);

  const std::vector<std::string> stale = {".orvantis-0123456789abcdef.part", ".orvantis-ffffffff00000000.part"};
  const std::vector<std::string> kept = {
      ".orvantis-0123456789ABCDEF.part",      // not a name we give
      ".orvantis-0123456789abcde.part",       // one digit short
      ".orvantis-0123456789abcdef0.part",     // one digit more
      ".orvantis-0123456789abcdef.part.txt",  // another name
      "report.part",
      "photo.jpg",
  };
  for (const auto& n : stale) std::ofstream(in / n) << "left behind";
  for (const auto& n : kept) std::ofstream(in / n) << "the user's";
  std::filesystem::create_directory(in / ".orvantis-1111111111111111.part");  // a folder of that name
  std::ofstream(folder_ / "target.txt") << "elsewhere";
  std::filesystem::create_symlink(folder_ / "target.txt", in / ".orvantis-2222222222222222.part");

  const std::string foreign = ".orvantis-3333333333333333.part";
  std::ofstream(in / foreign) << "another account's";
  const bool as_root = ::geteuid() == 0;  // only root can give a file away
  if (as_root) {
    ASSERT_EQ(::chown((in / foreign).c_str(), 65534, 65534), 0);
  }
  const std::string others = ".orvantis-4444444444444444.part";
  OtherReceiver other(in / others);
  ASSERT_TRUE(other.started());

  // The folder as a file dialog's bookmark gives it (through a link), with a "/." in it, and as is.
  std::filesystem::create_directory_symlink(in, folder_ / "bookmark");
  for (const auto& spelled : {folder_ / "bookmark", in / ".", in}) {
    rd::remove_stale_receive_temporaries(spelled);
    rd::wait_for_file_writer_idle();
  }
  std::vector<std::string> expected = kept;
  expected.push_back(".orvantis-1111111111111111.part");
  expected.push_back(".orvantis-2222222222222222.part");
  if (as_root) expected.push_back(foreign);
  expected.push_back(others);
  expected.push_back(live[0]);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_entries(), expected);
  EXPECT_TRUE(std::filesystem::exists(folder_ / "target.txt"));
  // Once that process has ended, its temporary is a leftover like any other.
  other.end();
  rd::remove_stale_receive_temporaries(in);
  rd::wait_for_file_writer_idle();
  EXPECT_FALSE(std::filesystem::exists(in / others));
  if (!as_root) std::filesystem::remove(in / foreign);

  // The folder the page sets at start is cleaned the same way.
  const auto chosen = folder_ / "chosen";
  std::filesystem::create_directories(chosen);
  std::ofstream(chosen / stale[0]) << "left behind";
  std::ofstream(chosen / "keep.txt") << "the user's";
  ASSERT_TRUE(rd::set_rdp_file_folder(chosen.string()).ok());
  rd::wait_for_file_writer_idle();
  EXPECT_FALSE(std::filesystem::exists(chosen / stale[0]));
  EXPECT_TRUE(std::filesystem::exists(chosen / "keep.txt"));

  // The transfer being received goes on and ends whole.
  peer_says(RdpNotifyType::FileData, rd::FileDataMsg{"live", 1, b64(std::string(848, 'l'))});
  peer_says(RdpNotifyType::FileEnd, std::string("live"));
  ASSERT_TRUE(wait_final("receive"));
  EXPECT_EQ((*final_event("receive"))["status"], "completed");
  EXPECT_EQ(read_all(in / "live.bin"), std::string(1152, 'l') + std::string(848, 'l'));
}

}  // namespace
}  // namespace files_test
