// Fit: every route of the main window and its cross-screen states at 1440x900, 1024x700 and 800x600,
// and the confirmation window at 400x280, in the four languages, with long computer names, long
// file names and long paths. Each state first shows that it is the page it means to judge (its
// heading or a test id, in sight: inside its scroll boxes and the window); then nothing meant to be
// whole may be cut or broken over two lines, no scroll box may be squeezed to nothing, the
// connection-flow strip shows whole, every control must be inside the window, uncut and reachable.
// Every screen is saved under <artifacts>/fit/.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { PEER_ID } from './connected-helpers.mjs';
import { fitProblems, proofInSight, settle } from './fit-check.mjs';
import { ARTIFACTS_DIR, DIST_DIR, calls, eventually, invokedArgs, launchBrowser, openPage, rdp, startServer, waitForPath } from './harness.mjs';
import { AGREED } from './setup.mjs';
import { BACKEND_TEXTS, SYSTEM_ERRORS, describeBackendText } from '../.build/app/core/backend-texts.js';

// One server for the file; each language starts a browser of its own (below).
let server;
before(async () => {
  server = await startServer();
});
after(async () => {
  await server?.close();
});

const ALL_LANGUAGES = ['en-US', 'zh-CN', 'ja-JP', 'ko-KR'];
// FIT_LANGUAGES="ja-JP ko-KR" looks at some languages only (while working on a screen).
const LANGUAGES = process.env.FIT_LANGUAGES ? process.env.FIT_LANGUAGES.split(/[\s,]+/).filter(Boolean) : ALL_LANGUAGES;
const SIZES = [
  [1440, 900],
  [1024, 700],
  [800, 600],
];
const SHOTS = path.join(ARTIFACTS_DIR, 'fit');
// The longest computer name a system gives (63 characters), without a place to break.
const LONG_NAME = 'DESKTOP-VERYLONGCOMPUTERNAME-WITH-NO-BREAKS-0123456789ABCDEFGHI';
const LONG_PEER = 'WORKSTATION-OF-THE-ACCOUNTING-DEPARTMENT-SECOND-FLOOR-ROOM-2041';
const TRUSTED_ID = '33333333-3333-4333-8333-333333333333';
const LONG_DIR = '/home/someone/Documents/Projects/2026/quarterly-reports/drafts/final-versions/received';

const texts = Object.fromEntries(
  ALL_LANGUAGES.map((code) => [code, JSON.parse(fs.readFileSync(path.join(DIST_DIR, 'assets/i18n', `${code}.json`), 'utf8'))]),
);

/**
 * The back end text whose reason reads longest in the language: what a failed history row must make
 * room for (a system error's text counts with its number).
 */
function longestReason(code) {
  const lookup = (key) => key.split('.').reduce((node, part) => node?.[part], texts[code]);
  const candidates = [
    ...BACKEND_TEXTS.map(([text]) => text).filter((text) => typeof text === 'string'),
    ...SYSTEM_ERRORS.map(([errno]) => `some error (os error ${errno})`),
    'some error (os error 4000000000)',
  ];
  const shown = (text) => describeBackendText(text, lookup);
  return candidates.reduce((longest, text) => (shown(text).length > shown(longest).length ? text : longest));
}

function fakeData(code = 'en-US') {
  const now = Date.now();
  const installed = [
    'Firefox',
    'LibreOffice Writer Document Processor',
    'AVeryLongApplicationNameWithoutAnySpacesAtAll',
    'Visual Studio Code - Insiders Edition',
    'GIMP',
    'Terminal',
    'Files',
    'Text Editor',
  ].map((name, i) => ({ name, path: `/usr/share/applications/org.example.${name.replace(/\W/g, '')}.${i}.desktop`, icon: '', icon_path: '' }));
  const history = [
    {
      device_id: TRUSTED_ID,
      name: LONG_PEER,
      addr: '10.1.0.9',
      os_info: 'Windows 11 Pro for Workstations',
      screen_resolution: { width: 3840, height: 2160 },
      last_time: now - 3 * 3600 * 1000,
      trusted: true,
      trust_uuid: 'trust-1',
      remember: true,
      connection_type: 'passive',
    },
    {
      device_id: PEER_ID,
      name: LONG_NAME,
      addr: '10.1.0.2',
      os_info: 'Windows 11',
      screen_resolution: null,
      last_time: now - 61 * 1000,
      trusted: false,
      trust_uuid: null,
      remember: false,
      connection_type: 'active',
    },
  ];
  const record = (id, name, status, direction, fields = {}) => ({
    id,
    name,
    path: `${LONG_DIR}/${name}`,
    direction,
    status,
    size_bytes: 734003200,
    elapsed_ms: 3661000,
    average_speed_bytes_per_second: 12032000,
    completed_at: now - 600000,
    error: null,
    ...fields,
  });
  const transferHistory = {
    [PEER_ID]: [
      record('h1', 'holiday-photos-from-the-summer-trip-to-the-mountains-2026-full-resolution.zip', 'sent', 'send'),
      record('h2', 'notes.md', 'received', 'receive', { size_bytes: 18432, elapsed_ms: 61000 }),
      record('h3', 'quarterly-report-draft-with-comments-and-tracked-changes.odt', 'failed', 'send', { error: longestReason(code) }),
      record('h4', 'video-of-the-annual-meeting.mkv', 'receive-error', 'receive', { error: longestReason(code) }),
      record('h5', 'a-file-name-without-any-break-opportunity-0123456789abcdefghijklmnopqrstuvwxyz.bin', 'cancelled', 'send'),
    ],
  };
  const pickedFiles = [
    'recording-of-the-weekly-planning-meeting-with-the-whole-team.mp4',
    'slides.pdf',
    'data-export-0123456789abcdefghijklmnopqrstuvwxyz0123456789.csv',
  ].map((name) => ({ path: `${LONG_DIR}/${name}`, name }));
  return {
    localStorage: { ...AGREED, cross_file_receiving_path: LONG_DIR },
    installed,
    history,
    transferHistory,
    pickedFiles,
    // As the Linux back end answers (no permission to ask for, so no route is sent to the guide).
    plat: 'Linux',
    localDevice: {
      device_id: '11111111-1111-4111-8111-111111111111',
      name: LONG_NAME.replace('DESKTOP', 'LAPTOPS'),
      os_info: 'Debian GNU/Linux 12 (bookworm)',
      screen_resolution: { width: 3840, height: 2160 },
    },
  };
}

const peers = [
  { device_id: PEER_ID, addr: '10.1.0.2', name: LONG_NAME, os_info: 'Windows 11', network_type: 'ethernet', session_id: '100-1', screen_resolution: { width: 2560, height: 1440 }, remember: false },
  { device_id: '44444444-4444-4444-8444-444444444444', addr: '192.168.178.23', name: 'meeting-room-pc', os_info: 'Ubuntu 24.04.1 LTS', network_type: 'wifi', session_id: '100-2', remember: false },
  // Trusted at 10.1.0.9 and heard elsewhere: a request to it says that it is not the trusted address.
  { device_id: TRUSTED_ID, addr: '10.1.0.19', name: LONG_PEER, os_info: 'Darwin 24.1.0', network_type: 'other', session_id: '100-3', remember: true },
];

/**
 * Checks one state at the given sizes; problems are collected, not thrown, so one run shows all.
 * `shows` (required) gives the locator of what proves the state is on screen (the page's heading,
 * a test id); at each size it must be visible before the fit is judged, else the test fails there.
 * `prepare` runs before each size (to renew what time takes away on a slow machine).
 */
function checker(page, code, problems, rest = SIZES[0]) {
  return async function check(state, { shows, sizes = SIZES, scope, extra, prepare } = {}) {
    assert.ok(shows, `${state}: no proof of the page given`);
    for (const [width, height] of sizes) {
      await page.setViewportSize({ width, height });
      if (prepare) await prepare();
      await settle(page);
      const proof = shows();
      const shown = await proof.first().waitFor({ state: 'visible', timeout: 30000 }).then(
        () => true,
        () => false,
      );
      assert.ok(shown, `${code} ${width}x${height} ${state}: the page shown (${new URL(page.url()).pathname}) is not the one meant: ${proof}`);
      // Drawn is not enough: a scroll box scrolled elsewhere hides what the browser calls visible.
      const hidden = await proof.first().evaluate(proofInSight);
      if (hidden) problems.push(`${code} ${width}x${height} ${state}: what proves the page is out of sight (${proof}): ${hidden}`);
      await page.screenshot({ path: path.join(SHOTS, `${code}-${width}x${height}-${state}.png`) });
      const found = await page.evaluate(fitProblems, scope ?? null);
      found.push(...(await stripWhole(page)));
      if (extra) found.push(...(await extra(width, height)));
      for (const problem of found) problems.push(`${code} ${width}x${height} ${state}: ${problem}`);
    }
    // The steps between checks act in the largest window.
    await page.setViewportSize({ width: rest[0], height: rest[1] });
  };
}

/**
 * The connection-flow strip above the cross-screen page fits or collapses: it never becomes a scroll
 * box of its own, where a card's title would show cut in the middle of a line.
 */
async function stripWhole(page) {
  return page.evaluate(() => {
    const host = document.querySelector('cross-connect-step');
    if (!host || !host.checkVisibility()) return [];
    return host.scrollHeight > host.clientHeight + 1
      ? [`the connection-flow strip scrolls: ${host.clientHeight}px of its ${host.scrollHeight}px show`]
      : [];
  });
}

async function navigate(page, route, pathname = '/' + route) {
  await eventually(async () => {
    await page.evaluate((name) => window.__emitNotify({ evt_type: 'WindowActive', evt_data: name }), route);
    return page.evaluate((p) => window.location.pathname === p, pathname);
  }, 60000, 500);
}

/** The elements that must read as one unit carry the mark the fit check looks for. */
async function markedAsUnits(page, selector) {
  return page.evaluate((sel) => {
    const found = [...document.querySelectorAll(sel)];
    if (!found.length) return [`nothing matches ${sel}`];
    return found.filter((el) => !el.hasAttribute('data-unit')).map((el) => `"${el.textContent.trim()}" (${sel}) is not marked as one unit`);
  }, selector);
}

/** Item 2: with computers found, at least one whole row of the list shows. */
async function listShowsARow(page) {
  return page.evaluate(() => {
    const rows = document.querySelector('.rows');
    const row = rows?.querySelector('[data-testid="cross-device-row"]');
    if (!rows || !row) return ['the device list is missing'];
    return rows.clientHeight + 1 >= row.offsetHeight ? [] : [`device list ${rows.clientHeight}px high, a row needs ${row.offsetHeight}px`];
  });
}

/** Item 4: the edge map shows both cards whole without scrolling. */
async function mapFits(page) {
  return page.evaluate(() => {
    const map = document.querySelector('[data-testid="screen-map"]');
    const out = [];
    if (map.scrollHeight > map.clientHeight + 1 || map.scrollWidth > map.clientWidth + 1) {
      out.push(`edge map needs ${map.scrollWidth}x${map.scrollHeight}px, shows ${map.clientWidth}x${map.clientHeight}px`);
    }
    const box = map.getBoundingClientRect();
    for (const el of map.querySelectorAll('.screen .tag, .screen .name')) {
      const r = el.getBoundingClientRect();
      if (r.top < box.top - 1 || r.bottom > box.bottom + 1) out.push(`edge map hides "${el.textContent.trim()}"`);
    }
    return out;
  });
}

/** Item 3: the trigger takes the section's width and every option shows whole in the window. */
async function dropdownOpen(page) {
  return page.evaluate(() => {
    const out = [];
    const host = document.querySelector('[data-testid="automatic-select"]');
    const trigger = host.querySelector('.select-trigger');
    const section = host.parentElement;
    const room = section.clientWidth - parseFloat(getComputedStyle(section).paddingLeft) - parseFloat(getComputedStyle(section).paddingRight);
    if (trigger.getBoundingClientRect().width < room - 1) out.push(`dropdown trigger ${trigger.getBoundingClientRect().width}px of ${room}px`);
    const options = [...document.querySelectorAll('[role="option"]')];
    if (options.length < 2) out.push(`dropdown shows ${options.length} options`);
    for (const option of options) {
      const r = option.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || !(hit === option || option.contains(hit))) out.push(`dropdown option "${option.textContent.trim()}" cannot be clicked`);
    }
    return out;
  });
}

/**
 * The file name of every history row keeps room for at least half of a 26-character name (13
 * characters, or the whole of a shorter one) whatever its reason takes.
 */
async function historyNamesShow(page) {
  return page.evaluate(() => {
    const canvas = document.createElement('canvas').getContext('2d');
    const out = [];
    for (const el of document.querySelectorAll('[data-testid="ft-history-row"] .name-line > :first-child')) {
      const style = getComputedStyle(el);
      canvas.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const name = el.textContent.trim();
      const needed = canvas.measureText(name.slice(0, 13)).width;
      const room = el.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      if (room + 1 < needed) out.push(`history name "${name}" squeezed to ${Math.round(room)}px, half a name needs ${Math.round(needed)}px`);
    }
    return out;
  });
}

/** The heading of a page (its header's title or its own main heading) inside the page's component. */
const heading = (page, component, name) => () => page.locator(component).getByRole('heading', { name, exact: true });

async function mainWindow(code, browser) {
  const problems = [];
  const opened = await openPage(browser, server, { ...fakeData(code), preference: code }, { locale: code });
  const { context, page, pageErrors } = opened;
  // The splash screen waits for the platform's answer, so it can be looked at.
  await page.addInitScript(() => window.__hold('get_plat'));
  const check = checker(page, code, problems);
  const t = texts[code];
  const testId = (id) => () => page.getByTestId(id);
  try {
    await page.goto(server.baseURL + '/index.html');
    await waitForPath(page, '/splash', 30000);
    await eventually(() => page.evaluate(() => window.__heldCount('get_plat') === 1), 30000);
    await check('splash', { shows: () => page.locator('app-splash .splash-logo') });
    await page.evaluate(() => window.__release('get_plat', 'Linux'));
    await waitForPath(page, '/home', 30000);
    await page.getByText(t.mervid.home.setUpQuickStart).waitFor({ timeout: 30000 });
    await page.getByTestId('qs-app').nth(7).waitFor({ timeout: 30000 });
    await check('home', { shows: testId('home-page') });
    await page.getByTestId('qs-delete-mode').click();
    await check('home-delete-mode', { sizes: [SIZES[2]], shows: testId('home-page') });
    await page.getByTestId('qs-delete-mode').click();

    const routes = [
      ['settings', heading(page, 'app-settings', t.mervid.settings.title)],
      ['privacy-policy', heading(page, 'app-privacy-policy', 'Privacy Policy and End User License Agreement')],
      ['license', heading(page, 'app-license', t.mervid.license.welcomeTitle)],
      ['revuv', heading(page, 'app-revuv', 'RE Vuv')],
      ['rdp', testId('rdp-scan')],
    ];
    for (const [route, shows] of routes) {
      await navigate(page, route);
      await check(route, { shows });
    }

    await navigate(page, 'cross', '/cross/scan');
    await page.getByTestId('cross-scan-switch').waitFor({ timeout: 30000 });
    const pairing = () => page.locator('[data-testid="cross-step"][data-layout="pairing"]');
    await check('cross-idle', { shows: pairing });
    await page.getByTestId('cross-step-toggle').click();
    await check('cross-idle-collapsed', { shows: () => page.locator('[data-testid="cross-step"][data-layout="pairing-collapsed"]') });
    await page.getByTestId('cross-step-toggle').click();
    await page.evaluate(() => window.__emitNotify({ evt_type: 'NetworkChanged', evt_data: null }));
    await page.getByTestId('cross-network-prompt').waitFor();
    await check('cross-network-prompt', { shows: testId('cross-network-prompt') });
    await page.getByTestId('cross-network-dismiss').click();

    await page.getByTestId('cross-scan-switch').click();
    await page.getByTestId('cross-scan-empty').waitFor();
    await check('cross-scanning', { shows: testId('cross-scan-empty') });
    // While discovery runs, a computer not heard for 15 s leaves the list: announced again before
    // each look, then discovery is switched off (the list stays) for the steps that take longer.
    const announce = () =>
      eventually(async () => {
        for (const peer of peers) await rdp(page, 'Discover', peer);
        return (await page.getByTestId('cross-device-row').count()) === 3;
      }, 30000, 500);
    await announce();
    await check('cross-devices', { shows: testId('cross-device-row'), prepare: announce, extra: () => listShowsARow(page) });
    await page.getByTestId('cross-history-toggle').click();
    await page.getByTestId('cross-history').waitFor();
    await check('cross-history', { shows: testId('cross-history'), prepare: announce, scope: '[data-testid="cross-history"]' });
    await page.getByTestId('cross-history-toggle').click();
    const stopDiscovery = async () => {
      await announce();
      await page.getByTestId('cross-scan-stop').click();
      await page.getByTestId('cross-scan-stop').waitFor({ state: 'detached' });
    };
    await stopDiscovery();

    await page.locator('[data-testid="cross-device-row"][data-addr="10.1.0.19"]').getByTestId('cross-device-connect').click();
    await page.getByTestId('cross-request-elsewhere').waitFor();
    await check('cross-request-elsewhere', { shows: testId('cross-request-elsewhere') });
    await page.getByTestId('cross-request-cancel').click();
    await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });

    // The request's 59 s may run out while a loaded machine draws the screens: its end waits on
    // the cancellation's answer, held here, so the request stays shown until it is answered.
    await page.evaluate(() => window.__hold('rdp_cancel_pairing'));
    const row = page.locator('[data-testid="cross-device-row"][data-addr="10.1.0.2"]');
    await row.getByTestId('cross-device-connect').click();
    await page.getByTestId('cross-request-dialog').waitFor();
    await check('cross-request', { shows: testId('cross-request-dialog') });
    await page.getByTestId('cross-request-minimize').click();
    await check('cross-requesting', { shows: testId('cross-step-seconds'), extra: () => listShowsARow(page) });
    await rdp(page, 'RequestReject', { addr: '10.1.0.2' });
    await page.getByTestId('cross-request-rejected').waitFor();
    await check('cross-rejected', { shows: testId('cross-request-rejected') });
    await page.getByTestId('cross-request-close').click();
    await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
    await page.evaluate(() => window.__release('rdp_cancel_pairing', true));
    // The rejection ended the request: closing its dialog calls nothing and discovery stays off.
    await eventually(async () => !(await row.getByTestId('cross-device-connect').isDisabled()));
    // The peer refuses because it is busy: the dialog says so instead.
    await row.getByTestId('cross-device-connect').click();
    await eventually(async () => (await invokedArgs(page, 'rdp_connect')).length === 3);
    await rdp(page, 'RequestReject', { addr: '10.1.0.2', reason: 'busy' });
    await page.getByTestId('cross-request-busy').waitFor();
    await check('cross-busy', { shows: testId('cross-request-busy') });
    await page.getByTestId('cross-request-close').click();
    await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
    await eventually(async () => !(await row.getByTestId('cross-device-connect').isDisabled()));
    await page.evaluate(() => window.__hold('rdp_cancel_pairing'));

    await row.getByTestId('cross-device-connect').click();
    await eventually(async () => (await invokedArgs(page, 'rdp_connect')).length === 4);
    await page.getByTestId('cross-request-minimize').click();
    await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: LONG_NAME, os_info: 'Windows 11' });
    await page.getByTestId('cross-connected-view').waitFor();
    await page.evaluate(() => window.__release('rdp_cancel_pairing', true));
    await check('connected-right', { shows: testId('cross-connected-view') });
    await page.getByTestId('cross-step-toggle').click();
    await check('connected-collapsed', {
      shows: () => page.locator('[data-testid="cross-step"][data-layout="connected-collapsed"]'),
      extra: () => markedAsUnits(page, '[data-layout="connected-collapsed"] .counter'),
    });
    await page.getByTestId('cross-step-toggle').click();
    await page.getByTestId('edge-top').click();
    // The chosen edge proves the state; the map below it may lie further down the view's scroll box.
    await check('connected-top', { shows: () => page.locator('[data-testid="edge-top"].selected'), extra: (width) => (width === 1440 ? mapFits(page) : []) });
    await page.getByTestId('edge-left').click();
    await check('connected-left', { shows: testId('screen-map'), sizes: [SIZES[0]], extra: () => mapFits(page) });

    await page.getByTestId('cross-tab-fileTransfer').click();
    await page.getByTestId('ft-drop-zone').click();
    await page.getByTestId('ft-row').nth(2).waitFor();
    const [sent] = await invokedArgs(page, 'send_file_by_path');
    await page.evaluate(
      (id) =>
        window.__emitNotify({
          evt_type: 'FileTransfer',
          evt_data: { id, name: 'recording-of-the-weekly-planning-meeting-with-the-whole-team.mp4', path: '', direction: 'send', status: 'progress', size_bytes: 1288490188, transferred_bytes: 541165879, elapsed_ms: 45000, instantaneous_speed_bytes_per_second: 12500000, average_speed_bytes_per_second: 12025908, error: null },
        }),
      sent.id,
    );
    await page.getByTestId('ft-history-row').nth(4).waitFor();
    await check('file-transfer', {
      shows: testId('ft-drop-zone'),
      extra: async (width, height) => {
        // In the smallest window, the failed rows in pictures of their own (the list may lie below the fold).
        if (width === SIZES[SIZES.length - 1][0]) {
          for (const id of ['h3', 'h4']) {
            await page.locator(`[data-testid="ft-history-row"][data-id="${id}"]`).screenshot({ path: path.join(SHOTS, `${code}-${width}x${height}-failed-row-${id}.png`) });
          }
          await page.getByTestId('ft-drop-zone').scrollIntoViewIfNeeded();
        }
        return [...(await markedAsUnits(page, '.switch-label > span')), ...(await historyNamesShow(page))];
      },
    });

    await page.getByTestId('cross-tab-settings').click();
    await page.getByTestId('trusted-chip').waitFor();
    await check('cross-settings', { shows: testId('trusted-chip'), extra: () => markedAsUnits(page, '.shortcut .chord, .shortcut .shortcut-name') });
    await page.locator('[data-testid="automatic-select"] .select-trigger').click();
    await page.getByRole('option').first().waitFor();
    await check('cross-settings-dropdown', { shows: () => page.getByRole('listbox'), scope: '[role="listbox"]', extra: () => dropdownOpen(page) });
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    await page.getByRole('option').first().waitFor({ state: 'detached' });

    await page.getByTestId('cross-step-disconnect').click();
    await page.getByTestId('cross-disconnect-confirm').waitFor();
    await check('cross-disconnect-confirm', { shows: testId('cross-disconnect-confirm') });
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
  return problems;
}

async function confirmWindow(code, browser) {
  const problems = [];
  const { context, page } = await openPage(browser, server, { windowLabel: 'pair-confirm', preference: code, history: fakeData(code).history }, { locale: code });
  const check = checker(page, code, problems, [400, 280]);
  const subtitle = texts[code].cross.scan.incoming_subtitle;
  try {
    await page.setViewportSize({ width: 400, height: 280 });
    await page.goto(server.baseURL + '/index.html?window=pair-confirm');
    await page.locator('cross-pair-confirm').waitFor({ state: 'attached', timeout: 30000 });
    await eventually(async () => (await calls(page, (c) => c.kind === 'listen')).length >= 1, 30000);
    for (const name of [LONG_NAME, 'PC-01']) {
      await rdp(page, 'RequestPair', { addr: '10.1.0.2', name, device_id: PEER_ID, os_info: 'Windows 11', automatic: false });
      await eventually(async () => ((await page.getByTestId('pair-confirm-title').textContent({ timeout: 30000 })) ?? '').includes(`${name} ${subtitle}`), 30000);
      await check(name === 'PC-01' ? 'confirm-short-name' : 'confirm-long-name', { sizes: [[400, 280]], shows: () => page.getByTestId('pair-confirm-title') });
    }
    // A computer that proved nothing of a device trusted elsewhere: no trust box, and why; then a
    // history that cannot be read.
    const elsewhere = { addr: '10.1.0.19', name: LONG_PEER, device_id: TRUSTED_ID, os_info: 'Darwin 24.1.0', automatic: false };
    await rdp(page, 'RequestPair', elsewhere);
    await check('confirm-trust-elsewhere', { sizes: [[400, 280]], shows: () => page.getByTestId('pair-confirm-trust-refused') });
    await page.evaluate(() => window.__setError('get_rdp_connection_history', 'read failed'));
    await rdp(page, 'RequestPair', { ...elsewhere, addr: '10.1.0.9' });
    await check('confirm-trust-unread', { sizes: [[400, 280]], shows: () => page.getByTestId('pair-confirm-trust-refused') });
  } finally {
    await context.close();
  }
  return problems;
}

/**
 * A session with a computer that proved nothing of the device it names, which this computer trusts
 * at another address: the strip offers no Trust and says why, with that address.
 */
async function sessionTrustedElsewhere(code, browser) {
  const problems = [];
  const { context, page } = await openPage(browser, server, { ...fakeData(code), preference: code }, { locale: code });
  const check = checker(page, code, problems);
  try {
    await page.goto(server.baseURL + '/index.html');
    await waitForPath(page, '/home', 30000);
    await navigate(page, 'cross', '/cross/scan');
    await page.getByTestId('cross-scan-switch').waitFor({ timeout: 30000 });
    const request = { addr: '10.1.0.19', name: LONG_PEER, device_id: TRUSTED_ID, os_info: 'Darwin 24.1.0', dir: 'Left', monitors: [], automatic: false };
    await rdp(page, 'RequestPair', request);
    await rdp(page, 'LocalPairAccepted', { pair: request, trusted: false, trust_uuid: null });
    await check('connected-trust-elsewhere', { shows: () => page.getByTestId('cross-step-trust-elsewhere') });
  } finally {
    await context.close();
  }
  return problems;
}

/**
 * The Accessibility guide, which only a Mac's back end sends the window to (the Linux back end
 * answers "Linux" and the guide goes home at once): judged with a Mac's answer and no permission.
 */
async function accessibilityGuide(code, browser) {
  const problems = [];
  const data = { ...fakeData(code), plat: 'MacOs', accessibility: false, preference: code };
  const { context, page } = await openPage(browser, server, data, { locale: code });
  const check = checker(page, code, problems);
  try {
    await page.goto(server.baseURL + '/index.html');
    await waitForPath(page, '/accessibility', 30000);
    await check('accessibility', { shows: heading(page, 'app-accessibility', texts[code].mervid.accessibility.welcomeTitle) });
  } finally {
    await context.close();
  }
  return problems;
}

describe('every screen fits its window in every language', { concurrency: 4 }, () => {
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const code of LANGUAGES) {
    test(`${code}: main window routes and cross-screen states at three sizes, the confirmation window`, { timeout: 1200000 }, async () => {
      // A browser of its own per language: one browser draws every screenshot of its pages in one
      // compositor, which made the four languages wait on each other.
      const browser = await launchBrowser();
      let problems;
      try {
        problems = [
          ...(await confirmWindow(code, browser)),
          ...(await mainWindow(code, browser)),
          ...(await sessionTrustedElsewhere(code, browser)),
          ...(await accessibilityGuide(code, browser)),
        ];
      } finally {
        await browser.close();
      }
      fs.writeFileSync(path.join(SHOTS, `${code}-problems.txt`), problems.map((p) => p + '\n').join(''));
      assert.equal(problems.length, 0, `${problems.length} problems:\n${problems.join('\n')}`);
    });
  }
});
