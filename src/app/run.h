#pragma once
// Process start: runtime, settings step, compiled-in context (on an 8 MiB-stack thread), single
// instance, command handler, then the desktop shell's event loop until the exit rule ends it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/assets.h"
#include "app/config.h"
#include "app/shell_logic.h"
#include "app/single_instance.h"

namespace app {

// What the build step compiled into the executable.
struct EmbeddedContext {
  std::string_view config_json;
  const AssetSet* assets = nullptr;
  std::string_view window_icon_png;
};

// The application context handed to the shell.
struct AppContext {
  AppConfig config;
  const AssetSet* assets = nullptr;
  std::string_view window_icon_png;
};

// The desktop shell as the start-up sequence sees it.
class Shell {
 public:
  virtual ~Shell() = default;
  // Creates the windows (hidden) and everything they need; fails with the error text.
  virtual lib::Status build(const AppContext& context) = 0;
  // Runs the event loop on the calling thread: first the setup hook, then events, until the exit
  // rule lets an exit or a restart through. `args` are the process arguments.
  virtual RunOutcome run(std::vector<std::string> args) = 0;
  // A second launch's message; safe from any thread (carried to the shell's thread).
  virtual void second_instance(InstanceMessage message) = 0;
};

using ShellFactory = std::function<std::unique_ptr<Shell>(int& argc, char**& argv)>;

// Builds the application context on a thread with an 8 MiB stack; throws what parsing throws.
AppContext build_context_on_thread(const EmbeddedContext& embedded);

// The whole process life; returns the exit code (re-executes itself on a restart).
int run(int argc, char** argv, const EmbeddedContext& embedded, const ShellFactory& make_shell);

}  // namespace app
