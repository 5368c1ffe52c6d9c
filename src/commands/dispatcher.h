#pragma once
// The single entry of the interface's commands: a name, one JSON object of camelCase arguments,
// and a resolver answered exactly once with a JSON answer or an error text.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/sjson.h"

namespace commands {

enum class RunMode { Inline, Task };

// ok: `body` is the compact JSON answer; otherwise `body` is the error text that rejects the call.
struct CommandResult {
  bool ok = true;
  std::string body = "null";

  static CommandResult null() { return {true, "null"}; }
  static CommandResult value(const sjson::OJson& v) { return {true, sjson::dump(v)}; }
  template <class T>
  static CommandResult of(const T& v) {
    return {true, sjson::to_string(v)};
  }
  static CommandResult error(std::string text) { return {false, std::move(text)}; }
};

using Resolver = std::function<void(CommandResult)>;

// Thrown by Args when an argument cannot be decoded; the dispatcher turns it into
// "invalid args `{key}` for command `{command}`: {reason}".
struct ArgError {
  std::string key;
  std::string reason;
};

// The arguments of one call, decoded key by key in the order a body asks for them.
class Args {
 public:
  Args(std::string command, sjson::OJson object) : command_(std::move(command)), object_(std::move(object)) {}

  // A required argument: missing key -> "command {command} missing required key {key}".
  template <class T>
  T required(std::string_view key) const {
    const sjson::OJson* v = find(key);
    if (!v) throw ArgError{std::string(key), "command " + command_ + " missing required key " + std::string(key)};
    return decode<T>(key, *v);
  }
  // An optional argument: a missing key or null is absent.
  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const sjson::OJson* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return decode<T>(key, *v);
  }

  const std::string& command() const { return command_; }
  const sjson::OJson& object() const { return object_; }

 private:
  const sjson::OJson* find(std::string_view key) const;
  template <class T>
  T decode(std::string_view key, const sjson::OJson& v) const {
    try {
      return sjson::decode<T>(v);
    } catch (const sjson::Error& e) {
      throw ArgError{std::string(key), e.what()};
    }
  }

  std::string command_;
  sjson::OJson object_;
};

using InlineBody = std::function<CommandResult(const Args&)>;
using TaskBody = std::function<boost::asio::awaitable<CommandResult>(Args)>;

// Attaches a body to one of the 53 command names; the name's mode in the table must match the
// kind of body. A name without a body is refused as not found.
void register_inline(std::string_view name, InlineBody body);
void register_task(std::string_view name, TaskBody body);

// Handles one invocation. Answers false (and does not call `resolve`) for a name it does not
// handle; the caller then rejects the call with not_found_text(name). Inline bodies answer before
// this returns; task bodies answer later from the runtime.
bool command_dispatcher(std::string_view name, sjson::OJson args, Resolver resolve);

// "Command {name} not found"
std::string not_found_text(std::string_view name);

// --- the command table ----------------------------------------------------------------------------

// How an argument is read.
enum class ArgKind { Text, Bool, U32, U64, RdpDir, Record, Json };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;
  std::string_view record = {};  // for ArgKind::Record: the record's name
};

struct CommandSpec {
  std::string_view name;
  RunMode mode;
  std::vector<ArgSpec> args;  // in decoding order
};

// The 53 commands in the order of the tables.
const std::vector<CommandSpec>& command_table();
// The table entry of exactly this name (byte for byte), or nullptr.
const CommandSpec* find_command(std::string_view name);
// True when a body is attached to the name. register_inline / register_task throw std::logic_error
// for a name outside the table or a body of the other mode; registering a name again replaces its
// body (calls already running keep the old one).
bool is_registered(std::string_view name);

// Tests only: detaches the body of a name (it is then refused as not found again).
void unregister_for_tests(std::string_view name);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// Before a body runs, the dispatcher checks the arguments against the table in table order, with
// the same readers and texts as Args (text, bool, u32, u64, RdpDir names, presence of JSON values);
// it checks that a required record argument is present and stops there: reading the record (and
// the arguments after it) is the body's. So a call is refused for its first bad argument in table order even when a
// body reads its arguments in another order.

// Dispatches one call and waits for its answer on the calling thread (tests, tools). nullopt when
// the name is not handled. Never call it from a worker of lib::Runtime::global(). Throws
// std::runtime_error when no answer came within `timeout`.
std::optional<CommandResult> invoke_blocking(std::string_view name, sjson::OJson args,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace commands
