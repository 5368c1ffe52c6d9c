#include "app/bridge.h"

#include <boost/asio/post.hpp>

#include <exception>

#include "app/autostart.h"
#include "app/opener.h"
#include "lib/runtime.h"
#include "utils/log.h"

#if __has_include("commands/register.h")
#include "commands/dispatcher.h"
// Set only when commands/register.h can be included; it decides below between the real dispatcher
// and a runner that refuses every command.
#define APP_HAS_DISPATCHER 1
#endif

namespace app {

namespace {

// Gives an empty string when o is not an object, the key is absent, or its value is not a string,
// so an empty value and a missing one look the same; e.g. {"cmd":5} gives "" and handle refuses it
// as having no command.
std::string text_member(const sjson::OJson& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a present boolean true counts; a string "true" or the number 1 gives false.
bool bool_member(const sjson::OJson& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

BridgeReply error(std::string text) { return {false, std::move(text)}; }

// Built leniently from page arguments: fields of the wrong type fall back to defaults, a filter
// item that is not an object is still added with an empty name and no extensions, and non-string
// extensions are dropped. E.g. filters [{"name":"Img","extensions":["png",3]}] give one filter Img
// with only png.
platform::FileDialogOptions dialog_options(const sjson::OJson& args) {
  platform::FileDialogOptions o;
  o.multiple = bool_member(args, "multiple");
  o.directory = bool_member(args, "directory");
  o.title = text_member(args, "title");
  o.default_path = text_member(args, "defaultPath");
  if (args.is_object()) {
    if (auto f = args.find("filters"); f != args.end() && f->is_array()) {
      for (const auto& item : *f) {
        platform::FileDialogOptions::Filter filter;
        filter.name = text_member(item, "name");
        if (item.is_object()) {
          if (auto ex = item.find("extensions"); ex != item.end() && ex->is_array())
            for (const auto& e : *ex)
              if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        }
        o.filters.push_back(std::move(filter));
      }
    }
  }
  return o;
}

}  // namespace

bool is_app_page(std::string_view uri) {
  constexpr std::string_view prefix = "app://localhost/";
  return uri.size() >= prefix.size() && uri.substr(0, prefix.size()) == prefix;
}

CommandRunner dispatcher_command_runner() {
  return [](std::string name, sjson::OJson args, ReplyFn reply) {
    // Inline commands do blocking file work and wait on store locks: they run on the blocking
    // pool, never on the GTK thread or a runtime worker. Task commands only start their task here.
    boost::asio::post(lib::Runtime::global().blocking_pool(), [name = std::move(name), args = std::move(args),
                                                               reply = std::move(reply)]() mutable {
#ifdef APP_HAS_DISPATCHER
      try {
        // reply is captured by copy because the not-found and exception paths below still need it.
        bool handled = commands::command_dispatcher(name, std::move(args), [reply](commands::CommandResult r) {
          reply({r.ok, std::move(r.body)});
        });
        if (!handled) reply(error(commands::not_found_text(name)));
      } catch (const std::exception& e) {
        reply(error(e.what()));
      }
#else
      // With no dispatcher, every command is answered as not found.
      reply(error("Command " + name + " not found"));
#endif
    });
  };
}

Bridge::Bridge(const AppConfig& config, PluginHost& host, CommandRunner runner)
    : config_(config), host_(host), runner_(std::move(runner)) {}

void Bridge::handle(std::string_view label, std::string_view page_uri, std::string_view message, ReplyFn reply) {
  // Both checks come before parsing, so a page outside the app scheme or an unconfigured label
  // reaches no command or plugin.
  if (!is_app_page(page_uri) || !config_.window(label)) {
    reply(error("Not allowed from this page"));
    return;
  }
  sjson::OJson msg;
  try {
    msg = sjson::parse_raw(message);
  } catch (const sjson::Error& e) {
    reply(error(std::string("invalid bridge message: ") + e.what()));
    return;
  }
  const std::string kind = text_member(msg, "kind");
  sjson::OJson args = sjson::OJson::object();
  // A missing or non-object args is replaced with an empty object rather than refused.
  if (auto it = msg.find("args"); msg.is_object() && it != msg.end() && it->is_object()) args = *it;
  if (kind == "invoke") {
    std::string cmd = text_member(msg, "cmd");
    if (cmd.empty()) {
      reply(error("invalid bridge message: no command"));
      return;
    }
    // Ownership of reply passes to the runner, which answers from the blocking pool.
    runner_(std::move(cmd), std::move(args), std::move(reply));
  } else if (kind == "plugin") {
    plugin(label, text_member(msg, "op"), args, std::move(reply));
  } else {
    reply(error("invalid bridge message: unknown kind"));
  }
}

void Bridge::plugin(std::string_view label, const std::string& op, const sjson::OJson& args, ReplyFn reply) {
  // The op is checked exactly as sent, so an empty or unknown op is refused here unless the
  // configuration grants it.
  if (!config_.allows(label, op)) {
    reply(error(op + " not allowed for window " + std::string(label)));
    return;
  }
  if (op == "dialog:open") {
    bool multiple = bool_member(args, "multiple");
    // multiple is read here because the callback shapes the answer: an array of paths when true,
    // only the first path when false. A cancel or an empty choice answers JSON null.
    host_.dialog_open(label, dialog_options(args), [reply, multiple](std::optional<std::vector<std::string>> paths) {
      if (!paths || paths->empty()) {
        reply({true, "null"});
        return;
      }
      sjson::OJson answer;
      if (multiple) {
        answer = sjson::OJson::array();
        for (const auto& p : *paths) answer.push_back(sjson::lossy_utf8(p));
      } else {
        answer = sjson::lossy_utf8(paths->front());
      }
      reply({true, sjson::dump(answer)});
    });
  } else if (op == "dialog:message") {
    host_.dialog_message(label, text_member(args, "text"), text_member(args, "title"), text_member(args, "kind"),
                         text_member(args, "okLabel"), [reply] {
                           reply({true, "null"});
                         });
  } else if (op == "opener:open_url") {
    std::string url = text_member(args, "url");
    if (auto st = open_url(url, config_.opener_schemes); !st.ok()) {
      reply(error(st.error()));
    } else {
      reply({true, "null"});
    }
  } else if (op == "process:exit") {
    auto it = args.find("code");
    // Only the integer 0 passes; a missing code, 0.0, "0" or any other number is logged and
    // refused, e.g. {"code":1} answers "Exit with code 1 refused".
    if (it == args.end() || !it->is_number_integer() || it->get<long long>() != 0) {
      std::string code = it == args.end() ? std::string("none") : sjson::dump(*it);
      utils::print_info_log("exit request with code " + code + " refused", utils::LogCategory::Common);
      reply(error("Exit with code " + code + " refused"));
      return;
    }
    // The reply is queued before the exit is requested.
    reply({true, "null"});
    host_.request_exit(0);
  } else if (op == "process:restart") {
    reply({true, "null"});
    host_.request_restart();
  } else if (op == "autostart:is_enabled" || op == "autostart:enable" || op == "autostart:disable") {
    // The entry path is worked out on every call from XDG_CONFIG_HOME or HOME.
    auto entry = autostart_entry_path();
    if (!entry) {
      reply(error("no home directory for the autostart entry"));
      return;
    }
    AutostartResult r = op == "autostart:is_enabled" ? autostart_is_enabled(*entry)
                        : op == "autostart:enable"
                            ? autostart_enable(*entry, config_.product_name, current_executable())
                            : autostart_disable(*entry);
    if (!r.ok()) {
      reply(error(r.error()));
    } else {
      // Only is_enabled sends the boolean as JSON; enable and disable answer null.
      reply({true, op == "autostart:is_enabled" ? (*r ? "true" : "false") : "null"});
    }
  } else {
    reply(error("unknown plugin operation " + op));
  }
}

}  // namespace app
