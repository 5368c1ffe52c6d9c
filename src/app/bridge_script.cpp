#include "app/bridge_script.h"

#include "utils/sjson.h"

namespace app {

namespace {

// post stores the resolver under PAGE-n before posting, then parses the answer text and resolves
// with value or throws error. dispatch iterates over a copy of each listener set, so listeners
// removed during a dispatch do not disturb it, and an exception from one listener is logged
// without stopping the rest.
constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.top !== window) return;
  if (location.protocol !== 'app:' || location.host !== 'localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.appBridge;
  if (!channel) return;
  const LABEL = __LABEL__;

  // Every call carries an id of its own page (a random prefix: a later page never takes an earlier
  // page's answer); the shell answers by calling __APP_BRIDGE_REPLY__ with that id and the reply's
  // JSON text, so no script value ever crosses back with the answer.
  const PAGE = (() => {
    const words = new Uint32Array(2);
    crypto.getRandomValues(words);
    return words[0].toString(36) + words[1].toString(36);
  })();
  const waiting = new Map();
  let nextCall = 1;
  const post = (message) =>
    new Promise((resolve, reject) => {
      const id = PAGE + '-' + nextCall++;
      waiting.set(id, resolve);
      try {
        channel.postMessage(id + '\n' + JSON.stringify(message));
      } catch (e) {
        waiting.delete(id);
        reject(String(e && e.message ? e.message : e));
      }
    }).then((text) => {
      const reply = JSON.parse(String(text));
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  // Whether the answer was taken: only the first one to a call of this page's that still waits.
  const answer = (id, text) => {
    const resolve = waiting.get(String(id));
    if (!resolve) return false;
    waiting.delete(String(id));
    resolve(text);
    return true;
  };
  const plugin = (op, args) => post({ kind: 'plugin', op, args: args || {} });

  const listeners = new Map();
  let nextId = 1;
  const listen = (event, handler) => {
    if (typeof handler !== 'function') throw new TypeError('handler must be a function');
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Map());
    const id = nextId++;
    listeners.get(name).set(id, handler);
    return () => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    };
  };
  const dispatch = (event, payload) => {
    const set = listeners.get(String(event));
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    }
  };

  const freeze = Object.freeze;
  const bridge = freeze({
    invoke: (command, args) =>
      post({ kind: 'invoke', cmd: String(command), args: args === undefined || args === null ? {} : args }),
    listen,
    windowLabel: LABEL,
    plugins: freeze({
      dialog: freeze({
        open: (options) => plugin('dialog:open', options || {}),
        message: (text, options) =>
          plugin(
            'dialog:message',
            Object.assign({}, typeof options === 'string' ? { title: options } : options || {}, { text: String(text) }),
          ).then(() => undefined),
      }),
      opener: freeze({ openUrl: (url) => plugin('opener:open_url', { url: String(url) }).then(() => undefined) }),
      process: freeze({
        exit: (code) => plugin('process:exit', { code }).then(() => undefined),
        restart: () => plugin('process:restart').then(() => undefined),
      }),
      autostart: freeze({
        isEnabled: () => plugin('autostart:is_enabled'),
        enable: () => plugin('autostart:enable').then(() => undefined),
        disable: () => plugin('autostart:disable').then(() => undefined),
      }),
    }),
  });
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, '__APP_BRIDGE__', Object.assign({ value: bridge }, fixed));
  Object.defineProperty(window, '__APP_BRIDGE_DISPATCH__', Object.assign({ value: dispatch }, fixed));
  Object.defineProperty(window, '__APP_BRIDGE_REPLY__', Object.assign({ value: answer }, fixed));
})();
)JS";

// A call of one of the functions the bridge script defines on the page's window, with two
// arguments already written as script; nothing when the page has no bridge.
std::string page_call(std::string_view function, std::string_view first, std::string_view second) {
  const std::string name(function);
  // The leading "window.name &&" turns the call into a no-op on pages where the script returned
  // early; first and second are pasted verbatim, so they must already be valid script.
  return "window." + name + " && window." + name + "(" + std::string(first) + ", " + std::string(second) + ");";
}

}  // namespace

// The label goes in as a JSON string literal, e.g. main becomes "main" in the script.
std::string bridge_script(std::string_view label) {
  std::string script(kScript);
  const std::string marker = "__LABEL__";
  script.replace(script.find(marker), marker.size(), sjson::dump(sjson::OJson(std::string(label))));
  return script;
}

// The event name is JSON-encoded and payload_json is inserted unchanged, e.g. event scan with
// {"n":1} gives window.__APP_BRIDGE_DISPATCH__ && window.__APP_BRIDGE_DISPATCH__("scan", {"n":1});
std::string dispatch_script(std::string_view event, std::string_view payload_json) {
  return page_call("__APP_BRIDGE_DISPATCH__", sjson::dump(sjson::OJson(std::string(event))), payload_json);
}

std::optional<BridgeCall> split_call(std::string_view text) {
  const auto newline = text.find('\n');
  // The id must be 1 to kMaxCallIdLength characters before the first newline; "\n{}" and text with
  // no newline are refused. message points into text, so text must outlive the BridgeCall.
  if (newline == std::string_view::npos || newline == 0 || newline > kMaxCallIdLength) return std::nullopt;
  const std::string_view id = text.substr(0, newline);
  for (char c : id) {
    // Only ASCII letters, digits and '-' pass, which covers the PAGE-n ids the script makes from
    // base-36 digits and '-'.
    const bool fits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!fits) return std::nullopt;
  }
  return BridgeCall{std::string(id), text.substr(newline + 1)};
}

// The envelope travels as a JSON string, which the page's post then parses with JSON.parse; answer
// returns false for an id that no call is waiting on.
std::string reply_script(std::string_view id, std::string_view envelope) {
  return page_call("__APP_BRIDGE_REPLY__", sjson::dump(sjson::OJson(std::string(id))),
                   sjson::dump(sjson::OJson(std::string(envelope))));
}

// On success body is pasted raw as the value and so must already be JSON, e.g. "null" gives
// {"ok":true,"value":null}; on failure body passes through lossy_utf8 and becomes a JSON string.
std::string reply_envelope(bool ok, std::string_view body) {
  if (ok) return "{\"ok\":true,\"value\":" + std::string(body) + "}";
  return "{\"ok\":false,\"error\":" + sjson::dump(sjson::OJson(sjson::lossy_utf8(body))) + "}";
}

}  // namespace app
