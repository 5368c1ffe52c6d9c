// Who a computer is, as the page shows and records it: peer-pc is trusted at 10.1.0.2; a LAN
// stranger at 10.6.6.6 announces or names peer-pc's id; peer-pc after a move is at 10.3.0.2. A row,
// a badge, a session's records, its edge and its file history belong to peer-pc only where a
// computer proved it is peer-pc (our token, or an address its trust is stored with). Every test runs
// on the paused page clock.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { PEER_ID, historyRecord, openConfirm, pairRequest } from './connected-helpers.mjs';
import { answersSettled, eventually, invokedArgs, rdp, uiText, waitInvoked } from './harness.mjs';
import { useServerAndBrowser } from './setup.mjs';
import {
  MUTUAL_RECORDS,
  announceAt,
  count,
  mutual,
  openCrossPaused as openCross,
  peerRecords,
  settle,
} from './auto-connect-helpers.mjs';

useServerAndBrowser();

const REAL = { addr: '10.1.0.2', network_type: 'wifi', interface_name: 'wlan0' };
const STRANGER = { addr: '10.6.6.6', network_type: 'ethernet', interface_name: 'eth0', name: 'not-peer-pc', os_info: 'Stranger OS', session_id: '666' };
const STRANGER_ID = '66666666-6666-4666-8666-666666666666';
const NEW_PC_ID = '77777777-7777-4777-8777-777777777777';
const zh = (key) => uiText('zh-CN', key);

/** Each row as [name, address, last connection shown, Trusted shown, Connect primary]. */
async function rows(page) {
  return page.getByTestId('cross-device-row').evaluateAll((list) =>
    list.map((row) => [
      row.querySelector('.name').textContent.trim(),
      row.dataset.addr,
      !!row.querySelector('[data-testid="cross-device-last"]'),
      !!row.querySelector('[data-testid="cross-device-trusted"]'),
      row.querySelector('[data-testid="cross-device-connect"]').classList.contains('primary'),
    ]),
  );
}

/** A request from `addr` accepted in the confirmation window (`trusted`: its box). */
async function acceptedInWindow(page, request, trusted = false, token = null) {
  await rdp(page, 'RequestPair', request);
  await settle(page);
  await rdp(page, 'LocalPairAccepted', { pair: request, trusted, trust_uuid: token });
  await page.getByTestId('cross-connected-view').waitFor();
  await settle(page);
}

describe('a row is the device only where the device proved itself', () => {
  test('trusted both ways, peer-pc away: the stranger naming it shows its own name, no trust, no last connection, no primary Connect', async () => {
    const { context, page } = await openCross({ history: mutual });
    try {
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [STRANGER], 1);
      assert.deepEqual(await rows(page), [['not-peer-pc', '10.6.6.6', false, false, false]]);
      // peer-pc comes back: its row is at home again, with what it proved.
      await announceAt(page, [REAL, STRANGER], 1);
      assert.deepEqual((await rows(page))[0], ['peer-pc', '10.1.0.2', true, true, true]);
    } finally {
      await context.close();
    }
  });

  test('trusted one way: the row stays at the trusted address with its name while peer-pc is heard there, and Connect asks there first', async () => {
    const oneWay = [historyRecord({ connection_type: 'passive', trusted: true, trust_uuid: 'issued-here-auto' })];
    const { context, page } = await openCross({ history: oneWay });
    try {
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [REAL, STRANGER], 7);
      assert.deepEqual(await rows(page), [['peer-pc', '10.1.0.2', true, true, false]]);
      await page.getByTestId('cross-device-connect').click();
      assert.deepEqual(await waitInvoked(page, 'rdp_connect'), [{ addr: '10.1.0.2', automatic: false, dir: 'Right' }]);
    } finally {
      await context.close();
    }
  });

  test('an announcement never gives a listed device another id: the stranger\'s own id makes a row of its own, and peer-pc\'s answer is recorded under peer-pc', async () => {
    const { context, page } = await openCross({ history: mutual });
    try {
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [REAL, STRANGER], 1);
      await announceAt(page, [REAL, { ...STRANGER, device_id: STRANGER_ID }], 1);
      assert.deepEqual(await rows(page), [
        ['peer-pc', '10.1.0.2', true, true, true],
        ['not-peer-pc', '10.6.6.6', false, false, false],
      ]);
      // Once more while this computer asks peer-pc (its row then keeps every address it has).
      await announceAt(page, [{ ...STRANGER, device_id: STRANGER_ID, session_id: '667' }, REAL, STRANGER], 1);
      await page.getByTestId('cross-device-connect').first().click();
      assert.deepEqual(await waitInvoked(page, 'rdp_connect'), [{ addr: '10.1.0.2', trustUuid: 'cred-auto', automatic: false, dir: 'Right' }]);
      await announceAt(page, [REAL, { ...STRANGER, device_id: STRANGER_ID }], 1);
      assert.deepEqual((await rows(page)).map((row) => row.slice(0, 2)), [
        ['peer-pc', '10.1.0.2'],
        ['not-peer-pc', '10.6.6.6'],
      ]);
      await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11', trust_uuid: 'cred-next' });
      await page.getByTestId('cross-connected-view').waitFor();
      const [complete] = await waitInvoked(page, 'rdp_complete_connection');
      assert.equal(complete.deviceId, PEER_ID);
      await eventually(async () => (await peerRecords(page))[0]?.[2] === 'cred-next');
      const ids = (await page.evaluate(() => window.__fakeState.history)).map((r) => r.device_id);
      assert.ok(!ids.includes(STRANGER_ID), 'recorded under the stranger');
    } finally {
      await context.close();
    }
  });
});

/**
 * A request from `addr` answered in the confirmation window: Accept, the trust box ticked or not.
 * `early`: the window's read of the history is held until after Accept (the window must wait for it).
 */
async function windowAccepts(page, request, tick, early = false) {
  if (early) await page.evaluate(() => window.__hold('get_rdp_connection_history'));
  await rdp(page, 'RequestPair', request);
  await page.getByTestId('pair-confirm-card').waitFor();
  await answersSettled(page);
  if (tick) await page.getByTestId('pair-confirm-trust').check();
  await page.getByTestId('pair-confirm-accept').click();
  if (early) {
    await eventually(() => page.evaluate(() => window.__heldCount('get_rdp_connection_history') === 1));
    await answersSettled(page);
    assert.equal(await count(page, 'rdp_confirm_dialog'), 0, 'answered before the stored trust was read');
    await page.evaluate(() => window.__release('get_rdp_connection_history', window.__fakeState.history));
  }
  const [sent] = await waitInvoked(page, 'rdp_confirm_dialog');
  return sent;
}

describe('an address heard under another id', () => {
  test('does not take the device this computer is asking: its row stays listed while the request runs', async () => {
    const { context, page } = await openCross({ history: mutual });
    try {
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [REAL], 1);
      await page.getByTestId('cross-device-connect').click();
      await waitInvoked(page, 'rdp_connect');
      await announceAt(page, [{ ...REAL, device_id: NEW_PC_ID, name: 'new-pc' }], 1);
      assert.deepEqual((await rows(page)).map((row) => row.slice(0, 2)), [
        ['peer-pc', '10.1.0.2'],
        ['new-pc', '10.1.0.2'],
      ]);
    } finally {
      await context.close();
    }
  });

  test('leaves the row it joined: a request to peer-pc whose stored address does not answer asks the stranger nothing', async () => {
    const { context, page } = await openCross({ history: mutual });
    try {
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [REAL, STRANGER], 1);
      await announceAt(page, [REAL, { ...STRANGER, device_id: STRANGER_ID }], 1);
      await page.getByTestId('cross-device-connect').first().click();
      await waitInvoked(page, 'rdp_connect');
      await page.clock.runFor(59000);
      await waitInvoked(page, 'rdp_cancel_pairing');
      await settle(page);
      assert.deepEqual((await invokedArgs(page, 'rdp_connect')).map((c) => c.addr), ['10.1.0.2']);
    } finally {
      await context.close();
    }
  });

  test('peer-pc\'s home taken by another computer: its row, left at the stranger\'s address, shows nothing of peer-pc', async () => {
    const { context, page } = await openCross({ history: mutual });
    try {
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [REAL, STRANGER], 1);
      assert.deepEqual(await rows(page), [['peer-pc', '10.1.0.2', true, true, true]]);
      // peer-pc's lease is handed on: another computer announces its own id from 10.1.0.2.
      await announceAt(page, [{ ...REAL, device_id: NEW_PC_ID, name: 'new-pc' }, STRANGER], 1);
      assert.deepEqual(await rows(page), [
        ['not-peer-pc', '10.6.6.6', false, false, false],
        ['new-pc', '10.1.0.2', false, false, false],
      ]);
    } finally {
      await context.close();
    }
  });
});

describe('the confirmation window and the trust box', () => {
  test('a record marked trusted without a token is no trust: peer-pc\'s row shows no Trusted mark', async () => {
    const { context, page } = await openCross({ history: [historyRecord({ connection_type: 'passive', trusted: true, trust_uuid: null })] });
    try {
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [REAL], 1);
      assert.deepEqual(await rows(page), [['peer-pc', '10.1.0.2', true, false, false]]);
    } finally {
      await context.close();
    }
  });

  test('a request from elsewhere naming peer-pc: the window says it is not where peer-pc is trusted, offers no trust box and says why', async () => {
    const { context, page } = await openConfirm({ history: mutual }, 'en-US');
    try {
      const sent = await windowAccepts(page, pairRequest({ addr: '10.6.6.6', trust_uuid: null }), false);
      const line = (await page.getByTestId('pair-confirm-elsewhere').textContent()).trim();
      assert.equal(line, uiText('en-US', 'cross.scan.incoming_other_address'));
      assert.equal(await page.getByTestId('pair-confirm-trust').count(), 0, 'a trust box that cannot give trust');
      const why = (await page.getByTestId('pair-confirm-trust-refused').textContent()).trim();
      assert.equal(why, uiText('en-US', 'cross.scan.incoming_trust_elsewhere'));
      assert.equal(sent.trusted, false);
      assert.equal(sent.trustUuid, undefined);
    } finally {
      await context.close();
    }
  });

  // peer-pc trusts this computer (its credential is stored here, at its old address 10.1.0.2), and
  // this computer does not trust it: it never did, or the user removed that trust. peer-pc asks by
  // hand from its new address: it is peer-pc, trusted nowhere, and the ticked box trusts it.
  const CREDENTIAL_ONLY = {
    'never trusted': [historyRecord({ connection_type: 'active', trust_uuid: 'cred-auto' })],
    'trust removed': [
      historyRecord({ connection_type: 'passive', trusted: false, trust_uuid: null }),
      historyRecord({ connection_type: 'active', trust_uuid: 'cred-auto' }),
    ],
  };
  for (const [name, history] of Object.entries(CREDENTIAL_ONLY)) {
    test(`peer-pc that trusts this computer, ${name} here, asks from a new address: no "trusted at" line, and the ticked box trusts it afresh`, async () => {
      const { context, page } = await openConfirm({ history });
      try {
        const sent = await windowAccepts(page, pairRequest({ addr: '10.3.0.2', trust_uuid: null }), true);
        assert.equal(await page.getByTestId('pair-confirm-elsewhere').count(), 0);
        assert.equal(sent.trusted, true);
        assert.match(sent.trustUuid, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      } finally {
        await context.close();
      }
    });
  }

  test('peer-pc from its trusted address: no such line, and the ticked box hands it the token it already holds', async () => {
    const { context, page } = await openConfirm({ history: mutual });
    try {
      const sent = await windowAccepts(page, pairRequest({ addr: '10.1.0.2', trust_uuid: null }), true);
      assert.equal(await page.getByTestId('pair-confirm-elsewhere').count(), 0);
      assert.deepEqual([sent.trusted, sent.trustUuid], [true, 'issued-here-auto']);
    } finally {
      await context.close();
    }
  });

  test('a trust given to a copy in the window takes nothing from peer-pc: its records stay, and peer-pc\'s request with our token is still accepted', async () => {
    const { context, page } = await openCross({ history: mutual, automaticDevice: PEER_ID });
    try {
      await acceptedInWindow(page, pairRequest({ addr: '10.6.6.6', name: 'printer' }), true, 'issued-in-window');
      assert.equal(await count(page, 'record_rdp_connection_history'), 0);
      assert.deepEqual(await peerRecords(page), MUTUAL_RECORDS);
      assert.equal(await page.getByTestId('cross-step-trust').count(), 0, 'Trust offered to the copy');
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.getByTestId('cross-panel').waitFor();
      await rdp(page, 'RequestPair', pairRequest({ trust_uuid: 'issued-here-auto', automatic: true }));
      await page.getByTestId('cross-connected-view').waitFor();
      // The copy's automatic request is refused.
      await rdp(page, 'PeerDisconnected', 'network_timeout');
      await page.getByTestId('cross-panel').waitFor();
      await rdp(page, 'RequestPair', pairRequest({ addr: '10.6.6.6', trust_uuid: 'issued-in-window', automatic: true }));
      await eventually(async () => (await count(page, 'rdp_reject')) === 1);
    } finally {
      await context.close();
    }
  });
});

/** The session ends by the network; peer-pc's next automatic request (`fields`) is accepted. */
async function nextAutomaticRequestAccepted(page, fields) {
  await rdp(page, 'PeerDisconnected', 'network_timeout');
  await page.getByTestId('cross-panel').waitFor();
  await settle(page);
  await rdp(page, 'RequestPair', pairRequest({ ...fields, automatic: true }));
  await page.getByTestId('cross-connected-view').waitFor();
  assert.equal(await count(page, 'rdp_reject'), 0);
}

describe('a trusted computer that moved keeps its trust', () => {
  // This computer is B, moved; peer-pc (A) stayed at 10.1.0.2 and asks B by hand, without the token.
  // B's user answers in the confirmation window; the main page takes what the window sent.
  for (const [answer, tick, early] of [
    ['plain Accept', false, false],
    ['Accept with the box', true, false],
    ['Accept with the box before the window read the history', true, true],
  ]) {
    test(`${answer}: the trust stays as it was, and A's next automatic request is accepted`, async () => {
      const request = pairRequest({ trust_uuid: null });
      const confirm = await openConfirm({ history: mutual });
      let sent;
      try {
        sent = await windowAccepts(confirm.page, request, tick, early);
        if (tick) assert.deepEqual([sent.trusted, sent.trustUuid], [true, 'issued-here-auto']);
      } finally {
        await confirm.context.close();
      }
      const { context, page } = await openCross({ history: mutual, automaticDevice: PEER_ID });
      try {
        await acceptedInWindow(page, request, sent.trusted, sent.trustUuid ?? null);
        await eventually(async () => (await count(page, 'record_rdp_connection_history')) === 1);
        await settle(page);
        assert.deepEqual(await peerRecords(page), MUTUAL_RECORDS);
        await nextAutomaticRequestAccepted(page, { trust_uuid: 'issued-here-auto' });
      } finally {
        await context.close();
      }
    });
  }
});

describe('an Accept made before the window read the stored trust', () => {
  test('from a computer that proved nothing, with the box: nothing is sent; the window says why and the user answers again', async () => {
    const { context, page } = await openConfirm({ history: mutual });
    try {
      await page.evaluate(() => window.__hold('get_rdp_connection_history'));
      await rdp(page, 'RequestPair', pairRequest({ addr: '10.6.6.6', trust_uuid: null }));
      await page.getByTestId('pair-confirm-trust').check();
      await page.getByTestId('pair-confirm-accept').click();
      await eventually(() => page.evaluate(() => window.__heldCount('get_rdp_connection_history') === 1));
      await page.evaluate(() => window.__release('get_rdp_connection_history', window.__fakeState.history));
      await page.getByTestId('pair-confirm-trust-refused').waitFor();
      await answersSettled(page);
      assert.equal(await count(page, 'rdp_confirm_dialog'), 0, 'the ticked box was dropped silently');
      await page.getByTestId('pair-confirm-accept').click();
      const [sent] = await waitInvoked(page, 'rdp_confirm_dialog');
      assert.deepEqual([sent.trusted, sent.trustUuid], [false, undefined]);
    } finally {
      await context.close();
    }
  });
});

describe('both computers moved: Remove, then Trust', () => {
  // peer-pc and this computer trust each other at old addresses (peer-pc's 10.1.0.2); both moved,
  // and peer-pc asks by hand from 10.3.0.2 without a token. It proved nothing here: the session
  // says where its trust is and how to trust it instead; after Remove, Trust gives it trust.
  test('the session says why it offers no Trust; after Remove, Trust trusts peer-pc at its new address and the pair connects by itself again', async () => {
    const { context, page } = await openCross({ history: mutual, automaticDevice: PEER_ID }, { locale: 'en-US' });
    try {
      await acceptedInWindow(page, pairRequest({ addr: '10.3.0.2', trust_uuid: null }));
      assert.equal(await page.getByTestId('cross-step-trust').count(), 0);
      const why = (await page.getByTestId('cross-step-trust-elsewhere').textContent()).trim();
      assert.equal(why, uiText('en-US', 'cross.step.trust_elsewhere').replace('{addr}', '10.1.0.2'));
      await page.getByTestId('cross-tab-settings').click();
      await page.getByTestId('trusted-remove').click();
      await page.getByTestId('remove-confirm').click();
      await page.getByTestId('cross-step-trust').click();
      const [given] = await waitInvoked(page, 'rdp_trust_current_peer');
      await eventually(async () => (await peerRecords(page)).some((r) => r[0] === 'passive'));
      assert.equal(await page.getByTestId('cross-step-trust-elsewhere').count(), 0);
      // peer-pc's user removes this computer's trust and trusts it too: its credential is stored,
      // and the user chooses peer-pc for automatic connection again (Remove cleared that choice).
      await rdp(page, 'TrustUpdate', { addr: '10.3.0.2', trust_uuid: 'cred-new' });
      await eventually(async () => (await peerRecords(page)).length === 2 && (await peerRecords(page))[0][2] === 'cred-new');
      await page.getByTestId('automatic-select').locator('.select-trigger').click();
      await page.locator(`.select-option[data-value="${PEER_ID}"]`).click();
      await waitInvoked(page, 'write_rdp_automatic_connection_device', 2);
      assert.deepEqual((await peerRecords(page)).sort(), [
        ['active', '10.3.0.2', 'cred-new', false],
        ['passive', '10.3.0.2', given.trustUuid, true],
      ]);
      await nextAutomaticRequestAccepted(page, { addr: '10.3.0.2', trust_uuid: given.trustUuid });
    } finally {
      await context.close();
    }
  });
});

describe('the window\'s read of the stored trust fails or never answers', () => {
  test('Accept with the box while the read fails: no token; the window says trust cannot be given and the user answers again', async () => {
    const { context, page } = await openConfirm({ history: mutual }, 'en-US');
    try {
      await page.evaluate(() => window.__hold('get_rdp_connection_history'));
      await rdp(page, 'RequestPair', pairRequest({ trust_uuid: null }));
      await page.getByTestId('pair-confirm-trust').check();
      await page.getByTestId('pair-confirm-accept').click();
      await eventually(() => page.evaluate(() => window.__heldCount('get_rdp_connection_history') === 1));
      await page.evaluate(() => window.__release('get_rdp_connection_history', undefined, 'read failed for a moment'));
      const why = page.getByTestId('pair-confirm-trust-refused');
      await why.waitFor();
      assert.equal((await why.textContent()).trim(), uiText('en-US', 'cross.scan.incoming_trust_unread'));
      assert.equal(await count(page, 'rdp_confirm_dialog'), 0);
      // The read is tried again: once it answers, the box is back.
      await page.clock.runFor(1000);
      await page.getByTestId('pair-confirm-trust').check();
      await page.getByTestId('pair-confirm-accept').click();
      const [sent] = await waitInvoked(page, 'rdp_confirm_dialog');
      assert.deepEqual([sent.trusted, sent.trustUuid], [true, 'issued-here-auto']);
    } finally {
      await context.close();
    }
  });

  test('a history answer that is no list reads as a failed read: the box is refused, and Accept gives no token', async () => {
    const { context, page } = await openConfirm({ history: mutual, answers: { get_rdp_connection_history: { records: [] } } }, 'en-US');
    try {
      await rdp(page, 'RequestPair', pairRequest({ trust_uuid: null }));
      const why = page.getByTestId('pair-confirm-trust-refused');
      await why.waitFor();
      assert.equal((await why.textContent()).trim(), uiText('en-US', 'cross.scan.incoming_trust_unread'));
      await page.getByTestId('pair-confirm-accept').click();
      const [sent] = await waitInvoked(page, 'rdp_confirm_dialog');
      assert.deepEqual([sent.trusted, sent.trustUuid], [false, undefined]);
    } finally {
      await context.close();
    }
  });

  test('Accept with the box and a read that never answers: no token, ever; the countdown rejects', async () => {
    const { context, page } = await openConfirm({ history: mutual });
    try {
      await page.evaluate(() => window.__hold('get_rdp_connection_history'));
      await rdp(page, 'RequestPair', pairRequest({ trust_uuid: null }));
      await page.getByTestId('pair-confirm-trust').check();
      await page.getByTestId('pair-confirm-accept').click();
      await page.clock.runFor(59000);
      await waitInvoked(page, 'rdp_reject_dialog');
      await answersSettled(page);
      assert.equal(await count(page, 'rdp_confirm_dialog'), 0);
      // An Accept without the box needs no stored trust: it is answered at once, read or not.
      await rdp(page, 'RequestPair', pairRequest({ addr: '10.1.0.3', trust_uuid: null }));
      await page.getByTestId('pair-confirm-accept').click();
      const [sent] = await waitInvoked(page, 'rdp_confirm_dialog');
      assert.deepEqual([sent.pair.addr, sent.trusted, sent.trustUuid], ['10.1.0.3', false, undefined]);
    } finally {
      await context.close();
    }
  });
});

describe('a session with a computer that proved nothing writes nothing of the device it names', () => {
  test('its edge and ScreenPosition are not peer-pc\'s, and its file tab shows no history of peer-pc', async () => {
    const { context, page } = await openCross({ history: mutual, transferHistory: { [PEER_ID]: [] } });
    try {
      await acceptedInWindow(page, pairRequest({ addr: '10.6.6.6', name: 'printer', dir: 'Top' }));
      await rdp(page, 'ScreenPosition', 'Bottom');
      await settle(page);
      const stored = await page.evaluate(() => localStorage.getItem('cross_screen_position_by_peer'));
      assert.ok(!String(stored).includes('22222222'), `edge stored for peer-pc: ${stored}`);
      const reads = await invokedArgs(page, 'get_file_transfer_history');
      assert.ok(reads.every((r) => r.deviceId !== PEER_ID), 'peer-pc\'s file history was read');
      await page.getByTestId('cross-step-disconnect').click();
      await page.getByTestId('cross-panel').waitFor();
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [REAL], 1);
      await page.getByTestId('cross-device-connect').click();
      assert.deepEqual(await waitInvoked(page, 'rdp_connect'), [{ addr: '10.1.0.2', trustUuid: 'cred-auto', automatic: false, dir: 'Right' }]);
    } finally {
      await context.close();
    }
  });
});

describe('a session with a computer that proved nothing, asked by this computer', () => {
  test('the stranger naming peer-pc confirms: the back end\'s session peer gets no id, and no edge is stored for peer-pc', async () => {
    const { context, page } = await openCross({ history: mutual });
    try {
      await page.getByTestId('cross-scan-switch').click();
      await announceAt(page, [STRANGER], 1);
      await page.getByTestId('cross-device-connect').click();
      assert.deepEqual(await waitInvoked(page, 'rdp_connect'), [{ addr: '10.6.6.6', automatic: false, dir: 'Right' }]);
      await rdp(page, 'RequestConfirm', { addr: '10.6.6.6', device_id: PEER_ID, name: 'not-peer-pc', os_info: 'Stranger OS', trust_uuid: 'stranger-token' });
      await page.getByTestId('cross-connected-view').waitFor();
      const [complete] = await waitInvoked(page, 'rdp_complete_connection');
      assert.deepEqual(complete, { addr: '10.6.6.6', deviceName: 'not-peer-pc' });
      await settle(page);
      const stored = await page.evaluate(() => localStorage.getItem('cross_screen_position_by_peer'));
      assert.ok(!String(stored).includes(PEER_ID), `edge stored for peer-pc: ${stored}`);
    } finally {
      await context.close();
    }
  });
});

describe('true words', () => {
  test('the English request dialog names the device asked, never "this computer"', () => {
    assert.doesNotMatch(uiText('en-US', 'cross.scan.other_address'), /this computer/);
    assert.doesNotMatch(uiText('en-US', 'cross.scan.incoming_other_address'), /this computer/);
  });

  // Whether the request left comes with the back end's late answer: false (the cancel ended the
  // attempt first) says it failed to go; true (it left before the cancel) that nobody answered.
  for (const [left, said, notSaid] of [
    [false, 'cross.notification.conn_req_err', 'cross.notification.no_answer'],
    [true, 'cross.notification.no_answer', 'cross.notification.conn_req_err'],
  ]) {
    test(`a request whose credential lookup outlasted the countdown, ${left ? 'sent' : 'never sent'}, is said so`, async () => {
      const { context, page } = await openCross({ history: mutual });
      try {
        await page.getByTestId('cross-scan-switch').click();
        await announceAt(page, [REAL], 1);
        await page.evaluate(() => window.__hold('rdp_connect'));
        await page.getByTestId('cross-device-connect').click();
        await eventually(async () => (await page.evaluate(() => window.__heldCount('rdp_connect'))) === 1);
        await page.clock.runFor(59000);
        await waitInvoked(page, 'rdp_cancel_pairing');
        await settle(page);
        await page.evaluate((value) => window.__release('rdp_connect', value), left);
        await settle(page);
        await page.locator('.ant-notification-notice').filter({ hasText: zh(said) }).waitFor();
        assert.equal(await page.locator('.ant-notification-notice').filter({ hasText: zh(notSaid) }).count(), 0);
      } finally {
        await context.close();
      }
    });
  }
});
