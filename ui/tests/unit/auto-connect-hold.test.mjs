// The hold on automatic connection: which events set it (and with which reason), which lift it, in
// every state a device's hold can be in; the records outlive the page as long as the window does.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { AUTO_CONNECT_HOLDS_KEY, AutoConnectHolds, nextHold } from '../.build/app/core/cross/auto-connect-hold.js';

/** A stand-in for the window's session storage. */
function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return { getItem: (key) => (items.has(key) ? items.get(key) : null), setItem: (key, value) => items.set(key, String(value)), items };
}

const STATES = [null, 'user_cancel', 'user_disconnect', 'peer_disconnect'];

// event -> the hold after it, from each state of STATES in order.
const TABLE = {
  user_cancelled_automatic_request: ['user_cancel', 'user_cancel', 'user_cancel', 'user_cancel'],
  user_ended_automatic_session: ['user_disconnect', 'user_disconnect', 'user_disconnect', 'user_disconnect'],
  peer_ended_automatic_session: ['peer_disconnect', 'peer_disconnect', 'peer_disconnect', 'peer_disconnect'],
  // A request by hand that may still be cancelled lifts nothing; nor does an end nobody chose.
  manual_request_started: STATES,
  other_session_end: STATES,
  // A session formed by hand, by either side, lifts every hold.
  manual_session_formed: [null, null, null, null],
};

describe('the hold on automatic connection', () => {
  test('every event that sets or lifts a hold, in every hold state', () => {
    for (const [event, after] of Object.entries(TABLE)) {
      STATES.forEach((state, i) => {
        assert.equal(nextHold(state, event), after[i], `${state ?? 'no hold'} + ${event}`);
        // The records apply the same table, one device at a time.
        const holds = new AutoConnectHolds(memoryStorage());
        if (state) holds.apply('dev-a', { user_cancel: 'user_cancelled_automatic_request', user_disconnect: 'user_ended_automatic_session', peer_disconnect: 'peer_ended_automatic_session' }[state]);
        holds.apply('dev-b', 'user_cancelled_automatic_request');
        holds.apply('dev-a', event);
        assert.equal(holds.reason('dev-a'), after[i], `records: ${state ?? 'no hold'} + ${event}`);
        assert.equal(holds.reason('dev-b'), 'user_cancel', `another device's hold changed with ${event}`);
      });
    }
  });

  test('the cancel, then a request by hand cancelled too, still holds; the next window reading the same storage holds as well', () => {
    const storage = memoryStorage();
    const holds = new AutoConnectHolds(storage);
    holds.apply('dev-a', 'user_cancelled_automatic_request');
    holds.apply('dev-a', 'manual_request_started');
    holds.apply('dev-b', 'peer_ended_automatic_session');
    const reloaded = new AutoConnectHolds(storage);
    assert.equal(reloaded.reason('dev-a'), 'user_cancel');
    assert.equal(reloaded.reason('dev-b'), 'peer_disconnect');
    reloaded.apply('dev-b', 'manual_session_formed');
    assert.equal(new AutoConnectHolds(storage).reason('dev-b'), null, 'the lifted hold came back after a reload');
    assert.equal(new AutoConnectHolds(storage).reason('dev-a'), 'user_cancel');
  });

  test('damaged or foreign records are ignored, and storage that refuses does not stop the hold', () => {
    for (const saved of ['{', '"x"', '{"dev-a":"user_cancel"}', '[["dev-a","forever"],["",' + '"user_cancel"],[1,"user_cancel"],["__proto__","user_cancel","x"]]']) {
      const holds = new AutoConnectHolds(memoryStorage({ [AUTO_CONNECT_HOLDS_KEY]: saved }));
      assert.equal(holds.reason('dev-a'), null, saved);
      assert.equal(holds.reason('__proto__'), null, saved);
    }
    const refusing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); } };
    const holds = new AutoConnectHolds(refusing);
    holds.apply('dev-a', 'user_ended_automatic_session');
    assert.equal(holds.reason('dev-a'), 'user_disconnect');
    assert.equal(new AutoConnectHolds(null).reason('dev-a'), null);
  });
});
