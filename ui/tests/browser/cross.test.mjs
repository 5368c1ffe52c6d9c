// The cross-screen page and its state service in the main window, against the fake bridge: the
// device list, outgoing and incoming requests, trust and automatic connection, the session and the
// state pushed to the configurator. The page's timers run on a fake clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { PEER_ID, historyRecord, openCross as openCrossPage, pairRequest, peerAnnouncement } from './connected-helpers.mjs';
import {
  answersSettled,
  eventually,
  invokedArgs,
  nextFrames,
  openPage,
  rdp,
  screenshot,
  waitForPath,
  waitInvoked,
} from './harness.mjs';
import { AGREED, browser, server, useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

const OTHER_ID = '33333333-3333-4333-8333-333333333333';
const LOCAL_ID = '11111111-1111-4111-8111-111111111111';

function announcement(fields = {}) {
  return peerAnnouncement({ interface_name: 'wlan0', network_type: 'wifi', mac_address: 'aa:bb:cc:00:00:01', ...fields });
}

/** The cross-screen page with the page clock paused, once the start-up reads were answered. */
async function openCross(config = {}) {
  const opened = await openCrossPage(config, { pausedClock: true });
  await answersSettled(opened.page);
  return opened;
}

async function rows(page) {
  return page.getByTestId('cross-device-row');
}

async function lastState(page) {
  const states = await invokedArgs(page, 'sync_rdp_web_state');
  return states.at(-1).state;
}

async function startScan(page) {
  await page.getByTestId('cross-scan-switch').click();
  await waitInvoked(page, 'switch_rdp_scan');
}

describe('cross-screen device list', () => {
  test('one computer heard on Wi-Fi and then on Ethernet is one row on its Ethernet address; silent addresses expire only while scanning', async () => {
    const { context, page, pageErrors } = await openCross();
    try {
      await page.getByTestId('cross-scan-empty').waitFor();
      await startScan(page);
      assert.deepEqual(await invokedArgs(page, 'switch_rdp_scan'), [{ flag: true }]);
      await rdp(page, 'Discover', announcement());
      await rdp(page, 'Discover', announcement()); // the same datagram to the broadcast address
      await page.clock.runFor(500);
      await rdp(page, 'Discover', announcement({ addr: '10.2.0.2', network_type: 'ethernet', interface_name: 'eth0' }));
      // An address-only announcement from a known address joins the device.
      await rdp(page, 'Discover', announcement({ device_id: undefined, interface_name: 'other-name' }));
      await page.getByTestId('cross-device-row').first().waitFor();
      assert.equal(await (await rows(page)).count(), 1);
      const addrText = await page.getByTestId('cross-device-addr').textContent();
      assert.equal(addrText.trim(), '10.2.0.2 [有线网络]');
      assert.equal(await page.getByTestId('cross-found-count').textContent(), '1');
      await screenshot(page, 'cross-01-list');

      // A second computer without device_id is listed by its address.
      await rdp(page, 'Discover', { addr: '10.1.0.9', name: 'mac-mini', os_info: 'Darwin 23', remember: false });
      await eventually(async () => (await (await rows(page)).count()) === 2);
      const pictures = await page.locator('[data-os-picture]').evaluateAll((tiles) => tiles.map((t) => t.dataset.osPicture));
      assert.deepEqual(pictures, ['assets/cross/panel-win.svg', 'assets/cross/panel-mac.svg']);

      // 15 s of silence from the Wi-Fi address: that endpoint goes, the device stays on Ethernet.
      await page.clock.runFor(14000);
      await rdp(page, 'Discover', announcement({ addr: '10.2.0.2', network_type: 'ethernet' }));
      await rdp(page, 'Discover', { addr: '10.1.0.9', name: 'mac-mini', os_info: 'Darwin 23', remember: false });
      await page.clock.runFor(2000);
      assert.equal(await (await rows(page)).count(), 2);
      // Scanning off: nothing expires however long it stays silent.
      await page.getByTestId('cross-scan-stop').click();
      await page.clock.runFor(60000);
      assert.equal(await (await rows(page)).count(), 2);
      assert.deepEqual((await invokedArgs(page, 'switch_rdp_scan')).at(-1), { flag: false });
      // Scanning on again (refresh empties and scans): silent computers then vanish.
      await page.getByTestId('cross-refresh').click();
      await eventually(async () => (await (await rows(page)).count()) === 0);
      await rdp(page, 'Discover', { addr: '10.1.0.9', name: 'mac-mini', os_info: 'Darwin 23', remember: false });
      await eventually(async () => (await (await rows(page)).count()) === 1);
      await page.clock.runFor(15000);
      await eventually(async () => (await (await rows(page)).count()) === 0);
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });

  test('a better link replaces the one in use only after 5 s without a break; known endpoints keep their first description', async () => {
    const { context, page } = await openCross();
    const addr = async () => (await page.getByTestId('cross-device-addr').first().textContent()).trim();
    try {
      await startScan(page);
      await rdp(page, 'Discover', announcement());
      await page.getByTestId('cross-device-row').waitFor();
      await page.clock.runFor(3000);
      // Wi-Fi in use for 3 s: a new Ethernet address does not take over yet.
      await rdp(page, 'Discover', announcement({ addr: '10.2.0.2', network_type: 'ethernet' }));
      await rdp(page, 'Discover', announcement());
      await page.clock.runFor(10);
      await nextFrames(page);
      assert.equal(await addr(), '10.1.0.2 [Wi-Fi]');
      await page.clock.runFor(4000);
      await rdp(page, 'Discover', announcement({ addr: '10.2.0.2', network_type: 'ethernet' }));
      await page.clock.runFor(10);
      await nextFrames(page);
      assert.equal(await addr(), '10.1.0.2 [Wi-Fi]', 'Ethernet heard for 4 s only');
      await page.clock.runFor(1100);
      // A later announcement describing the Wi-Fi address differently changes nothing of it.
      await rdp(page, 'Discover', announcement({ network_type: 'other', interface_name: 'x' }));
      await page.clock.runFor(10);
      await nextFrames(page);
      assert.equal(await addr(), '10.2.0.2 [有线网络]', 'Ethernet heard for 5 s: selected');

      // Two Wi-Fi addresses: the first stays. "other" then Wi-Fi within 2 s: Wi-Fi.
      await rdp(page, 'Discover', announcement({ device_id: OTHER_ID, addr: '10.5.0.1', name: 'two' }));
      await rdp(page, 'Discover', announcement({ device_id: OTHER_ID, addr: '10.5.0.2', name: 'two' }));
      await rdp(page, 'Discover', announcement({ device_id: LOCAL_ID.replace(/1/g, '4'), addr: '10.6.0.1', name: 'three', network_type: 'other' }));
      await page.clock.runFor(1000);
      await rdp(page, 'Discover', announcement({ device_id: LOCAL_ID.replace(/1/g, '4'), addr: '10.6.0.2', name: 'three' }));
      await page.clock.runFor(10);
      await nextFrames(page);
      const all = (await page.getByTestId('cross-device-addr').allTextContents()).map((t) => t.trim());
      assert.deepEqual(all, ['10.2.0.2 [有线网络]', '10.5.0.1 [Wi-Fi]', '10.6.0.2 [Wi-Fi]']);
    } finally {
      await context.close();
    }
  });

  test('the scan switches itself off after 6000 s; a network change offers a rescan only while not connected', async () => {
    const { context, page } = await openCross();
    try {
      await startScan(page);
      await page.clock.runFor(5999 * 1000);
      assert.equal((await invokedArgs(page, 'switch_rdp_scan')).length, 1);
      await page.clock.runFor(1000);
      await eventually(async () => (await invokedArgs(page, 'switch_rdp_scan')).length === 2);
      assert.deepEqual((await invokedArgs(page, 'switch_rdp_scan')).at(-1), { flag: false });

      await page.evaluate(() => window.__emitNotify({ evt_type: 'NetworkChanged', evt_data: [] }));
      await page.getByTestId('cross-network-prompt').waitFor();
      await page.getByTestId('cross-network-rescan').click();
      await page.getByTestId('cross-network-prompt').waitFor({ state: 'detached' });
      await eventually(async () => (await invokedArgs(page, 'switch_rdp_scan')).length === 3);
    } finally {
      await context.close();
    }
  });
});

describe('outgoing requests', () => {
  test('Ethernet first, 59 s each, then Wi-Fi; every address failing ends with "Connection Failed"', async () => {
    // The credential is stored with an address the device is not heard at: no request carries it.
    const { context, page, consoleMessages } = await openCross({
      history: [historyRecord({ addr: '10.9.0.2', trust_uuid: 'cred-0000-secret' })],
    });
    try {
      await startScan(page);
      await rdp(page, 'Discover', announcement());
      await rdp(page, 'Discover', announcement({ addr: '10.2.0.2', network_type: 'ethernet' }));
      await page.getByTestId('cross-device-connect').click();
      const first = await waitInvoked(page, 'rdp_connect');
      assert.deepEqual(first[0], { addr: '10.2.0.2', automatic: false, dir: 'Right' });
      await page.getByTestId('cross-request-dialog').waitFor();
      assert.equal((await page.getByTestId('cross-request-seconds').textContent()).trim(), '59s');
      // Every other button of the list is disabled; the requested row reads as waiting.
      assert.equal(await page.getByTestId('cross-device-connect').isDisabled(), true);
      await screenshot(page, 'cross-02-request');

      await page.clock.runFor(58000);
      await eventually(async () => (await page.getByTestId('cross-request-seconds').textContent()).trim() === '1s');
      // The Wi-Fi attempt will be refused at once: nothing is left, and the request ends saying that
      // it could not be sent (the Ethernet address, which got it, did not answer).
      await page.evaluate(() => window.__setAnswer('rdp_connect', false));
      await page.clock.runFor(1000);
      const second = await waitInvoked(page, 'rdp_connect', 2);
      assert.deepEqual(second[1], { addr: '10.1.0.2', automatic: false, dir: 'Right' });
      await page.getByText('连接请求发送失败').waitFor();
      // The expired attempt was cancelled by its countdown, the refused one when the request ended.
      assert.deepEqual(await waitInvoked(page, 'rdp_cancel_pairing', 2), [
        { addr: '10.2.0.2', reason: 'expired' },
        { addr: '10.1.0.2', reason: 'unreachable' },
      ]);
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
      // The cancellation switched discovery on in the back end too.
      assert.deepEqual((await invokedArgs(page, 'switch_rdp_scan')).at(-1), { flag: true });
      const logged = consoleMessages.map((m) => m.text).join('\n');
      assert.ok(!logged.includes('cred-0000-secret'), 'the credential reached the console');
      assert.ok(logged.includes('[跨屏配对][发起方][请求-发送]'));
    } finally {
      await context.close();
    }
  });

  test('an answer of false moves on at once; a late answer of the abandoned address is ignored', async () => {
    const { context, page } = await openCross();
    try {
      await startScan(page);
      await rdp(page, 'Discover', announcement({ addr: '10.2.0.2', network_type: 'ethernet' }));
      await rdp(page, 'Discover', announcement({ addr: '10.3.0.2', network_type: 'other' }));
      await rdp(page, 'Discover', announcement());
      await page.evaluate(() => window.__hold('rdp_connect'));
      await page.getByTestId('cross-device-connect').click();
      await eventually(() => page.evaluate(() => window.__heldCount('rdp_connect') === 1));
      // The first address times out while its answer is still out.
      await page.clock.runFor(59000);
      await eventually(() => page.evaluate(() => window.__heldCount('rdp_connect') === 2));
      await page.evaluate(() => window.__release('rdp_connect', false));
      // Both answers were false: the first is stale and ignored, the second moves to the third address.
      const connects = await waitInvoked(page, 'rdp_connect', 3);
      assert.deepEqual(connects.map((a) => a.addr), ['10.2.0.2', '10.1.0.2', '10.3.0.2']);
      await page.waitForTimeout(100);
      assert.equal((await invokedArgs(page, 'rdp_connect')).length, 3);
      assert.equal(await page.getByText('连接请求发送失败').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('confirmed: connected as the active side, credential and edge stored, history written', async () => {
    const { context, page } = await openCross({
      localStorage: { ...AGREED, cross_screen_position_by_peer: JSON.stringify({ [PEER_ID]: 'Top', x: 'left' }) },
    });
    try {
      await startScan(page);
      await rdp(page, 'Discover', announcement());
      await page.getByTestId('cross-device-connect').click();
      const [args] = await waitInvoked(page, 'rdp_connect');
      assert.equal(args.dir, 'Top', 'the edge remembered for this peer');
      assert.equal(args.trustUuid, undefined);
      // A confirmation from another address is refused.
      await rdp(page, 'RequestConfirm', { addr: '10.9.9.9', name: 'peer-pc', os_info: 'x' });
      await page.getByText('信任设备身份校验失败').waitFor();
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });

      await page.getByTestId('cross-device-connect').click();
      await waitInvoked(page, 'rdp_connect', 2);
      await rdp(page, 'RequestConfirm', {
        addr: '10.1.0.2',
        device_id: PEER_ID,
        name: 'peer-pc-renamed',
        os_info: 'Windows 11',
        trust_uuid: 'issued-by-peer-1',
      });
      await page.getByTestId('cross-connected-view').waitFor();
      assert.deepEqual(await invokedArgs(page, 'rdp_complete_connection'), [
        { addr: '10.1.0.2', deviceId: PEER_ID, deviceName: 'peer-pc-renamed' },
      ]);
      const records = await waitInvoked(page, 'record_rdp_connection_history');
      assert.equal(records[0].device.connection_type, 'active');
      assert.equal(records[0].device.trust_uuid, 'issued-by-peer-1');
      assert.equal(records[0].device.trusted, false);
      assert.deepEqual((await invokedArgs(page, 'switch_rdp_scan')).at(-1), { flag: false });
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('cross_screen_position_by_peer')));
      assert.deepEqual(stored, { [PEER_ID]: 'Top' });
      await page.getByTestId('cross-step-trust').waitFor();
      assert.equal((await page.getByTestId('cross-step-peer').textContent()).trim(), 'peer-pc-renamed');
      await screenshot(page, 'cross-03-connected');
      const state = await eventually(async () => {
        const s = await lastState(page);
        return s.connected && s;
      });
      assert.equal(state.connection_role, 'active');
      assert.equal(state.has_trust_credential, true);
      assert.equal(state.position, 'Top');
      assert.equal(state.device.name, 'peer-pc-renamed');
    } finally {
      await context.close();
    }
  });

  test('a rejection from the peer shows in the dialog; closing it ends the request without a call; a forged rejection is ignored', async () => {
    const { context, page } = await openCross({
      history: [historyRecord({ trust_uuid: 'cred-1' })],
    });
    try {
      await startScan(page);
      await rdp(page, 'Discover', announcement());
      await page.getByTestId('cross-device-connect').click();
      await waitInvoked(page, 'rdp_connect');
      await page.getByTestId('cross-request-minimize').click();
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
      await page.getByTestId('cross-step-seconds').waitFor();
      // Wrong token, then wrong address: ignored, the request runs on.
      await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'other' });
      await rdp(page, 'RequestReject', { addr: '10.1.0.3', trust_uuid: 'cred-1' });
      await page.waitForTimeout(100);
      assert.equal(await page.getByTestId('cross-request-dialog').count(), 0);
      await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'cred-1' });
      await page.getByTestId('cross-request-rejected').waitFor();
      await screenshot(page, 'cross-04-rejected');
      await page.clock.runFor(120000);
      assert.equal((await invokedArgs(page, 'rdp_cancel_pairing')).length, 0, 'no countdown after a rejection');
      // The rejection ended the request in the back end: closing the dialog only closes it.
      const scansBefore = (await invokedArgs(page, 'switch_rdp_scan')).length;
      await page.getByTestId('cross-request-close').click();
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
      await page.clock.runFor(100);
      await nextFrames(page);
      assert.equal((await invokedArgs(page, 'rdp_cancel_pairing')).length, 0);
      assert.equal((await invokedArgs(page, 'rdp_disconnect')).length, 0);
      assert.equal((await invokedArgs(page, 'switch_rdp_scan')).length, scansBefore);
      assert.equal(await page.getByTestId('cross-refresh').count(), 0, 'discovery stays on');
      assert.equal(await page.getByTestId('cross-step-seconds').count(), 0, 'the request ended');
    } finally {
      await context.close();
    }
  });
});

describe('incoming requests and trust', () => {
  test('an untrusted request waits for the window; LocalPairAccepted makes the session and records the trust', async () => {
    const { context, page } = await openCross();
    try {
      await rdp(page, 'RequestPair', pairRequest());
      await page.waitForTimeout(100);
      assert.equal((await invokedArgs(page, 'rdp_confirm')).length, 0);
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: true, trust_uuid: 'issued-here-1' });
      await page.getByTestId('cross-connected-view').waitFor();
      const records = await waitInvoked(page, 'record_rdp_connection_history');
      assert.equal(records[0].device.connection_type, 'passive');
      assert.equal(records[0].device.trusted, true);
      assert.equal(records[0].device.trust_uuid, 'issued-here-1');
      const stored = JSON.parse(await page.evaluate(() => localStorage.getItem('cross_screen_position_by_peer')));
      assert.deepEqual(stored, { [PEER_ID]: 'Left' });
      // While connected, another request is rejected at once.
      await rdp(page, 'RequestPair', pairRequest({ addr: '10.1.0.7', device_id: OTHER_ID, trust_uuid: 'tok-x' }));
      const rejects = await waitInvoked(page, 'rdp_reject');
      assert.deepEqual(rejects, [{ addr: '10.1.0.7', trustUuid: 'tok-x' }]);
      await page.getByTestId('cross-step-peer-tag').filter({ hasText: '已连接 · 已信任' }).waitFor();
    } finally {
      await context.close();
    }
  });

  test('a trusted request with the right token is accepted by the service; the session stands only when rdp_confirm answers true', async () => {
    const trust = historyRecord({ connection_type: 'passive', trusted: true, trust_uuid: 'issued-here-2' });
    const { context, page, consoleMessages } = await openCross({ history: [trust], answers: { rdp_confirm: false } });
    try {
      await rdp(page, 'RequestPair', pairRequest({ trust_uuid: 'issued-here-2' }));
      const confirms = await waitInvoked(page, 'rdp_confirm');
      assert.deepEqual(confirms[0], {
        addr: '10.1.0.2',
        dir: 'Left',
        trustUuid: 'issued-here-2',
        deviceId: PEER_ID,
        deviceName: 'peer-pc',
      });
      await page.waitForTimeout(100);
      assert.equal(await page.getByTestId('cross-connected-view').count(), 0, 'no session on a false answer');
      await page.evaluate(() => window.__setAnswer('rdp_confirm', true));
      await rdp(page, 'RequestPair', pairRequest({ trust_uuid: 'issued-here-2' }));
      await page.getByTestId('cross-connected-view').waitFor();
      const logged = consoleMessages.map((m) => m.text).join('\n');
      assert.ok(!logged.includes('issued-here-2'), 'a token reached the console');
    } finally {
      await context.close();
    }
  });

  test('a trusted device with a wrong token loses the trust and the window decides', async () => {
    const trust = historyRecord({ connection_type: 'passive', trusted: true, trust_uuid: 'issued-here-3' });
    const { context, page } = await openCross({ history: [trust] });
    try {
      await rdp(page, 'RequestPair', pairRequest({ trust_uuid: 'forged' }));
      const records = await waitInvoked(page, 'record_rdp_connection_history');
      assert.equal(records[0].device.connection_type, 'passive');
      assert.equal(records[0].device.trusted, false);
      assert.equal(records[0].device.trust_uuid, undefined);
      await page.waitForTimeout(100);
      assert.equal((await invokedArgs(page, 'rdp_confirm')).length, 0);
      // The window rejects: the request is forgotten, nothing is connected.
      await rdp(page, 'LocalPairRejected', '10.1.0.2');
      await page.waitForTimeout(50);
      assert.equal(await page.getByTestId('cross-connected-view').count(), 0);
    } finally {
      await context.close();
    }
  });

  test('trusting the connected device issues a fresh token; the peer\'s TrustUpdate becomes the credential', async () => {
    const { context, page } = await openCross();
    try {
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: false, trust_uuid: null });
      await page.getByTestId('cross-step-trust').click();
      const [trustArgs] = await waitInvoked(page, 'rdp_trust_current_peer');
      assert.match(trustArgs.trustUuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      await page.getByTestId('cross-step-trust').waitFor({ state: 'detached' });
      const records = await waitInvoked(page, 'record_rdp_connection_history', 2);
      assert.equal(records[1].device.trusted, true);
      assert.equal(records[1].device.trust_uuid, trustArgs.trustUuid);

      await rdp(page, 'TrustUpdate', { addr: '10.9.9.9', trust_uuid: 'ignored' });
      await rdp(page, 'TrustUpdate', { addr: '10.1.0.2', trust_uuid: 'cred-from-peer' });
      const after = await waitInvoked(page, 'record_rdp_connection_history', 3);
      assert.equal(after.length, 3);
      assert.equal(after[2].device.connection_type, 'active');
      assert.equal(after[2].device.trust_uuid, 'cred-from-peer');
      const history = await page.evaluate(() => window.__fakeState.history);
      assert.deepEqual(
        history.map((r) => [r.connection_type, r.trusted, r.trust_uuid]),
        [['active', false, 'cred-from-peer'], ['passive', true, trustArgs.trustUuid]],
      );
      const state = await eventually(async () => {
        const s = await lastState(page);
        return s.settings.trusted_device_count === 1 && s;
      });
      assert.deepEqual(state.settings.trusted_devices, [{ device_id: PEER_ID, addr: '10.1.0.2', name: 'peer-pc' }]);
    } finally {
      await context.close();
    }
  });

  test('a refused trust shows "Sync Failed" and keeps the button', async () => {
    const { context, page } = await openCross({ answers: { rdp_trust_current_peer: false } });
    try {
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: false, trust_uuid: null });
      await page.getByTestId('cross-step-trust').click();
      await page.getByText('信任凭证未能与对方设备同步').waitFor();
      assert.equal(await page.getByTestId('cross-step-trust').count(), 1);
    } finally {
      await context.close();
    }
  });
});

describe('automatic connection', () => {
  const mutual = [
    historyRecord({ connection_type: 'passive', trusted: true, trust_uuid: 'issued-here-auto' }),
    historyRecord({ connection_type: 'active', trust_uuid: 'cred-auto' }),
  ];
  // The chosen device, mutually trusted, with arbitration saying this side starts.
  const automatic = { history: mutual, automaticDevice: PEER_ID, answers: { rdp_should_initiate_automatic: true } };

  test('the chosen, mutually trusted device is requested automatically when arbitration says so; the local disconnect suppresses it', async () => {
    const { context, page } = await openCross(automatic);
    try {
      // The history answer switches discovery on by itself.
      await waitInvoked(page, 'switch_rdp_scan');
      await rdp(page, 'Discover', announcement());
      const [connect] = await waitInvoked(page, 'rdp_connect');
      assert.deepEqual(connect, { addr: '10.1.0.2', trustUuid: 'cred-auto', automatic: true, dir: 'Right' });
      assert.equal(await page.getByTestId('cross-request-dialog').count(), 0, 'no dialog for an automatic request');
      await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11', trust_uuid: 'cred-auto' });
      await page.getByTestId('cross-connected-view').waitFor();
      await page.getByTestId('cross-step-disconnect').click();
      await waitInvoked(page, 'rdp_disconnect');
      await page.getByTestId('cross-panel').waitFor();
      // Suppressed: announcements start nothing, an automatic request is rejected.
      await rdp(page, 'Discover', announcement());
      await rdp(page, 'RequestPair', pairRequest({ automatic: true, trust_uuid: 'issued-here-auto' }));
      await waitInvoked(page, 'rdp_reject');
      await page.waitForTimeout(100);
      assert.equal((await invokedArgs(page, 'rdp_connect')).length, 1);
    } finally {
      await context.close();
    }
  });

  // Ends nobody chose, on either side: the automatic session is made again at the next announcement,
  // and the page says truthfully why it ended.
  for (const [reason, shown] of [
    ['network_timeout', '网络连接已中断，跨屏控制已结束'],
    ['input_stalled', '输入未能及时送达对方设备，跨屏控制已结束'],
    ['peer_program_quit', '对方设备的程序已关闭，跨屏控制已结束'],
    ['peer_frontend_reload', '对方设备的页面已重新加载，跨屏控制已结束'],
    ['peer_input_stalled', '对方设备的输入未能及时送达本机，跨屏控制已结束'],
    ['peer_pairing_expired', '对方设备已停止等待连接确认，刚建立的跨屏连接已结束'],
  ]) {
    test(`after the session ends with ${reason} an automatic session is made again by itself`, async () => {
      const { context, page } = await openCross(automatic);
      try {
        await rdp(page, 'Discover', announcement());
        await waitInvoked(page, 'rdp_connect');
        await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11', trust_uuid: 'cred-auto' });
        await page.getByTestId('cross-connected-view').waitFor();
        await rdp(page, 'PeerDisconnected', reason);
        await page.getByText(shown).waitFor();
        await page.getByTestId('cross-panel').waitFor();
        await rdp(page, 'Discover', announcement());
        const connects = await waitInvoked(page, 'rdp_connect', 2);
        assert.equal(connects[1].automatic, true);
        // The arbitration was asked once: its answer is remembered for the device.
        assert.equal((await invokedArgs(page, 'rdp_should_initiate_automatic')).length, 1);
      } finally {
        await context.close();
      }
    });
  }

  test('an automatic request is held until the history is answered, then accepted without a window', async () => {
    const { context, page } = await openPage(browser, server, {
      localStorage: AGREED,
      history: mutual,
      automaticDevice: PEER_ID,
    });
    try {
      await page.addInitScript(() => window.__hold && window.__hold('get_rdp_connection_history'));
      await page.goto(server.baseURL + '/index.html');
      await waitForPath(page, '/home');
      await eventually(() => page.evaluate(() => window.__heldCount('get_rdp_connection_history') === 1));
      await rdp(page, 'RequestPair', pairRequest({ automatic: true, trust_uuid: 'wrong' }));
      await rdp(page, 'RequestPair', pairRequest({ automatic: true, trust_uuid: 'issued-here-auto' }));
      await page.waitForTimeout(100);
      assert.equal((await invokedArgs(page, 'rdp_confirm')).length + (await invokedArgs(page, 'rdp_reject')).length, 0);
      const history = await page.evaluate(() => window.__fakeState.history);
      await page.evaluate((h) => window.__release('get_rdp_connection_history', h), history);
      const [confirm] = await waitInvoked(page, 'rdp_confirm');
      assert.equal(confirm.trustUuid, 'issued-here-auto');
      assert.equal((await invokedArgs(page, 'rdp_reject')).length, 0, 'the later request replaced the first');
    } finally {
      await context.close();
    }
  });

  test('a request asked before the history came is accepted on trust; a refused confirmation leaves the page at rest, so start-up discovery starts', async () => {
    const { context, page } = await openPage(browser, server, {
      localStorage: AGREED,
      history: mutual,
      automaticDevice: PEER_ID,
      answers: { rdp_confirm: false },
    });
    try {
      await page.addInitScript(() => window.__hold && window.__hold('get_rdp_connection_history'));
      await page.goto(server.baseURL + '/index.html');
      await waitForPath(page, '/home');
      await eventually(() => page.evaluate(() => window.__heldCount('get_rdp_connection_history') === 1));
      // No history yet: the user is asked.
      await rdp(page, 'RequestPair', pairRequest({ trust_uuid: 'issued-here-auto' }));
      await page.waitForTimeout(100);
      assert.equal((await invokedArgs(page, 'rdp_confirm')).length, 0);
      const history = await page.evaluate(() => window.__fakeState.history);
      await page.evaluate((h) => window.__release('get_rdp_connection_history', h), history);
      const [confirm] = await waitInvoked(page, 'rdp_confirm');
      assert.equal(confirm.trustUuid, 'issued-here-auto');
      // The request no longer waits: the page is at rest, and the chosen device's discovery starts.
      const [scan] = await waitInvoked(page, 'switch_rdp_scan');
      assert.deepEqual(scan, { flag: true });
    } finally {
      await context.close();
    }
  });

  test('a failed history read rejects the held automatic request; a device that is not the chosen one is rejected', async () => {
    const { context, page } = await openPage(browser, server, {
      localStorage: AGREED,
      history: mutual,
      automaticDevice: OTHER_ID,
    });
    try {
      await page.addInitScript(() => window.__hold && window.__hold('get_rdp_connection_history'));
      await page.goto(server.baseURL + '/index.html');
      await waitForPath(page, '/home');
      await eventually(() => page.evaluate(() => window.__heldCount('get_rdp_connection_history') === 1));
      await rdp(page, 'RequestPair', pairRequest({ automatic: true, trust_uuid: 'issued-here-auto' }));
      await page.evaluate(() => window.__release('get_rdp_connection_history', undefined, 'disk error'));
      const rejects = await waitInvoked(page, 'rdp_reject');
      assert.deepEqual(rejects[0], { addr: '10.1.0.2', trustUuid: 'issued-here-auto' });
      // History failed: the rule still applies and rejects the device that is not chosen.
      await rdp(page, 'RequestPair', pairRequest({ automatic: true, trust_uuid: 'issued-here-auto' }));
      await waitInvoked(page, 'rdp_reject', 2);
      assert.equal((await invokedArgs(page, 'rdp_confirm')).length, 0);
    } finally {
      await context.close();
    }
  });

  test('a rejected automatic request is not repeated until the peer announces a new session', async () => {
    const { context, page } = await openCross(automatic);
    try {
      await rdp(page, 'Discover', announcement());
      await waitInvoked(page, 'rdp_connect');
      await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'cred-auto' });
      await page.waitForTimeout(50);
      await rdp(page, 'Discover', announcement());
      await page.waitForTimeout(100);
      assert.equal((await invokedArgs(page, 'rdp_connect')).length, 1);
      await rdp(page, 'Discover', announcement({ session_id: '200-2' }));
      await waitInvoked(page, 'rdp_connect', 2);
    } finally {
      await context.close();
    }
  });

  test('a peer that announces no session id is not asked again after it rejected an automatic request', async () => {
    const { context, page } = await openCross(automatic);
    try {
      await rdp(page, 'Discover', announcement({ session_id: undefined }));
      await waitInvoked(page, 'rdp_connect');
      await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'cred-auto' });
      for (let i = 0; i < 3; i++) {
        await rdp(page, 'Discover', announcement({ session_id: undefined }));
        await page.clock.runFor(1000);
      }
      await nextFrames(page);
      assert.equal((await invokedArgs(page, 'rdp_connect')).length, 1);
    } finally {
      await context.close();
    }
  });
});

describe('session state', () => {
  test('edge, shortcut keys, transfers, disconnects and the pushed state', async () => {
    const { context, page } = await openCross({
      localStorage: { ...AGREED, cross_disconnect_shortcut_key: 'Q' },
      errors: { set_system_lock_shortcut: 'Command set_system_lock_shortcut not found' },
    });
    try {
      // Start: both stored keys are applied, the disconnect key first.
      assert.deepEqual(await invokedArgs(page, 'set_rdp_disconnect_shortcut'), [{ key: 'Q' }]);
      assert.deepEqual(await invokedArgs(page, 'set_system_lock_shortcut'), [{}]);
      const first = (await invokedArgs(page, 'sync_rdp_web_state'))[0].state;
      assert.equal(first.event, 'StateSync');
      assert.equal(first.connected, false);
      assert.deepEqual(first.settings.disconnect_shortcut, { modifiers: ['Escape', 'Shift'], key: 'Q' });
      assert.equal(first.settings.receiving_folder, '~/Downloads');
      const local = await eventually(async () => {
        const s = await lastState(page);
        return s.local_device.device_id === LOCAL_ID && s;
      });
      assert.equal(local.local_device.name, 'this-computer');

      // One handling step that sets several values produces one push.
      const pushesBefore = (await invokedArgs(page, 'sync_rdp_web_state')).length;
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest({ dir: 'Bottom' }), trusted: false, trust_uuid: null });
      await page.getByTestId('cross-connected-view').waitFor();
      await eventually(async () => (await lastState(page)).connected);
      await page.waitForTimeout(100);
      const pushes = (await invokedArgs(page, 'sync_rdp_web_state')).slice(pushesBefore);
      const firstConnected = pushes.findIndex((p) => p.state.connected);
      assert.equal(pushes[firstConnected].state.connection_role, 'passive');
      assert.equal(pushes[firstConnected].state.position, 'Bottom');

      // The peer switches file transfer off: pushed.
      await rdp(page, 'FileTransferSwitch', false);
      await eventually(async () => (await lastState(page)).settings.file_transfer_enabled === false);

      // The peer moves the edge; junk is ignored.
      await rdp(page, 'ScreenPosition', 'left');
      await rdp(page, 'ScreenPosition', 'Top');
      await eventually(async () => (await lastState(page)).position === 'Top');
      assert.deepEqual(
        JSON.parse(await page.evaluate(() => localStorage.getItem('cross_screen_position_by_peer'))),
        { [PEER_ID]: 'Top' },
      );

      // Two transfers started, one completed: the disconnect asks first.
      const transfer = (id, status) =>
        page.evaluate(([i, s]) => window.__emitNotify({ evt_type: 'FileTransfer', evt_data: { id: i, status: s } }), [id, status]);
      await transfer('t1', 'started');
      await transfer('t2', 'progress');
      await transfer('t1', 'completed');
      await eventually(async () => (await lastState(page)).active_file_transfers === 1);
      await page.getByTestId('cross-step-disconnect').click();
      await page.getByTestId('cross-disconnect-confirm').waitFor();
      await screenshot(page, 'cross-05-disconnect-question');
      await page.getByTestId('cross-disconnect-dismiss').click();
      assert.equal((await invokedArgs(page, 'rdp_disconnect')).length, 0);
      await transfer('t2', 'failed');
      await page.getByTestId('cross-step-disconnect').click();
      await waitInvoked(page, 'rdp_disconnect');
      await page.getByTestId('cross-panel').waitFor();
      await eventually(async () => !(await lastState(page)).connected);
      assert.equal((await lastState(page)).active_file_transfers, 0);
    } finally {
      await context.close();
    }
  });

  test('a network time-out while connected shows "Connection Interrupted"; the peer\'s disconnect an info', async () => {
    const { context, page } = await openCross();
    try {
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.waitForTimeout(100);
      assert.equal(await page.getByText('网络连接已中断，跨屏控制已结束').count(), 0);
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: false, trust_uuid: null });
      await page.getByTestId('cross-connected-view').waitFor();
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.getByText('网络连接已中断，跨屏控制已结束').waitFor();
      await page.getByTestId('cross-panel').waitFor();
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: false, trust_uuid: null });
      await page.getByTestId('cross-connected-view').waitFor();
      await rdp(page, 'PeerDisconnected', 'peer_disconnect');
      await page.getByText('对方结束了跨屏连接').waitFor();
    } finally {
      await context.close();
    }
  });

  test('the strip folds and unfolds; its state outlives the page and the session', async () => {
    const { context, page } = await openCross();
    const layout = () => page.getByTestId('cross-step').getAttribute('data-layout');
    try {
      assert.equal(await layout(), 'pairing');
      await page.getByTestId('cross-step-toggle').click();
      await eventually(async () => (await layout()) === 'pairing-collapsed');
      // Leaving the page and coming back keeps the strip folded.
      await page.locator('app-header button').first().click();
      await waitForPath(page, '/home');
      await page.getByTestId('home-tab-cross').click();
      await waitForPath(page, '/cross/scan');
      assert.equal(await layout(), 'pairing-collapsed');
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: false, trust_uuid: null });
      await eventually(async () => (await layout()) === 'connected-collapsed');
      await screenshot(page, 'cross-07-connected-collapsed');
      await rdp(page, 'PeerDisconnected', 'peer_disconnect');
      await eventually(async () => (await layout()) === 'pairing-collapsed');
      // The disconnect's notification covers the toggle until its 5 s on the page clock are over.
      await page.clock.runFor(6000);
      await page.locator('.ant-notification-notice').waitFor({ state: 'detached' });
      await page.getByTestId('cross-step-toggle').click();
      await eventually(async () => (await layout()) === 'pairing');
    } finally {
      await context.close();
    }
  });

  test('history popover: items, elapsed times, clearing', async () => {
    const now = Date.parse('2026-03-01T12:00:00Z');
    const { context, page } = await openCross({
      history: [
        historyRecord({ last_time: now - 45 * 24 * 3600 * 1000, trust_uuid: 'c1' }),
        historyRecord({ device_id: OTHER_ID, name: 'old-mac', os_info: 'macOS 14', connection_type: 'passive', last_time: now - 20 * 1000 }),
      ],
    });
    try {
      await page.getByTestId('cross-history-toggle').click();
      await page.getByTestId('cross-history').waitFor();
      const items = await page.getByTestId('cross-history-item').allTextContents();
      assert.equal(items.length, 2);
      assert.match(items[0], /peer-pc\s*Windows 11 · 1 个月 前/);
      assert.match(items[1], /old-mac\s*macOS 14 · 1 分钟 前/);
      await screenshot(page, 'cross-06-history');
      await page.getByTestId('cross-history-clear').click();
      await page.getByText('连接历史已清除').waitFor();
      await page.getByTestId('cross-history').waitFor({ state: 'detached' });
      assert.deepEqual(await page.evaluate(() => window.__fakeState.history), []);
      await eventually(async () => (await lastState(page)).settings.trusted_device_count === 0);
    } finally {
      await context.close();
    }
  });
});
