/*
 * Tests the shell's bridge between page and native code. The bridge is built from the app.json
 * compiled into the source tree, with a FakeHost that records every plugin request as a string and
 * a runner lambda that logs each invoke and always answers {true, "42"}. Each message goes through
 * BridgeTest::call, which checks that the reply callback runs exactly once before handle returns.
 * Other tests cover the helpers around the bridge: writing and reading the autostart entry, the
 * page script with its reply and dispatch scripts, splitting call ids, and parsing the app
 * configuration. One test runs the page-side script under node, and only when node is installed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/autostart.h"
#include "app/bridge.h"
#include "app/bridge_script.h"
#include "app/opener.h"
#include "build_config.h"
#include "support/temp_dir.h"
#include "utils/fsutil.h"
#include "utils/sjson.h"

namespace {

// Every test reads the same config file from the source tree, so the window and permission
// expectations below follow that file's contents.
app::AppConfig load_config() {
  auto text = utils::read_file(std::filesystem::path(APP_SOURCE_DIR) / "config" / "app.json");
  return app::parse_app_config(text.value());
}

// Turns each host request into one colon-joined string so tests can compare the exact sequence of
// calls. Dialogs are answered inline, which lets call() see the reply before handle returns.
class FakeHost : public app::PluginHost {
 public:
  std::vector<std::string> calls;
  std::optional<std::vector<std::string>> dialog_answer;
  void dialog_open(std::string_view label, const platform::FileDialogOptions& o,
                   std::function<void(std::optional<std::vector<std::string>>)> done) override {
    // Format is "open:<label>[:multiple][:dir]"; for example, a multiple directory pick from main
    // records "open:main:multiple:dir".
    calls.push_back("open:" + std::string(label) + (o.multiple ? ":multiple" : "") + (o.directory ? ":dir" : ""));
    // dialog_answer starts empty, so leaving it unset models a cancelled dialog, which the bridge
    // must answer as JSON null.
    done(dialog_answer);
  }
  void dialog_message(std::string_view, const std::string& text, const std::string& title, const std::string& kind,
                      const std::string& ok_label, std::function<void()> done) override {
    // The ok label is appended only when non-empty. So "message:Hi:T:warning" means no label was
    // given, and "message:Hi:::확인" means an empty title and kind with a label.
    calls.push_back("message:" + text + ":" + title + ":" + kind + (ok_label.empty() ? "" : ":" + ok_label));
    done();
  }
  void request_exit(int code) override { calls.push_back("exit:" + std::to_string(code)); }
  void request_restart() override { calls.push_back("restart"); }
};

// called tells "no reply arrived" apart from a reply that was default-constructed.
struct Outcome {
  bool called = false;
  app::BridgeReply reply;
};

class BridgeTest : public ::testing::Test {
 protected:
  app::AppConfig config = load_config();
  FakeHost host;
  std::vector<std::pair<std::string, std::string>> invoked;
  // Stands in for the command dispatcher: it records the command name with its args dumped back to
  // JSON and always succeeds with body "42". Refusal tests can therefore check that invoked stays
  // empty.
  app::Bridge bridge{config, host, [this](std::string name, sjson::OJson args, app::ReplyFn reply) {
                       invoked.emplace_back(name, sjson::dump(args));
                       reply({true, "42"});
                     }};

  // page defaults to the app's own origin, so most tests vary only the window label and the
  // message.
  Outcome call(std::string_view label, std::string_view message, std::string_view page = "app://localhost/index.html") {
    Outcome out;
    bridge.handle(label, page, message, [&](app::BridgeReply r) {
      // A second answer to one message would leave the page with two replies for one call, so it
      // is flagged.
      EXPECT_FALSE(out.called) << "answered twice";
      out.called = true;
      out.reply = std::move(r);
    });
    // With the inline fake host and runner, every answer or refusal is expected before handle
    // returns; a missing reply fails here, with the message shown.
    EXPECT_TRUE(out.called) << message;
    return out;
  }
};

TEST_F(BridgeTest, CommandsGoToTheRunnerFromBothWindows) {
  for (auto label : {"main", "pair-confirm"}) {
    auto r = call(label, R"({"kind":"invoke","cmd":"rdp_confirm","args":{"addr":"10.0.0.2"}})");
    EXPECT_TRUE(r.reply.ok);
    EXPECT_EQ(r.reply.body, "42");
  }
  ASSERT_EQ(invoked.size(), 2u);
  EXPECT_EQ(invoked[0], (std::pair<std::string, std::string>{"rdp_confirm", R"({"addr":"10.0.0.2"})"}));
  call("main", R"({"kind":"invoke","cmd":"x"})");
  EXPECT_EQ(invoked.back().second, "{}") << "missing arguments become an empty object";
}

// Each case breaks exactly one rule: a foreign scheme, a host that only begins with localhost, the
// file scheme, an unknown window label, text that is not JSON, an invoke without cmd, or an
// unknown kind. All are refused, and none may reach the runner.
TEST_F(BridgeTest, RefusesPagesAndWindowsThatAreNotOurs) {
  struct Case {
    std::string_view label, page, message;
  } cases[] = {
      {"main", "https://evil.invalid/", R"({"kind":"invoke","cmd":"x"})"},
      {"main", "app://localhost.evil/index.html", R"({"kind":"invoke","cmd":"x"})"},
      {"main", "file:///tmp/index.html", R"({"kind":"invoke","cmd":"x"})"},
      {"other", "app://localhost/index.html", R"({"kind":"invoke","cmd":"x"})"},
      {"main", "app://localhost/index.html", "not json"},
      {"main", "app://localhost/index.html", R"({"kind":"invoke"})"},
      {"main", "app://localhost/index.html", R"({"kind":"eval","cmd":"x"})"},
  };
  for (const auto& c : cases) {
    auto r = call(c.label, c.message, c.page);
    EXPECT_FALSE(r.reply.ok) << c.page << " " << c.message;
  }
  EXPECT_TRUE(invoked.empty());
}

// The pair-confirm window is granted no plugin operation at all. window:show is refused even from
// main, so the config's allow list decides, not whether the operation exists.
TEST_F(BridgeTest, PairConfirmGetsNoPluginOperations) {
  for (auto op : {"dialog:open", "dialog:message", "opener:open_url", "process:exit", "process:restart",
                  "autostart:enable", "window:show"}) {
    // The args carry code 0 so that process:exit would pass its own argument check; any refusal
    // here comes from the window's permissions alone.
    auto r = call("pair-confirm", std::string(R"({"kind":"plugin","op":")") + op + R"(","args":{"code":0}})");
    EXPECT_FALSE(r.reply.ok) << op;
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(call("main", R"({"kind":"plugin","op":"window:show"})").reply.ok) << "not granted to main either";
}

TEST_F(BridgeTest, DialogsAnswerPathsOrNull) {
  // With no answer set the dialog counts as cancelled, and the reply body is the JSON literal
  // null.
  EXPECT_EQ(call("main", R"({"kind":"plugin","op":"dialog:open","args":{}})").reply.body, "null");
  host.dialog_answer = std::vector<std::string>{"/home/u/a b.txt", "/home/u/c"};
  // Without multiple, only the first picked path is returned, as a JSON string; the blank in the
  // name survives as it stands.
  EXPECT_EQ(call("main", R"({"kind":"plugin","op":"dialog:open","args":{}})").reply.body, R"("/home/u/a b.txt")");
  // With multiple set, every picked path comes back as a JSON array, and both flags reach the
  // host.
  EXPECT_EQ(
      call("main", R"({"kind":"plugin","op":"dialog:open","args":{"multiple":true,"directory":true}})").reply.body,
      R"(["/home/u/a b.txt","/home/u/c"])");
  EXPECT_EQ(host.calls.back(), "open:main:multiple:dir");
  auto r = call("main", R"({"kind":"plugin","op":"dialog:message","args":{"text":"Hi","title":"T","kind":"warning"}})");
  EXPECT_TRUE(r.reply.ok);
  EXPECT_EQ(host.calls.back(), "message:Hi:T:warning");
  // The page names the button in its own language.
  EXPECT_TRUE(
      call("main", R"({"kind":"plugin","op":"dialog:message","args":{"text":"Hi","okLabel":"확인"}})").reply.ok);
  // Title and kind that are missing reach the host as empty strings, and the label passes through
  // unchanged.
  EXPECT_EQ(host.calls.back(), "message:Hi:::확인");
}

// process:exit accepts only an integer code of zero. A nonzero code, a missing code, the string
// "0" and a fractional code are all refused without reaching the host; restart needs no arguments.
TEST_F(BridgeTest, ProcessExitOnlyWithZeroAndRestartRestarts) {
  for (auto args : {R"({"code":1})", R"({})", R"({"code":"0"})", R"({"code":0.5})"}) {
    auto r = call("main", std::string(R"({"kind":"plugin","op":"process:exit","args":)") + args + "}");
    EXPECT_FALSE(r.reply.ok) << args;
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(call("main", R"({"kind":"plugin","op":"process:exit","args":{"code":0}})").reply.ok);
  EXPECT_TRUE(call("main", R"({"kind":"plugin","op":"process:restart"})").reply.ok);
  EXPECT_EQ(host.calls, (std::vector<std::string>{"exit:0", "restart"}));
}

// Refused: a scheme other than the web ones, a scheme with no host, a blank in the host, and text
// that does not begin with the scheme itself. No refused URL reaches the host.
TEST_F(BridgeTest, OpenerAdmitsOnlyWebAddresses) {
  for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b.c", "https://", "https://a b/",
                   "-https://x/", "smb://host/share"}) {
    auto r = call("main", std::string(R"({"kind":"plugin","op":"opener:open_url","args":{"url":")") + url + "\"}}");
    EXPECT_FALSE(r.reply.ok) << url;
  }
  EXPECT_TRUE(app::is_openable_url("https://hub.orvantis.com/x?y=1"));
  // The scheme is matched without regard to case, and a query string is allowed.
  EXPECT_TRUE(app::is_openable_url("HTTP://example.invalid"));
}

// Points XDG_CONFIG_HOME at a temporary folder so that enable and disable write under it, then
// runs the whole cycle: off, enable, on, disable, off, disable again.
TEST_F(BridgeTest, AutostartEntryCycle) {
  testsupport::TempDir dir;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // Copies the old value now, because the string getenv returned may not survive the setenv that
  // follows.
  std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(call("main", R"({"kind":"plugin","op":"autostart:is_enabled"})").reply.body, "false");
  EXPECT_TRUE(call("main", R"({"kind":"plugin","op":"autostart:enable"})").reply.ok);
  EXPECT_EQ(call("main", R"({"kind":"plugin","op":"autostart:is_enabled"})").reply.body, "true");
  // The entry lands under <config>/autostart with a fixed file name. Its text must equal
  // autostart_entry_text built from the window title and the running executable.
  auto entry = dir.path() / "autostart" / "orvantis-screen.desktop";
  auto text = utils::read_file(entry).value();
  EXPECT_EQ(text, app::autostart_entry_text("Orvantis-Vuzozuzer", app::current_executable()));
  // The entry is readable and writable only by its owner, that is mode 0600.
  EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The folder we created has the usual mode of autostart folders.
  EXPECT_EQ(std::filesystem::status(entry.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                std::filesystem::perms::others_exec);
  EXPECT_TRUE(call("main", R"({"kind":"plugin","op":"autostart:disable"})").reply.ok);
  EXPECT_EQ(call("main", R"({"kind":"plugin","op":"autostart:is_enabled"})").reply.body, "false");
  EXPECT_TRUE(call("main", R"({"kind":"plugin","op":"autostart:disable"})").reply.ok) << "disabling twice is fine";
  // Restores the caller's environment, or unsets the variable if it was absent, so later tests see
  // it unchanged.
  if (old) {
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(Autostart, ExecValueIsQuotedForTheDesktopEntry) {
  // Quoted only when a reserved character needs it: launchers that split on blanks read a plain
  // path as it stands.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/my app/$x\"y%z\\w", "Exec=\"/opt/my app/\\\\$x\\\\\"y%%z\\\\\\\\w\"\n"},
      {"/usr/lib/orvantis-screen/orvantis-screen", "Exec=/usr/lib/orvantis-screen/orvantis-screen\n"},
      {"/opt/a_b-c.d+e@f,g/x", "Exec=/opt/a_b-c.d+e@f,g/x\n"},
      {"/opt/50%/x", "Exec=/opt/50%%/x\n"},
      {"/opt/a'b", "Exec=\"/opt/a'b\"\n"},
      {"/opt/a;b", "Exec=\"/opt/a;b\"\n"},
  };
  for (const auto& [path, line] : cases) {
    auto text = app::autostart_entry_text("App", path);
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  testsupport::TempDir dir;
  // autostart_enable refuses a relative executable path and one with a newline, which would end
  // the Exec line early.
  EXPECT_FALSE(app::autostart_enable(dir.path() / "a.desktop", "App", "relative/path").ok());
  EXPECT_FALSE(app::autostart_enable(dir.path() / "a.desktop", "App", "/bad\npath").ok());
}

// The page script carries its window label as a JS string constant. reply_envelope puts a success
// body under value as raw JSON, but an error under error as a JSON string. dispatch_script calls
// the page's dispatch hook only if the page defined it.
TEST(BridgeScript, CarriesTheLabelAndRepliesAsJson) {
  EXPECT_NE(app::bridge_script("pair-confirm").find("const LABEL = \"pair-confirm\";"), std::string::npos);
  EXPECT_EQ(app::reply_envelope(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(app::reply_envelope(false, "Command \"x\" not found"), R"({"ok":false,"error":"Command \"x\" not found"})");
  EXPECT_EQ(app::dispatch_script("notify", R"({"evt_type":"RDP"})"),
            R"(window.__APP_BRIDGE_DISPATCH__ && window.__APP_BRIDGE_DISPATCH__("notify", {"evt_type":"RDP"});)");
}

// A page's call is "<id>\n<message>"; only an id the page could have made is taken, and the answer
// goes back as a script that carries the id and the reply's text as string literals.
TEST(BridgeScript, CallsCarryAnIdAndAnswersCarryItBack) {
  // call is the expected id and message pair, or nullopt when split_call must refuse the text.
  struct Case {
    std::string text;
    std::optional<std::pair<std::string, std::string>> call;
  };
  // An id of exactly kMaxCallIdLength characters is taken; one character more is refused.
  const std::string longest(app::kMaxCallIdLength, 'a');
  // The text is split at its first newline only, so a trailing newline stays in the message. An
  // escaped \n inside the JSON is not a split point. Refused: no newline, an empty id, and an id
  // with a blank, a quote, a backslash or parentheses.
  const std::vector<Case> cases = {
      {"k3x9-1\n{\"kind\":\"invoke\"}", std::pair<std::string, std::string>{"k3x9-1", "{\"kind\":\"invoke\"}"}},
      {"a-2\n{\"a\":\"x\\ny\"}\n", std::pair<std::string, std::string>{"a-2", "{\"a\":\"x\\ny\"}\n"}},
      {longest + "\n{}", std::pair<std::string, std::string>{longest, "{}"}},
      {longest + "a\n{}", std::nullopt},
      {"{\"kind\":\"invoke\"}", std::nullopt},
      {"\n{}", std::nullopt},
      {"a b\n{}", std::nullopt},
      {"a\");x(\"\n{}", std::nullopt},
      // A quote or a backslash alone: never an id the page makes.
      {"a\"b\n{}", std::nullopt},
      {"a\\b\n{}", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto call = app::split_call(c.text);
    ASSERT_EQ(call.has_value(), c.call.has_value()) << c.text;
    if (!call) continue;
    EXPECT_EQ(call->id, c.call->first) << c.text;
    EXPECT_EQ(call->message, c.call->second) << c.text;
  }
  // Both the id and the envelope go into the script as JSON string literals, so the envelope is
  // escaped once more: its \" becomes \\\" and its \n becomes \\n.
  EXPECT_EQ(app::reply_script("k3x9-1", app::reply_envelope(false, "bad \"x\"\n")),
            R"(window.__APP_BRIDGE_REPLY__ && window.__APP_BRIDGE_REPLY__("k3x9-1", )"
            R"("{\"ok\":false,\"error\":\"bad \\\"x\\\"\\n\"}");)");
  // Bytes that are not UTF-8 still make a script the page can run.
  EXPECT_NE(app::reply_script("a-1", "{\"ok\":true,\"value\":\"\xff\"}").find("\xEF\xBF\xBD"), std::string::npos);
}

// The page's side of the bridge, run in node as two page loads would run it: each call posts its
// own id, answers come back in any order through the shell's reply script, and a call takes only
// the first answer under its own id (never another page's, never a second one).
TEST(BridgeScript, APageTakesOnlyTheAnswersToItsOwnCalls) {
  // Skips rather than fails where node is absent.
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  testsupport::TempDir dir;
  // Builds two isolated page contexts with vm, each with a fake postMessage that records every
  // posted text and throws for a call named refuse. It then checks the id shape, that ids differ
  // within and across pages, that args default to {}, and that replies may arrive out of order.
  // Running a reply script yields true only when it settles a pending call, and a call whose post
  // threw is left pending nowhere.
  const std::string harness = R"JS(
'use strict';
const assert = require('node:assert/strict');
const vm = require('node:vm');
const page = () => {
  const posted = [];
  const win = { location: { protocol: 'app:', host: 'localhost' }, crypto: globalThis.crypto, console };
  win.window = win;
  win.top = win;
  win.webkit = { messageHandlers: { appBridge: { postMessage: (text) => {
    posted.push(text);
    if (text.includes('"refuse"')) throw new Error('channel closed');
  } } } };
  vm.createContext(win);
  vm.runInContext(SCRIPT, win);
  return { win, posted, run: (text) => vm.runInContext(text, win) };
};
const split = (text) => {
  const at = text.indexOf('\n');
  return [text.slice(0, at), JSON.parse(text.slice(at + 1))];
};
(async () => {
  const a = page();
  const b = page();
  const one = a.win.__APP_BRIDGE__.invoke('first', { x: 1 });
  const two = a.win.__APP_BRIDGE__.invoke('second');
  const other = b.win.__APP_BRIDGE__.invoke('first');
  assert.equal(a.posted.length, 2);
  const [id1, m1] = split(a.posted[0]);
  const [id2, m2] = split(a.posted[1]);
  const [idB] = split(b.posted[0]);
  assert.match(id1, /^[0-9a-z]+-[0-9]+$/);
  assert.notEqual(id1, id2);
  assert.notEqual(id1, idB, 'two page loads share no id');
  assert.deepEqual(m1, { kind: 'invoke', cmd: 'first', args: { x: 1 } });
  assert.deepEqual(m2, { kind: 'invoke', cmd: 'second', args: {} });
  assert.equal(a.run(REPLY(id2, '{"ok":true,"value":{"n":2}}')), true);
  assert.equal(a.run(REPLY(idB, '{"ok":true,"value":"not a\'s"}')), false);
  assert.equal(a.run(REPLY(id1, '{"ok":false,"error":"no \\"x\\""}')), true);
  assert.equal(a.run(REPLY(id1, '{"ok":true,"value":1}')), false, 'a second answer is not taken');
  assert.equal(JSON.stringify(await two), '{"n":2}');
  await assert.rejects(one, (e) => e === 'no "x"');
  let settled = false;
  other.then(() => (settled = true), () => (settled = true));
  await new Promise((r) => setTimeout(r, 0));
  assert.equal(settled, false, "another page's answer is not this page's");
  b.run(REPLY(idB, '{"ok":true,"value":null}'));
  assert.equal(await other, null);
  await assert.rejects(a.win.__APP_BRIDGE__.invoke('refuse'), (e) => e === 'channel closed');
  const [refused] = split(a.posted[a.posted.length - 1]);
  assert.equal(a.run(REPLY(refused, '{"ok":true,"value":1}')), false, 'a refused call waits for nothing');
  console.log('bridge page ok');
})().catch((e) => { console.error(e); process.exit(1); });
)JS";
  // REPLY(id, envelope) is the shell's own reply script for that call.
  const std::string file = (dir.path() / "bridge_page.cjs").string();
  {
    // The file starts with the constants the harness uses: SCRIPT, the page script for main, then
    // TEMPLATE and REPLY.
    std::ofstream out(file);
    out << "const SCRIPT = " << sjson::dump(sjson::OJson(app::bridge_script("main"))) << ";\n";
    // The reply script is made by the shell from the id and the envelope; the harness asks for it
    // through a template the shell's function filled with markers.
    const std::string marked = app::reply_script("IDMARK", "ENVMARK");
    out << "const TEMPLATE = " << sjson::dump(sjson::OJson(marked)) << ";\n";
    // Passing functions as replacements keeps $ sequences in an id or envelope from being read as
    // String.replace patterns.
    out << "const REPLY = (id, env) => TEMPLATE.replace('\"IDMARK\"', () => JSON.stringify(id))"
           ".replace('\"ENVMARK\"', () => JSON.stringify(env));\n";
    out << harness;
  }
  // stderr is merged into stdout so that the message of a node failure shows in the test output.
  FILE* run = ::popen(("node " + file + " 2>&1").c_str(), "r");
  ASSERT_NE(run, nullptr);
  std::string output;
  char buf[512];
  while (std::fgets(buf, sizeof buf, run)) output += buf;
  // pclose gives node's exit status, which is nonzero when any assertion in the harness fails.
  EXPECT_EQ(::pclose(run), 0) << output;
  EXPECT_NE(output.find("bridge page ok"), std::string::npos) << output;
}

// Pins the windows and permissions in the compiled-in app.json, including the window list order,
// since main must come first.
TEST(AppConfig, CompiledInWindowsAndPermissions) {
  app::AppConfig c = load_config();
  const app::WindowConfig* main = c.window("main");
  const app::WindowConfig* pair = c.window("pair-confirm");
  ASSERT_TRUE(main && pair);
  EXPECT_EQ(c.windows.front().label, "main");
  EXPECT_EQ(std::tie(main->width, main->height), std::make_tuple(1440u, 900u));
  EXPECT_EQ(main->title, "Orvantis-Vuzozuzer");
  EXPECT_EQ(main->url, "index.html");
  EXPECT_FALSE(main->visible);
  EXPECT_EQ(std::tie(pair->width, pair->height), std::make_tuple(400u, 280u));
  EXPECT_EQ(pair->url, "index.html?window=pair-confirm");
  EXPECT_FALSE(pair->visible || pair->decorations || pair->resizable || pair->shadow);
  EXPECT_TRUE(pair->always_on_top && pair->transparent && pair->skip_taskbar);
  EXPECT_EQ(c.deep_link_schemes(), std::vector<std::string>{"verandelmervid"});
  EXPECT_TRUE(c.allows("main", "autostart:enable"));
  EXPECT_FALSE(c.allows("pair-confirm", "autostart:enable"));
  EXPECT_FALSE(c.allows("main", "window:show"));

  // A config missing required fields throws sjson::Error; a well-formed one without a main window
  // throws std::invalid_argument.
  EXPECT_THROW(app::parse_app_config(R"({"product_name":"x"})"), sjson::Error);
  // Round-trips the file through parse_raw and dump so that the label appears compactly as
  // "label":"main", which a plain text replace can then rename.
  std::string no_main = sjson::dump(
      sjson::parse_raw(utils::read_file(std::filesystem::path(APP_SOURCE_DIR) / "config" / "app.json").value()));
  auto pos = no_main.find("\"label\":\"main\"");
  // 14 is the length of "label":"main" counting its four quotes and colon.
  no_main.replace(pos, 14, "\"label\":\"nope\"");
  EXPECT_THROW(app::parse_app_config(no_main), std::invalid_argument);
}

}  // namespace

// The switch shows what the desktop will do with the entry: its [Desktop Entry] group read as a
// key file (blanks around the key and '=', comment lines, other groups), switched off by
// Hidden=true or by GNOME's X-GNOME-Autostart-enabled=false.
TEST(Autostart, IsEnabledReadsTheEntryAsTheDesktopDoes) {
  // head is a minimal entry that reads as enabled, and each case appends to it. Blanks around key
  // and '=', a trailing CR and leading blanks all still count. Keys must match exactly, so
  // Hidden[de] and comment lines are ignored, as are keys in other groups. Of two
  // X-GNOME-Autostart-enabled lines the last wins, and Hidden=1 counts as true. Text with no
  // [Desktop Entry] group reads as disabled.
  const std::string head = "[Desktop Entry]\nType=Application\nName=App\nExec=/bin/sh\n";
  const std::pair<std::string, bool> cases[] = {
      {head, true},
      {head + "Hidden=true\n", false},
      {head + "Hidden = true\n", false},
      {head + "Hidden\t=\ttrue  \r\n", false},
      {head + "  Hidden=true", false},
      {head + "Hidden=false\n", true},
      {head + "Hidden=trueish\n", true},
      {head + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "X-GNOME-Autostart-enabled = false\n", false},
      {head + "X-GNOME-Autostart-enabled=true\n", true},
      {head + "# Hidden=true\n", true},
      {head + "Hidden[de]=true\n", true},
      {head + "[Desktop Action new]\nHidden=true\nX-GNOME-Autostart-enabled=false\n", true},
      {"[Desktop Entry]\nHidden=true\n[Other]\nHidden=false\n", false},
      {head + "X-GNOME-Autostart-enabled=false\nX-GNOME-Autostart-enabled=true\n", true},
      {head + "Hidden=1\n", false},
      {"Type=Application\nExec=/opt/app\n", false},  // no entry the desktop reads
  };
  testsupport::TempDir dir;
  const auto entry = dir.path() / "orvantis-screen.desktop";
  for (const auto& [text, enabled] : cases) {
    // Every case overwrites the same file, and the read must succeed even when the entry reads as
    // disabled.
    utils::atomic_write(entry, text);
    const auto r = app::autostart_is_enabled(entry);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, enabled) << text;
  }
}
