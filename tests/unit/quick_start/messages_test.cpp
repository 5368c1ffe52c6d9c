// Reading QuickStart messages and requests, and the interface commands of the quick-start area.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

#include "commands/dispatcher.h"
#include "global/globals.h"
#include "platform/fake/fake_input_access.h"
#include "platform/fake/fake_launcher.h"
#include "platform/input_access.h"
#include "service/installed/quick_start_msg.h"
#include "service/installed/quick_start_service.h"
#include "service/installed/settings.h"
#include "support/temp_dir.h"
#include "unit/allocation_count.h"
#include "utils/sjson_limits.h"

// The allocation counts read through allocated_on_this_thread in the counting test below rely on
// this being placed once at file scope.
COUNT_ALLOCATIONS_OF_THIS_BINARY()

namespace {

using namespace service::installed;

// Parses untyped, so each case can be written as its JSON literal and handed to the parsers below.
sjson::Json j(const std::string& text) { return sjson::parse_untyped(text); }

TEST(QuickStartMessages, MessageForms) {
  // Object form: "cmd" names the command, and "data" must be present even when null.
  EXPECT_EQ(parse_quick_start_msg(j(R"({"cmd":"Get","data":null})")).cmd, QuickStartWsCmd::Get);
  // Array form: exactly two elements, the command and then its data, with the string "5" kept as
  // the data.
  auto arr = parse_quick_start_msg(j(R"(["GetKeyBinds","5"])"));
  EXPECT_EQ(arr.cmd, QuickStartWsCmd::GetKeyBinds);
  EXPECT_EQ(arr.data, "5");
  // "cmd" may also be an object with a single key whose value is null, and unknown members such as
  // "other" are ignored.
  EXPECT_EQ(parse_quick_start_msg(j(R"({"cmd":{"Get":null},"data":1,"other":2})")).cmd, QuickStartWsCmd::Get);
  // Refused cases, in order: lowercase name, no "cmd", no "data", a non-null value in the cmd
  // object, two keys in it, arrays of one or three elements, a bare string, a number. The streamed
  // text names the case that failed.
  for (const char* bad :
       {R"({"cmd":"get","data":null})", R"({"data":null})", R"({"cmd":"Get"})", R"({"cmd":{"Get":{}},"data":null})",
        R"({"cmd":{"Get":null,"Fetch":null},"data":null})", R"(["Get"])", R"(["Get",null,1])", R"("Get")", "5"})
    EXPECT_THROW(parse_quick_start_msg(j(bad)), sjson::Error) << bad;
}

TEST(QuickStartMessages, RequestRecords) {
  // "device_type" may be null (here) or absent (next line).
  auto m = parse_receiver_vpid_map(j(R"({"receiver_vpid":1,"device_vpid":2,"device_type":null})"));
  EXPECT_EQ(m.device_vpid, 2u);
  EXPECT_NO_THROW(parse_receiver_vpid_map(j(R"({"receiver_vpid":1,"device_vpid":2})")));
  // Unlike the message envelope, these records have no array form.
  EXPECT_THROW(parse_receiver_vpid_map(j(R"([1,2])")), sjson::Error);
  EXPECT_THROW(parse_clear_receiver_vpid_map(j(R"([1,2])")), sjson::Error);
  // The record may arrive as a JSON text inside a string, and a trailing space in that text is
  // accepted.
  EXPECT_EQ(parse_clear_receiver_vpid_map(j(R"("{\"receiver_vpid\": 9} ")")).receiver_vpid, 9u);
  // Inside a JSON text a repeated key is still seen and refused.
  EXPECT_THROW(parse_clear_receiver_vpid_map(j(R"("{\"receiver_vpid\":1,\"receiver_vpid\":2}")")), sjson::Error);
  // The device id comes as a decimal string, leading zeros allowed ("0042" gives 42), and a bare
  // number yields nullopt rather than an error.
  EXPECT_EQ(parse_device_data(j(R"("0042")")), 42u);
  EXPECT_EQ(parse_device_data(j("42")), std::nullopt);
}

// A request whose data is a JSON text holding the record: the text's values are counted before it
// is parsed, as the envelope's were. A text of 1 MiB of empty objects (what one message can carry)
// is refused for the cost of counting, whichever request carries it; a record of exactly 4,096
// values is still read.
TEST(QuickStartMessages, AJsonTextInsideARequestIsCountedBeforeItIsParsed) {
  using Reader = std::function<void(const sjson::Json&)>;
  // One entry for each request whose data may be a JSON text, paired with its name for failure
  // messages.
  const std::pair<const char*, Reader> readers[] = {
      {"AddKeyBind", [](const sjson::Json& d) { parse_key_bind(d); }},
      {"SetReceiverVpidMap", [](const sjson::Json& d) { parse_receiver_vpid_map(d); }},
      {"ClearReceiverVpidMap", [](const sjson::Json& d) { parse_clear_receiver_vpid_map(d); }},
  };
  // Each ",{}" adds 3 bytes, and the loop stops within 4 bytes of 1 MiB, so the closing bracket
  // keeps the text at most 1 MiB, roughly 349,000 objects.
  std::string objects = "[{}";
  while (objects.size() < 1024 * 1024 - 4) objects += ",{}";
  objects += "]";
  for (const auto& [name, read] : readers) {
    // Passed as a JSON string value, so the reader must treat it as a text to parse.
    const sjson::Json data = objects;
    const auto before = unit_test::allocations::allocated_on_this_thread();
    try {
      read(data);
      ADD_FAILURE() << name << ": read";
    } catch (const sjson::Error& e) {
      EXPECT_EQ(std::string(e.what()), "holds more than 4096 JSON values") << name;
    }
    // Less than 64 KiB allocated shows the refusal came before any tree of those objects was
    // built.
    EXPECT_LT(unit_test::allocations::allocated_on_this_thread() - before, 64u * 1024) << name << ": parsed";
  }
  // At the bound: a binding whose bind holds extra members up to 4,096 values in all is read.
  for (const std::size_t values : {std::size_t{4096}, std::size_t{4097}}) {
    std::string bind =
        R"({"vp_id":1,"key":"k","bind":{"opt_type":"Url","opt_data":{"name":"n","path":"p","icon":"","icon_path":""},"x":[0)";
    // head is the value count of the skeleton with one 0 in "x"; the loop adds zeros until the
    // total reaches the target, which the ASSERT checks exactly.
    const std::size_t head = sjson::value_bound(bind + "]}}");
    for (std::size_t i = head; i < values; ++i) bind += ",0";
    bind += "]}}";
    ASSERT_EQ(sjson::value_bound(bind), values);
    // The bound includes 4,096 itself, and one value more is refused.
    if (values == 4096)
      EXPECT_EQ(parse_key_bind(sjson::Json(bind)).key, "k");
    else
      EXPECT_THROW(parse_key_bind(sjson::Json(bind)), sjson::Error);
  }
}

TEST(QuickStartCommands, InterfaceCommands) {
  testsupport::TempDir tmp;
  // Settings are written under the temp folder, so each run starts from no file.
  global::set_data_dir_for_tests(tmp.path() / "data");
  register_quick_start_commands();
  // A single entry A, so the added app can be checked as the new front of the list.
  types::INSTALLED_APPS().write([](auto& l) {
    l = {{"A", "/a", "", ""}};
    return 0;
  });
  auto call = [](const char* name, sjson::OJson args) { return *commands::invoke_blocking(name, std::move(args)); };

  auto add =
      call("installed_app_add", {{"installed", {{"name", "N"}, {"path", "/n"}, {"icon", "x"}, {"icon_path", ""}}}});
  EXPECT_TRUE(add.ok);
  EXPECT_EQ(add.body, "null");
  EXPECT_EQ(types::INSTALLED_APPS().snapshot().front().name, "N");
  // Removing an unknown name still succeeds.
  EXPECT_TRUE(call("installed_app_remove", {{"name", "unknown"}}).ok);
  EXPECT_TRUE(call("installed_app_remove", {{"name", "A"}}).ok);
  // Removing a listed app records its name in the settings' ignored map.
  EXPECT_EQ(MervidKeyJsonConf::read_from_file().ignored.count("A"), 1u);

  // The binding is written directly, so clear_key_bind has something to drop for device 5.
  ASSERT_EQ(update_quick_start([](MervidKeyJsonConf& c) {
              c.keys[5]["k"] = {};
              return true;
            }),
            UpdateResult::Saved);
  auto clear = call("clear_key_bind", {{"vpId", 5u}});
  EXPECT_TRUE(clear.ok) << clear.body;
  EXPECT_FALSE(MervidKeyJsonConf::check_if_key_exist("k", 5));
  // A negative vpId is refused.
  EXPECT_FALSE(call("clear_key_bind", {{"vpId", -1}}).ok);

  // The fake reports permission granted, and resetting to nullptr afterwards keeps other tests
  // from seeing it.
  platform::set_input_access(std::make_shared<platform::fake::FakeInputAccess>(true));
  EXPECT_EQ(call("check_input_permission", sjson::OJson::object()).body, "true");
  platform::set_input_access(nullptr);
  auto launcher = std::make_shared<platform::fake::FakeLauncher>();
  platform::set_launcher(launcher);
  EXPECT_TRUE(call("open_input_permission", sjson::OJson::object()).ok);
  EXPECT_TRUE(call("open_accessibility_settings", sjson::OJson::object()).ok);
  using L = platform::fake::FakeLauncher::Launch;
  // Each open command records one launch, in call order.
  EXPECT_EQ(launcher->launches(), (std::vector<L>{{"settings", "keyboard"}, {"settings", "accessibility"}}));
  platform::set_launcher(nullptr);
}

}  // namespace
