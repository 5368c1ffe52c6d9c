/*
 * Binds the interface's file-transfer commands to their bodies. The picker command runs the native
 * dialog on the blocking pool; selected_files then caps the list and turns "file:" URLs into local
 * paths through looks_like_url and url_path. Cancelling calls cancel_file_transfer_by_user before
 * telling the peer. Both cancel and switch read the peer's address from RDP_CONF and send nothing
 * when there is none. The folder commands answer null on success or the Status's error text.
 */
#include "service/remote_desk/files/commands.h"

#include <filesystem>

#include "commands/dispatcher.h"
#include "global/globals.h"
#include "lib/runtime.h"
#include "platform/app_handle.h"
#include "service/remote_desk/files/events.h"
#include "service/remote_desk/files/names.h"
#include "service/remote_desk/files/router.h"
#include "service/remote_desk/files/sender.h"
#include "service/remote_desk/session/event_loop.h"
#include "service/remote_desk/session/pairing.h"
#include "service/remote_desk/session/reset.h"
#include "service/remote_desk/session/state.h"
#include "utils/percent.h"

namespace service::remote_desk {

namespace asio = boost::asio;
using commands::Args;
using commands::CommandResult;

namespace {

// The local path of a "file:" URL, or nothing.
std::optional<std::string> url_path(const std::string& url) {
  if (url.rfind("file:", 0) != 0) return std::nullopt;
  std::string rest = url.substr(5);
  if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    const auto slash = rest.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string host = rest.substr(0, slash);
    // A host other than empty or localhost is refused.
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
  }
  // What remains must be an absolute path.
  if (rest.empty() || rest[0] != '/') return std::nullopt;
  // A query or fragment ends the path.
  std::string out = utils::percent_decode(std::string_view(rest).substr(0, rest.find_first_of("?#")));
  // A decoded NUL byte, such as one from "%00", refuses the URL.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// True when a nonempty run of letters, digits, '+', '-' or '.' comes before the first colon:
// "file:/a" and "smb:x" qualify, while "/a:b" and "my file:x" do not.
bool looks_like_url(const std::string& entry) {
  const auto colon = entry.find(':');
  if (colon == std::string::npos || colon == 0 || entry[0] == '/') return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = entry[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

asio::awaitable<CommandResult> cmd_send_file_by_path(Args a) {
  auto id = a.required<std::string>("id");
  auto path = a.required<std::string>("path");
  auto name = a.required<std::string>("name");
  auto history = a.optional<std::string>("historyRecordId");
  send_file_by_path(id, path, name, history);
  co_return CommandResult::null();
}

asio::awaitable<CommandResult> cmd_cancel_file_transfer(Args a) {
  auto id = a.required<std::string>("id");
  co_return CommandResult::of(co_await cancel_file_transfer(std::move(id)));
}

asio::awaitable<CommandResult> cmd_switch_file_transfer(Args a) {
  const bool v = a.required<bool>("v");
  co_await switch_file_transfer(v);
  co_return CommandResult::null();
}

asio::awaitable<CommandResult> cmd_select_transfer_files(Args a) {
  const auto max_files = a.required<std::uint64_t>("maxFiles");
  // A limit of zero is refused rather than answered with an empty list.
  if (max_files == 0) co_return CommandResult::error("file_limit");
  auto app = global::GLOBAL_APP_HANDLE();
  // Without an app handle no dialog can open, so the answer is "cancelled".
  if (!app) co_return CommandResult::error("file_selection_cancelled");
  std::optional<std::vector<std::string>> chosen;
  // The native picker blocks until the user closes it: on the blocking pool.
  auto pick = [app] {
    platform::FileDialogOptions options;
    options.multiple = true;
    return app->open_file_dialog(options);
  };
  try {
    chosen = co_await lib::Runtime::global().run_blocking(pick);
  } catch (const std::exception&) {
    chosen.reset();  // a dialog that fails counts as cancelled, the answer the interface expects
  }
  if (!chosen) co_return CommandResult::error("file_selection_cancelled");
  // The limit is capped at kMaxSelectedFiles: maxFiles 50 with 12 paths chosen gives the first 10
  // paths and truncated true.
  auto outcome = selected_files(*chosen, std::min(max_files, kMaxSelectedFiles));
  if (!outcome.ok()) co_return CommandResult::error(outcome.error());
  co_return CommandResult::of(*outcome);
}

CommandResult status_result(const lib::Status& st) {
  return st.ok() ? CommandResult::null() : CommandResult::error(st.error());
}

}  // namespace

lib::Result<SelectedTransferFilesResult> selected_files(const std::vector<std::string>& chosen, std::uint64_t limit) {
  SelectedTransferFilesResult out;
  for (std::size_t i = 0; i < chosen.size() && i < limit; ++i) {
    std::string path = chosen[i];
    if (looks_like_url(path)) {
      auto p = url_path(path);
      // One bad URL fails the whole selection, not just its own entry.
      if (!p) return lib::fail("URL is not a valid path");
      path = *p;
    }
    SelectedTransferFile f;
    const std::string last = std::filesystem::path(path).filename().string();
    // A file name that is not valid UTF-8 becomes empty, while the path is kept after
    // sjson::lossy_utf8 makes it valid.
    f.name = sjson::is_valid_utf8(last) ? last : "";
    f.path = sjson::lossy_utf8(path);
    out.files.push_back(std::move(f));
  }
  out.truncated = chosen.size() > limit;
  return out;
}

asio::awaitable<bool> cancel_file_transfer(std::string id) {
  cancel_file_transfer_by_user(id);
  const std::string addr = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
  // With no connected peer, the local cancel stands and the answer is true.
  if (addr.empty()) co_return true;
  bool any = false;
  // All three FileCancel notifies are sent even after one succeeds; a single success is enough for
  // true.
  for (int i = 0; i < 3; ++i) {
    auto r = co_await send_rdp_notify(addr, RdpNotifyType::FileCancel, id);
    any = any || r.ok();
    co_await file_transfer_pause(std::chrono::milliseconds(15));
  }
  co_return any;
}

asio::awaitable<void> switch_file_transfer(bool v) {
  const std::string addr = RDP_CONF().read([](const RdpConf& c) { return c.peer.addr; });
  // Without a peer there is nothing to tell, and a failed send is ignored.
  if (addr.empty()) co_return;
  (void)co_await send_rdp_notify(addr, RdpNotifyType::FileTransferSwitch, v);
}

// Coroutine commands are registered as tasks; the folder commands run inline and map their Status
// through status_result.
void register_file_transfer_commands() {
  commands::register_task("send_file_by_path", cmd_send_file_by_path);
  commands::register_task("cancel_file_transfer", cmd_cancel_file_transfer);
  commands::register_task("switch_file_transfer", cmd_switch_file_transfer);
  commands::register_task("select_transfer_files", cmd_select_transfer_files);
  commands::register_inline("set_rdp_file_folder", [](const Args& a) {
    return status_result(set_rdp_file_folder(a.required<std::string>("path")));
  });
  commands::register_inline("open_rdp_file_folder", [](const Args&) { return status_result(open_rdp_file_folder()); });
  commands::register_inline("reveal_file_transfer_file", [](const Args& a) {
    return status_result(reveal_file_transfer_file(a.required<std::string>("path")));
  });
}

}  // namespace service::remote_desk
