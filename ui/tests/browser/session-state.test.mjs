// The cross-screen page's session states: what each state owns (dialogs, prompts, countdowns,
// timers) goes when the state ends, discovery is shown as the back end has it, and nothing a state
// left behind acts on a later one. Every test runs on the paused page clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  PEER_ID,
  openConnected,
  openCross as openCrossPage,
  pairRequest,
  peerAnnouncement,
  pendingTimeouts,
  probeTimeouts,
  progress,
  transfer,
} from './connected-helpers.mjs';
import { eventually, invokedArgs, nextFrames, rdp, runClockUntil, uiText, waitInvoked } from './harness.mjs';
import { useServerAndBrowser } from './setup.mjs';
import {
  announce,
  automatic,
  connectByHand,
  count,
  mutual,
  reconnectsAfterNetworkLoss,
  settle,
} from './auto-connect-helpers.mjs';

useServerAndBrowser();

const zh = (key) => uiText('zh-CN', key);

const OTHER_ID = '33333333-3333-4333-8333-333333333333';

function openCross(config = {}, beforeLoad = undefined) {
  return openCrossPage(config, { pausedClock: true, beforeLoad });
}

function openSession(config = {}, beforeLoad = undefined) {
  return openConnected(config, {}, { pausedClock: true, beforeLoad });
}

/** Requests peer-pc from the list and lets it confirm: connected again as the requesting side. */
async function connectAgain(page) {
  const before = await count(page, 'rdp_connect');
  await page.getByTestId('cross-device-connect').first().click();
  await eventually(async () => (await count(page, 'rdp_connect')) === before + 1);
  await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11' });
  await page.getByTestId('cross-connected-view').waitFor();
}

describe('what a state owns goes with it', () => {
  test('the peer ends the session while "Disconnect?" is asked: the question closes and cannot end the next session', async () => {
    const { context, page } = await openSession();
    try {
      await transfer(page, { ...progress('in-1', 'peer.txt', 10), direction: 'receive' });
      await page.getByTestId('cross-step-disconnect').click();
      await page.getByTestId('cross-disconnect-confirm').waitFor();
      await rdp(page, 'PeerDisconnected', 'peer_disconnect');
      await page.getByTestId('cross-panel').waitFor();
      await settle(page);
      assert.equal(await page.getByTestId('cross-disconnect-confirm').count(), 0, 'the question outlived its session');

      await rdp(page, 'Discover', peerAnnouncement());
      await connectAgain(page);
      await settle(page);
      assert.equal(await page.getByTestId('cross-disconnect-confirm').count(), 0);
      assert.equal(await count(page, 'rdp_disconnect'), 0);
    } finally {
      await context.close();
    }
  });

  test('a cancel answered after the file tab was left arms no timer on the dead tab', async () => {
    const { context, page } = await openSession({ pickedFiles: [{ path: '/home/u/a.bin', name: 'a.bin' }] }, probeTimeouts);
    try {
      await page.getByTestId('cross-tab-fileTransfer').click();
      await page.getByTestId('ft-drop-zone').click();
      const [sent] = await eventually(async () => {
        const args = await invokedArgs(page, 'send_file_by_path');
        return args.length && args;
      });
      await transfer(page, progress(sent.id, 'a.bin', 300));
      await page.evaluate(() => window.__hold('cancel_file_transfer'));
      await page.getByTestId('ft-row').first().getByTestId('ft-row-delete').click();
      await eventually(async () => (await page.evaluate(() => window.__heldCount('cancel_file_transfer'))) === 1);
      await page.getByTestId('cross-tab-settings').click();
      await page.getByTestId('ft-drop-zone').waitFor({ state: 'detached' });
      await page.evaluate(() => window.__release('cancel_file_transfer', true));
      await settle(page);
      assert.equal(await pendingTimeouts(page, 600), 0, 'the 600 ms row timer was armed on a gone tab');
      assert.equal(await pendingTimeouts(page, 60000), 0, 'the 60 s mark timer was armed on a gone tab');
    } finally {
      await context.close();
    }
  });

  test('"Network changed, re-scan?" closes when a session starts; nothing switches discovery on during the session', async () => {
    const { context, page } = await openCross();
    try {
      await page.evaluate(() => window.__emitNotify({ evt_type: 'NetworkChanged', evt_data: [] }));
      await page.getByTestId('cross-network-prompt').waitFor();
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: false, trust_uuid: null });
      await page.getByTestId('cross-connected-view').waitFor();
      await settle(page);
      assert.equal(await page.getByTestId('cross-network-prompt').count(), 0, 'the prompt outlived the state that raised it');
      const scans = await count(page, 'switch_rdp_scan');
      // A network change during the session raises nothing either.
      await page.evaluate(() => window.__emitNotify({ evt_type: 'NetworkChanged', evt_data: [] }));
      await page.clock.runFor(60000);
      await nextFrames(page);
      assert.equal(await page.getByTestId('cross-network-prompt').count(), 0);
      assert.ok(!(await invokedArgs(page, 'switch_rdp_scan')).slice(scans).some((a) => a.flag), 'discovery switched on in a session');
    } finally {
      await context.close();
    }
  });

  test('while connected no text points to the device list, which is not on screen', async () => {
    const { context, page } = await openCross();
    try {
      await page.getByTestId('cross-step').waitFor();
      assert.ok((await page.getByTestId('cross-page').textContent()).includes(zh('cross.step.desc')), 'shown beside the list');
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: false, trust_uuid: null });
      await page.getByTestId('cross-connected-view').waitFor();
      await settle(page);
      assert.equal(await page.getByTestId('cross-panel').count(), 0);
      const shown = await page.getByTestId('cross-page').textContent();
      assert.ok(!shown.includes(zh('cross.step.desc')), 'the strip points to a list below that is not there');
    } finally {
      await context.close();
    }
  });
});

describe('trust of the session peer', () => {
  test('requesting side: trust given, then removed in Settings, brings the Trust button back', async () => {
    const { context, page } = await openSession();
    try {
      await page.getByTestId('cross-step-trust').click();
      await eventually(async () => (await count(page, 'record_rdp_connection_history')) >= 2);
      await page.getByTestId('cross-step-trust').waitFor({ state: 'detached' });
      await page.getByTestId('cross-tab-settings').click();
      await page.getByTestId('trusted-remove').first().click();
      await page.getByTestId('remove-confirm').click();
      await page.getByTestId('no-trusted').waitFor();
      await settle(page);
      assert.equal(await page.getByTestId('cross-step-trust').count(), 1, 'no Trust button for an untrusted peer');
      assert.equal((await page.getByTestId('cross-step-peer-tag').textContent()).trim(), zh('cross.step.connected'));
    } finally {
      await context.close();
    }
  });
});

describe('our request and discovery', () => {
  test('discovery switched off during our request stays off when the countdown ends, which cancels once', async () => {
    const { context, page } = await openCross();
    try {
      await page.getByTestId('cross-scan-switch').click();
      await rdp(page, 'Discover', peerAnnouncement());
      await page.getByTestId('cross-device-connect').click();
      await eventually(async () => (await count(page, 'rdp_connect')) === 1);
      await page.getByTestId('cross-request-minimize').click();
      await page.getByTestId('cross-scan-stop').click();
      await eventually(async () => (await invokedArgs(page, 'switch_rdp_scan')).at(-1)?.flag === false);
      const scans = await count(page, 'switch_rdp_scan');
      // The back end has nothing pending once the countdown's cancel went out: a second answers false.
      await page.evaluate(() => window.__setAnswer('rdp_cancel_pairing', false));
      await page.clock.runFor(59000);
      await page.getByText(zh('cross.notification.no_answer')).waitFor();
      await page.clock.runFor(1000);
      await nextFrames(page);
      assert.deepEqual(await invokedArgs(page, 'rdp_cancel_pairing'), [{ addr: '10.1.0.2', reason: 'expired' }]);
      assert.equal(await count(page, 'rdp_disconnect'), 0, 'a reset was sent for a request that timed out');
      assert.equal(await count(page, 'switch_rdp_scan'), scans, 'the countdown switched discovery');
      assert.equal(await page.getByTestId('cross-scan-stop').count(), 0, 'shown as on');
      assert.equal(await page.getByTestId('cross-step-seconds').count(), 0, 'the request ended');
    } finally {
      await context.close();
    }
  });

  test('our request rejected while the peer asks us: closing the dialog leaves the peer\'s request standing', async () => {
    const { context, page } = await openCross();
    try {
      await page.getByTestId('cross-scan-switch').click();
      await rdp(page, 'Discover', peerAnnouncement());
      await page.getByTestId('cross-device-connect').click();
      await eventually(async () => (await count(page, 'rdp_connect')) === 1);
      await rdp(page, 'RequestReject', { addr: '10.1.0.2' });
      await page.getByTestId('cross-request-rejected').waitFor();
      await rdp(page, 'RequestPair', pairRequest());
      await settle(page);
      // What the back end answers once nothing of ours is pending.
      await page.evaluate(() => window.__setAnswer('rdp_cancel_pairing', false));
      await page.getByTestId('cross-request-close').click();
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
      await settle(page);
      assert.equal(await count(page, 'rdp_disconnect'), 0, 'a full reset was sent for a dialog');
      assert.equal(await count(page, 'rdp_cancel_pairing'), 0, 'the peer was told to disconnect');
      // The peer's request is still the page's: accepted in the window, it makes the session.
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: false, trust_uuid: null });
      await page.getByTestId('cross-connected-view').waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('discovery after a session', () => {
  for (const [end, how] of [
    ['the peer ends it', (page) => rdp(page, 'PeerDisconnected', 'peer_disconnect')],
    ['a network time-out ends it', (page) => rdp(page, 'PeerDisconnected', 'network_timeout')],
    ['we end it', (page) => page.getByTestId('cross-step-disconnect').click()],
  ]) {
    test(`${end}: discovery shows on with its time limit, and silent computers leave the list after 15 s`, async () => {
      const { context, page } = await openCross();
      try {
        await page.getByTestId('cross-scan-switch').click();
        await rdp(page, 'Discover', peerAnnouncement());
        await rdp(page, 'Discover', peerAnnouncement({ device_id: OTHER_ID, addr: '10.1.0.7', name: 'other-pc' }));
        await eventually(async () => (await page.getByTestId('cross-device-row').count()) === 2);
        await connectAgain(page);
        await page.clock.runFor(30000);
        await how(page);
        await page.getByTestId('cross-panel').waitFor();
        await page.getByTestId('cross-scan-stop').waitFor();
        assert.equal(await page.getByTestId('cross-device-row').count(), 2);
        await rdp(page, 'Discover', peerAnnouncement());
        await page.clock.runFor(14000);
        await rdp(page, 'Discover', peerAnnouncement());
        await page.clock.runFor(1100);
        await eventually(async () => (await page.getByTestId('cross-device-row').count()) === 1);
        assert.equal(await page.getByTestId('cross-device-addr').textContent().then((t) => t.trim().split(' ')[0]), '10.1.0.2');
        // The time limit runs from the session's end: discovery goes off 6000 s later.
        const scans = await count(page, 'switch_rdp_scan');
        await page.clock.runFor(6000 * 1000);
        await eventually(async () => (await count(page, 'switch_rdp_scan')) === scans + 1);
        assert.deepEqual((await invokedArgs(page, 'switch_rdp_scan')).at(-1), { flag: false });
      } finally {
        await context.close();
      }
    });
  }
});

describe('orders that held before keep holding', () => {
  test('a final report for an unknown id, a session that ends while a file is queued, late answers after a cancel', async () => {
    const files = [1, 2].map((i) => ({ path: `/home/u/f${i}.bin`, name: `f${i}.bin` }));
    const { context, page } = await openSession({ pickedFiles: files });
    const rowStates = () =>
      page.getByTestId('ft-row').evaluateAll((rows) => rows.map((r) => `${r.querySelector('[data-testid=ft-row-name]').textContent.trim()}:${r.dataset.state}`));
    try {
      await page.getByTestId('cross-tab-fileTransfer').click();
      await page.getByTestId('ft-drop-zone').click();
      await eventually(async () => JSON.stringify(await rowStates()) === JSON.stringify(['f1.bin:send', 'f2.bin:queued']));
      const [first] = await invokedArgs(page, 'send_file_by_path');
      await transfer(page, progress(first.id, 'f1.bin', 100));
      // A final report of a transfer this page never saw changes nothing.
      await transfer(page, { ...progress('nobody', 'x.bin', 1000), status: 'completed' });
      await settle(page);
      assert.deepEqual(await rowStates(), ['f1.bin:send', 'f2.bin:queued']);

      // The session ends with f2 queued: it is never handed over, not even when f1's result comes.
      await rdp(page, 'PeerDisconnected', 'peer_disconnect');
      await page.getByTestId('cross-panel').waitFor();
      await transfer(page, { ...progress(first.id, 'f1.bin', 1000), status: 'completed' });
      await settle(page);
      assert.equal(await count(page, 'send_file_by_path'), 1);
      assert.equal((await invokedArgs(page, 'sync_rdp_web_state')).at(-1).state.active_file_transfers, 0);

      // Our next request is cancelled; the peer's answers to it that come later are dropped.
      await rdp(page, 'Discover', peerAnnouncement());
      await page.getByTestId('cross-device-connect').first().click();
      await page.getByTestId('cross-request-cancel').click();
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
      await rdp(page, 'RequestReject', { addr: '10.1.0.2' });
      await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11' });
      await settle(page);
      assert.equal(await page.getByTestId('cross-request-dialog').count(), 0);
      assert.equal(await page.getByTestId('cross-connected-view').count(), 0);
      assert.equal(await count(page, 'rdp_complete_connection'), 1, 'a late confirmation made a session');
    } finally {
      await context.close();
    }
  });
});

describe('automatic requests and the user', () => {
  /** The shell reloads the page; back on the cross-screen page once the history is read. */
  async function reload(page) {
    await page.reload();
    await runClockUntil(page, () => page.evaluate(() => window.location.pathname === '/home'));
    await page.getByTestId('home-tab-cross').click();
    await page.getByTestId('cross-panel').waitFor();
    await waitInvoked(page, 'get_rdp_connection_history');
  }

  test('the user\'s Cancel of an automatic request holds through a request by hand that is cancelled too and through a reload, until a session is made by hand', async () => {
    const { context, page } = await openCross(automatic);
    try {
      assert.deepEqual(await waitInvoked(page, 'switch_rdp_scan'), [{ flag: true }], 'the start-up read switches discovery on');
      await page.getByTestId('cross-scan-switch').click();
      await eventually(async () => (await count(page, 'switch_rdp_scan')) === 2);
      await rdp(page, 'Discover', peerAnnouncement());
      const [first] = await waitInvoked(page, 'rdp_connect');
      assert.equal(first.automatic, true);
      await page.getByTestId('cross-step-cancel').click();
      await waitInvoked(page, 'rdp_cancel_pairing');
      await announce(page, 5);
      assert.equal(await count(page, 'rdp_connect'), 1, 'the cancelled automatic request was made again');
      assert.deepEqual(await invokedArgs(page, 'switch_rdp_scan'), [{ flag: true }, { flag: false }], 'Cancel switched discovery');
      assert.equal(await page.getByTestId('cross-scan-stop').count(), 0, 'discovery is shown on');

      // A request by hand, cancelled too, made no session: the hold stands.
      await page.getByTestId('cross-device-connect').click();
      await eventually(async () => (await count(page, 'rdp_connect')) === 2);
      assert.equal((await invokedArgs(page, 'rdp_connect'))[1].automatic, false);
      await page.getByTestId('cross-request-cancel').click();
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
      await announce(page, 3);
      assert.equal(await count(page, 'rdp_connect'), 2, 'a cancelled request by hand lifted the hold');

      // The shell reloads the page: the hold is the window's, not the page's.
      await reload(page);
      await announce(page, 3);
      assert.equal(await count(page, 'rdp_connect'), 0, 'the reload forgot the hold');
      assert.equal(await count(page, 'switch_rdp_scan'), 0, 'discovery was switched on for a held device');

      // A session made by hand lifts it: once it ends without anyone choosing to (the network), the
      // device's announcements start automatic requests again.
      await connectByHand(page);
      await reconnectsAfterNetworkLoss(page);
    } finally {
      await context.close();
    }
  });

  test('the peer ends an automatic session, then connects by hand and that session drops: the peer\'s next automatic request is accepted', async () => {
    const { context, page } = await openCross(automatic);
    try {
      const incoming = (fields) => rdp(page, 'RequestPair', pairRequest({ trust_uuid: 'issued-here-auto', ...fields }));
      await incoming({ automatic: true });
      await page.getByTestId('cross-connected-view').waitFor();
      await rdp(page, 'PeerDisconnected', 'peer_disconnect');
      await page.getByTestId('cross-panel').waitFor();
      await incoming({ automatic: true });
      await waitInvoked(page, 'rdp_reject');
      await incoming({ automatic: false });
      await page.getByTestId('cross-connected-view').waitFor();
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.getByTestId('cross-panel').waitFor();
      await incoming({ automatic: true });
      await eventually(async () => (await count(page, 'rdp_confirm')) === 3);
      await page.getByTestId('cross-connected-view').waitFor();
      assert.equal(await count(page, 'rdp_reject'), 1, 'the session made by hand left the hold standing');
    } finally {
      await context.close();
    }
  });

  // The usual first session is made by hand and the device is chosen for automatic connection in
  // it; then a user ends it. Whoever made the session, a Disconnect a user chose holds.
  for (const [label, form, end] of [
    ['this user presses Disconnect in a session made by our request by hand', 'ours', (page) => page.getByTestId('cross-step-disconnect').click()],
    ['the disconnect chord ends a session made by the peer\'s request by hand', 'peer', (page) => rdp(page, 'PeerDisconnected', 'local_disconnect')],
    ['the other user disconnects a session made by our request by hand', 'ours', (page) => rdp(page, 'PeerDisconnected', 'peer_disconnect')],
  ]) {
    test(`${label}: automatic connection holds both ways until a session is made by hand`, async () => {
      const { context, page } = await openCross({ history: mutual, answers: { rdp_should_initiate_automatic: true } });
      try {
        await page.getByTestId('cross-scan-switch').click();
        await rdp(page, 'Discover', peerAnnouncement());
        await page.getByTestId('cross-device-connect').waitFor();
        if (form === 'ours') {
          await connectByHand(page);
        } else {
          await rdp(page, 'RequestPair', pairRequest({ trust_uuid: 'issued-here-auto' }));
          await page.getByTestId('cross-connected-view').waitFor();
        }
        await page.getByTestId('cross-tab-settings').click();
        await page.getByTestId('automatic-select').locator('.select-trigger').click();
        await page.locator(`.select-option[data-value="${PEER_ID}"]`).click();
        await waitInvoked(page, 'write_rdp_automatic_connection_device');
        const requests = await count(page, 'rdp_connect');
        await end(page);
        await page.getByTestId('cross-panel').waitFor();
        await announce(page, 5);
        assert.equal(await count(page, 'rdp_connect'), requests, 'an announcement started an automatic request');
        await rdp(page, 'RequestPair', pairRequest({ automatic: true, trust_uuid: 'issued-here-auto', session_id: '100-2' }));
        await waitInvoked(page, 'rdp_reject');
        assert.equal(await count(page, 'rdp_confirm'), form === 'peer' ? 1 : 0, 'the peer\'s automatic request was accepted');

        // A session made by hand lifts the hold: once the network ends it, the pair connects again by itself.
        await connectByHand(page);
        await reconnectsAfterNetworkLoss(page);
      } finally {
        await context.close();
      }
    });
  }

  test('the peer\'s refusal of our automatic request outlives a reload; a session made by hand lifts it, so a later network loss reconnects by itself', async () => {
    const { context, page } = await openCross(automatic);
    try {
      await rdp(page, 'Discover', peerAnnouncement());
      const [first] = await waitInvoked(page, 'rdp_connect');
      assert.equal(first.automatic, true);
      await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'cred-auto' });
      await settle(page);
      await announce(page, 3);
      assert.equal(await count(page, 'rdp_connect'), 1, 'the refused request was made again in the same session of the peer');

      await reload(page);
      await announce(page, 3);
      assert.equal(await count(page, 'rdp_connect'), 0, 'the reload forgot the refusal');
      // Discovery still starts with the page: a new session of the peer would lift the refusal.
      assert.deepEqual(await invokedArgs(page, 'switch_rdp_scan'), [{ flag: true }], 'discovery stays on to hear the peer start again');

      await connectByHand(page);
      await reconnectsAfterNetworkLoss(page);
    } finally {
      await context.close();
    }
  });

  test('no automatic request while a peer\'s request waits for the window; once it is answered the next announcement starts one', async () => {
    const { context, page } = await openCross(automatic);
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      await rdp(page, 'RequestPair', pairRequest({ addr: '10.1.0.7', device_id: OTHER_ID, name: 'other-pc', session_id: '300-1' }));
      await settle(page);
      await announce(page, 5);
      assert.equal(await count(page, 'rdp_connect'), 0, 'an automatic request went over the waiting one');
      assert.equal(await count(page, 'rdp_cancel_pairing'), 0, 'the peer was sent a Disconnect');
      await rdp(page, 'LocalPairRejected', pairRequest({ addr: '10.1.0.7', device_id: OTHER_ID, name: 'other-pc' }));
      await settle(page);
      await rdp(page, 'Discover', peerAnnouncement());
      const [connect] = await waitInvoked(page, 'rdp_connect');
      assert.equal(connect.automatic, true);
    } finally {
      await context.close();
    }
  });
});

describe('the end of a session and of a request', () => {
  test('the peer\'s TrustUpdate while our disconnect is sending becomes the active record\'s credential', async () => {
    const { context, page } = await openSession();
    try {
      await page.evaluate(() => window.__hold('rdp_disconnect'));
      await page.getByTestId('cross-step-disconnect').click();
      await eventually(async () => (await page.evaluate(() => window.__heldCount('rdp_disconnect'))) === 1);
      const records = await count(page, 'record_rdp_connection_history');
      await rdp(page, 'TrustUpdate', { addr: '10.1.0.2', trust_uuid: 'cred-from-peer' });
      await eventually(async () => (await count(page, 'record_rdp_connection_history')) === records + 1);
      const active = await page.evaluate((id) => window.__fakeState.history.find((r) => r.device_id === id && r.connection_type === 'active'), PEER_ID);
      assert.equal(active.trust_uuid, 'cred-from-peer');
      await page.evaluate(() => window.__release('rdp_disconnect', true));
      await page.getByTestId('cross-panel').waitFor();
    } finally {
      await context.close();
    }
  });

  test('behind the "rejected" dialog the strip no longer counts down', async () => {
    const { context, page } = await openCross();
    try {
      await page.getByTestId('cross-scan-switch').click();
      await rdp(page, 'Discover', peerAnnouncement());
      await page.getByTestId('cross-device-connect').click();
      await page.getByTestId('cross-step-seconds').waitFor();
      await page.clock.runFor(3000);
      await rdp(page, 'RequestReject', { addr: '10.1.0.2' });
      await page.getByTestId('cross-request-rejected').waitFor();
      await page.clock.runFor(5000);
      await nextFrames(page);
      assert.equal(await page.getByTestId('cross-step-seconds').count(), 0, 'the strip still counts the rejected request');
      assert.equal(await page.getByTestId('cross-step-cancel').count(), 0);
      assert.doesNotMatch(await page.getByTestId('cross-step').textContent(), /\d+s/);
    } finally {
      await context.close();
    }
  });
});

describe('a reload of the page', () => {
  test('after a reload during a session the back end is reset and the page says so; the first load resets nothing', async () => {
    const { context, page } = await openSession();
    try {
      assert.equal(await count(page, 'rdp_reset_stale_pairing_state'), 0, 'the first start reset the back end');
      await page.reload();
      await runClockUntil(page, () => page.evaluate(() => window.location.pathname === '/home'));
      await waitInvoked(page, 'rdp_reset_stale_pairing_state');
      // The back end's reset answers with its reason.
      await rdp(page, 'PeerDisconnected', 'frontend_reload');
      await page.getByText(zh('cross.notification.reload_reset')).waitFor();
      await page.getByTestId('home-tab-cross').click();
      await page.getByTestId('cross-panel').waitFor();
      assert.equal(await page.getByTestId('cross-connected-view').count(), 0);
      assert.equal(await page.locator('[data-testid=cross-scan-switch].primary').count(), 0, 'discovery is on after the reset and is shown so');
      // Connect then goes out as a request, not refused as busy.
      await rdp(page, 'Discover', peerAnnouncement());
      await page.getByTestId('cross-device-connect').click();
      await waitInvoked(page, 'rdp_connect');
    } finally {
      await context.close();
    }
  });
});
