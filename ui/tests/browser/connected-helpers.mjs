// The way to the cross-screen page and the connected view, shared by the cross-screen tests.
import { calls, eventually, invoked, invokedArgs, openPage, pauseClock, rdp, runClockUntil, waitForPath } from './harness.mjs';
import { AGREED, browser, server } from './setup.mjs';

export const PEER_ID = '22222222-2222-4222-8222-222222222222';

/** The pair-confirm window's page with a paused clock, at 400 x 280, in `locale` when given. */
export async function openConfirm(config = {}, locale) {
  const opened = await openPage(browser, server, { windowLabel: 'pair-confirm', ...config }, { locale });
  const { page } = opened;
  await page.setViewportSize({ width: 400, height: 280 });
  await pauseClock(page);
  await page.goto(server.baseURL + '/index.html?window=pair-confirm');
  await page.locator('cross-pair-confirm').waitFor({ state: 'attached' });
  await eventually(async () => (await calls(page, (c) => c.kind === 'listen')).length >= 1);
  return opened;
}

/** A connection-history record of peer-pc. */
export function historyRecord(fields = {}) {
  return {
    device_id: PEER_ID,
    name: 'peer-pc',
    addr: '10.1.0.2',
    os_info: 'Windows 11',
    screen_resolution: null,
    last_time: Date.parse('2026-01-01T00:00:00Z'),
    trusted: false,
    trust_uuid: null,
    remember: false,
    connection_type: 'active',
    ...fields,
  };
}

// A pairing request from the peer as the back end reports it.
export function pairRequest(fields = {}) {
  return {
    monitors: [],
    os_info: 'Windows 11',
    screen_resolution: { width: 2560, height: 1440 },
    addr: '10.1.0.2',
    name: 'peer-pc',
    device_id: PEER_ID,
    session_id: '100-1',
    dir: 'Left',
    automatic: false,
    ...fields,
  };
}

/** peer-pc's discovery announcement, as the back end reports it. */
export function peerAnnouncement(fields = {}) {
  return {
    device_id: PEER_ID,
    addr: '10.1.0.2',
    name: 'peer-pc',
    os_info: 'Windows 11',
    network_type: 'ethernet',
    session_id: '100-1',
    screen_resolution: { width: 2560, height: 1440 },
    remember: false,
    ...fields,
  };
}

/**
 * A page on the cross-screen page, reached through the home page's second tab, once the start-up
 * reads were answered (history last). With `env.pausedClock` the page clock is paused from the start
 * (see pauseClock) and the splash is run through on it; `env.beforeLoad(page)` runs just before the
 * page is loaded (after the clock is installed). `env.browser`, `env.server` and `env.locale` replace
 * the suite's own.
 */
export async function openCross(config = {}, env = {}) {
  const base = env.server ?? server;
  const opened = await openPage(env.browser ?? browser, base, { localStorage: AGREED, ...config }, { locale: env.locale });
  const { page } = opened;
  if (env.pausedClock) await pauseClock(page);
  if (env.beforeLoad) await env.beforeLoad(page);
  await page.goto(base.baseURL + '/index.html');
  if (env.pausedClock) await runClockUntil(page, () => page.evaluate(() => window.location.pathname === '/home'));
  await waitForPath(page, '/home');
  await page.getByTestId('home-tab-cross').click();
  await waitForPath(page, '/cross/scan');
  await page.getByTestId('cross-panel').waitFor();
  await eventually(async () => (await calls(page, invoked('get_rdp_connection_history'))).length === 1);
  return opened;
}

/** A page connected to peer-pc as the requesting side, on the connected view; `env` as openCross. */
export async function openConnected(config = {}, peer = {}, env = {}) {
  const opened = await openCross(config, env);
  const { page } = opened;
  await page.getByTestId('cross-scan-switch').click();
  await rdp(page, 'Discover', peerAnnouncement(peer));
  await page.getByTestId('cross-device-connect').click();
  await eventually(async () => (await invokedArgs(page, 'rdp_connect')).length === 1);
  await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11', ...peer });
  await page.getByTestId('cross-connected-view').waitFor();
  return opened;
}

/**
 * Counts the page's pending one-shot timers by delay: `window.__pendingTimeouts(ms)`. Installed
 * after the page clock, so it sees the clock's timers that the interface (through its zone) starts.
 */
export async function probeTimeouts(page) {
  await page.addInitScript(() => {
    const live = new Map();
    const set = window.setTimeout;
    const clear = window.clearTimeout;
    window.setTimeout = function (handler, delay, ...rest) {
      const id = set.call(
        window,
        function (...args) {
          live.delete(id);
          return typeof handler === 'function' ? handler.apply(this, args) : undefined;
        },
        delay,
        ...rest,
      );
      live.set(id, Number(delay) || 0);
      return id;
    };
    window.clearTimeout = function (id) {
      live.delete(id);
      return clear.call(window, id);
    };
    window.__pendingTimeouts = (delay) => [...live.values()].filter((d) => d === delay).length;
  });
}

export const pendingTimeouts = (page, delay) => page.evaluate((d) => window.__pendingTimeouts(d), delay);

/** The file tab's rows as "name:state". */
export async function rowStates(page) {
  return page.getByTestId('ft-row').evaluateAll((rows) =>
    rows.map((r) => `${r.querySelector('[data-testid=ft-row-name]').textContent.trim()}:${r.dataset.state}`),
  );
}

/** The texts of the notifications on screen. */
export async function noticeTexts(page) {
  return page.locator('.ant-notification-notice').allTextContents();
}

export async function transfer(page, data) {
  await page.evaluate((d) => window.__emitNotify({ evt_type: 'FileTransfer', evt_data: d }), data);
}

export function progress(id, name, transferred, fields = {}) {
  return {
    id,
    name,
    path: `/home/u/${name}`,
    direction: 'send',
    status: 'progress',
    size_bytes: 1000,
    transferred_bytes: transferred,
    elapsed_ms: 100,
    instantaneous_speed_bytes_per_second: 1000,
    average_speed_bytes_per_second: 1000,
    error: null,
    ...fields,
  };
}

/** The connected view opened on its file tab. */
export async function openFileTab(config = {}, env = {}) {
  const opened = await openConnected(config, {}, env);
  await opened.page.getByTestId('cross-tab-fileTransfer').click();
  await opened.page.getByTestId('ft-drop-zone').waitFor();
  return opened;
}

/** A file-transfer history record as the back end answers it, with `fields` over the defaults. */
export function transferRecord(fields = {}) {
  return {
    id: 'h1',
    name: 'report.pdf',
    path: '/home/u/report.pdf',
    directory_path: '/home/u',
    direction: 'send',
    status: 'sent',
    size_bytes: 1536,
    transferred_bytes: 1536,
    average_speed_bytes_per_second: 1048576,
    started_at: Date.parse('2026-03-01T11:59:00Z'),
    completed_at: Date.parse('2026-03-01T12:00:00Z'),
    elapsed_ms: 3661000,
    device_name: 'peer-pc',
    device_id: PEER_ID,
    error: null,
    ...fields,
  };
}
