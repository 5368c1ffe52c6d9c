#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// The script every page of window `label` gets at document start (main frame, app pages only):
// it defines window.__APP_BRIDGE__ as declared in ui/src/bridge/app-bridge.d.ts.
std::string bridge_script(std::string_view label);

// The script that delivers one event to the page's listeners; `payload_json` is JSON text.
std::string dispatch_script(std::string_view event, std::string_view payload_json);

// One call from a page: its id (the page's own, echoed with the answer) and the message's JSON text.
struct BridgeCall {
  std::string id;
  std::string_view message;
};
inline constexpr std::size_t kMaxCallIdLength = 64;

// A page's call as posted: "<id>\n<message JSON>", the id of letters, digits and '-', at most
// kMaxCallIdLength long. Anything else is no call (it cannot be answered).
std::optional<BridgeCall> split_call(std::string_view text);

// The script that hands a page the answer to its call `id`; `envelope` is reply_envelope's text.
std::string reply_script(std::string_view id, std::string_view envelope);

// The text a reply carries back into the page: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_envelope(bool ok, std::string_view body);

// Name of the page's message handler.
inline constexpr const char* kBridgeHandlerName = "appBridge";

}  // namespace app
