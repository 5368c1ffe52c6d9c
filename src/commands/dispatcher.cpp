/*
 * Routes named commands to bodies registered at run time, where each command has a table entry
 * giving its run mode and argument list. build_table fixes the set of commands, and a process-wide
 * Registry indexes them by name. register_inline and register_task attach a body only to a listed
 * name whose mode matches the table. command_dispatcher looks up the entry and its body, checks
 * the arguments in table order, and then either runs the body on the calling thread and resolves
 * at once, or spawns a coroutine on the global runtime that resolves when the body finishes.
 * Exceptions from argument checks and bodies become error results; invoke_blocking waits for that
 * answer on behalf of synchronous callers.
 */
#include "commands/dispatcher.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "lib/runtime.h"
#include "types/screen.h"
#include "utils/log.h"

namespace commands {

namespace {

namespace asio = boost::asio;

using K = ArgKind;
constexpr RunMode I = RunMode::Inline;
constexpr RunMode T = RunMode::Task;

// Builders for table rows: req and opt differ only in the optional flag, while rec is a required
// argument whose last field names the record type it holds.
ArgSpec req(std::string_view key, ArgKind kind) { return {key, kind, false, {}}; }
ArgSpec opt(std::string_view key, ArgKind kind) { return {key, kind, true, {}}; }
ArgSpec rec(std::string_view key, std::string_view record) { return {key, ArgKind::Record, false, record}; }

// The order of a command's arguments matters, since check_args walks them front to back and stops
// at the first record argument.
std::vector<CommandSpec> build_table() {
  return {
      // Local device, permissions and log
      {"get_plat", I, {}},
      {"get_local_device_info", I, {}},
      {"clear_app_log", I, {}},
      {"open_mouse_setting", I, {}},
      {"validate_port_status", I, {}},
      {"check_input_permission", I, {}},
      {"open_input_permission", I, {}},
      {"check_accessibility_settings", I, {}},
      {"open_accessibility_settings", I, {}},
      // Cross-screen pairing and session
      {"switch_rdp_scan", T, {req("flag", K::Bool)}},
      {"rdp_connect",
       T,
       {req("addr", K::Text), opt("trustUuid", K::Text), opt("automatic", K::Bool), opt("dir", K::RdpDir)}},
      {"rdp_confirm",
       T,
       {req("addr", K::Text), req("dir", K::RdpDir), opt("trustUuid", K::Text), opt("deviceId", K::Text),
        opt("deviceName", K::Text)}},
      {"rdp_reject", T, {req("addr", K::Text), opt("trustUuid", K::Text)}},
      {"rdp_confirm_dialog",
       T,
       {rec("pair", "RdpRequestPairInfo"), req("trusted", K::Bool), opt("trustUuid", K::Text)}},
      {"rdp_reject_dialog", T, {rec("pair", "RdpRequestPairInfo")}},
      {"rdp_cancel_pairing", T, {req("addr", K::Text), opt("reason", K::Text)}},
      {"rdp_trust_current_peer", T, {req("trustUuid", K::Text)}},
      {"rdp_update_screen_position", T, {req("dir", K::RdpDir)}},
      {"rdp_disconnect", T, {}},
      {"rdp_reset_stale_pairing_state", T, {}},
      {"sync_rdp_web_state", T, {req("state", K::Json)}},
      {"rdp_complete_connection", I, {req("addr", K::Text), opt("deviceId", K::Text), opt("deviceName", K::Text)}},
      {"rdp_should_initiate_automatic", I, {req("addr", K::Text)}},
      {"set_system_lock_shortcut", I, {opt("key", K::Text)}},
      {"set_rdp_disconnect_shortcut", I, {opt("key", K::Text)}},
      // File transfer
      {"switch_file_transfer", T, {req("v", K::Bool)}},
      {"send_file_by_path",
       T,
       {req("id", K::Text), req("path", K::Text), req("name", K::Text), opt("historyRecordId", K::Text)}},
      {"cancel_file_transfer", T, {req("id", K::Text)}},
      {"select_transfer_files", T, {req("maxFiles", K::U64)}},
      {"transfer_file_exists", I, {req("path", K::Text)}},
      {"set_rdp_file_folder", I, {req("path", K::Text)}},
      {"open_rdp_file_folder", I, {}},
      {"reveal_file_transfer_file", I, {req("path", K::Text)}},
      // Histories
      {"record_rdp_connection_history", I, {rec("device", "ConnectionHistoryDevice")}},
      {"get_rdp_connection_history", I, {}},
      {"clear_rdp_connection_history", I, {}},
      {"remove_rdp_trusted_device", I, {req("deviceId", K::Text)}},
      {"record_file_transfer_history", T, {rec("record", "FileTransferHistoryRecord")}},
      {"get_file_transfer_history", I, {req("deviceId", K::Text)}},
      {"clear_file_transfer_history", T, {req("deviceId", K::Text)}},
      {"remove_file_transfer_history_record", T, {req("deviceId", K::Text), req("recordId", K::Text)}},
      // Settings stores
      {"read_rdp_automatic_connection_device", I, {}},
      {"write_rdp_automatic_connection_device", I, {req("deviceId", K::Text)}},
      {"read_language_preference", I, {}},
      {"write_language_preference", I, {req("languageCode", K::Text)}},
      {"read_language_cache", I, {req("languageCode", K::Text)}},
      {"write_language_cache", I, {req("languageCode", K::Text), req("translations", K::Json)}},
      // Applications and devices
      {"get_installed", T, {req("refresh", K::Bool)}},
      {"installed_app_add", T, {rec("installed", "Installed")}},
      {"installed_app_remove", T, {req("name", K::Text)}},
      {"clear_key_bind", T, {req("vpId", K::U32)}},
      {"get_connected_kb_list", T, {}},
      {"scan_connect_device", T, {}},
  };
}

// Only the member that matches the command's mode is set, and put refuses a mode that differs from
// the table, so the dispatcher never calls the empty one.
struct Body {
  InlineBody inline_body;
  TaskBody task_body;
};

class Registry {
 public:
  static Registry& get() {
    // Never destroyed: task bodies may still run while static destructors do.
    static Registry* r = new Registry();
    return *r;
  }

  // index_ is filled once in the constructor and never changed, so this lookup takes no lock.
  const CommandSpec* find(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }

  // A second registration of the same name replaces the first body, and a caller already holding
  // the old shared_ptr keeps running it.
  void put(std::string_view name, RunMode mode, std::shared_ptr<const Body> body) {
    const CommandSpec* spec = find(name);
    if (!spec) throw std::logic_error("register: `" + std::string(name) + "` is not a command of the table");
    if (spec->mode != mode)
      throw std::logic_error("register: `" + std::string(name) + "` runs " +
                             (spec->mode == RunMode::Inline ? "inline" : "as a task") + " in the table");
    std::unique_lock lk(m_);
    // The key is spec->name rather than `name`, because the caller's view may point into a
    // temporary, while the table's strings live as long as the never-destroyed registry.
    bodies_[spec->name] = std::move(body);
  }

  void remove(std::string_view name) {
    std::unique_lock lk(m_);
    bodies_.erase(name);
  }

  // A copy of the shared_ptr is returned, so a remove or replace that happens while a task runs
  // cannot free the body under it.
  std::shared_ptr<const Body> body(std::string_view name) const {
    std::shared_lock lk(m_);
    auto it = bodies_.find(name);
    return it == bodies_.end() ? nullptr : it->second;
  }

  const std::vector<CommandSpec>& table() const { return table_; }

 private:
  // table_ is const and never resized after this point, so the element addresses stored in index_
  // stay valid for good.
  Registry() : table_(build_table()) {
    for (const auto& c : table_) index_.emplace(c.name, &c);
  }

  const std::vector<CommandSpec> table_;
  std::unordered_map<std::string_view, const CommandSpec*> index_;
  mutable std::shared_mutex m_;
  std::unordered_map<std::string_view, std::shared_ptr<const Body>> bodies_;  // keys view table_
};

// A linear scan rather than a keyed lookup, so that with {"a":1,"a":2} the value 2 is the one the
// body sees. A non-object argument value yields nullptr for every key.
const sjson::OJson* member(const sjson::OJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const sjson::OJson* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) found = &it.value();  // a repeated key: the last one counts
  }
  return found;
}

// The values read here are discarded; only whether the read throws matters. An optional Json or
// Record argument is not read at all.
void check_one(const Args& args, const ArgSpec& a) {
  switch (a.kind) {
    case ArgKind::Text:
      a.optional ? (void)args.optional<std::string>(a.key) : (void)args.required<std::string>(a.key);
      break;
    case ArgKind::Bool:
      a.optional ? (void)args.optional<bool>(a.key) : (void)args.required<bool>(a.key);
      break;
    case ArgKind::U32:
      a.optional ? (void)args.optional<std::uint32_t>(a.key) : (void)args.required<std::uint32_t>(a.key);
      break;
    case ArgKind::U64:
      a.optional ? (void)args.optional<std::uint64_t>(a.key) : (void)args.required<std::uint64_t>(a.key);
      break;
    case ArgKind::Json:
    case ArgKind::Record:
      if (!a.optional) (void)args.required<sjson::OJson>(a.key);
      break;
    case ArgKind::RdpDir:
      // Read by the type's own declaration (a name, or the one-key object form).
      a.optional ? (void)args.optional<types::RdpDir>(a.key) : (void)args.required<types::RdpDir>(a.key);
      break;
  }
}

// Checks the arguments in table order up to the first record argument (see dispatcher.h).
void check_args(const CommandSpec& spec, const Args& args) {
  // For rdp_confirm_dialog the row is pair, trusted, trustUuid: only "pair" is checked here, and
  // "trusted" and "trustUuid" are left to the body.
  for (const auto& a : spec.args) {
    check_one(args, a);
    if (a.kind == ArgKind::Record) return;
  }
}

// Takes Args by value, so the body receives its own copy. Every exception becomes an error result,
// so the resolver is called exactly once by the caller.
CommandResult run_inline(const CommandSpec& spec, const Body& body, Args args) {
  try {
    check_args(spec, args);
    return body.inline_body(args);
  } catch (const ArgError& e) {
    // An argument error is not logged, unlike the other failures below; it is reported back in the
    // invalid-args wording.
    return CommandResult::error(invalid_args_text(e.key, spec.name, e.reason));
  } catch (const std::exception& e) {
    utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common,
                     "command " + std::string(spec.name) + " failed: " + e.what());
    return CommandResult::error(e.what());
  } catch (...) {
    utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common,
                     "command " + std::string(spec.name) + " failed");
    return CommandResult::error("command " + std::string(spec.name) + " failed");
  }
}

// spec is a raw pointer, which stays valid because the registry is never destroyed. body is held
// by value, so it stays alive across the suspension even if the command is unregistered meanwhile.
asio::awaitable<void> run_task(const CommandSpec* spec, std::shared_ptr<const Body> body, Args args, Resolver resolve) {
  CommandResult result;
  try {
    check_args(*spec, args);
    result = co_await body->task_body(std::move(args));
  } catch (const ArgError& e) {
    result = CommandResult::error(invalid_args_text(e.key, spec->name, e.reason));
  } catch (const std::exception& e) {
    utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common,
                     "command " + std::string(spec->name) + " failed: " + e.what());
    result = CommandResult::error(e.what());
  } catch (...) {
    utils::print_log(utils::LogLevel::ERROR, utils::LogCategory::Common,
                     "command " + std::string(spec->name) + " failed");
    result = CommandResult::error("command " + std::string(spec->name) + " failed");
  }
  // resolve runs after the try block, so it is called once for success and failure alike, and
  // never from inside a handler.
  resolve(std::move(result));
}

}  // namespace

const sjson::OJson* Args::find(std::string_view key) const { return member(object_, key); }

void register_inline(std::string_view name, InlineBody body) {
  auto b = std::make_shared<Body>();
  b->inline_body = std::move(body);
  Registry::get().put(name, RunMode::Inline, std::move(b));
}

void register_task(std::string_view name, TaskBody body) {
  auto b = std::make_shared<Body>();
  b->task_body = std::move(body);
  Registry::get().put(name, RunMode::Task, std::move(b));
}

void unregister_for_tests(std::string_view name) { Registry::get().remove(name); }

// Returns false both for a name missing from the table and for a listed command with no body yet,
// so the caller cannot tell the two apart.
bool command_dispatcher(std::string_view name, sjson::OJson args, Resolver resolve) {
  auto& reg = Registry::get();
  const CommandSpec* spec = reg.find(name);
  if (!spec) return false;
  auto body = reg.body(spec->name);
  if (!body) return false;  // no body yet: refused as not found, never answered with a stand-in
  // The command name is copied from the table entry rather than from the caller's view, which may
  // not outlive a spawned task.
  Args a(std::string(spec->name), std::move(args));
  // An inline command is resolved before this function returns; a task is resolved later, on the
  // runtime's thread.
  if (spec->mode == RunMode::Inline) {
    resolve(run_inline(*spec, *body, std::move(a)));
    return true;
  }
  lib::Runtime::global().spawn(run_task(spec, std::move(body), std::move(a), std::move(resolve)),
                               "command " + std::string(spec->name));
  return true;
}

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

const std::vector<CommandSpec>& command_table() { return Registry::get().table(); }

const CommandSpec* find_command(std::string_view name) { return Registry::get().find(name); }

// True only when the name is in the table and a body is currently attached.
bool is_registered(std::string_view name) {
  auto& reg = Registry::get();
  const CommandSpec* spec = reg.find(name);
  return spec && reg.body(spec->name) != nullptr;
}

std::optional<CommandResult> invoke_blocking(std::string_view name, sjson::OJson args,
                                             std::chrono::milliseconds timeout) {
  // The promise and the once_flag are shared with the resolver, which can outlive this function
  // after a timeout and still set the value harmlessly.
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto future = promise->get_future();
  auto once = std::make_shared<std::once_flag>();
  bool handled = command_dispatcher(name, std::move(args), [promise, once](CommandResult r) {
    // call_once keeps a second resolve from calling set_value twice, which would make the promise
    // throw.
    std::call_once(*once, [&] { promise->set_value(std::move(r)); });
  });
  // nullopt means the dispatcher refused the name; a timeout throws instead, so the two cases stay
  // distinct for the caller.
  if (!handled) return std::nullopt;
  if (future.wait_for(timeout) != std::future_status::ready)
    throw std::runtime_error("command " + std::string(name) + " gave no answer in time");
  return future.get();
}

}  // namespace commands
