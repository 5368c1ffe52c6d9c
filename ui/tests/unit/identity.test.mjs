// Who a computer is: every event against every kind of address, for a device trusted both ways, one
// this computer trusts without a credential, and one without trust. peer-pc's records are at
// 10.1.0.2; printer's at 10.5.0.5 (the stored address of another device); 10.6.6.6 is anyone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { decide, homeAddress, proofOf, tokenForTrustBox } from '../.build/app/core/cross/identity.js';

const PEER = 'peer-pc-id';
const PRINTER = 'printer-id';
const record = (device_id, addr, connection_type, trust_uuid, trusted = false) => ({
  device_id, name: device_id, addr, os_info: '', screen_resolution: null, last_time: 0, trusted, trust_uuid, remember: false, connection_type,
});
const printer = [record(PRINTER, '10.5.0.5', 'passive', 'printer-trust', true), record(PRINTER, '10.5.0.5', 'active', 'printer-cred')];
const RECORDS = {
  mutual: [record(PEER, '10.1.0.2', 'passive', 'our-token', true), record(PEER, '10.1.0.2', 'active', 'its-cred'), ...printer],
  // We trust peer-pc; it gave us no credential.
  oneWay: [record(PEER, '10.1.0.2', 'passive', 'our-token', true), ...printer],
  // A session without trust: nothing to prove.
  none: [record(PEER, '10.1.0.2', 'passive', null, false), ...printer],
};
const ADDRS = { stored: '10.1.0.2', other: '10.6.6.6', another: '10.5.0.5' };

const EVENTS = {
  announcement: {},
  'request, our token': { kind: 'request', token: 'our-token' },
  'request, another token': { kind: 'request', token: 'wrong' },
  'request, no token': { kind: 'request' },
  confirmation: { kind: 'confirmation', offered: 'new-cred' },
  'accept, box': { kind: 'accept', box: true },
  'accept, no box': { kind: 'accept', box: false },
  'accept of a request with our token': { kind: 'accept', box: false, token: 'our-token' },
  Trust: { kind: 'trust', proved: false },
  'Trust, in a proved session': { kind: 'trust', proved: true },
  TrustUpdate: { kind: 'trust_update', proved: false, offered: 'new-cred' },
  'TrustUpdate, in a proved session': { kind: 'trust_update', proved: true, offered: 'new-cred' },
};

// Per records: event -> the verdict's flags at [stored, other, another], as
// "device/show/write acceptByTrust withdraw store move trust" letters: K known (device, shown,
// written) or - (a computer of its own); A accepted by trust; W withdraws; S stores the offered
// credential; M moves the credential; then the trust after it (k keep, g give, n none).
const MUTUAL_ROWS = {
  announcement: ['K....k', '-....n', '-....n'],
  'request, our token': ['KA...k', 'KA..Mk', 'KA..Mk'],
  'request, another token': ['K.W..n', '-....n', '-....n'],
  'request, no token': ['K....k', '-....n', '-....n'],
  confirmation: ['K..S.k', '-....n', '-....n'],
  'accept, box': ['K....g', '-....n', '-....n'],
  'accept, no box': ['K....k', '-....n', '-....n'],
  'accept of a request with our token': ['K....k', 'K...Mk', 'K...Mk'],
  Trust: ['K....g', '-....n', '-....n'],
  'Trust, in a proved session': ['K....g', 'K....g', 'K....g'],
  TrustUpdate: ['K..S.k', '-....n', '-....n'],
  'TrustUpdate, in a proved session': ['K..S.k', 'K..S.k', 'K..S.k'],
};

const TABLE = {
  mutual: MUTUAL_ROWS,
  // The same, but there is no credential to move.
  oneWay: {
    ...MUTUAL_ROWS,
    'request, our token': ['KA...k', 'KA...k', 'KA...k'],
    'accept of a request with our token': ['K....k', 'K....k', 'K....k'],
  },
  // Nothing to prove: every address is the device's, and nothing withdraws a trust that is not there.
  none: {
    announcement: ['K....n', 'K....n', 'K....n'],
    'request, our token': ['K....n', 'K....n', 'K....n'],
    'request, another token': ['K....n', 'K....n', 'K....n'],
    'request, no token': ['K....n', 'K....n', 'K....n'],
    confirmation: ['K..S.n', 'K..S.n', 'K..S.n'],
    'accept, box': ['K....g', 'K....g', 'K....g'],
    'accept, no box': ['K....n', 'K....n', 'K....n'],
    'accept of a request with our token': ['K....n', 'K....n', 'K....n'],
    Trust: ['K....g', 'K....g', 'K....g'],
    'Trust, in a proved session': ['K....g', 'K....g', 'K....g'],
    TrustUpdate: ['K..S.n', 'K..S.n', 'K..S.n'],
    'TrustUpdate, in a proved session': ['K..S.n', 'K..S.n', 'K..S.n'],
  },
};

function letters(v) {
  assert.equal(v.show, v.device !== null);
  assert.equal(v.write, v.device !== null);
  return [
    v.device === null ? '-' : 'K',
    v.acceptByTrust ? 'A' : '.',
    v.withdrawTrust ? 'W' : '.',
    v.storeCredential ? 'S' : '.',
    v.moveCredential ? 'M' : '.',
    v.trust[0],
  ].join('');
}

describe('who a computer is', () => {
  test('every event at every kind of address', () => {
    for (const [recordsName, rows] of Object.entries(TABLE)) {
      assert.deepEqual(Object.keys(rows), Object.keys(EVENTS));
      for (const [eventName, expected] of Object.entries(rows)) {
        const seen = Object.values(ADDRS).map((addr) =>
          letters(decide(RECORDS[recordsName], { kind: 'announcement', ...EVENTS[eventName], key: PEER, addr })),
        );
        assert.deepEqual(seen, expected, `${recordsName}: ${eventName}`);
      }
    }
  });

  test('what is proved: the token from anywhere, the stored addresses, nothing to prove without trust', () => {
    assert.equal(proofOf(RECORDS.mutual, PEER, '10.6.6.6', 'our-token'), 'token');
    // The credential it gave us is not our token.
    assert.equal(proofOf(RECORDS.mutual, PEER, '10.6.6.6', 'its-cred'), 'none');
    assert.equal(proofOf(RECORDS.mutual, PEER, '10.1.0.2'), 'address');
    assert.equal(proofOf(RECORDS.none, PEER, '10.6.6.6'), 'no_trust');
    // A device whose trust was withdrawn keeps its credential's address.
    const withdrawn = [record(PEER, '10.1.0.2', 'passive', null, false), record(PEER, '10.3.0.2', 'active', 'its-cred')];
    assert.equal(proofOf(withdrawn, PEER, '10.1.0.2'), 'none');
    assert.equal(proofOf(withdrawn, PEER, '10.3.0.2'), 'address');
  });

  test('the home: the credential\'s address, else the trust\'s, else none', () => {
    assert.equal(homeAddress(RECORDS.mutual, PEER), '10.1.0.2');
    assert.equal(homeAddress([record(PEER, '10.1.0.2', 'passive', 't', true), record(PEER, '10.3.0.2', 'active', 'c')], PEER), '10.3.0.2');
    assert.equal(homeAddress(RECORDS.oneWay, PEER), '10.1.0.2');
    assert.equal(homeAddress(RECORDS.none, PEER), undefined);
  });

  test('the trust box hands the device the token it holds, a new device a fresh one, a copy none', () => {
    assert.equal(tokenForTrustBox(RECORDS.mutual, PEER, '10.1.0.2', null, 'fresh'), 'our-token');
    assert.equal(tokenForTrustBox(RECORDS.mutual, PEER, '10.6.6.6', null, 'fresh'), undefined);
    assert.equal(tokenForTrustBox(RECORDS.mutual, PEER, '10.6.6.6', 'our-token', 'fresh'), 'our-token');
    assert.equal(tokenForTrustBox(RECORDS.none, PEER, '10.6.6.6', null, 'fresh'), 'fresh');
  });
});
