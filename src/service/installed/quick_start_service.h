#pragma once
// The configurator's QuickStart family served over the local WebSocket endpoint: the offered
// application list (INSTALLED_APPS, read without waiting on its writers), the bindings in the
// settings file and the receiver map. Every answer goes to every connected client. The handler takes one message at a
// time from the family's queue at the endpoint, where the others wait in order (none is dropped while it is busy); a
// message whose data holds a key twice is skipped, as is any other that does not read. Its file work (the settings
// file, icon decoding, the picker) runs on the blocking pool, awaited before the next message is taken, so the runtime
// workers never wait on the disk and answers keep the order of requests.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "service/installed/quick_start_msg.h"
#include "service/tcp/ws_server.h"
#include "types/ws_event.h"

namespace service::installed {

struct QuickStartOptions {
  // Get waits for a running (or not yet run) scan at most this long, then answers what is listed.
  std::chrono::milliseconds get_wait{5000};
  // The Get stream waits while a client's outgoing queue is fuller than this share of its bounds,
  // polling every pace_step, at most pace_limit per message.
  double pace_ratio = 0.5;
  std::chrono::milliseconds pace_step{10};
  std::chrono::milliseconds pace_limit{10000};
};

// The handler: serves every QuickStart request of `requests` (server.serve_family(QuickStart)) through
// `server` until the endpoint ends.
boost::asio::awaitable<void> serve_quick_start(tcp::WsServer::FamilyRequests requests, tcp::WsServer& server,
                                               QuickStartOptions options = {});

// init_ws: starts the handler of `requests` (taken from `server` earlier, before it listened) on the
// process runtime and logs "Ws Service Started"; without them it serves the process endpoint's family
// now.
void init_ws(tcp::WsServer& server, tcp::WsServer::FamilyRequests requests);
void init_ws();

// --- the operations (each finishes, answer included, before it returns) -----------------------------

boost::asio::awaitable<void> handle_app_get(tcp::WsServer& server, QuickStartOptions options = {});
// RemoveApp: AppNotFound, Success, or CommandFailed when the settings could not be saved (then
// nothing changed). Always answers.
ResultCode handle_app_remove(const std::string& name, tcp::WsServer& server);
// AddApp: AppExist, Success or CommandFailed (reply true answers it under AddApp); with reply false
// a Success is announced as {InstalledAppUpdate, ""} and nothing else is sent.
ResultCode handle_app_add(types::Installed app, bool reply, tcp::WsServer& server);
// AddKeyBind (update false) or UpdateKeyBind (update true), answered under that name: NotExist for
// vp_id 0; KeyDuplicate when an AI-key entry of the device holds the key, or (add only) a binding
// does; else the binding is stored (replacing the key's binding on update): Success, or
// CommandFailed when the save failed (then the file, old binding included, is as it was). One
// change under the store's lock, one save; an update refused for an AI key still drops the key's
// quick-start binding.
ResultCode handle_key_bind_add(const KeyBindWsMsg& request, bool update, tcp::WsServer& server);
// RemoveKeyBind: no answer.
void handle_key_bind_remove(const KeyBindWsMsg& request);
// UpdateKeyBind: handle_key_bind_add with update true.
ResultCode handle_key_bind_update(const KeyBindWsMsg& request, tcp::WsServer& server);
// GetKeyBinds: [] or [the device's map].
void handle_gey_key_binds(std::uint32_t vp_id, tcp::WsServer& server);
// ClearKeyBind / clear_key_bind: every binding of the device goes; false when the save failed.
bool clear_device_key_binds(std::uint32_t vp_id);

// Tests only: called by AddApp and RemoveApp inside their turn as the list's writer, just before
// their file work (the icon, the settings write); null for none. A test holds a writer there.
void set_app_list_work_hook_for_tests(std::function<void()> hook);

// Registers get_installed, installed_app_add, installed_app_remove, clear_key_bind and the three
// permission commands (check_input_permission, open_input_permission, open_accessibility_settings).
void register_quick_start_commands();

}  // namespace service::installed
