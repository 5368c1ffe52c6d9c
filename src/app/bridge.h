#pragma once
// The native side of the page bridge: one message from a page (a command or a plugin operation),
// checked against where it came from and what its window may do, and answered exactly once.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"
#include "platform/app_handle.h"
#include "utils/sjson.h"

namespace app {

// ok: `body` is the JSON answer; otherwise `body` is the failure text the page's promise rejects with.
struct BridgeReply {
  bool ok = true;
  std::string body = "null";
};
using ReplyFn = std::function<void(BridgeReply)>;

// Platform operations behind the plugins. Called on the shell's thread; `done` may be called later.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // `done` gets the chosen paths, or nullopt when the user cancelled.
  virtual void dialog_open(std::string_view label, const platform::FileDialogOptions& options,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // `ok_label` is the page's text for the button (in the interface's language); empty: the default.
  virtual void dialog_message(std::string_view label, const std::string& text, const std::string& title,
                              const std::string& kind, const std::string& ok_label, std::function<void()> done) = 0;
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;
};

// Runs one of the program's own commands off the shell's thread and replies from wherever it ends.
using CommandRunner = std::function<void(std::string name, sjson::OJson args, ReplyFn reply)>;
// The command dispatcher on the async runtime; unknown names fail with "Command <name> not found".
CommandRunner dispatcher_command_runner();

// True for a page address under app://localhost/.
bool is_app_page(std::string_view uri);

class Bridge {
 public:
  Bridge(const AppConfig& config, PluginHost& host, CommandRunner runner);

  // `label`: the window of the calling web view; `page_uri`: its main frame's address;
  // `message`: {"kind":"invoke","cmd":...,"args":{...}} or {"kind":"plugin","op":"group:name","args":{...}}.
  void handle(std::string_view label, std::string_view page_uri, std::string_view message, ReplyFn reply);

 private:
  void plugin(std::string_view label, const std::string& op, const sjson::OJson& args, ReplyFn reply);

  const AppConfig& config_;
  PluginHost& host_;
  CommandRunner runner_;
};

}  // namespace app
