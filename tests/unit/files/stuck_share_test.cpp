// A share whose server has gone away: its open or its reads never return. Files queued from it and
// cancelled one by one as they hang hold no command of the page or the configurator, the next
// transfers go on, and the threads left stuck are bounded.
#include <future>

#include "app/bridge.h"
#include "commands/register.h"
#include "platform/app_folders.h"
#include "platform/fake/fake_socket_owner.h"
#include "service/init/install.h"
#include "service/installed/quick_start_service.h"
#include "service/remote_desk/files/source_file.h"
#include "service/tcp/ws_server.h"
#include "support/ws_client.h"
#include "unit/files/file_fixture.h"
#include "unit/files/syscall_faults.h"
#include "utils/fsutil.h"

namespace files_test {
namespace {

using syscall_faults::Hang;

// The blocking pool's threads (lib::Runtime's default), which the page's commands share.
constexpr int kPoolThreads = 8;

class StuckShare : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    service::init::install_command_bodies();
    commands::register_all_commands();
    platform::set_app_folders(std::make_shared<platform::AppFolders>());  // the app scan finds nothing
  }
  void TearDown() override {
    platform::set_app_folders(nullptr);
    // The stuck reads returned with the share: their threads end.
    EXPECT_TRUE(eventually([] { return rd::file_read_threads() == 0; })) << "read threads left";
    FileTest::TearDown();
  }

  // One command as the page calls it, through the bridge (which runs it on the blocking pool); its
  // answer, or nothing when none came within 30 s.
  static std::optional<app::BridgeReply> page(const std::string& name, sjson::OJson args = sjson::OJson::object()) {
    auto answer = std::make_shared<std::promise<app::BridgeReply>>();
    auto future = answer->get_future();
    app::dispatcher_command_runner()(name, std::move(args),
                                     [answer](app::BridgeReply r) { answer->set_value(std::move(r)); });
    if (future.wait_for(30s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  std::optional<sjson::Json> final_of(const std::string& id) const {
    for (auto& e : transfer_events("send")) {
      const auto status = e["status"].get<std::string>();
      if (e["id"] == id && status != "started" && status != "progress") return e;
    }
    return std::nullopt;
  }
  // Queues `count` files from the share, cancelling each once its open or read hangs, as a user
  // does (the page starts the next one when its cancel is answered); each ends "cancelled".
  void queue_and_cancel_as_they_hang(int count, const std::filesystem::path& path) {
    for (int i = 0; i < count; ++i) {
      const std::string id = "stuck" + std::to_string(i);
      const int hung_before = syscall_faults::hung_calls();
      ASSERT_TRUE(page("send_file_by_path", {{"id", id}, {"path", path.string()}, {"name", "on-share.bin"}}))
          << "the send of " << id << " gave no answer";
      ASSERT_TRUE(eventually([&] { return syscall_faults::hung_calls() > hung_before; })) << id << " never began";
      ASSERT_TRUE(page("cancel_file_transfer", {{"id", id}})) << "the cancel of " << id << " gave no answer";
    }
    for (int i = 0; i < count; ++i) {
      const std::string id = "stuck" + std::to_string(i);
      ASSERT_TRUE(eventually([&] { return final_of(id).has_value(); })) << id << " never ended";
      EXPECT_EQ((*final_of(id))["status"], "cancelled");
    }
  }
  // A file from a healthy disk to a peer that takes it: completed.
  void expect_a_transfer_goes(const std::string& id) {
    const auto path = write_source(id + ".txt", "from a healthy disk");
    set_peer_script(willing_peer());
    ASSERT_TRUE(page("send_file_by_path", {{"id", id}, {"path", path.string()}, {"name", id + ".txt"}}));
    ASSERT_TRUE(eventually([&] { return final_of(id).has_value(); }));
    EXPECT_EQ((*final_of(id))["status"], "completed");
  }
};

class StuckShareEither : public StuckShare, public ::testing::WithParamInterface<Hang> {};

// More transfers stuck on the share than the blocking pool has threads, each cancelled: every
// command of the page (an inline store read, the credential check of rdp_connect, the file picker,
// the app scan) and of the configurator (its admission's look at the admitted-origins file, a
// QuickStart request's settings read) answers, and a file from a healthy disk still goes.
TEST_P(StuckShareEither, EveryCommandAnswersWhileMoreReadsThanThePoolHasThreadsAreStuck) {
  syscall_faults::Mended mended;  // the share comes back at the end, whatever happened
  const auto stuck = write_source("on-share.bin", random_bytes(1152 * 40));
  syscall_faults::hang(stuck, GetParam());
  const int queued = kPoolThreads + 2;
  queue_and_cancel_as_they_hang(queued, stuck);
  if (HasFatalFailure()) return;
  EXPECT_EQ(syscall_faults::hung_calls(), queued);
  EXPECT_TRUE(eventually([&] { return rd::file_read_threads_left() == static_cast<std::size_t>(queued); }))
      << "each stuck read holds a thread of its own, left behind";

  for (const auto& [name, args] : std::vector<std::pair<std::string, sjson::OJson>>{
           {"get_file_transfer_history", {{"deviceId", kPeerDevice}}},
           {"rdp_connect", {{"addr", "10.0.0.9"}, {"trustUuid", "not-stored"}}},
           {"select_transfer_files", {{"maxFiles", std::uint64_t(3)}}},
           {"get_installed", {{"refresh", true}}},
       }) {
    EXPECT_TRUE(page(name, args)) << name << " gave no answer";
  }

  // The configurator: a page of a listed origin is admitted (its origin looked up in the file),
  // and a QuickStart request that reads the settings is answered.
  const auto origins = folder_ / "origins.json";
  std::filesystem::create_directories(folder_);
  utils::atomic_write(origins, R"(["http://listed.example"])");
  platform::set_socket_owner(std::make_shared<platform::fake::FakeSocketOwner>());
  service::tcp::WsServer::Options options;
  options.allowed_origins_file = origins;
  options.handshake_timeout = 30s;
  // Kept, reachable, for the rest of the process (stopped, never destroyed): its handler may outlive
  // this test.
  static auto* kept = new std::vector<std::unique_ptr<service::tcp::WsServer>>;
  kept->push_back(std::make_unique<service::tcp::WsServer>("127.0.0.1:0", lib::Runtime::global().executor(), options));
  auto* server = kept->back().get();
  ASSERT_TRUE(server->run().ok());
  lib::Runtime::global().spawn(
      service::installed::serve_quick_start(server->serve_family(types::GlobalWsEventType::QuickStart), *server),
      "QuickStart");
  testsupport::WsClient configurator;
  EXPECT_FALSE(configurator.connect(*server->local_port(), std::string("http://listed.example")))
      << "the configurator's page was not admitted";
  configurator.send(R"({"evt_type":"QuickStart","evt_data":{"cmd":"GetKeyBinds","data":"7"}})");
  EXPECT_EQ(configurator.read(30s), R"({"evt_type":"QuickStart","evt_data":{"cmd":"GetKeyBinds","data":[]}})");
  server->stop();
  platform::set_socket_owner(nullptr);

  expect_a_transfer_goes("healthy");
}

INSTANTIATE_TEST_SUITE_P(OpenOrRead, StuckShareEither, ::testing::Values(Hang::Opens, Hang::Reads),
                         [](const auto& info) { return info.param == Hang::Opens ? "OpenHangs" : "ReadHangs"; });

// Past the bound of threads left stuck, the next transfer fails at once, reading nothing and
// sending nothing, while commands still answer; once the share comes back, transfers go again.
TEST_F(StuckShare, PastTheBoundTheNextTransferFailsClearlyUntilTheShareComesBack) {
  syscall_faults::Mended mended;
  const auto stuck = write_source("on-share.bin", random_bytes(1152 * 40));
  syscall_faults::hang(stuck, Hang::Reads);
  queue_and_cancel_as_they_hang(static_cast<int>(rd::kMaxLeftFileReadThreads), stuck);
  if (HasFatalFailure()) return;
  const int hung = syscall_faults::hung_calls();
  ASSERT_TRUE(page("send_file_by_path", {{"id", "over"}, {"path", stuck.string()}, {"name", "on-share.bin"}}));
  ASSERT_TRUE(eventually([&] { return final_of("over").has_value(); }));
  const auto over = *final_of("over");
  EXPECT_EQ(over["status"], "failed");
  EXPECT_EQ(over["error"], rd::kFileReadsStuckText);
  EXPECT_EQ(over["size_bytes"], 0);
  EXPECT_EQ(syscall_faults::hung_calls(), hung) << "nothing more was read";
  for (const auto& r : sent_records()) {
    const auto& d = r.data();
    EXPECT_NE(d.is_string() ? d : d[0], "over") << r.kind() << " of a transfer that read nothing";
  }
  EXPECT_TRUE(page("get_file_transfer_history", {{"deviceId", kPeerDevice}}));

  syscall_faults::release_hang();
  ASSERT_TRUE(eventually([] { return rd::file_read_threads_left() == 0; }));
  expect_a_transfer_goes("after");
}

// A share whose close never returns (a FUSE flush, an SMB server gone): files sent from it one after
// another, more than the runtime has workers, each complete, their closes wait on their read
// threads, and a task command still answers; past the bound of threads left behind the next
// transfer fails at once, and once the share comes back transfers go again.
TEST_F(StuckShare, ClosesThatNeverReturnHoldNoWorkerAndAreBounded) {
  syscall_faults::Mended mended;
  const auto stuck = write_source("on-share.bin", random_bytes(1152 * 3));
  syscall_faults::hang(stuck, Hang::Closes);
  set_peer_script(willing_peer());
  const int sends = static_cast<int>(rd::kMaxLeftFileReadThreads);
  ASSERT_GT(sends, static_cast<int>(std::thread::hardware_concurrency()));
  for (int i = 0; i < sends; ++i) {
    const std::string id = "closing" + std::to_string(i);
    ASSERT_TRUE(page("send_file_by_path", {{"id", id}, {"path", stuck.string()}, {"name", "on-share.bin"}}))
        << "the send of " << id << " gave no answer";
    ASSERT_TRUE(eventually([&] { return final_of(id).has_value(); })) << id << " never ended";
    EXPECT_EQ((*final_of(id))["status"], "completed");
    ASSERT_TRUE(eventually([&] { return syscall_faults::hung_calls() == i + 1; })) << id << "'s file never closed";
  }
  EXPECT_TRUE(page("cancel_file_transfer", {{"id", "closing0"}})) << "a task command gave no answer";
  EXPECT_EQ(rd::file_read_threads_left(), static_cast<std::size_t>(sends)) << "each stuck close holds its thread";

  ASSERT_TRUE(page("send_file_by_path", {{"id", "over"}, {"path", stuck.string()}, {"name", "on-share.bin"}}));
  ASSERT_TRUE(eventually([&] { return final_of("over").has_value(); }));
  EXPECT_EQ((*final_of("over"))["error"], rd::kFileReadsStuckText);
  EXPECT_EQ(syscall_faults::hung_calls(), sends) << "nothing more was opened";

  syscall_faults::release_hang();
  ASSERT_TRUE(eventually([] { return rd::file_read_threads_left() == 0; }));
  expect_a_transfer_goes("after");
}

}  // namespace
}  // namespace files_test
