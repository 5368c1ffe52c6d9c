// The hold on automatic connection: which events set each of its reasons, which lift them, in every
// state a device's record can be in; the records outlive the page as long as the window does.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  AUTO_CONNECT_HOLDS_KEY,
  AutoConnectHolds,
  NO_HOLD,
  holdEventOfEnd,
  holdEventOfRefusal,
  nextHold,
} from '../.build/app/core/cross/auto-connect-hold.js';

/** A stand-in for the window's session storage. */
function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return { getItem: (key) => (items.has(key) ? items.get(key) : null), setItem: (key, value) => items.set(key, String(value)), items };
}

// The record's two reasons: a user's choice, and the peer's refusal of our automatic request (the
// peer's session id when it refused, '' when that was not known).
const CHOICES = [null, 'user_cancel', 'user_disconnect', 'peer_disconnect'];
const REFUSALS = [null, 'S1', ''];

// event[@the peer's session id it comes with] -> the choice after it, from each of CHOICES in order,
// and the refusal after it, from each of REFUSALS in order. Every record is each choice with each
// refusal, and one reason never moves the other.
const TABLE = {
  // A user's choice replaces an older one.
  user_cancelled_automatic_request: [['user_cancel', 'user_cancel', 'user_cancel', 'user_cancel'], REFUSALS],
  user_ended_session: [['user_disconnect', 'user_disconnect', 'user_disconnect', 'user_disconnect'], REFUSALS],
  peer_ended_session: [['peer_disconnect', 'peer_disconnect', 'peer_disconnect', 'peer_disconnect'], REFUSALS],
  // The peer's refusal remembers the session that refused.
  'peer_refused_automatic_request@S2': [CHOICES, ['S2', 'S2', 'S2']],
  'peer_refused_automatic_request@': [CHOICES, ['', '', '']],
  // Its announcements: the same session keeps the refusal, a new one lifts it, one without an id
  // says nothing; after a refusal of unknown session the first id heard is the one that refused.
  'peer_announced@S1': [CHOICES, [null, 'S1', 'S1']],
  'peer_announced@S2': [CHOICES, [null, null, 'S2']],
  'peer_announced@': [CHOICES, REFUSALS],
  // A request by hand that may still be cancelled lifts nothing; nor does an end nobody chose.
  manual_request_started: [CHOICES, REFUSALS],
  other_session_end: [CHOICES, REFUSALS],
  // A session formed by hand, by either side, lifts every reason; an automatic one the refusal only.
  manual_session_formed: [[null, null, null, null], [null, null, null]],
  automatic_session_formed: [CHOICES, [null, null, null]],
};

const SET_CHOICE = { user_cancel: 'user_cancelled_automatic_request', user_disconnect: 'user_ended_session', peer_disconnect: 'peer_ended_session' };
const show = (hold) => `${hold.choice ?? 'no choice'}/${hold.refusedIn === null ? 'not refused' : `refused@${hold.refusedIn}`}`;

describe('the hold on automatic connection', () => {
  test('every event that sets or lifts a reason, in every state of the record, kept across a reload', () => {
    for (const [name, [choicesAfter, refusalsAfter]] of Object.entries(TABLE)) {
      const [event, session] = name.split('@');
      CHOICES.forEach((choice, i) => {
        REFUSALS.forEach((refusedIn, j) => {
          const state = { choice, refusedIn };
          const expected = { choice: choicesAfter[i], refusedIn: refusalsAfter[j] };
          const label = `${show(state)} + ${name}`;
          assert.deepEqual({ ...nextHold(state, event, session) }, expected, label);
          // The records apply the same table, one device at a time, and a reload reads them back.
          const storage = memoryStorage();
          const holds = new AutoConnectHolds(storage);
          if (refusedIn !== null) holds.apply('dev-a', 'peer_refused_automatic_request', refusedIn);
          if (choice) holds.apply('dev-a', SET_CHOICE[choice]);
          holds.apply('dev-b', 'user_cancelled_automatic_request');
          holds.apply('dev-b', 'peer_refused_automatic_request', 'S1');
          assert.deepEqual({ ...holds.get('dev-a') }, state, `set-up of ${label}`);
          holds.apply('dev-a', event, session);
          assert.deepEqual({ ...holds.get('dev-a') }, expected, `records: ${label}`);
          const reloaded = new AutoConnectHolds(storage);
          assert.deepEqual({ ...reloaded.get('dev-a') }, expected, `after a reload: ${label}`);
          assert.deepEqual({ ...reloaded.get('dev-b') }, { choice: 'user_cancel', refusedIn: 'S1' }, `another device's record changed with ${name}`);
        });
      });
    }
  });

  test('only an end a user chose holds; a refusal because the peer was busy holds nothing', () => {
    // Every reason the back end reports a session's end with, and what it does to a record that holds
    // nothing and to one the peer refused in its session S1.
    for (const [reason, event] of [
      ['local_disconnect', 'user_ended_session'],
      ['peer_disconnect', 'peer_ended_session'],
      ['network_timeout', 'other_session_end'],
      ['input_stalled', 'other_session_end'],
      ['frontend_reload', 'other_session_end'],
      ['peer_program_quit', 'other_session_end'],
      ['peer_frontend_reload', 'other_session_end'],
      ['peer_input_stalled', 'other_session_end'],
      // the peer stopped waiting for our confirmation: its cancel nobody chose ended the session
      ['peer_pairing_expired', 'other_session_end'],
      ['', 'other_session_end'],
      ['something newer', 'other_session_end'],
    ]) {
      assert.equal(holdEventOfEnd(reason), event, reason);
      const refused = { choice: null, refusedIn: 'S1' };
      const expected = event === 'other_session_end' ? refused : { choice: event === 'user_ended_session' ? 'user_disconnect' : 'peer_disconnect', refusedIn: 'S1' };
      assert.deepEqual({ ...nextHold(refused, holdEventOfEnd(reason)) }, expected, reason);
    }
    // The refusal's reason: only exactly "busy" holds nothing; an older peer's refusal (no reason)
    // and any other value are the peer's refusal.
    for (const [reason, event] of [
      ['busy', null],
      [undefined, 'peer_refused_automatic_request'],
      [null, 'peer_refused_automatic_request'],
      ['', 'peer_refused_automatic_request'],
      ['Busy', 'peer_refused_automatic_request'],
      ['user', 'peer_refused_automatic_request'],
      [['busy'], 'peer_refused_automatic_request'],
    ]) {
      assert.equal(holdEventOfRefusal(reason), event, JSON.stringify(reason));
    }
  });

  test('damaged or foreign records are ignored, and storage that refuses does not stop the hold', () => {
    for (const saved of [
      '{',
      '"x"',
      '{"dev-a":["user_cancel",null]}',
      // the shape of an older build: [device, reason]
      '[["dev-a","user_cancel"]]',
      '[["dev-a","forever",null],["","user_cancel",null],[1,"user_cancel",null],["dev-a",null,7],["__proto__","user_cancel",null,"x"]]',
    ]) {
      const holds = new AutoConnectHolds(memoryStorage({ [AUTO_CONNECT_HOLDS_KEY]: saved }));
      assert.deepEqual(holds.get('dev-a'), NO_HOLD, saved);
      assert.deepEqual(holds.get('__proto__'), NO_HOLD, saved);
    }
    const refusing = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('full'); } };
    const holds = new AutoConnectHolds(refusing);
    holds.apply('dev-a', 'user_ended_session');
    holds.apply('dev-a', 'peer_refused_automatic_request', 'S1');
    assert.deepEqual({ ...holds.get('dev-a') }, { choice: 'user_disconnect', refusedIn: 'S1' });
    assert.deepEqual(new AutoConnectHolds(null).get('dev-a'), NO_HOLD);
  });
});
