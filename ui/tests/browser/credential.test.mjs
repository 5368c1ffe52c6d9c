// Where a trust credential may go. The credential peer-pc issued to this computer is stored with
// the address of the session that made or last confirmed that trust (10.1.0.2 here); announcements
// carry device ids that anyone on the network can read and repeat. A stranger at 10.6.6.6 announces
// peer-pc's id on "ethernet", which the list prefers: it never gets the credential, an automatic
// request or the trust. One computer that moves connects again by itself: the side that sees its
// peer at an unknown address waits, the side that sees it at the stored address asks. Every test
// runs on the paused page clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { PEER_ID, historyRecord, pairRequest, peerAnnouncement } from './connected-helpers.mjs';
import { answersSettled, eventually, invokedArgs, rdp, uiText, waitInvoked } from './harness.mjs';
import { useServerAndBrowser } from './setup.mjs';
import {
  MUTUAL_RECORDS,
  announceAt,
  automatic,
  connectByHand,
  count,
  mutual,
  openCrossPaused as openCross,
  peerRecords,
  recordsAt,
  settle,
} from './auto-connect-helpers.mjs';

useServerAndBrowser();

const REAL = { addr: '10.1.0.2', network_type: 'wifi', interface_name: 'wlan0' };
const STRANGER = { addr: '10.6.6.6', network_type: 'ethernet', interface_name: 'eth0', name: 'not-peer-pc', session_id: '666' };
const MOVED = { addr: '10.3.0.2', network_type: 'ethernet', interface_name: 'eth0' };

const PRINTER_ID = '55555555-5555-4555-8555-555555555555';
const OTHER_ID = '66666666-6666-4666-8666-666666666666';
const zh = (key) => uiText('zh-CN', key);

async function lastState(page) {
  return (await invokedArgs(page, 'sync_rdp_web_state')).at(-1).state;
}

/** The connected view's peer: name, address and tag as shown. */
async function shownPeer(page) {
  const text = async (id) => (await page.getByTestId(id).textContent()).trim();
  return [await text('cross-step-peer'), await text('cross-step-peer-addr'), await text('cross-step-peer-tag')];
}


describe('a stranger announcing a trusted device\'s id', () => {
  test('by hand: the stored address is asked first, with the credential, and stays the row\'s address; the stranger is asked after it without; with the real computer away, only an ordinary request goes', async () => {
    const { context, page } = await openCross({ history: mutual });
    try {
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [REAL, STRANGER], 7);
      // Ethernet heard for 7 s would replace Wi-Fi in the row: not the address the trust was made with.
      assert.equal((await page.getByTestId('cross-device-addr').textContent()).trim().split(' ')[0], '10.1.0.2');
      await page.getByTestId('cross-device-connect').click();
      const [first] = await waitInvoked(page, 'rdp_connect');
      assert.deepEqual(first, { addr: '10.1.0.2', trustUuid: 'cred-auto', automatic: false, dir: 'Right' });
      await page.clock.runFor(59000);
      const connects = await waitInvoked(page, 'rdp_connect', 2);
      assert.deepEqual(connects[1], { addr: '10.6.6.6', automatic: false, dir: 'Right' });
      await page.getByTestId('cross-request-cancel').click();
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });

      // The real computer is away: its address leaves the list 15 s after its last announcement.
      await announceAt(page, [STRANGER], 16);
      await page.getByTestId('cross-device-connect').click();
      const all = await waitInvoked(page, 'rdp_connect', 3);
      assert.deepEqual(all[2], { addr: '10.6.6.6', automatic: false, dir: 'Right' });
      assert.equal(all.filter((c) => c.trustUuid).length, 1, 'the credential went out more than once');
    } finally {
      await context.close();
    }
  });

  test('a device paired without trust has no stored address: its row and a request follow the links\' priority, and it is known wherever it answers', async () => {
    const untrusted = [historyRecord(), historyRecord({ connection_type: 'passive', trusted: false })];
    for (const record of untrusted) {
      const { context, page } = await openCross({ history: [record] });
      try {
        await page.getByTestId('cross-scan-switch').click();
        await announceAt(page, [REAL, MOVED], 7);
        assert.equal((await page.getByTestId('cross-device-addr').textContent()).trim().split(' ')[0], '10.3.0.2');
        await page.getByTestId('cross-device-connect').click();
        const [first] = await waitInvoked(page, 'rdp_connect');
        assert.deepEqual(first, { addr: '10.3.0.2', automatic: false, dir: 'Right' });
        assert.equal(await page.getByTestId('cross-request-elsewhere').count(), 0, record.connection_type);
        await rdp(page, 'RequestConfirm', { addr: '10.3.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11' });
        const [written] = await waitInvoked(page, 'record_rdp_connection_history');
        assert.deepEqual([written.device.device_id, written.device.addr], [PEER_ID, '10.3.0.2'], record.connection_type);
      } finally {
        await context.close();
      }
    }
  });

  test('automatic, the real computer away: the stranger is neither asked about nor sent a request, and its confirmation makes no session', async () => {
    const { context, page } = await openCross(automatic);
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      await announceAt(page, [STRANGER], 5);
      assert.equal(await count(page, 'rdp_should_initiate_automatic'), 0);
      assert.equal(await count(page, 'rdp_connect'), 0, 'an automatic request went to the stranger');
      // The stranger "confirms" a request of ours all the same.
      await rdp(page, 'RequestConfirm', { addr: '10.6.6.6', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11', trust_uuid: 'stranger-token' });
      await settle(page);
      assert.equal(await page.getByTestId('cross-connected-view').count(), 0, 'a session with the stranger');
      assert.equal(await count(page, 'record_rdp_connection_history'), 0, 'the stranger\'s token was stored');
    } finally {
      await context.close();
    }
  });

  test('automatic, the real computer on Wi-Fi: asked about and requested at its stored address, the stranger on Ethernet never', async () => {
    const { context, page } = await openCross(automatic);
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      // The stranger is heard first, and for long enough to be the address in use.
      await announceAt(page, [STRANGER], 6);
      await announceAt(page, [STRANGER, REAL], 1);
      const [connect] = await waitInvoked(page, 'rdp_connect');
      assert.deepEqual(connect, { addr: '10.1.0.2', trustUuid: 'cred-auto', automatic: true, dir: 'Right' });
      assert.deepEqual(await invokedArgs(page, 'rdp_should_initiate_automatic'), [{ addr: '10.1.0.2' }]);
      // Unanswered for its 59 s, the automatic request ends: it tries no other address.
      await page.clock.runFor(59000);
      await waitInvoked(page, 'rdp_cancel_pairing');
      await answersSettled(page);
      await settle(page);
      assert.deepEqual((await invokedArgs(page, 'rdp_connect')).map((c) => c.addr), ['10.1.0.2']);
    } finally {
      await context.close();
    }
  });

  test('a request from another address without the trust\'s token is asked like any request, and the trust stays', async () => {
    const { context, page } = await openCross({ ...automatic, history: mutual });
    try {
      for (const fields of [{ trust_uuid: 'forged' }, { trust_uuid: undefined }, { trust_uuid: 'forged', automatic: true }]) {
        await rdp(page, 'RequestPair', pairRequest({ addr: '10.6.6.6', ...fields }));
        await settle(page);
        await rdp(page, 'LocalPairRejected', '10.6.6.6');
      }
      await settle(page);
      // The automatic one is refused as always; none is accepted, none withdraws the trust.
      assert.deepEqual(await invokedArgs(page, 'rdp_reject'), [{ addr: '10.6.6.6', trustUuid: 'forged' }]);
      assert.equal(await count(page, 'rdp_confirm'), 0);
      assert.equal(await count(page, 'record_rdp_connection_history'), 0, 'the trust was withdrawn');
      // The real computer still connects by its trust.
      await rdp(page, 'RequestPair', pairRequest({ trust_uuid: 'issued-here-auto' }));
      await page.getByTestId('cross-connected-view').waitFor();
    } finally {
      await context.close();
    }
  });
});

describe('one computer moves to another address', () => {
  test('the side that hears its peer at an unknown address sends nothing; the peer\'s request with our token is accepted there and both records move with it', async () => {
    const { context, page } = await openCross({ ...automatic, answers: { rdp_should_initiate_automatic: false } });
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      // Heard once at the stored address (told the peer starts), then only at its new one: the old
      // address is still listed, but nobody answers there.
      await announceAt(page, [REAL], 1);
      await announceAt(page, [MOVED], 5);
      assert.deepEqual(await invokedArgs(page, 'rdp_should_initiate_automatic'), [{ addr: '10.1.0.2' }]);
      assert.equal(await count(page, 'rdp_connect'), 0, 'a request went out on an announcement from an unknown address');
      await rdp(page, 'RequestPair', pairRequest({ addr: '10.3.0.2', automatic: true, trust_uuid: 'issued-here-auto' }));
      const [confirm] = await waitInvoked(page, 'rdp_confirm');
      assert.equal(confirm.addr, '10.3.0.2');
      await page.getByTestId('cross-connected-view').waitFor();
      await eventually(async () => (await recordsAt(page, '10.3.0.2')).sort().join() === 'active,passive');
      assert.deepEqual(await recordsAt(page, '10.1.0.2'), []);
    } finally {
      await context.close();
    }
  });

  test('the side that hears its peer at the stored address asks after two announcement intervals though the tie-break names the peer; crossed requests end in one session', async () => {
    const { context, page } = await openCross({ ...automatic, answers: { rdp_should_initiate_automatic: false } });
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      // Heard at t, t + 1 s and t + 1.999 s: the peer has not had its two intervals yet; at t + 2 s it has.
      for (const wait of [1000, 999, 1]) {
        await rdp(page, 'Discover', peerAnnouncement(REAL));
        await answersSettled(page);
        assert.equal(await count(page, 'rdp_connect'), 0, 'asked before the peer had its turn');
        await page.clock.runFor(wait);
      }
      await rdp(page, 'Discover', peerAnnouncement(REAL));
      const [connect] = await waitInvoked(page, 'rdp_connect');
      assert.deepEqual(connect, { addr: '10.1.0.2', trustUuid: 'cred-auto', automatic: true, dir: 'Right' });
      // The peer asked at the same moment: each back end refused the other's request as busy.
      await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'cred-auto', reason: 'busy' });
      await settle(page);
      // The peer asks again at its next announcement; this side waits its turn meanwhile.
      await announceAt(page, [REAL], 1);
      await rdp(page, 'RequestPair', pairRequest({ automatic: true, trust_uuid: 'issued-here-auto' }));
      await page.getByTestId('cross-connected-view').waitFor();
      assert.equal(await count(page, 'rdp_connect'), 1, 'a second request crossed the peer\'s again');
      assert.equal(await count(page, 'rdp_confirm'), 1);
    } finally {
      await context.close();
    }
  });
});

describe('a computer that proved nothing is not the device it names', () => {
  test('by hand, the stored address silent: the request says where it went next; the stranger\'s confirmation makes an untrusted session that stores nothing and brings no automatic request', async () => {
    const { context, page } = await openCross({ ...automatic, answers: { rdp_should_initiate_automatic: false } });
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      // Heard once at both addresses (told the peer starts), then the user asks by hand at once.
      await announceAt(page, [REAL, STRANGER], 1);
      await page.getByTestId('cross-device-connect').click();
      const [first] = await waitInvoked(page, 'rdp_connect');
      assert.deepEqual(first, { addr: '10.1.0.2', trustUuid: 'cred-auto', automatic: false, dir: 'Right' });
      await page.getByTestId('cross-request-addr').filter({ hasText: '10.1.0.2' }).waitFor();
      assert.equal(await page.getByTestId('cross-request-elsewhere').count(), 0);
      await page.clock.runFor(59000);
      const connects = await waitInvoked(page, 'rdp_connect', 2);
      assert.deepEqual(connects[1], { addr: '10.6.6.6', automatic: false, dir: 'Right' });
      await page.getByTestId('cross-request-addr').filter({ hasText: '10.6.6.6' }).waitFor();
      await page.getByTestId('cross-request-elsewhere').filter({ hasText: zh('cross.scan.other_address') }).waitFor();

      await rdp(page, 'RequestConfirm', { addr: '10.6.6.6', device_id: PEER_ID, name: 'Stranger OS', os_info: 'Stranger OS', trust_uuid: 'stranger-token' });
      await page.getByTestId('cross-connected-view').waitFor();
      assert.deepEqual(await shownPeer(page), ['Stranger OS', '10.6.6.6', zh('cross.step.connected')]);
      const state = await eventually(async () => {
        const s = await lastState(page);
        return s.connected && s;
      });
      assert.equal(state.trusted, false);
      assert.equal(state.has_trust_credential, false);
      await settle(page);
      // Its trust would take peer-pc's place: none is offered.
      assert.equal(await page.getByTestId('cross-step-trust').count(), 0);
      assert.equal(await count(page, 'record_rdp_connection_history'), 0, 'the stranger\'s session was recorded');
      assert.deepEqual(await peerRecords(page), MUTUAL_RECORDS);

      // The user ends it: that holds nothing for peer-pc, and afterwards only peer-pc's stored address
      // gets an automatic request, with our credential.
      await page.getByTestId('cross-step-disconnect').click();
      await page.getByTestId('cross-panel').waitFor();
      await announceAt(page, [STRANGER], 4);
      assert.equal(await count(page, 'rdp_connect'), 2, 'an automatic request went to the stranger');
      await announceAt(page, [REAL, STRANGER], 3);
      const all = await waitInvoked(page, 'rdp_connect', 3);
      assert.deepEqual(all.slice(2), [{ addr: '10.1.0.2', trustUuid: 'cred-auto', automatic: true, dir: 'Right' }]);
    } finally {
      await context.close();
    }
  });

  test('"printer" naming peer-pc\'s id in its confirmation: the answer is recorded under printer (nowhere when it announced no id), and peer-pc\'s automatic request is still accepted', async () => {
    // [the id printer announced, the id its confirmation names, the id the answer is recorded under]
    const cases = [
      [PRINTER_ID, PEER_ID, PRINTER_ID],
      [undefined, PEER_ID, undefined],
      [PRINTER_ID, OTHER_ID, PRINTER_ID],
    ];
    for (const [announced, named, recorded] of cases) {
      const { context, page } = await openCross(automatic);
      try {
        await waitInvoked(page, 'switch_rdp_scan');
        await announceAt(page, [{ ...STRANGER, device_id: announced, name: 'printer', os_info: 'Printer OS' }], 1);
        await page.getByTestId('cross-device-connect').click();
        assert.deepEqual(await waitInvoked(page, 'rdp_connect'), [{ addr: '10.6.6.6', automatic: false, dir: 'Right' }]);
        await rdp(page, 'RequestConfirm', { addr: '10.6.6.6', device_id: named, name: 'printer', os_info: 'Printer OS' });
        await page.getByTestId('cross-connected-view').waitFor();
        const [completed] = await waitInvoked(page, 'rdp_complete_connection');
        assert.equal(completed.deviceId, recorded);
        await settle(page);
        const records = await invokedArgs(page, 'record_rdp_connection_history');
        assert.deepEqual(records.map((r) => [r.device.device_id, r.device.addr]), recorded ? [[recorded, '10.6.6.6']] : []);
        assert.deepEqual(await peerRecords(page), MUTUAL_RECORDS);
        await rdp(page, 'PeerDisconnected', 'network_timeout');
        await page.getByTestId('cross-panel').waitFor();
        await rdp(page, 'RequestPair', pairRequest({ automatic: true, trust_uuid: 'issued-here-auto' }));
        await page.getByTestId('cross-connected-view').waitFor();
        assert.equal(await count(page, 'rdp_reject'), 0);
      } finally {
        await context.close();
      }
    }
  });

  test('a session with the stranger claiming peer-pc, asked by it or by this computer: untrusted, withdraws and stores nothing, offers no Trust, and never stores the credential it offers', async () => {
    const PRINTER = { name: 'printer', os_info: 'Printer OS' };
    const ways = {
      'the stranger asks and is accepted in the window': async (page) => {
        const request = pairRequest({ addr: '10.6.6.6', ...PRINTER });
        await rdp(page, 'RequestPair', request);
        await settle(page);
        await rdp(page, 'LocalPairAccepted', { pair: request, trusted: false, trust_uuid: null });
        await page.getByTestId('cross-connected-view').waitFor();
        await rdp(page, 'TrustUpdate', { addr: '10.6.6.6', trust_uuid: 'printer-cred' });
      },
      'this computer asks it by hand': async (page) => {
        await page.getByTestId('cross-scan-switch').click();
        await announceAt(page, [{ ...STRANGER, ...PRINTER }], 1);
        await page.getByTestId('cross-device-connect').click();
        await waitInvoked(page, 'rdp_connect');
        await rdp(page, 'RequestConfirm', { addr: '10.6.6.6', device_id: PEER_ID, ...PRINTER, trust_uuid: 'printer-cred' });
        await page.getByTestId('cross-connected-view').waitFor();
      },
    };
    for (const [way, connect] of Object.entries(ways)) {
      const { context, page } = await openCross({ history: mutual });
      try {
        await connect(page);
        await settle(page);
        assert.deepEqual(await shownPeer(page), ['printer', '10.6.6.6', zh('cross.step.connected')], way);
        // Its credential is not stored, and its trust would take peer-pc's place: none is offered.
        assert.equal(await page.getByTestId('cross-step-trust').count(), 0, way);
        await rdp(page, 'TrustUpdate', { addr: '10.6.6.6', trust_uuid: 'printer-cred-2' });
        await settle(page);
        assert.equal(await count(page, 'record_rdp_connection_history'), 0, `${way}: peer-pc's records were written`);
        assert.deepEqual(await peerRecords(page), MUTUAL_RECORDS);
      } finally {
        await context.close();
      }
    }
  });

  test('peer-pc trusts this computer, which does not trust it: a computer naming it from elsewhere is taken for it, and only its own session stores what it offers', async () => {
    // peer-pc gave this computer a credential at 10.1.0.2; this computer does not trust it, so it
    // has nothing to prove: a computer naming it at 10.6.6.6 may be peer-pc that moved.
    const { context, page } = await openCross({ history: [historyRecord({ connection_type: 'active', trust_uuid: 'cred-auto' })] });
    try {
      const accept = async (request) => {
        await rdp(page, 'RequestPair', request);
        await settle(page);
        await rdp(page, 'LocalPairAccepted', { pair: request, trusted: false, trust_uuid: null });
        await page.getByTestId('cross-connected-view').waitFor();
      };
      await accept(pairRequest({ addr: '10.6.6.6', name: 'printer' }));
      assert.equal(await page.getByTestId('cross-step-trust').count(), 1, 'no Trust for a device trusted nowhere');
      await rdp(page, 'TrustUpdate', { addr: '10.6.6.6', trust_uuid: 'printer-cred' });
      await eventually(async () => (await peerRecords(page))[0]?.[2] === 'printer-cred');
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.getByTestId('cross-panel').waitFor();
      // A credential offered after its session ended is nobody's.
      await rdp(page, 'TrustUpdate', { addr: '10.6.6.6', trust_uuid: 'late-cred' });
      // peer-pc, at 10.1.0.2, is trusted by the user: its trust is stored there, the credential as it was.
      await accept(pairRequest());
      await page.getByTestId('cross-step-trust').click();
      const [{ trustUuid }] = await waitInvoked(page, 'rdp_trust_current_peer');
      await eventually(async () => (await peerRecords(page))[0]?.[2] === trustUuid);
      await settle(page);
      assert.deepEqual(await peerRecords(page), [
        ['passive', '10.1.0.2', trustUuid, true],
        ['active', '10.6.6.6', 'printer-cred', false],
      ]);
    } finally {
      await context.close();
    }
  });

  test('the stranger\'s announcements rename neither peer-pc\'s row nor the peer of a session with it', async () => {
    const { context, page } = await openCross({ history: [historyRecord({ trust_uuid: 'cred-auto' })] });
    try {
      await page.getByTestId('cross-scan-switch').click();
      const renamed = { ...STRANGER, name: 'Stranger OS', os_info: 'Stranger OS', screen_resolution: { width: 640, height: 480 } };
      await announceAt(page, [REAL, renamed], 1);
      assert.equal((await page.locator('[data-testid="cross-device-row"] .name').textContent()).trim(), 'peer-pc');
      await connectByHand(page);
      await announceAt(page, [REAL, renamed], 1);
      assert.deepEqual(await shownPeer(page), ['peer-pc', '10.1.0.2', zh('cross.step.connected')]);
      const state = await lastState(page);
      assert.deepEqual([state.device.name, state.device.os_info], ['peer-pc', 'Windows 11']);
      await page.getByTestId('cross-step-trust').click();
      const records = await waitInvoked(page, 'record_rdp_connection_history', 2);
      assert.deepEqual([records[1].device.connection_type, records[1].device.name, records[1].device.os_info], ['passive', 'peer-pc', 'Windows 11']);
    } finally {
      await context.close();
    }
  });

  test('only peer-pc lifts its refusal of our automatic request: a new session id announced by the stranger brings no second request', async () => {
    const { context, page } = await openCross(automatic);
    try {
      await waitInvoked(page, 'switch_rdp_scan');
      await announceAt(page, [REAL], 1);
      await waitInvoked(page, 'rdp_connect');
      await rdp(page, 'RequestReject', { addr: '10.1.0.2', trust_uuid: 'cred-auto' });
      await settle(page);
      await announceAt(page, [REAL, STRANGER, { ...STRANGER, session_id: '667' }], 3);
      assert.equal(await count(page, 'rdp_connect'), 1, 'the stranger lifted the refusal');
      await announceAt(page, [{ ...REAL, session_id: '100-2' }], 1);
      const connects = await waitInvoked(page, 'rdp_connect', 2);
      assert.deepEqual(connects[1], { addr: '10.1.0.2', trustUuid: 'cred-auto', automatic: true, dir: 'Right' });
    } finally {
      await context.close();
    }
  });

  test('one computer moved: the one that stayed asks it at its new address without the token, and that request without a token withdraws no trust on the other side', async () => {
    const { context, page } = await openCross({ history: mutual });
    try {
      // This computer stayed; peer-pc moved to 10.3.0.2 and is asked there by hand, without the token.
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [MOVED], 1);
      await page.getByTestId('cross-device-connect').click();
      assert.deepEqual(await waitInvoked(page, 'rdp_connect'), [{ addr: '10.3.0.2', automatic: false, dir: 'Right' }]);
      await page.getByTestId('cross-request-cancel').click();
      await page.getByTestId('cross-request-dialog').waitFor({ state: 'detached' });
      // The same request as the moved computer receives it: from peer-pc's stored address, without
      // a token. Nobody answers the window; its countdown rejects it.
      await rdp(page, 'RequestPair', pairRequest());
      await settle(page);
      await rdp(page, 'LocalPairRejected', '10.1.0.2');
      await settle(page);
      assert.equal(await count(page, 'record_rdp_connection_history'), 0, 'the trust was withdrawn');
      assert.deepEqual(await peerRecords(page), MUTUAL_RECORDS);
      // Still trusted both ways: peer-pc's next request with our token is accepted.
      await rdp(page, 'RequestPair', pairRequest({ trust_uuid: 'issued-here-auto' }));
      await page.getByTestId('cross-connected-view').waitFor();
    } finally {
      await context.close();
    }
  });
});
