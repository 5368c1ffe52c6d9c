// Automatic connection as two computers meet it over time: which side starts follows the addresses
// it compares (the peer's, where its credential is stored, and this computer's, after a network change),
// a busy peer's refusal holds nothing (a request by hand refused so says the peer is busy), a refusal is
// lifted by an automatic session with that peer, the page's cancels tell the peer why, and a "control
// has ended" notice goes once the session is back.
// Every test runs on the paused page clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  PEER_ID,
  openCross as openCrossPage,
  pairRequest,
  peerAnnouncement,
} from './connected-helpers.mjs';
import { answersSettled, eventually, invokedArgs, nextFrames, rdp, screenshot, uiText, waitInvoked } from './harness.mjs';
import { useServerAndBrowser } from './setup.mjs';
import {
  announce,
  announceAt,
  automatic,
  connectByHand,
  count,
  reconnectsAfterNetworkLoss,
  recordsAt,
  settle,
} from './auto-connect-helpers.mjs';

useServerAndBrowser();

const zh = (key) => uiText('zh-CN', key);

function openCross(config = {}) {
  return openCrossPage(config, { pausedClock: true });
}

describe('automatic connection over time', () => {
  const WIFI = { addr: '10.2.0.2', network_type: 'wifi', interface_name: 'wlan0' };
  const ETHERNET = { addr: '10.1.0.2', network_type: 'ethernet', interface_name: 'eth0' };

  /** The peer's automatic request from `addr`, carrying the token this computer issued to it. */
  async function provedAt(page, addr) {
    await rdp(page, 'RequestPair', pairRequest({ addr, automatic: true, trust_uuid: 'issued-here-auto' }));
    await page.getByTestId('cross-connected-view').waitFor();
    // The request proved the peer: its credential is stored with the new address too.
    await eventually(async () => (await recordsAt(page, addr)).length === 2);
  }

  test('which side starts is asked for the address the credential is stored with, and asked again once the peer proved itself at another one', async () => {
    const { context, page } = await openCross({ ...automatic, answers: { rdp_should_initiate_automatic: false } });
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      await announceAt(page, [ETHERNET], 1);
      assert.deepEqual(await invokedArgs(page, 'rdp_should_initiate_automatic'), [{ addr: '10.1.0.2' }]);
      assert.equal(await count(page, 'rdp_connect'), 0, 'this side started though the other one does');
      // The peer comes back on Wi-Fi and asks with our token: the trust follows it there, and
      // compared with that address this computer is the one that starts.
      await provedAt(page, '10.2.0.2');
      await page.evaluate(() => window.__setAnswer('rdp_should_initiate_automatic', true));
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.getByTestId('cross-panel').waitFor();
      await announceAt(page, [WIFI], 1);
      const [connect] = await waitInvoked(page, 'rdp_connect');
      assert.deepEqual([connect.addr, connect.trustUuid, connect.automatic], ['10.2.0.2', 'cred-auto', true]);
      assert.deepEqual(await invokedArgs(page, 'rdp_should_initiate_automatic'), [{ addr: '10.1.0.2' }, { addr: '10.2.0.2' }]);
    } finally {
      await context.close();
    }
  });

  test('an answered question is asked again when the peer comes back to its address: used on Ethernet, then on Wi-Fi, back on Ethernet', async () => {
    const { context, page } = await openCross({ ...automatic, answers: { rdp_should_initiate_automatic: false } });
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      await announceAt(page, [ETHERNET], 1);
      assert.deepEqual(await invokedArgs(page, 'rdp_should_initiate_automatic'), [{ addr: '10.1.0.2' }]);
      // Undocked: the peer proves itself on Wi-Fi, that session ends by itself, and it is heard
      // there: asked for Wi-Fi.
      await provedAt(page, '10.2.0.2');
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.getByTestId('cross-panel').waitFor();
      await announceAt(page, [WIFI], 1);
      assert.deepEqual(await invokedArgs(page, 'rdp_should_initiate_automatic'), [{ addr: '10.1.0.2' }, { addr: '10.2.0.2' }]);
      assert.equal(await count(page, 'rdp_connect'), 0, 'this side started though the other one does');
      // Docked again: the credential follows the peer back to Ethernet, where the question answered
      // before is asked afresh, and compared with it this computer is now the one that starts.
      await provedAt(page, '10.1.0.2');
      await page.evaluate(() => window.__setAnswer('rdp_should_initiate_automatic', true));
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.getByTestId('cross-panel').waitFor();
      await announceAt(page, [ETHERNET], 1);
      const [connect] = await waitInvoked(page, 'rdp_connect');
      assert.deepEqual([connect.addr, connect.trustUuid, connect.automatic], ['10.1.0.2', 'cred-auto', true]);
      assert.deepEqual(await invokedArgs(page, 'rdp_should_initiate_automatic'), [
        { addr: '10.1.0.2' },
        { addr: '10.2.0.2' },
        { addr: '10.1.0.2' },
      ]);
    } finally {
      await context.close();
    }
  });

  test('an answer asked for the address the peer used before starts nothing at the address it uses now', async () => {
    const { context, page } = await openCross(automatic);
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      await page.evaluate(() => window.__hold('rdp_should_initiate_automatic'));
      await announceAt(page, [ETHERNET], 1);
      await eventually(() => page.evaluate(() => window.__heldCount('rdp_should_initiate_automatic') === 1));
      // Meanwhile the peer proves itself on Wi-Fi, that session ends by itself, and the peer is
      // heard on Wi-Fi: the question for Wi-Fi goes out while the one for Ethernet is still open.
      await provedAt(page, '10.2.0.2');
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.getByTestId('cross-panel').waitFor();
      await announceAt(page, [WIFI], 1);
      await eventually(() => page.evaluate(() => window.__heldCount('rdp_should_initiate_automatic') === 2));
      await page.evaluate(() => window.__releaseFirst('rdp_should_initiate_automatic', true));
      await answersSettled(page);
      await settle(page);
      assert.equal(await count(page, 'rdp_connect'), 0, 'the answer about Ethernet started a request on Wi-Fi');
      await announceAt(page, [WIFI], 1);
      assert.equal(await count(page, 'rdp_connect'), 0, 'the answer about Ethernet was taken for Wi-Fi');
      assert.deepEqual(await invokedArgs(page, 'rdp_should_initiate_automatic'), [{ addr: '10.1.0.2' }, { addr: '10.2.0.2' }]);
    } finally {
      await context.close();
    }
  });

  test('this computer\'s addresses change: which side starts is asked again, and an answer asked before the change is dropped', async () => {
    const { context, page } = await openCross({ ...automatic, answers: { rdp_should_initiate_automatic: false } });
    const networkChanged = () => page.evaluate(() => window.__emitNotify({ evt_type: 'NetworkChanged', evt_data: null }));
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      await announce(page, 2);
      assert.equal(await count(page, 'rdp_should_initiate_automatic'), 1, 'the answer for the same address was not kept');
      assert.equal(await count(page, 'rdp_connect'), 0);

      // Asked again after the change; the answer of a question asked before it is not this computer's any more.
      await page.evaluate(() => window.__hold('rdp_should_initiate_automatic'));
      await networkChanged();
      await announce(page, 1);
      await eventually(() => page.evaluate(() => window.__heldCount('rdp_should_initiate_automatic') === 1));
      await networkChanged();
      await page.evaluate(() => window.__release('rdp_should_initiate_automatic', true));
      await settle(page);
      assert.equal(await count(page, 'rdp_connect'), 0, 'an answer from before the change started a request');

      await page.evaluate(() => window.__setAnswer('rdp_should_initiate_automatic', true));
      await announce(page, 1);
      const [connect] = await waitInvoked(page, 'rdp_connect');
      assert.equal(connect.automatic, true);
      assert.equal(await count(page, 'rdp_should_initiate_automatic'), 3);
    } finally {
      await context.close();
    }
  });

  test('a refusal because the peer was busy holds nothing: the next announcement asks again; any other refusal holds', async () => {
    const { context, page } = await openCross(automatic);
    try {
      await announce(page, 1);
      await waitInvoked(page, 'rdp_connect');
      await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'cred-auto', reason: 'busy' });
      await settle(page);
      assert.equal(await page.getByTestId('cross-request-dialog').count(), 0, 'a dialog for an automatic request');
      await announce(page, 1);
      await eventually(async () => (await count(page, 'rdp_connect')) === 2);
      await announce(page, 2);
      assert.equal(await count(page, 'rdp_connect'), 2, 'a request went over the pending one');
      // A refusal with any other reason, like one without (an older peer's), is the peer's refusal.
      await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'cred-auto', reason: 'user' });
      await settle(page);
      await announce(page, 3);
      assert.equal(await count(page, 'rdp_connect'), 2, 'the peer\'s refusal did not hold');
    } finally {
      await context.close();
    }
  });

  test('a peer that refuses because it is busy is said to be busy, in each language; the refusal holds nothing', async () => {
    for (const code of ['en-US', 'zh-CN', 'ja-JP', 'ko-KR']) {
      const { context, page } = await openCrossPage({ ...automatic, preference: code }, { pausedClock: true, locale: code });
      try {
        await answersSettled(page);
        await waitInvoked(page, 'switch_rdp_scan');
        // The question which side starts is still out: nothing automatic starts before our request by hand.
        await page.evaluate(() => window.__hold('rdp_should_initiate_automatic'));
        await rdp(page, 'Discover', peerAnnouncement());
        await eventually(() => page.evaluate(() => window.__heldCount('rdp_should_initiate_automatic') === 1));
        // A refusal with a reason other than "busy" is the peer's refusal, as before.
        for (const [reason, shown, text] of [
          ['user', 'cross-request-rejected', 'cross.scan.rejected'],
          ['busy', 'cross-request-busy', 'cross.scan.busy'],
        ]) {
          const before = (await invokedArgs(page, 'rdp_connect')).length;
          await page.getByTestId('cross-device-connect').click();
          const connect = (await waitInvoked(page, 'rdp_connect', before + 1))[before];
          assert.equal(connect.automatic, false);
          await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'cred-auto', reason });
          await page.getByTestId(shown).waitFor();
          assert.equal((await page.getByTestId(shown).textContent()).trim(), uiText(code, text), `${code}, ${reason}`);
          assert.equal(await page.locator('[data-testid="cross-request-dialog"] p.rejected').count(), 1, `${code}, ${reason}`);
          if (reason === 'busy') {
            await page.setViewportSize({ width: 800, height: 600 });
            await nextFrames(page);
            await screenshot(page, `cross-busy-${code}`);
          }
          await page.getByTestId('cross-request-close').click();
          await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
        }
        // Nothing holds: the answer that this side starts sends the automatic request.
        await page.evaluate(() => window.__release('rdp_should_initiate_automatic', true));
        await answersSettled(page);
        const connects = await waitInvoked(page, 'rdp_connect', 3);
        assert.equal(connects[2].automatic, true, code);
      } finally {
        await context.close();
      }
    }
  });

  test('an automatic session with the peer that refused us lifts the refusal: after a network time-out the next announcement asks it again', async () => {
    const { context, page } = await openCross(automatic);
    try {
      await announce(page, 1);
      await waitInvoked(page, 'rdp_connect');
      await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'cred-auto' });
      await settle(page);
      await announce(page, 2);
      assert.equal(await count(page, 'rdp_connect'), 1, 'the refused request was made again');
      // The peer's own automatic request is still answered: the session it makes is automatic.
      await rdp(page, 'RequestPair', pairRequest({ automatic: true, trust_uuid: 'issued-here-auto' }));
      await page.getByTestId('cross-connected-view').waitFor();
      assert.equal(await count(page, 'rdp_reject'), 0);
      await reconnectsAfterNetworkLoss(page);
    } finally {
      await context.close();
    }
  });

  test('the notice of an end nobody chose goes when a session with that device forms again; the peer\'s Disconnect keeps its notice', async () => {
    const { context, page } = await openCross(automatic);
    const lost = zh('cross.notification.network_lost');
    try {
      await announce(page, 1);
      await waitInvoked(page, 'rdp_connect');
      await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11', trust_uuid: 'cred-auto' });
      await page.getByTestId('cross-connected-view').waitFor();
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.getByText(lost).waitFor();
      await page.getByTestId('cross-panel').waitFor();
      // Seconds later the automatic session is back: "control has ended" is no longer true.
      await announce(page, 1);
      await eventually(async () => (await count(page, 'rdp_connect')) === 2);
      await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11', trust_uuid: 'cred-auto' });
      await page.getByTestId('cross-connected-view').waitFor();
      await page.getByText(lost).waitFor({ state: 'detached' });

      // The other user's Disconnect was their choice: its notice stays while a session by hand forms.
      await rdp(page, 'PeerDisconnected', 'peer_disconnect');
      await page.getByTestId('cross-panel').waitFor();
      await connectByHand(page);
      await nextFrames(page);
      assert.equal(await page.getByText(zh('cross.notification.peer_end')).count(), 1, 'the peer\'s Disconnect lost its notice');
    } finally {
      await context.close();
    }
  });
});

describe('the page\'s cancels', () => {
  test('a cancel says why: "unreachable" when every address failed, "expired" at the countdown\'s end, none for the user\'s Cancel', async () => {
    const { context, page } = await openCross({ answers: { rdp_connect: false } });
    try {
      await page.getByTestId('cross-scan-switch').click();
      await rdp(page, 'Discover', peerAnnouncement());
      await page.getByTestId('cross-device-connect').click();
      await page.getByText('连接请求发送失败').waitFor();
      assert.deepEqual(await waitInvoked(page, 'rdp_cancel_pairing'), [{ addr: '10.1.0.2', reason: 'unreachable' }]);

      await page.evaluate(() => window.__setAnswer('rdp_connect', true));
      await page.getByTestId('cross-device-connect').click();
      await page.getByTestId('cross-request-dialog').waitFor();
      await page.clock.runFor(59000);
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
      const cancels = await waitInvoked(page, 'rdp_cancel_pairing', 2);
      assert.deepEqual(cancels[1], { addr: '10.1.0.2', reason: 'expired' });

      // Silent for the countdown's 59 s, the computer left the list: it announces itself again.
      await rdp(page, 'Discover', peerAnnouncement());
      await page.getByTestId('cross-device-connect').click();
      await page.getByTestId('cross-request-dialog').waitFor();
      await page.getByTestId('cross-request-cancel').click();
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
      const all = await waitInvoked(page, 'rdp_cancel_pairing', 3);
      assert.deepEqual(all[2], { addr: '10.1.0.2' }, 'the user\'s Cancel said it was not the user\'s');
      await answersSettled(page);
      assert.equal((await invokedArgs(page, 'rdp_cancel_pairing')).length, 3, 'an attempt was cancelled twice');
    } finally {
      await context.close();
    }
  });
});
