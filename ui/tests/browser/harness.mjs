// Shared harness of the browser tests: a tiny static server with SPA fallback on 127.0.0.1, Debian's
// chromium through playwright-core, and a fake desktop-shell bridge installed before page scripts.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const UI_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const DIST_DIR = process.env.UI_DIST_DIR || path.join(UI_DIR, 'dist/browser');
export const ARTIFACTS_DIR = process.env.UI_ARTIFACTS_DIR || path.join(UI_DIR, 'test-artifacts');
const CHROMIUM_PATH = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
};

/** Serves DIST_DIR like the shell: the file, path.html, path/index.html, else index.html. */
export async function startServer(root = DIST_DIR) {
  if (!fs.existsSync(path.join(root, 'index.html'))) {
    throw new Error(`no build in ${root}: run scripts/build.sh first`);
  }
  const requests = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    requests.push(url.pathname);
    let rel = decodeURIComponent(url.pathname).replace(/\/$/, '').replace(/^\//, '');
    if (!rel) rel = 'index.html';
    const candidates = [rel, `${rel}.html`, `${rel}/index.html`, 'index.html'];
    for (const candidate of candidates) {
      const file = path.resolve(root, candidate);
      if (!file.startsWith(path.resolve(root) + path.sep)) continue;
      if (fs.existsSync(file) && fs.statSync(file).isFile()) {
        res.writeHead(200, {
          'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
          'Cache-Control': 'no-store',
        });
        res.end(fs.readFileSync(file));
        return;
      }
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    baseURL: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

/**
 * The fake bridge, run in the page before its scripts. `config`:
 *   windowLabel ('main'), plat ('Linux'), accessibility (true), autostart (false),
 *   preference (null), cache ({code: translations}), failCommands ([names]),
 *   localStorage ({key: value} written before the app starts, on the first load only),
 *   exitFails (false), restartFails (false), noBridge (false),
 *   answers ({command: value}: a fixed answer replacing the default one),
 *   errors ({command: text}: the command is refused with that text),
 *   history ([ConnectionHistoryRecord]: the back end's connection history),
 *   automaticDevice (null: the stored automatic-connection device id),
 *   localDevice (this computer as get_local_device_info answers it),
 *   installed ([Installed]: what a scan of get_installed announces, as AppFound events then
 *     ScanComplete), dialogAnswer (what the file dialog answers: a path, a list or null),
 *   pickedFiles ([{path, name}]: what the multi-file picker of select_transfer_files chooses),
 *   transferHistory ({deviceId: [FileTransferHistoryRecord]}: the back end's transfer history).
 * Everything the page asks of the bridge is recorded in window.__bridgeCalls; the back end's
 * files (preference, cache, connection history) live in sessionStorage so they survive a reload.
 * At run time a test can change answers: window.__setAnswer(name, value), window.__setError(name,
 * text or null), and hold a command's answers until it releases them: window.__hold(name), then
 * window.__release(name, value) or window.__release(name, undefined, errorText) (every held call), or
 * window.__releaseFirst(name, value) (the oldest only, the command still held).
 */
function installFakeBridge(config) {
  // The browser's own animation frames, kept before a page clock replaces them (see pauseClock).
  window.__realAnimationFrame = {
    request: window.requestAnimationFrame.bind(window),
    cancel: window.cancelAnimationFrame.bind(window),
  };
  const STATE_KEY = '__fake_backend__';
  const load = () => {
    const saved = sessionStorage.getItem(STATE_KEY);
    if (saved) return JSON.parse(saved);
    const fresh = {
      preference: config.preference ?? null,
      cache: config.cache ?? {},
      autostart: config.autostart ?? false,
      accessibility: config.accessibility ?? true,
      history: config.history ?? [],
      automaticDevice: config.automaticDevice ?? null,
      installed: config.installed ?? [],
      transferHistory: config.transferHistory ?? {},
      removedApps: [],
    };
    for (const [key, value] of Object.entries(config.localStorage ?? {})) {
      localStorage.setItem(key, value);
    }
    return fresh;
  };
  const state = load();
  const save = () => sessionStorage.setItem(STATE_KEY, JSON.stringify(state));
  save();
  if (config.noBridge) return;

  const calls = [];
  const handlers = [];
  window.__bridgeCalls = calls;
  window.__fakeState = state;
  window.__setFake = (patch) => {
    Object.assign(state, patch);
    save();
  };
  window.__emitNotify = (payload) => {
    for (const handler of handlers.slice()) handler(payload);
  };
  // What the shell sends when files are dropped on the web view: {paths, skipped, x, y}.
  const dropHandlers = [];
  window.__emitFileDrop = (payload) => {
    for (const handler of dropHandlers.slice()) handler(payload);
  };
  const record = (kind, name, args) => {
    calls.push({ kind, name, args: args === undefined ? null : JSON.parse(JSON.stringify(args)) });
  };
  const fails = new Set(config.failCommands ?? []);
  const answers = { ...(config.answers ?? {}) };
  const errors = { ...(config.errors ?? {}) };
  const held = {};
  let dialogAnswer = config.dialogAnswer ?? null;
  window.__setDialogAnswer = (value) => {
    dialogAnswer = value;
  };
  const emitLater = (payloads) =>
    nativeSetTimeout(() => {
      for (const payload of payloads) window.__emitNotify(payload);
    }, 15);
  window.__setAnswer = (name, value) => {
    answers[name] = value;
  };
  window.__setError = (name, text) => {
    if (text === null) delete errors[name];
    else errors[name] = text;
  };
  window.__hold = (name) => {
    held[name] = held[name] ?? [];
  };
  window.__heldCount = (name) => (held[name] ?? []).length;
  window.__release = (name, value, errorText) => {
    const waiting = held[name] ?? [];
    delete held[name];
    for (const settle of waiting) settle(value, errorText);
  };
  // Answers only the oldest held call of `name`; the command stays held.
  window.__releaseFirst = (name, value, errorText) => {
    const settle = (held[name] ?? []).shift();
    settle?.(value, errorText);
  };
  // Like the shell's bridge, answers are native promises settled from outside the page's zone
  // (this script runs before zone.js replaces Promise and patches setTimeout).
  const NativePromise = Promise;
  const nativeSetTimeout = setTimeout;
  // Answers on their way to the page (held ones not counted): see answersSettled.
  let unsettled = 0;
  window.__unsettledAnswers = () => unsettled;
  const later = (settle) => {
    unsettled += 1;
    nativeSetTimeout(() => {
      unsettled -= 1;
      settle();
    }, 5);
  };
  const answer = (value) => new NativePromise((resolve) => later(() => resolve(value)));
  const refuse = (text) => new NativePromise((_, reject) => later(() => reject(text)));

  // The back end's connection history: one record per device and type, newest first, 20 at most.
  const recordHistory = (args) => {
    const d = args.device;
    const record = {
      device_id: d.device_id,
      name: d.name,
      addr: d.addr,
      os_info: d.os_info,
      screen_resolution: d.screen_resolution ?? null,
      last_time: Date.now(),
      trusted: d.trusted ?? false,
      trust_uuid: d.trust_uuid ?? null,
      remember: d.remember ?? false,
      connection_type: d.connection_type ?? 'active',
    };
    state.history = [
      record,
      ...state.history.filter((r) => !(r.device_id === record.device_id && r.connection_type === record.connection_type)),
    ].slice(0, 20);
    save();
    return state.history;
  };
  const commands = {
    get_plat: () => config.plat ?? 'Linux',
    check_accessibility_settings: () => state.accessibility,
    open_accessibility_settings: () => null,
    validate_port_status: () => ({ discover_port: true, global_udp_channel: true, global_ws_channel: true }),
    read_language_preference: () => state.preference,
    write_language_preference: (args) => {
      state.preference = args.languageCode;
      save();
      return null;
    },
    read_language_cache: (args) => state.cache[args.languageCode] ?? null,
    write_language_cache: (args) => {
      state.cache[args.languageCode] = args.translations;
      save();
      return null;
    },
    clear_app_log: () => null,
    set_rdp_file_folder: () => null,
    get_local_device_info: () =>
      config.localDevice ?? {
        device_id: '11111111-1111-4111-8111-111111111111',
        name: 'this-computer',
        os_info: 'Debian GNU/Linux 12',
        screen_resolution: { width: 1920, height: 1080 },
      },
    read_rdp_automatic_connection_device: () => state.automaticDevice,
    write_rdp_automatic_connection_device: (args) => {
      state.automaticDevice = args.deviceId;
      save();
      return null;
    },
    get_rdp_connection_history: () => state.history,
    record_rdp_connection_history: recordHistory,
    remove_rdp_trusted_device: (args) => {
      state.history = state.history.filter(
        (r) => !(r.device_id === args.deviceId && r.connection_type === 'passive' && r.trusted),
      );
      save();
      return state.history;
    },
    clear_rdp_connection_history: () => {
      state.history = [];
      save();
      return null;
    },
    switch_rdp_scan: () => true,
    rdp_connect: () => true,
    rdp_cancel_pairing: () => true,
    rdp_disconnect: () => true,
    rdp_reset_stale_pairing_state: () => true,
    rdp_complete_connection: () => null,
    rdp_confirm: () => true,
    rdp_reject: () => true,
    rdp_confirm_dialog: () => true,
    rdp_reject_dialog: () => true,
    rdp_trust_current_peer: () => true,
    rdp_should_initiate_automatic: () => false,
    rdp_update_screen_position: () => true,
    set_rdp_disconnect_shortcut: () => true,
    set_system_lock_shortcut: () => true,
    sync_rdp_web_state: () => true,
    switch_file_transfer: () => null,
    // Quick start: a scan announces every application not removed by name (a refresh forgets the
    // removed names), then the count.
    get_installed: (args) => {
      if (args.refresh) state.removedApps = [];
      save();
      const listed = state.installed.filter((a) => !state.removedApps.includes(a.name));
      emitLater([
        ...listed.map((a) => ({ evt_type: 'AppFound', evt_data: a })),
        { evt_type: 'ScanComplete', evt_data: listed.length },
      ]);
      return listed;
    },
    installed_app_add: (args) => {
      const a = args.installed;
      if (!state.installed.some((x) => x.name === a.name && x.path === a.path)) {
        state.installed.push({ ...a, icon: '' });
      }
      state.removedApps = state.removedApps.filter((n) => n !== a.name);
      save();
      return null;
    },
    // File transfer: sends are accepted and reported by the test through FileTransfer events.
    select_transfer_files: (args) => {
      const picked = config.pickedFiles ?? [];
      return { files: picked.slice(0, args.maxFiles), truncated: picked.length > args.maxFiles };
    },
    send_file_by_path: () => null,
    cancel_file_transfer: () => true,
    transfer_file_exists: () => true,
    get_file_transfer_history: (args) => state.transferHistory[args.deviceId] ?? [],
    remove_file_transfer_history_record: (args) => {
      state.transferHistory[args.deviceId] = (state.transferHistory[args.deviceId] ?? []).filter((r) => r.id !== args.recordId);
      save();
      return null;
    },
    clear_file_transfer_history: (args) => {
      state.transferHistory[args.deviceId] = [];
      save();
      return null;
    },
    reveal_file_transfer_file: () => null,
    open_rdp_file_folder: () => null,
    installed_app_remove: (args) => {
      if (!state.removedApps.includes(args.name)) state.removedApps.push(args.name);
      save();
      return null;
    },
  };

  window.__APP_BRIDGE__ = {
    windowLabel: config.windowLabel ?? 'main',
    invoke(command, args) {
      record('invoke', command, args);
      if (fails.has(command)) return refuse(`${command} failed on purpose`);
      if (command in errors) return refuse(errors[command]);
      if (held[command]) {
        return new NativePromise((resolve, reject) =>
          held[command].push((value, errorText) => (errorText === undefined ? resolve(value) : reject(errorText))),
        );
      }
      if (command in answers) return answer(answers[command]);
      if (!(command in commands)) return refuse(`Command ${command} not found`);
      return answer(commands[command](args ?? {}));
    },
    listen(event, handler) {
      record('listen', event, null);
      const list = event === 'notify' ? handlers : event === 'file-drop' ? dropHandlers : null;
      if (list) list.push(handler);
      return () => {
        const i = list ? list.indexOf(handler) : -1;
        if (i >= 0) list.splice(i, 1);
      };
    },
    plugins: {
      dialog: {
        open: (options) => (record('plugin', 'dialog.open', options), answer(dialogAnswer)),
        message: (text, options) => (record('plugin', 'dialog.message', { text, options }), answer(undefined)),
      },
      opener: {
        openUrl: (url) => (record('plugin', 'opener.openUrl', { url }), answer(undefined)),
      },
      process: {
        exit: (code) => {
          record('plugin', 'process.exit', { code });
          return config.exitFails ? refuse('exit refused') : answer(undefined);
        },
        restart: () => {
          record('plugin', 'process.restart', null);
          return config.restartFails ? refuse('restart refused') : answer(undefined);
        },
      },
      autostart: {
        isEnabled: () => (record('plugin', 'autostart.isEnabled', null), answer(state.autostart)),
        enable: () => {
          record('plugin', 'autostart.enable', null);
          if (fails.has('autostart.enable')) return refuse('enable failed');
          state.autostart = true;
          save();
          return answer(undefined);
        },
        disable: () => {
          record('plugin', 'autostart.disable', null);
          state.autostart = false;
          save();
          return answer(undefined);
        },
      },
    },
  };
}

/**
 * A fresh context and page at 1440x900 with the fake bridge; every request that does not go to
 * the test server is aborted and remembered in `external`.
 */
export async function openPage(browser, server, config = {}, options = {}) {
  const context = await browser.newContext({
    viewport: { width: 1440, height: 900 },
    locale: options.locale ?? 'zh-CN',
  });
  const external = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.baseURL + '/') || url === server.baseURL) {
      return route.continue();
    }
    if (url.startsWith('data:') || url.startsWith('blob:')) return route.continue();
    external.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  const consoleMessages = [];
  page.on('console', (msg) => consoleMessages.push({ type: msg.type(), text: msg.text() }));
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));
  await page.addInitScript(installFakeBridge, config);
  return { context, page, consoleMessages, pageErrors, external };
}

/** The page time every test starts from when it pauses the page clock. */
export const CLOCK_START = Date.parse('2026-03-01T12:00:00Z');

/**
 * Installs the page clock paused at `time`, before the page is opened: the page's timers and
 * `Date` then move only when the test runs the clock (`runFor`, `fastForward`), however slowly a
 * busy machine runs the browser. Animation frames stay the browser's own, so the interface is
 * still drawn (zone change detection waits for a frame) while its timers stand still.
 */
export async function pauseClock(page, time = CLOCK_START) {
  // Installed an hour early: the blank page already open runs its clock from the install on, and
  // pausing cannot go back in time; the page opened next starts paused at `time` exactly.
  await page.clock.install({ time: time - 3600 * 1000 });
  await page.clock.pauseAt(time);
  await page.addInitScript(() => {
    if (!window.__realAnimationFrame) return;
    window.requestAnimationFrame = window.__realAnimationFrame.request;
    window.cancelAnimationFrame = window.__realAnimationFrame.cancel;
  });
}

/**
 * Runs the paused page clock `step` ms at a time until `fn` (evaluated in node) holds; for a start
 * whose timing is not under test. Throws once `limit` ms of page time have passed.
 */
export async function runClockUntil(page, fn, { step = 100, limit = 60000 } = {}) {
  for (let ran = 0; ; ran += step) {
    const value = await fn();
    if (value) return value;
    if (ran >= limit) throw new Error(`condition not met within ${limit} ms of page time`);
    await page.clock.runFor(step);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * Waits two of the browser's own animation frames: change detection that an event or a clock step
 * scheduled has then drawn, so what the page shows can be read at once (also what it must not show).
 */
export async function nextFrames(page) {
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const request = window.__realAnimationFrame?.request ?? window.requestAnimationFrame;
        request(() => request(resolve));
      }),
  );
}

/**
 * Waits until every answer the bridge gave is in the page (the page's own handling of an answer
 * runs as it arrives) and drawn: for a step that must follow the answers already asked for.
 */
export async function answersSettled(page) {
  await eventually(() => page.evaluate(() => (window.__unsettledAnswers?.() ?? 0) === 0));
  await nextFrames(page);
}

export async function calls(page, filter) {
  const all = await page.evaluate(() => window.__bridgeCalls ?? []);
  return filter ? all.filter(filter) : all;
}

export function invoked(name) {
  return (c) => c.kind === 'invoke' && c.name === name;
}

export function plugin(name) {
  return (c) => c.kind === 'plugin' && c.name === name;
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS_DIR, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS_DIR, `${name}.png`) });
}

// Bounds of the waits below: generous, for a cold browser on a machine busy with other builds; a
// wait that holds returns as soon as it holds.
export async function waitForPath(page, pathname, timeout = 30000) {
  await page.waitForFunction((p) => window.location.pathname === p, pathname, { timeout });
}

/** Waits until `fn` (evaluated in node) returns a truthy value. */
export async function eventually(fn, timeout = 30000, interval = 50) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, interval));
  }
  throw new Error(`condition not met within ${timeout} ms (last: ${JSON.stringify(last)})`);
}

/** Emits an RDP notification to the page, as the back end does. */
export async function rdp(page, evtType, evtData) {
  await page.evaluate(
    ([type, data]) => window.__emitNotify({ evt_type: 'RDP', evt_data: { evt_type: type, evt_data: data } }),
    [evtType, evtData],
  );
}

/** The arguments of every call of one command, in order. */
export async function invokedArgs(page, name) {
  return (await calls(page, invoked(name))).map((c) => c.args);
}

/** Waits until the page has called `name` at least `count` times; answers the calls' arguments. */
export async function waitInvoked(page, name, count = 1) {
  return eventually(async () => {
    const args = await invokedArgs(page, name);
    return args.length >= count && args;
  });
}

const CATALOGUES = new Map();

/** The interface's text for `key` (dotted) in the catalogue of `code` (zh-CN, en-US, ja-JP, ko-KR). */
export function uiText(code, key) {
  if (!CATALOGUES.has(code)) {
    CATALOGUES.set(code, JSON.parse(fs.readFileSync(path.join(UI_DIR, 'src/assets/i18n', `${code}.json`), 'utf8')));
  }
  return key.split('.').reduce((node, part) => node?.[part], CATALOGUES.get(code));
}
