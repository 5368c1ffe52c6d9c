#include "app/bridge_script.h"

#include "utils/sjson.h"

namespace app {

namespace {

constexpr std::string_view kScript = R"JS((() => {
  'use strict';
  if (window.top !== window) return;
  if (location.protocol !== 'app:' || location.host !== 'localhost') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.appBridge;
  if (!channel) return;
  const LABEL = __LABEL__;

  const post = (message) => {
    let sent;
    try {
      sent = channel.postMessage(JSON.stringify(message));
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return Promise.resolve(sent).then(
      (text) => {
        const reply = JSON.parse(String(text));
        if (reply.ok) return reply.value;
        throw reply.error;
      },
      (e) => {
        throw String(e && e.message ? e.message : e);
      },
    );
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
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view label) {
  std::string script(kScript);
  const std::string marker = "__LABEL__";
  script.replace(script.find(marker), marker.size(), sjson::dump(sjson::OJson(std::string(label))));
  return script;
}

std::string dispatch_script(std::string_view event, std::string_view payload_json) {
  return "window.__APP_BRIDGE_DISPATCH__ && window.__APP_BRIDGE_DISPATCH__(" +
         sjson::dump(sjson::OJson(std::string(event))) + ", " + std::string(payload_json) + ");";
}

std::string reply_envelope(bool ok, std::string_view body) {
  if (ok) return "{\"ok\":true,\"value\":" + std::string(body) + "}";
  return "{\"ok\":false,\"error\":" + sjson::dump(sjson::OJson(sjson::lossy_utf8(body))) + "}";
}

}  // namespace app
