// The QuickStart family over a real WebSocket: every command's answer and result code, the Get
// stream, bindings in the settings file, the receiver map; and the SysCmd family.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>
#include <vector>

#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/fake/fake_launcher.h"
#include "platform/fake/fake_socket_owner.h"
#include "service/init/startup.h"
#include "service/installed/apps.h"
#include "service/installed/install.h"
#include "service/installed/quick_start_service.h"
#include "service/installed/receiver_map.h"
#include "service/installed/settings.h"
#include "service/sys_cmd/sys_cmd.h"
#include "service/tcp/common_handler.h"
#include "service/tcp/ws_server.h"
#include "support/files.h"
#include "support/gate.h"
#include "support/settings_faults.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "unit/quick_start/fixtures.h"

namespace {

namespace fs = std::filesystem;
using namespace service::installed;
using service::tcp::WsServer;
using testsupport::WsClient;
using namespace std::chrono_literals;

std::string qs(const std::string& cmd, const std::string& data) {
  return R"({"evt_type":"QuickStart","evt_data":{"cmd":")" + cmd + R"(","data":)" + data + "}}";
}
std::string answer(const std::string& cmd, const std::string& data) { return qs(cmd, data); }

const std::string kBind =
    R"({"opt_type":"Url","opt_data":{"name":"Docs","path":"https://d.example/","icon":"","icon_path":""}})";
std::string key_bind(unsigned vp, const std::string& key, const std::string& bind = kBind) {
  return R"({"vp_id":)" + std::to_string(vp) + R"(,"key":")" + key + R"(","bind":)" + bind + "}";
}

// An endpoint kept, reachable, for the rest of the process: its handler may still be answering
// (or outlive a failed test's scope), so it is stopped at the test's end, never destroyed.
WsServer* kept_server(WsServer::Options options = {}) {
  static auto* kept = new std::vector<std::unique_ptr<WsServer>>;
  static std::mutex m;
  std::lock_guard lk(m);
  kept->push_back(std::make_unique<WsServer>("127.0.0.1:0", lib::Runtime::global().executor(), std::move(options)));
  return kept->back().get();
}

class QuickStartWs : public ::testing::Test {
 protected:
  void SetUp() override {
    global::set_data_dir_for_tests(tmp_.path() / "data");
    types::INSTALLED_APPS().write([](auto& l) {
      l = {{"A", "/apps/A.app", "", "Unknown"},
           {"B", "/apps/B.app", "", "Unknown"},
           {"C", "/apps/C.app", "", "Unknown"}};
      return 0;
    });
    clear_receiver_map_for_tests();
    platform::set_socket_owner(std::make_shared<platform::fake::FakeSocketOwner>());  // every client: this user
    server_ = kept_server();
    ASSERT_TRUE(server_->run().ok());
    QuickStartOptions opt;
    opt.get_wait = 200ms;
    lib::Runtime::global().spawn(
        serve_quick_start(server_->serve_family(types::GlobalWsEventType::QuickStart), *server_, opt),
        "QuickStart handler");
    ASSERT_FALSE(client_.connect(*server_->local_port()));
    for (int i = 0; i < 6000 && server_->client_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override { server_->stop(); }

  // Sends and checks the next answer.
  void expect(const std::string& request, const std::string& expected) {
    client_.send(request);
    EXPECT_EQ(client_.read(), expected) << request;
  }
  // Sends a request that gets no answer: a marker sent after it must come first.
  void expect_silence(const std::string& request) {
    client_.send(request);
    client_.send(qs("GetKeyBinds", R"("4000000000")"));
    EXPECT_EQ(client_.read(), answer("GetKeyBinds", "[]")) << request;
  }

  testsupport::TempDir tmp_;
  WsServer* server_ = nullptr;
  WsClient client_;
};

TEST_F(QuickStartWs, GetStreamsTheListSkippingHiddenNamesWithTheirPositions) {
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.ignored["B"] = "";
              return true;
            }),
            UpdateResult::Saved);
  client_.send(qs("Get", "null"));
  EXPECT_EQ(client_.read(), answer("Get", R"({"action":"FetchStart","count":3,"data":null})"));
  EXPECT_EQ(
      client_.read(),
      answer(
          "Get",
          R"({"action":"Fetch","count":0,"data":{"name":"A","path":"/apps/A.app","icon":"","icon_path":"Unknown"}})"));
  EXPECT_EQ(
      client_.read(),
      answer(
          "Get",
          R"({"action":"Fetch","count":2,"data":{"name":"C","path":"/apps/C.app","icon":"","icon_path":"Unknown"}})"));
  EXPECT_EQ(client_.read(), answer("Get", R"({"action":"FetchEnd","count":3,"data":null})"));
}

TEST_F(QuickStartWs, ApplicationListCommandsAndTheirResultCodes) {
  expect(qs("RemoveApp", R"("Nope")"), answer("RemoveApp", R"("AppNotFound")"));
  expect(qs("RemoveApp", R"("B")"), answer("RemoveApp", R"("Success")"));
  EXPECT_EQ(MervidKeyJsonConf::read_from_file().ignored.count("B"), 1u);
  expect(qs("RemoveApp", R"("B")"), answer("RemoveApp", R"("AppNotFound")"));

  const std::string app = R"({"name":"B","path":"/apps/B.app","icon":"data:image/png;base64,AAAA","icon_path":"x"})";
  expect(qs("AddApp", app), answer("AddApp", R"("Success")"));
  expect(qs("AddApp", app), answer("AddApp", R"("AppExist")"));
  auto conf = MervidKeyJsonConf::read_from_file();
  EXPECT_EQ(conf.ignored.count("B"), 0u);
  ASSERT_EQ(conf.custom.size(), 1u);
  EXPECT_EQ(conf.custom[0].icon, "");  // the request's icon is replaced by the bundle's (none here)
  auto list = types::INSTALLED_APPS().snapshot();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].name, "B");
  // Same name, another path: a second entry.
  expect(qs("AddApp", R"(["B","/other/B.app","",""])"), answer("AddApp", R"("Success")"));

  // Requests that do not read get no answer.
  expect_silence(qs("RemoveApp", "5"));
  expect_silence(qs("AddApp", R"({"name":"X","path":"/x"})"));
  expect_silence(qs("AddApp", R"(["X","/x","",""],"extra")"));
}

TEST_F(QuickStartWs, KeyBindingCommandsAndTheirResultCodes) {
  expect(qs("AddKeyBind", key_bind(0, "0x00e9")), answer("AddKeyBind", R"("NotExist")"));
  expect(qs("UpdateKeyBind", key_bind(0, "0x00e9")), answer("UpdateKeyBind", R"("NotExist")"));
  expect(qs("AddKeyBind", key_bind(7, "0x7f00")), answer("AddKeyBind", R"("Success")"));
  EXPECT_TRUE(MervidKeyJsonConf::check_if_key_exist("0x01cc", 7));  // stored translated
  expect(qs("AddKeyBind", key_bind(7, "0x01cc")), answer("AddKeyBind", R"("KeyDuplicate")"));
  const std::string app_bind = R"({"opt_type":"App","opt_data":["E","/apps/E.app","",""]})";
  expect(qs("UpdateKeyBind", key_bind(7, "0x7f00", app_bind)), answer("UpdateKeyBind", R"("Success")"));
  expect(
      qs("GetKeyBinds", R"("+7")"),
      answer(
          "GetKeyBinds",
          R"([{"0x01cc":[{"opt_type":"App","opt_data":{"name":"E","path":"/apps/E.app","icon":"","icon_path":""}}]}])"));
  // The request as a JSON text, and the array form.
  expect(qs("AddKeyBind", sjson::dump(sjson::OJson(key_bind(7, "MOUSE_LEFT")))), answer("AddKeyBind", R"("Success")"));
  expect(qs("AddKeyBind", R"([7,"KEYA",)" + kBind + "]"), answer("AddKeyBind", R"("Success")"));

  // Remove (with the untranslated code) leaves an empty device map; Clear drops the device.
  expect_silence(qs("RemoveKeyBind", key_bind(7, "0x7f00")));
  expect_silence(qs("RemoveKeyBind", key_bind(7, "MOUSE_LEFT")));
  expect_silence(qs("RemoveKeyBind", key_bind(7, "KEYA")));
  expect(qs("GetKeyBinds", R"("7")"), answer("GetKeyBinds", "[{}]"));
  expect_silence(qs("ClearKeyBind", R"("7")"));
  expect(qs("GetKeyBinds", R"("7")"), answer("GetKeyBinds", "[]"));

  // An AI key of the device blocks both add and update.
  ASSERT_EQ(update_settings([](GlobalJson& g) {
              g.ai_key.list.push_back({"F5", "t", ReVuvActionType::New, ReVuvActionType::New, 0, 9});
              return true;
            }),
            UpdateResult::Saved);
  expect(qs("AddKeyBind", key_bind(9, "F5")), answer("AddKeyBind", R"("KeyDuplicate")"));
  expect(qs("UpdateKeyBind", key_bind(9, "F5")), answer("UpdateKeyBind", R"("KeyDuplicate")"));
  // A quick-start binding of that key (written by hand) goes with the refused update.
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.keys[9]["F5"] = {};
              c.keys[9]["F6"] = {};
              return true;
            }),
            UpdateResult::Saved);
  expect(qs("UpdateKeyBind", key_bind(9, "F5")), answer("UpdateKeyBind", R"("KeyDuplicate")"));
  expect(qs("GetKeyBinds", R"("9")"), answer("GetKeyBinds", R"([{"F6":[]}])"));

  // Requests that do not read get no answer.
  for (const auto& bad : {qs("AddKeyBind", key_bind(7, "k").replace(9, 1, "4294967296")),
                          qs("AddKeyBind", R"({"vp_id":-1,"key":"k","bind":)" + kBind + "}"),
                          qs("AddKeyBind", R"({"vp_id":3.0,"key":"k","bind":)" + kBind + "}"),
                          qs("AddKeyBind", R"({"vp_id":3,"key":"k"})"),
                          qs("AddKeyBind", sjson::dump(sjson::OJson(sjson::dump(sjson::OJson(key_bind(7, "k")))))),
                          qs("GetKeyBinds", "7"), qs("GetKeyBinds", R"(" 7")"), qs("get", "null"),
                          std::string(R"({"evt_type":"QuickStart","evt_data":{"cmd":"Get"}})")})
    expect_silence(bad);
}

// A request record that gives a key twice is invalid, sent as an object or as a JSON text: nothing
// is answered and nothing bound, whichever of the two values would win. So is a message giving
// "cmd" twice.
TEST_F(QuickStartWs, ARecordGivingAKeyTwiceIsRefusedInEitherForm) {
  const std::string twice = R"({"vp_id":31341,"vp_id":31342,"key":"KEYA","bind":)" + kBind + "}";
  const std::string bind_twice = R"({"vp_id":31343,"key":"KEYA","bind":{"opt_type":"Url","opt_type":"Url","opt_data":)"
                                 R"({"name":"D","path":"https://d.example/","icon":"","icon_path":""}}})";
  for (const auto& bad :
       {qs("AddKeyBind", twice), qs("AddKeyBind", sjson::dump(sjson::OJson(twice))), qs("AddKeyBind", bind_twice),
        qs("AddKeyBind", sjson::dump(sjson::OJson(bind_twice))),
        std::string(R"({"evt_type":"QuickStart","evt_data":{"cmd":"AddKeyBind","cmd":"AddKeyBind","data":)") +
            key_bind(31344, "KEYA") + "}}",
        std::string(R"(["QuickStart",{"cmd":"AddKeyBind","data":)") + twice + "}]",
        std::string(R"({"evt_type":"QuickStart","evt_data":["AddKeyBind",)") + twice + "]}"})
    expect_silence(bad);
  for (unsigned vp : {31341u, 31342u, 31343u, 31344u})
    expect(qs("GetKeyBinds", "\"" + std::to_string(vp) + "\""), answer("GetKeyBinds", "[]"));
  // The same record with each key once is taken.
  expect(qs("AddKeyBind", key_bind(31342, "KEYA")), answer("AddKeyBind", R"("Success")"));
}

TEST_F(QuickStartWs, SaveFailureAnswersCommandFailed) {
  testsupport::write_all(tmp_.path() / "blocked", "x");
  global::set_data_dir_for_tests(tmp_.path() / "blocked" / "data");
  expect(qs("AddKeyBind", key_bind(7, "KEYA")), answer("AddKeyBind", R"("CommandFailed")"));
  expect(qs("RemoveApp", R"("A")"), answer("RemoveApp", R"("CommandFailed")"));
  EXPECT_EQ(types::INSTALLED_APPS().snapshot().size(), 3u);  // nothing changed
  expect(qs("AddApp", R"(["N","/n","",""])"), answer("AddApp", R"("CommandFailed")"));
  EXPECT_EQ(types::INSTALLED_APPS().snapshot().size(), 3u);
}

// An update is one change with one save: a refused save answers CommandFailed and keeps the old
// binding. While the file cannot be read every change is refused, the last settings read answer and
// the file stays where it is.
TEST_F(QuickStartWs, UpdateKeyBindIsOneSaveAndAnswersWhatHappened) {
  const std::string old_bind =
      R"({"opt_type":"Url","opt_data":{"name":"Old","path":"https://old.example/","icon":"","icon_path":""}})";
  const fs::path file = tmp_.path() / "data" / "mervid.json";
  expect(qs("AddKeyBind", key_bind(7, "KEYA", old_bind)), answer("AddKeyBind", R"("Success")"));
  const std::string on_disk = testsupport::read_all(file);
  testsupport::SettingsFileFaults faults;
  faults.write_error = ENOSPC;
  expect(qs("UpdateKeyBind", key_bind(7, "KEYA")), answer("UpdateKeyBind", R"("CommandFailed")"));
  expect(qs("GetKeyBinds", R"("7")"), answer("GetKeyBinds", R"([{"KEYA":[)" + old_bind + "]}]"));
  EXPECT_EQ(testsupport::read_all(file), on_disk);

  faults.write_error = 0;
  const int writes_before = faults.writes;
  expect(qs("UpdateKeyBind", key_bind(7, "KEYA")), answer("UpdateKeyBind", R"("Success")"));
  EXPECT_EQ(faults.writes - writes_before, 1);
  const std::string updated = answer("GetKeyBinds", R"([{"KEYA":[)" + kBind + "]}]");
  expect(qs("GetKeyBinds", R"("7")"), updated);

  const std::string saved = testsupport::read_all(file);
  faults.read_error = EMFILE;
  expect(qs("UpdateKeyBind", key_bind(7, "KEYA", old_bind)), answer("UpdateKeyBind", R"("CommandFailed")"));
  expect(qs("AddKeyBind", key_bind(7, "KEYB")), answer("AddKeyBind", R"("CommandFailed")"));
  expect(qs("RemoveApp", R"("A")"), answer("RemoveApp", R"("CommandFailed")"));
  expect(qs("GetKeyBinds", R"("7")"), updated);
  EXPECT_EQ(testsupport::read_all(file), saved);
  for (const auto& e : fs::directory_iterator(file.parent_path())) EXPECT_NE(e.path().extension(), ".bad");
}

// Requests that read or write the settings file, sent in a burst without waiting: each is
// answered in the order sent, and none of the file work ran on a runtime worker.
TEST_F(QuickStartWs, SettingsRequestsRunOffTheWorkersAndAnswerInOrder) {
  const auto on_workers_before = lib::Runtime::blocking_calls_on_workers();
  const std::string binds = R"([{"zz":[)" + kBind + "]}]";
  std::vector<std::string> expected;
  for (int round = 0; round < 6; ++round) {
    const unsigned vp = 20 + round;
    const std::string app = R"(["N)" + std::to_string(round) + R"(","/n.app","",""])";
    const std::pair<std::string, std::optional<std::string>> steps[] = {
        {qs("AddKeyBind", key_bind(vp, "zz")), answer("AddKeyBind", R"("Success")")},
        {qs("GetKeyBinds", '"' + std::to_string(vp) + '"'), answer("GetKeyBinds", binds)},
        {qs("AddKeyBind", key_bind(vp, "zz")), answer("AddKeyBind", R"("KeyDuplicate")")},
        {qs("AddApp", app), answer("AddApp", R"("Success")")},
        {qs("AddApp", app), answer("AddApp", R"("AppExist")")},
        {qs("UpdateKeyBind", key_bind(vp, "zz")), answer("UpdateKeyBind", R"("Success")")},
        {qs("RemoveKeyBind", key_bind(vp, "zz")), std::nullopt},
        {qs("GetKeyBinds", '"' + std::to_string(vp) + '"'), answer("GetKeyBinds", "[{}]")},
        {qs("RemoveApp", R"("N)" + std::to_string(round) + '"'), answer("RemoveApp", R"("Success")")},
        {qs("ClearKeyBind", '"' + std::to_string(vp) + '"'), std::nullopt},
        {qs("GetKeyBinds", '"' + std::to_string(vp) + '"'), answer("GetKeyBinds", "[]")},
    };
    for (const auto& [request, reply] : steps) {
      client_.send(request);
      if (reply) expected.push_back(*reply);
    }
  }
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(client_.read(), expected[i]) << "answer " << i;
  EXPECT_EQ(lib::Runtime::blocking_calls_on_workers(), on_workers_before)
      << "the settings file was read or written on a runtime worker";
}

TEST_F(QuickStartWs, ReceiverMapRequests) {
  expect_silence(qs("SetReceiverVpidMap", R"({"receiver_vpid":5,"device_vpid":6})"));
  EXPECT_EQ(mapped_device(5), 6u);
  expect_silence(qs("SetReceiverVpidMap", R"("[5,8,null]")"));
  EXPECT_EQ(mapped_device(5), 8u);
  expect_silence(qs("SetReceiverVpidMap", R"({"receiver_vpid":5})"));
  EXPECT_EQ(mapped_device(5), 8u);
  expect_silence(qs("ClearReceiverVpidMap", R"([5])"));
  EXPECT_EQ(mapped_device(5), std::nullopt);
}

// A client fills the map: beyond its bound a new receiver is refused with CommandFailed and nothing
// changes; receivers already mapped are still remapped, and a cleared place is taken again.
TEST_F(QuickStartWs, ReceiverMapIsBoundedAndRefusesANewReceiverBeyond) {
  auto set = [](std::uint32_t receiver, std::uint32_t device) {
    return qs("SetReceiverVpidMap",
              R"({"receiver_vpid":)" + std::to_string(receiver) + R"(,"device_vpid":)" + std::to_string(device) + "}");
  };
  // Filled directly up to the last place (the endpoint's channel keeps only the latest requests).
  for (std::uint32_t r = 1; r < kMaxReceiverMapEntries; ++r)
    ASSERT_EQ(set_receiver_vpid_map({1000 + r, 1, std::nullopt}), ReceiverMapChange::Set);
  expect_silence(set(1000 + kMaxReceiverMapEntries, 1));  // the last place: taken, not answered
  EXPECT_EQ(receiver_map_size(), kMaxReceiverMapEntries);

  client_.send(set(5000, 2));
  EXPECT_EQ(client_.read(), answer("SetReceiverVpidMap", R"("CommandFailed")"));
  EXPECT_EQ(mapped_device(5000), std::nullopt);
  EXPECT_EQ(receiver_map_size(), kMaxReceiverMapEntries);
  EXPECT_LE(receiver_map_size() * kReceiverMapEntryBytes, kMaxReceiverMapBytes);

  expect_silence(set(1001, 7));
  EXPECT_EQ(mapped_device(1001), 7u);
  expect_silence(qs("ClearReceiverVpidMap", "[1001]"));
  expect_silence(set(5000, 2));
  EXPECT_EQ(mapped_device(5000), 2u);
}

TEST_F(QuickStartWs, GetWaitsBoundedWhileNoScanEverFilledTheList) {
  types::INSTALLED_APPS().write([](auto& l) {
    l.clear();
    return 0;
  });
  if (scans_completed() > 0) GTEST_SKIP() << "a scan ran in this process already";
  const auto start = std::chrono::steady_clock::now();
  client_.send(qs("Get", "null"));
  EXPECT_EQ(client_.read(), answer("Get", R"({"action":"FetchStart","count":0,"data":null})"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  EXPECT_EQ(client_.read(), answer("Get", R"({"action":"FetchEnd","count":0,"data":null})"));
}

TEST_F(QuickStartWs, SelectAppByNativeAddsPickedBundlesAndEntriesOnly) {
  auto app = qs_test::fake_app();
  const fs::path bundle = qs_test::make_bundle(
      tmp_.path(), "Maps.app", qs_test::make_plist({{"CFBundleIconFile", std::string("m")}}, false),
      {{"Resources/m.icns", qs_test::make_icns({qs_test::icns_element("ic07", qs_test::make_png(128, 128))})}});
  auto pick = [&](std::vector<std::string> answer) {
    app->set_dialog_answer(std::move(answer));
    client_.send(qs("SelectAppByNative", "null"));
  };
  const auto emitted_before = app->emitted().size();
  pick({bundle.string()});
  EXPECT_EQ(client_.read(), answer("AddApp", R"("Success")"));
  auto list = types::INSTALLED_APPS().snapshot();
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0].name, "Maps");
  EXPECT_EQ(list[0].path, bundle.string());
  EXPECT_EQ(list[0].icon_path, "");
  EXPECT_EQ(list[0].icon.rfind("data:image/png;base64,", 0), 0u);
  for (int i = 0; i < 6000 && app->emitted().size() == emitted_before; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(app->emitted().size(), emitted_before);
  EXPECT_EQ(app->emitted().back().payload, R"({"evt_type":"InstalledAppUpdate","evt_data":""})");

  pick({bundle.string()});
  EXPECT_EQ(client_.read(), answer("AddApp", R"("AppExist")"));
  // Not an application, a URL form, a cancelled picker: nothing at all.
  pick({(tmp_.path() / "notes.txt").string()});
  expect_silence(qs("Fetch", "null"));
  pick({"file:///x/Maps.app"});
  expect_silence(qs("Fetch", "null"));
  pick({});
  expect_silence(qs("Fetch", "null"));
  pick({"/opt/tools/editor.desktop"});
  EXPECT_EQ(client_.read(), answer("AddApp", R"("Success")"));
  EXPECT_EQ(types::INSTALLED_APPS().snapshot()[0].name, "editor");
}

// Holds the next AddApp or RemoveApp at the point where its file work begins (inside its turn as
// the list's writer) until released; releases and joins on destruction whatever the test's outcome.
class HeldListWriter {
 public:
  explicit HeldListWriter(std::function<void()> writer) {
    set_app_list_work_hook_for_tests([this] { gate_.pass(); });
    thread_ = std::thread(std::move(writer));
  }
  ~HeldListWriter() {
    release();
    thread_.join();
    set_app_list_work_hook_for_tests(nullptr);
  }
  bool wait_until_inside() { return gate_.wait_until_inside(); }
  void release() { gate_.release(); }

 private:
  testsupport::Gate gate_;
  std::thread thread_;
};

// A writer of the list busy with its file work (held there) holds up no reader: Get is answered in
// full with the list as it was, and the writer's change is there once it is done.
TEST_F(QuickStartWs, GetIsAnsweredWhileAWriterOfTheListDoesItsFileWork) {
  for (const bool add : {true, false}) {
    SCOPED_TRACE(add ? "AddApp" : "RemoveApp");
    HeldListWriter writer([&] {
      if (add)
        handle_app_add({"N", "/apps/N.app", "", ""}, false, *server_);
      else
        handle_app_remove("N", *server_);
    });
    ASSERT_TRUE(writer.wait_until_inside());
    const std::vector<std::string> names =
        add ? std::vector<std::string>{"A", "B", "C"} : std::vector<std::string>{"N", "A", "B", "C"};
    client_.send(qs("Get", "null"));
    std::vector<std::string> got;
    for (;;) {
      auto m = client_.read(30s);  // with the writer in the way this would never come
      ASSERT_TRUE(m) << "Get not answered while a writer held the list; had " << got.size();
      got.push_back(*m);
      if (m->find("FetchEnd") != std::string::npos) break;
    }
    ASSERT_EQ(got.size(), names.size() + 2);
    const std::string n = std::to_string(names.size());
    EXPECT_EQ(got.front(), answer("Get", R"({"action":"FetchStart","count":)" + n + R"(,"data":null})"));
    for (std::size_t i = 0; i < names.size(); ++i)
      EXPECT_NE(got[i + 1].find(R"("name":")" + names[i] + '"'), std::string::npos) << got[i + 1];
    EXPECT_EQ(got.back(), answer("Get", R"({"action":"FetchEnd","count":)" + n + R"(,"data":null})"));

    writer.release();
    // The writer's own message follows: the announcement of an add, the answer of a remove.
    EXPECT_EQ(client_.read(), add ? answer("InstalledAppUpdate", R"("")") : answer("RemoveApp", R"("Success")"));
    const auto list = types::INSTALLED_APPS().snapshot();
    EXPECT_EQ(list.size(), add ? 4u : 3u);
    EXPECT_EQ(list.front().name, add ? "N" : "A");
  }
}

// Adds and removes from several threads at once: none loses another's change, in the list or in
// the settings file.
TEST_F(QuickStartWs, ConcurrentWritersOfTheListLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kAddsEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, this] {
      for (int i = 0; i < kAddsEach; ++i) {
        const std::string name = "T" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(handle_app_add({name, "/apps/" + name + ".app", "", ""}, true, *server_), ResultCode::Success);
      }
    });
  threads.emplace_back([this] {
    for (const char* name : {"A", "B", "C"}) EXPECT_EQ(handle_app_remove(name, *server_), ResultCode::Success);
  });
  for (auto& t : threads) t.join();

  std::set<std::string> expected;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kAddsEach; ++i) expected.insert("T" + std::to_string(t) + "-" + std::to_string(i));
  std::set<std::string> listed;
  for (const auto& a : types::INSTALLED_APPS().snapshot()) listed.insert(a.name);
  EXPECT_EQ(listed, expected);
  const auto conf = MervidKeyJsonConf::read_from_file();
  std::set<std::string> custom;
  for (const auto& a : conf.custom) custom.insert(a.name);
  EXPECT_EQ(custom, expected);
  EXPECT_EQ(conf.ignored, (std::map<std::string, std::string>{{"A", ""}, {"B", ""}, {"C", ""}}));
}

// An endpoint of two places on a clock the test moves, served by the QuickStart handler, with the
// native picker held open until the test answers it and two clients of this user connected.
class QuickStartWaiting : public ::testing::Test {
 protected:
  void SetUp() override {
    global::set_data_dir_for_tests(tmp_.path() / "data");
    platform::set_socket_owner(std::make_shared<platform::fake::FakeSocketOwner>());  // every client: this user
    types::INSTALLED_APPS().write([](auto& l) {
      l.clear();
      return 0;
    });
    app_ = qs_test::fake_app();
    app_->hold_dialogs(true);
    WsServer::Options o;
    o.max_connections = 2;
    o.clock = [ms = ms_] {
      return std::chrono::steady_clock::time_point(std::chrono::hours(1) + std::chrono::milliseconds(*ms));
    };
    server_ = kept_server(o);
    ASSERT_TRUE(server_->run().ok());
    port_ = *server_->local_port();
    QuickStartOptions opt;
    opt.get_wait = 200ms;  // as the fixture: a paced answer still going at the test's end ends soon
    lib::Runtime::global().spawn(
        serve_quick_start(server_->serve_family(types::GlobalWsEventType::QuickStart), *server_, opt),
        "QuickStart handler");
    ASSERT_FALSE(first_.connect(port_));
    ASSERT_FALSE(second_.connect(port_));
    for (int i = 0; i < 6000 && server_->client_count() < 2; ++i) std::this_thread::sleep_for(5ms);
  }
  void TearDown() override {
    app_->hold_dialogs(false);
    server_->stop();
  }
  void advance(std::chrono::milliseconds d) { *ms_ += d.count(); }
  // Sends `text` from `c` and returns once the endpoint has published it.
  void send(WsClient& c, const std::string& text) {
    const auto published = server_->published_count();
    c.send(text);
    for (int i = 0; i < 6000 && server_->published_count() == published; ++i) std::this_thread::sleep_for(5ms);
  }
  // Whether a third client finds a place (one of the two made room for it).
  bool newcomer_admitted() {
    WsClient newcomer;
    return !newcomer.connect(port_);
  }

  testsupport::TempDir tmp_;
  std::shared_ptr<platform::fake::FakeAppHandle> app_;
  std::shared_ptr<std::atomic<std::int64_t>> ms_ = std::make_shared<std::atomic<std::int64_t>>(0);
  WsServer* server_ = nullptr;
  unsigned short port_ = 0;
  WsClient first_, second_;
};

// The configurator waiting on an open picker keeps its connection, however long the user takes
// and whoever else holds the endpoint's other places and keeps speaking.
TEST_F(QuickStartWaiting, ConfiguratorWaitingOnThePickerIsNeverPushedOut) {
  WsClient& configurator = first_;
  WsClient& program = second_;
  configurator.send(qs("SelectAppByNative", "null"));
  ASSERT_TRUE(app_->wait_dialogs_opened(1));

  advance(20s);  // the user takes 20 s to choose; the program spoke just now
  send(program, qs("Fetch", "null"));
  EXPECT_FALSE(newcomer_admitted()) << "the waiting configurator made room";

  app_->set_dialog_answer({"/opt/tools/editor.desktop"});
  app_->hold_dialogs(false);
  EXPECT_EQ(configurator.read(), answer("AddApp", R"("Success")"));
}

// The configurator's request queued behind another client's open picker keeps its connection
// while it waits its turn, and is answered once the picker closes.
TEST_F(QuickStartWaiting, ConfiguratorQueuedBehindAnOpenPickerIsNeverPushedOut) {
  WsClient& program = first_;
  WsClient& configurator = second_;
  program.send(qs("SelectAppByNative", "null"));
  ASSERT_TRUE(app_->wait_dialogs_opened(1));
  send(configurator, qs("Get", "null"));

  advance(20s);  // neither has spoken since
  EXPECT_FALSE(newcomer_admitted()) << "the queued configurator or the one at the picker made room";

  app_->set_dialog_answer({"/opt/tools/editor.desktop"});
  app_->hold_dialogs(false);
  EXPECT_EQ(program.read(), answer("AddApp", R"("Success")"));
  std::vector<std::string> got;
  for (auto m = configurator.read(); m; m = configurator.read()) {
    got.push_back(*m);
    if (m->find("FetchEnd") != std::string::npos) break;
  }
  ASSERT_FALSE(got.empty()) << "the queued configurator was closed";
  EXPECT_NE(got.back().find("FetchEnd"), std::string::npos);
}

// A request waits for the handler only until the handler takes it: a configurator answered long
// ago and silent since makes room for a newcomer like any other connection.
TEST_F(QuickStartWaiting, AConfiguratorAnsweredAndSilentSinceMakesRoom) {
  WsClient& configurator = first_;
  WsClient& program = second_;
  const std::string none = answer("GetKeyBinds", "[]");  // every answer goes to both clients
  configurator.send(qs("GetKeyBinds", R"("4000000000")"));
  EXPECT_EQ(configurator.read(), none);
  // The handler takes one request at a time: the program's answer comes after the configurator's
  // turn has ended.
  program.send(qs("GetKeyBinds", R"("4000000001")"));
  EXPECT_EQ(program.read(), none);
  EXPECT_EQ(program.read(), none);

  advance(20s);
  send(program, qs("GetKeyBinds", R"("4000000002")"));  // the program spoke just now
  EXPECT_TRUE(newcomer_admitted()) << "the configurator answered 20 s ago still counts as waiting";
  std::optional<std::string> m;
  for (int i = 0; i < 3 && (m = configurator.read()); ++i) {
  }
  EXPECT_FALSE(m) << "the configurator was not the one to make room";
}

TEST(QuickStartPacing, GetStreamOfLargeItemsNeverOverflowsAReadingClient) {
  testsupport::TempDir tmp;
  global::set_data_dir_for_tests(tmp.path() / "data");
  const std::string icon = "data:image/png;base64," + std::string(64 * 1024, 'A');
  types::INSTALLED_APPS().write([&](auto& l) {
    l.clear();
    for (int i = 0; i < 60; ++i) l.push_back({"App" + std::to_string(i), "/a" + std::to_string(i), icon, ""});
    return 0;
  });
  platform::set_socket_owner(std::make_shared<platform::fake::FakeSocketOwner>());  // every client is this user
  WsServer::Options o;
  o.max_queue_messages = 8;  // without pacing the stream overflows this at once
  auto* server = kept_server(o);
  ASSERT_TRUE(server->run().ok());
  lib::Runtime::global().spawn(serve_quick_start(server->serve_family(types::GlobalWsEventType::QuickStart), *server),
                               "QuickStart handler");
  WsClient c;
  ASSERT_FALSE(c.connect(*server->local_port(), std::nullopt, 4096));
  for (int i = 0; i < 6000 && server->client_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  c.send(qs("Get", "null"));
  int items = 0;
  for (;;) {
    auto m = c.read();
    ASSERT_TRUE(m) << "dropped after " << items << " items";
    ++items;
    if (m->find("FetchEnd") != std::string::npos) break;
  }
  EXPECT_EQ(items, 62);
  EXPECT_EQ(server->client_count(), 1u);
  server->stop();
}

TEST(SysCmd, MouseSettingOpensThePaneOffTheWorkersAndAnswersEveryClient) {
  auto launcher = std::make_shared<platform::fake::FakeLauncher>();
  platform::set_launcher(launcher);
  platform::set_socket_owner(std::make_shared<platform::fake::FakeSocketOwner>());  // every client is this user
  WsServer server("127.0.0.1:0", lib::Runtime::global().executor(), WsServer::Options{});
  ASSERT_TRUE(server.run().ok());
  lib::Runtime::global().spawn(service::sys_cmd::initial(server.serve_family(types::GlobalWsEventType::SysCmd), server),
                               "SysCmd handler");
  WsClient a, b;
  ASSERT_FALSE(a.connect(*server.local_port()));
  ASSERT_FALSE(b.connect(*server.local_port()));
  for (int i = 0; i < 6000 && server.client_count() < 2; ++i) std::this_thread::sleep_for(5ms);
  const std::string reply = R"({"evt_type":"SysCmd","evt_data":{"cmd":"MouseSetting","data":null}})";
  a.send(R"({"evt_type":"SysCmd","evt_data":{"cmd":"MouseSetting"}})");               // no data: skipped
  a.send(R"({"evt_type":"SysCmd","evt_data":{"cmd":"Other","data":null}})");          // skipped
  a.send(R"({"evt_type":"QuickStart","evt_data":{"cmd":"MouseSetting","data":1}})");  // not SysCmd
  a.send(R"({"evt_type":"SysCmd","evt_data":{"cmd":"MouseSetting","data":{"x":1},"more":2}})");
  EXPECT_EQ(a.read(), reply);
  EXPECT_EQ(b.read(), reply);
  EXPECT_EQ(launcher->launches(), (std::vector<platform::fake::FakeLauncher::Launch>{{"settings", "mouse"}}));
  EXPECT_EQ(launcher->launches_on_workers(), 0u) << "the launch, which may wait on the disk, ran on a runtime worker";
  server.stop();
  platform::set_launcher(nullptr);
}

}  // namespace

// A folder for settings written a thousand times: on a memory file system where there is one, so
// the test measures the queue, not the disk's fsync.
fs::path quick_folder(const testsupport::TempDir& fallback) {
  static int n = 0;
  const fs::path shm = "/dev/shm";
  std::error_code ec;
  if (fs::is_directory(shm, ec) && ::access(shm.c_str(), W_OK) == 0) {
    auto p = shm / ("orvt-qs-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(p, ec);
    return p;
  }
  return fallback.path() / "data";
}

// A configurator binding 1,000 keys, then removing them, sent back to back as fast as the socket
// takes them (no pace at the endpoint): every binding is answered and stored, every removal is
// carried out, in order; the client is slowed while its requests wait, never dropped; and a second
// client asking meanwhile is answered before the flood is through.
TEST(QuickStartQueue, AThousandAddsThenAThousandRemovesBackToBackAreAllCarriedOut) {
  testsupport::TempDir tmp;
  const fs::path data = quick_folder(tmp);
  global::set_data_dir_for_tests(data);
  platform::set_socket_owner(std::make_shared<platform::fake::FakeSocketOwner>());
  WsServer::Options o;
  o.request_rate = 0;
  o.request_bytes_rate = 0;
  auto* server = kept_server(o);
  auto requests = server->serve_family(types::GlobalWsEventType::QuickStart);
  ASSERT_TRUE(server->run().ok());
  lib::Runtime::global().spawn(serve_quick_start(std::move(requests), *server), "QuickStart handler");
  WsClient flood, other;
  ASSERT_FALSE(flood.connect(*server->local_port()));
  ASSERT_FALSE(other.connect(*server->local_port()));
  for (int i = 0; i < 6000 && server->client_count() < 2; ++i) std::this_thread::sleep_for(5ms);
  constexpr int kKeys = 1000;
  std::thread sender([&] {
    for (int i = 0; i < kKeys; ++i) flood.send(qs("AddKeyBind", key_bind(77, "K" + std::to_string(i))));
    for (int i = 0; i < kKeys; ++i) flood.send(qs("RemoveKeyBind", key_bind(77, "K" + std::to_string(i))));
    flood.send(qs("GetKeyBinds", R"("77")"));
  });
  // The other client asks once the flood is under way; every answer goes to both clients.
  for (int i = 0; i < 6000 && server->published_count() < 100; ++i) std::this_thread::sleep_for(5ms);
  other.send(qs("GetKeyBinds", R"("4000000000")"));
  int adds_before_other = 0;
  for (auto m = other.read(30s); m; m = other.read(30s)) {
    if (*m == answer("GetKeyBinds", "[]")) break;
    ++adds_before_other;
  }
  // From here `other` reads on, as a page does, until the endpoint stops: it answers every ping,
  // however long the flood takes on a busy machine.
  std::thread other_reads([&] {
    while (other.read(600s)) {
    }
  });
  sender.join();
  // Every binding answered, then the answer sent after the removals: every key removed, none left.
  int added = 0;
  std::optional<std::string> last;
  // The removals have no answer: on a busy machine they alone can take a minute. The limit here is
  // only a net for a hang, not a pace.
  for (auto m = flood.read(300s); m; m = flood.read(300s)) {
    if (*m == answer("AddKeyBind", R"("Success")")) ++added;
    if (m->find(R"("GetKeyBinds","data":[{)") == std::string::npos) continue;
    last = m;
    break;
  }
  EXPECT_EQ(added, kKeys);
  EXPECT_EQ(last, answer("GetKeyBinds", "[{}]"));
  EXPECT_LT(adds_before_other, kKeys) << "the other client waited for the whole flood";
  EXPECT_EQ(server->client_count(), 2u) << "a client was dropped";
  server->stop();
  other_reads.join();
  std::error_code ec;
  if (data.parent_path() == "/dev/shm") fs::remove_all(data, ec);
}

// Start-up as the program runs it, on an endpoint of the test's own: a QuickStart request sent as
// soon as the endpoint listens, before start-up reaches the QuickStart handler, waits for it and is
// answered once it starts.
TEST(QuickStartStart, ARequestSentAsTheEndpointStartsIsAnsweredOnceTheHandlerStarts) {
  testsupport::TempDir tmp;
  global::set_data_dir_for_tests(tmp.path() / "data");
  platform::set_socket_owner(std::make_shared<platform::fake::FakeSocketOwner>());
  service::init::clear_startup_steps_for_tests();
  install_quick_start();
  service::init::clear_settings_steps_for_tests();  // the settings step is not what is tried here
  const auto steps = service::init::startup_steps();
  auto* server = kept_server();
  ASSERT_TRUE(service::init::open_ws_endpoint(*server, steps));
  WsClient c;
  ASSERT_FALSE(c.connect(*server->local_port()));
  for (int i = 0; i < 6000 && server->client_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  const auto taken = server->published_count();
  c.send(qs("GetKeyBinds", R"("4000000000")"));
  for (int i = 0; i < 6000 && server->published_count() == taken; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GT(server->published_count(), taken) << "the endpoint never took the request";

  // Start-up goes on to the quick-start services.
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, service::init::await_slot(steps, &service::init::StartupSteps::quick_start, "quick-start services"),
      boost::asio::use_future);
  io.run();
  done.get();
  EXPECT_EQ(c.read(30s), answer("GetKeyBinds", "[]"));
  service::init::clear_startup_steps_for_tests();
  server->stop();
}

// The native picker open, one RemoveKeyBind queued behind it, then 150 GetVersion, answered by the
// Common handler meanwhile (more than the broadcast channel keeps): once the picker closes, the
// removal is carried out.
TEST_F(QuickStartWaiting, ARemovalQueuedBehindAnOpenPickerIsCarriedOutWhateverCameAfterIt) {
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.keys[55]["KEYA"] = {};
              return true;
            }),
            UpdateResult::Saved);
  service::init::start_common_handler(*server_);
  WsClient& configurator = first_;
  configurator.send(qs("SelectAppByNative", "null"));
  ASSERT_TRUE(app_->wait_dialogs_opened(1));
  configurator.send(qs("RemoveKeyBind", key_bind(55, "KEYA")));
  const std::string version = R"({"evt_type":"Common","evt_data":{"cmd":"GetVersion","data":null}})";
  for (int i = 0; i < 150; ++i) configurator.send(version);
  int versions = 0;
  for (auto m = configurator.read(30s); m && m->find(R"("cmd":"GetVersion")") != std::string::npos;) {
    if (++versions == 150) break;
    m = configurator.read(30s);
  }
  EXPECT_EQ(versions, 150) << "GetVersion requests were dropped";
  app_->set_dialog_answer({});
  app_->hold_dialogs(false);
  configurator.send(qs("GetKeyBinds", R"("55")"));
  EXPECT_EQ(configurator.read(30s), answer("GetKeyBinds", "[{}]")) << "the removal was dropped";
}
