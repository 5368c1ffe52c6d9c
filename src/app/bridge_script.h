#pragma once
#include <string>
#include <string_view>

namespace app {

// The script every page of window `label` gets at document start (main frame, app pages only):
// it defines window.__APP_BRIDGE__ as declared in ui/src/bridge/app-bridge.d.ts.
std::string bridge_script(std::string_view label);

// The script that delivers one event to the page's listeners; `payload_json` is JSON text.
std::string dispatch_script(std::string_view event, std::string_view payload_json);

// The text a reply carries back into the page: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_envelope(bool ok, std::string_view body);

// Name of the page's message handler.
inline constexpr const char* kBridgeHandlerName = "appBridge";

}  // namespace app
