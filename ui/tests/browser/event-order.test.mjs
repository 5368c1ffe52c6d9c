// The interface's state when the back end's events and answers come in an unlucky order: a report
// after a transfer's final one, an incoming session while our own request is pending, a cancel
// the peer never heard of, history answers while discovery is off, timers that must not outlive
// their owner, and a connected peer that renames itself. Every test runs on the paused page clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  PEER_ID,
  historyRecord,
  openConnected,
  openCross as openCrossPage,
  pairRequest,
  peerAnnouncement,
  noticeTexts,
  pendingTimeouts,
  probeTimeouts,
  progress,
  rowStates,
  transfer,
} from './connected-helpers.mjs';
import { eventually, invokedArgs, nextFrames, rdp, uiText, waitInvoked } from './harness.mjs';
import { useServerAndBrowser } from './setup.mjs';

useServerAndBrowser();

const OTHER_ID = '33333333-3333-4333-8333-333333333333';

async function lastState(page) {
  return (await invokedArgs(page, 'sync_rdp_web_state')).at(-1).state;
}

/** Connected to peer-pc as the requesting side, on the file tab, with the page clock paused. */
async function openFileTab(config = {}, env = {}) {
  const opened = await openConnected(config, {}, { pausedClock: true, ...env });
  await opened.page.getByTestId('cross-tab-fileTransfer').click();
  await opened.page.getByTestId('ft-drop-zone').waitFor();
  return opened;
}

/** The cross-screen page with the page clock paused, after the start-up reads were answered. */
function openCross(config = {}, beforeLoad = undefined) {
  return openCrossPage(config, { pausedClock: true, beforeLoad });
}

describe('transfer reports after the final one', () => {
  test('progress after "completed" is dropped: no row, the send slot and the count are free, Disconnect does not ask, also in a new tab instance', async () => {
    const { context, page, pageErrors } = await openFileTab({ pickedFiles: [{ path: '/home/u/a.bin', name: 'a.bin' }] });
    try {
      await page.getByTestId('ft-drop-zone').click();
      const [sent] = await waitInvoked(page, 'send_file_by_path');
      await transfer(page, progress(sent.id, 'a.bin', 990));
      await transfer(page, { ...progress(sent.id, 'a.bin', 1000), status: 'completed' });
      // Handled on another worker in the back end: the last progress comes after the result.
      await transfer(page, progress(sent.id, 'a.bin', 1000));
      await page.clock.runFor(100);
      await nextFrames(page);
      assert.equal(await page.getByTestId('ft-row').count(), 0, 'a finished transfer left a row');
      assert.equal((await lastState(page)).active_file_transfers, 0, 'the configurator was told it still runs');

      // A tab made afresh drops the late reports too; a second final report changes nothing.
      await page.getByTestId('cross-tab-active').click();
      await page.getByTestId('cross-tab-fileTransfer').click();
      await page.getByTestId('ft-drop-zone').waitFor();
      const historyReads = (await invokedArgs(page, 'get_file_transfer_history')).length;
      await transfer(page, progress(sent.id, 'a.bin', 1000));
      await transfer(page, { ...progress(sent.id, 'a.bin', 1000), status: 'failed', error: 'late' });
      await page.clock.runFor(100);
      await nextFrames(page);
      assert.equal(await page.getByTestId('ft-row').count(), 0);
      assert.ok(!(await noticeTexts(page)).some((t) => t.includes('late')), 'a second final report raised a notice');
      assert.equal((await invokedArgs(page, 'get_file_transfer_history')).length, historyReads);

      // All ten send slots are free again.
      await page.getByTestId('ft-drop-zone').click();
      const picks = await waitInvoked(page, 'select_transfer_files', 2);
      assert.deepEqual(picks[1], { maxFiles: 10 });
      const sends = await waitInvoked(page, 'send_file_by_path', 2);
      await transfer(page, { ...progress(sends[1].id, 'a.bin', 1000), status: 'completed' });
      await eventually(async () => (await page.getByTestId('ft-row').count()) === 0);

      // Nothing runs: Disconnect ends the session at once.
      await page.getByTestId('cross-step-disconnect').click();
      await waitInvoked(page, 'rdp_disconnect');
      assert.equal(await page.getByTestId('cross-disconnect-confirm').count(), 0);
      await page.getByTestId('cross-panel').waitFor();
      assert.deepEqual(pageErrors, []);
    } finally {
      await context.close();
    }
  });
});

describe('a cancel the back end answers false', () => {
  test('every catalogue words the failure', () => {
    for (const code of ['zh-CN', 'en-US', 'ja-JP', 'ko-KR']) {
      for (const key of ['cross.file_transfer.cancel_failed_title', 'cross.file_transfer.cancel_failed_desc']) {
        assert.ok(typeof uiText(code, key) === 'string' && uiText(code, key).trim(), `${code} lacks ${key}`);
      }
    }
  });

  // Sends f1.bin, shows it 300 bytes in, and asks to cancel it with the back end's answer held.
  async function sendFirstAndHoldItsCancel(page) {
    await page.getByTestId('ft-drop-zone').click();
    const [first] = await waitInvoked(page, 'send_file_by_path');
    await transfer(page, progress(first.id, 'f1.bin', 300));
    await page.evaluate(() => window.__hold('cancel_file_transfer'));
    await page.getByTestId('ft-row').first().getByTestId('ft-row-delete').click();
    await eventually(async () => (await rowStates(page))[0] === 'f1.bin:cancelling');
    return first;
  }

  test('zh-CN: the final report came while cancelling: a notification says so, the row goes and the next file starts', async () => {
    const files = [1, 2].map((i) => ({ path: `/home/u/f${i}.bin`, name: `f${i}.bin` }));
    const { context, page } = await openFileTab({ pickedFiles: files });
    try {
      const first = await sendFirstAndHoldItsCancel(page);
      await transfer(page, { ...progress(first.id, 'f1.bin', 300), status: 'cancelled' });
      await page.evaluate(() => window.__release('cancel_file_transfer', false));
      await eventually(async () => (await noticeTexts(page)).some((t) => t.includes(uiText('zh-CN', 'cross.file_transfer.cancel_failed_title'))));
      const notice = (await noticeTexts(page)).find((t) => t.includes(uiText('zh-CN', 'cross.file_transfer.cancel_failed_title')));
      assert.ok(notice.includes(uiText('zh-CN', 'cross.file_transfer.cancel_failed_desc')));
      const sends = await waitInvoked(page, 'send_file_by_path', 2);
      assert.equal(sends[1].name, 'f2.bin');
      await eventually(async () => JSON.stringify(await rowStates(page)) === JSON.stringify(['f2.bin:send']));
    } finally {
      await context.close();
    }
  });

  for (const code of ['en-US', 'ja-JP', 'ko-KR']) {
    test(`${code}: no final report yet: a notification says so and the row keeps following the transfer`, async () => {
      const files = [1, 2].map((i) => ({ path: `/home/u/f${i}.bin`, name: `f${i}.bin` }));
      const { context, page } = await openFileTab({ preference: code, pickedFiles: files }, { locale: code });
      try {
        const first = await sendFirstAndHoldItsCancel(page);
        await page.evaluate(() => window.__release('cancel_file_transfer', false));
        const title = uiText(code, 'cross.file_transfer.cancel_failed_title');
        await eventually(async () => (await noticeTexts(page)).some((t) => t.includes(title)));
        assert.ok((await noticeTexts(page)).find((t) => t.includes(title)).includes(uiText(code, 'cross.file_transfer.cancel_failed_desc')));
        await eventually(async () => (await rowStates(page))[0] === 'f1.bin:send');
        assert.ok(await page.getByTestId('ft-row-delete').first().isEnabled(), 'Delete is offered again');

        // The row is not removed 600 ms later; it follows its reports, and the queue waits for its end.
        await transfer(page, progress(first.id, 'f1.bin', 600));
        await page.clock.runFor(1000);
        await nextFrames(page);
        assert.deepEqual(await rowStates(page), ['f1.bin:send', 'f2.bin:queued']);
        assert.match(await page.getByTestId('ft-row-progress').first().textContent(), /^\s*60%/);
        assert.equal((await invokedArgs(page, 'send_file_by_path')).length, 1);
        await transfer(page, { ...progress(first.id, 'f1.bin', 1000), status: 'completed' });
        const sends = await waitInvoked(page, 'send_file_by_path', 2);
        assert.equal(sends[1].name, 'f2.bin');
      } finally {
        await context.close();
      }
    });
  }
});

describe('timers go with their owner', () => {
  test('the file tab\'s 600 ms and 60 s cancellation timers are cleared when the tab goes', async () => {
    const { context, page } = await openFileTab({ pickedFiles: [{ path: '/home/u/a.bin', name: 'a.bin' }] }, { beforeLoad: probeTimeouts });
    try {
      await page.getByTestId('ft-drop-zone').click();
      await waitInvoked(page, 'send_file_by_path');
      await page.getByTestId('ft-row').first().getByTestId('ft-row-delete').click();
      await waitInvoked(page, 'cancel_file_transfer');
      await eventually(async () => (await pendingTimeouts(page, 600)) === 1 && (await pendingTimeouts(page, 60000)) === 1);
      await page.getByTestId('cross-tab-settings').click();
      await page.getByTestId('ft-drop-zone').waitFor({ state: 'detached' });
      assert.equal(await pendingTimeouts(page, 600), 0);
      assert.equal(await pendingTimeouts(page, 60000), 0);
    } finally {
      await context.close();
    }
  });

  test('once discovery stops, known addresses keep no 15 s expiry timer, also after a cancelled request; switched on again, the silent ones expire', async () => {
    const { context, page } = await openCross({}, probeTimeouts);
    try {
      await page.getByTestId('cross-scan-switch').click();
      await waitInvoked(page, 'switch_rdp_scan');
      await rdp(page, 'Discover', peerAnnouncement());
      await rdp(page, 'Discover', peerAnnouncement({ addr: '10.2.0.2', network_type: 'wifi' }));
      await page.getByTestId('cross-device-row').waitFor();
      assert.equal(await pendingTimeouts(page, 15000), 2);
      await page.getByTestId('cross-scan-stop').click();
      await eventually(async () => (await invokedArgs(page, 'switch_rdp_scan')).length === 2);
      await page.clock.runFor(60000);
      assert.equal(await pendingTimeouts(page, 15000), 0, 'an expiry timer re-arms itself while discovery is off');
      assert.equal(await page.getByTestId('cross-device-row').count(), 1, 'nothing expires while discovery is off');

      // A request cancelled by the user leaves discovery off: nothing expires.
      await page.getByTestId('cross-device-connect').click();
      await page.getByTestId('cross-request-cancel').click();
      await waitInvoked(page, 'rdp_cancel_pairing');
      await page.clock.runFor(60000);
      await nextFrames(page);
      assert.equal((await invokedArgs(page, 'switch_rdp_scan')).length, 2, 'Cancel switched discovery on');
      assert.equal(await pendingTimeouts(page, 15000), 0);
      assert.equal(await page.getByTestId('cross-device-row').count(), 1);

      // The back end's reset switches discovery on with the list kept: both addresses get 15 s from then.
      await rdp(page, 'PeerDisconnected', 'local_disconnect');
      await page.getByTestId('cross-scan-stop').waitFor();
      assert.equal(await pendingTimeouts(page, 15000), 2);
      await page.clock.runFor(14900);
      await nextFrames(page);
      assert.equal(await page.getByTestId('cross-device-row').count(), 1);
      await page.clock.runFor(200);
      await eventually(async () => (await page.getByTestId('cross-device-row').count()) === 0);
    } finally {
      await context.close();
    }
  });
});

describe('session and discovery against late answers', () => {
  test('an incoming session made while our request is pending: the request\'s countdown never ends that session', async () => {
    const { context, page } = await openCross();
    try {
      await page.getByTestId('cross-scan-switch').click();
      await rdp(page, 'Discover', peerAnnouncement());
      await page.getByTestId('cross-device-connect').click();
      await waitInvoked(page, 'rdp_connect');
      await page.getByTestId('cross-request-dialog').waitFor();
      await page.clock.runFor(10000);
      await rdp(page, 'LocalPairAccepted', { pair: pairRequest(), trusted: false, trust_uuid: null });
      await page.getByTestId('cross-connected-view').waitFor();
      assert.equal(await page.getByTestId('cross-request-dialog').count(), 0);
      const scans = (await invokedArgs(page, 'switch_rdp_scan')).length;
      for (let i = 0; i < 12; i++) await page.clock.runFor(10000);
      await nextFrames(page);
      assert.deepEqual(await invokedArgs(page, 'rdp_cancel_pairing'), []);
      assert.deepEqual(await invokedArgs(page, 'rdp_disconnect'), []);
      assert.equal((await invokedArgs(page, 'switch_rdp_scan')).length, scans, 'discovery was switched during the session');
      assert.equal(await page.getByTestId('cross-connected-view').count(), 1);
      const failed = ['conn_req_err', 'no_answer'].map((name) => uiText('zh-CN', `cross.notification.${name}`));
      assert.ok(!(await noticeTexts(page)).some((t) => failed.some((text) => t.includes(text))));
      // The session made, a confirmation of the abandoned request changes nothing.
      await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11' });
      await page.clock.runFor(100);
      await nextFrames(page);
      assert.deepEqual(await invokedArgs(page, 'rdp_complete_connection'), []);
      assert.equal((await lastState(page)).connection_role, 'passive');
    } finally {
      await context.close();
    }
  });

  test('a history answer never switches discovery on after the user switched it off; the start-up read still does', async () => {
    const { context, page } = await openCross({
      automaticDevice: PEER_ID,
      history: [
        historyRecord({ connection_type: 'passive', trusted: true, trust_uuid: 'issued-here-auto' }),
        historyRecord({ connection_type: 'active', trust_uuid: 'cred-auto' }),
        historyRecord({ device_id: OTHER_ID, name: 'other-pc', addr: '10.1.0.7', connection_type: 'passive', trusted: true, trust_uuid: 'issued-here-other' }),
      ],
    });
    try {
      assert.deepEqual(await waitInvoked(page, 'switch_rdp_scan'), [{ flag: true }], 'the start-up read switches discovery on');
      await page.getByTestId('cross-scan-switch').click();
      await eventually(async () => (await invokedArgs(page, 'switch_rdp_scan')).length === 2);
      // A request from the other trusted computer with a wrong token is written to the history as
      // untrusted; that history answer must leave discovery off.
      await rdp(page, 'RequestPair', pairRequest({ addr: '10.1.0.7', device_id: OTHER_ID, name: 'other-pc', trust_uuid: 'wrong' }));
      await waitInvoked(page, 'record_rdp_connection_history');
      await eventually(async () => (await lastState(page)).settings.trusted_device_count === 1);
      await page.clock.runFor(100);
      await nextFrames(page);
      assert.deepEqual(await invokedArgs(page, 'switch_rdp_scan'), [{ flag: true }, { flag: false }]);
      assert.equal(await page.locator('[data-testid=cross-scan-switch].primary').count(), 1, 'shown as off');
    } finally {
      await context.close();
    }
  });

  test('the connected peer renames itself: the file tab shows the new name', async () => {
    const { context, page } = await openFileTab();
    try {
      await transfer(page, { ...progress('in-1', 'peer.txt', 10), direction: 'receive', path: '' });
      await eventually(async () => (await page.getByTestId('ft-row').first().textContent()).includes('peer-pc'));
      await rdp(page, 'Discover', peerAnnouncement({ name: 'peer-pc-renamed' }));
      await page.clock.runFor(100);
      await eventually(async () => (await page.getByTestId('ft-row').first().textContent()).includes('peer-pc-renamed'));
      await page.getByTestId('cross-tab-active').click();
      await eventually(async () => (await page.getByTestId('cross-connected-view').textContent()).includes('peer-pc-renamed'));
      // The session keeps its address.
      await rdp(page, 'Discover', peerAnnouncement({ addr: '10.2.0.2', network_type: 'ethernet', name: 'peer-pc-renamed' }));
      await page.clock.runFor(100);
      await eventually(async () => (await lastState(page)).device?.name === 'peer-pc-renamed');
      assert.equal((await lastState(page)).device.addr, '10.1.0.2');
    } finally {
      await context.close();
    }
  });
});
