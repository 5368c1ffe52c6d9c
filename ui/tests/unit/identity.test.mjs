// Who a computer is: every event against every kind of address, for every combination of stored
// records of peer-pc: none at all, this computer's trust only, its credential only (peer-pc trusts
// us, we do not trust it: never did, or the trust was removed), both at one address, and both at
// two. peer-pc's trust is at 10.1.0.2 and, in "both at two", its credential at 10.3.0.2; printer's
// records are at 10.5.0.5 (the stored address of another device); 10.6.6.6 is anyone.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { decide, homeAddress, proofOf, tokenForTrustBox } from '../.build/app/core/cross/identity.js';

const PEER = 'peer-pc-id';
const PRINTER = 'printer-id';
const record = (device_id, addr, connection_type, trust_uuid, trusted = false) => ({
  device_id, name: device_id, addr, os_info: '', screen_resolution: null, last_time: 0, trusted, trust_uuid, remember: false, connection_type,
});
const printer = [record(PRINTER, '10.5.0.5', 'passive', 'printer-trust', true), record(PRINTER, '10.5.0.5', 'active', 'printer-cred')];
const trust = record(PEER, '10.1.0.2', 'passive', 'our-token', true);
const credential = (addr) => record(PEER, addr, 'active', 'its-cred');
const RECORDS = {
  nothing: [...printer],
  // A session without trust: a record of peer-pc, no trust in it.
  untrusted: [record(PEER, '10.1.0.2', 'passive', null, false), ...printer],
  // A record marked trusted without a token is no trust (the back end reads it so).
  trustedWithoutToken: [record(PEER, '10.1.0.2', 'passive', null, true), credential('10.1.0.2'), ...printer],
  // peer-pc trusts us; we do not trust it (never did, or removed the trust).
  credentialOnly: [credential('10.1.0.2'), ...printer],
  // The trust withdrawn by a wrong token: its record stays, untrusted.
  withdrawn: [record(PEER, '10.1.0.2', 'passive', 'our-token', false), credential('10.3.0.2'), ...printer],
  // We trust peer-pc; it gave us no credential.
  trustOnly: [trust, ...printer],
  bothAtOne: [trust, credential('10.1.0.2'), ...printer],
  bothAtTwo: [trust, credential('10.3.0.2'), ...printer],
};
const ADDRS = { trust: '10.1.0.2', second: '10.3.0.2', other: '10.6.6.6', another: '10.5.0.5' };

const EVENTS = {
  announcement: {},
  'request, our token': { kind: 'request', token: 'our-token' },
  'request, another token': { kind: 'request', token: 'wrong' },
  'request, its credential': { kind: 'request', token: 'its-cred' },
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

// Per records: event -> the verdict's flags at [trust, second, other, another], as
// "device/show/write acceptByTrust withdraw store move trust" letters: K known (device, shown,
// written) or - (a computer of its own); A accepted by trust; W withdraws; S stores the offered
// credential; M moves the credential; then the trust after it (k keep, g give, n none).

// Nothing to prove: every address is the device's, the box and Trust give trust, and nothing
// withdraws a trust that is not there. A credential alone changes none of it.
const everywhere = (row) => [row, row, row, row];
const NO_TRUST_ROWS = {
  announcement: everywhere('K....n'),
  'request, our token': everywhere('K....n'),
  'request, another token': everywhere('K....n'),
  'request, its credential': everywhere('K....n'),
  'request, no token': everywhere('K....n'),
  confirmation: everywhere('K..S.n'),
  'accept, box': everywhere('K....g'),
  'accept, no box': everywhere('K....n'),
  'accept of a request with our token': everywhere('K....n'),
  Trust: everywhere('K....g'),
  'Trust, in a proved session': everywhere('K....g'),
  TrustUpdate: everywhere('K..S.n'),
  'TrustUpdate, in a proved session': everywhere('K..S.n'),
};

// Trusted, both records at 10.1.0.2: only the token or that address proves it.
const BOTH_AT_ONE_ROWS = {
  announcement: ['K....k', '-....n', '-....n', '-....n'],
  'request, our token': ['KA...k', 'KA..Mk', 'KA..Mk', 'KA..Mk'],
  'request, another token': ['K.W..n', '-....n', '-....n', '-....n'],
  'request, its credential': ['K.W..n', '-....n', '-....n', '-....n'],
  'request, no token': ['K....k', '-....n', '-....n', '-....n'],
  confirmation: ['K..S.k', '-....n', '-....n', '-....n'],
  'accept, box': ['K....g', '-....n', '-....n', '-....n'],
  'accept, no box': ['K....k', '-....n', '-....n', '-....n'],
  'accept of a request with our token': ['K....k', 'K...Mk', 'K...Mk', 'K...Mk'],
  Trust: ['K....g', '-....n', '-....n', '-....n'],
  'Trust, in a proved session': ['K....g', 'K....g', 'K....g', 'K....g'],
  TrustUpdate: ['K..S.k', '-....n', '-....n', '-....n'],
  'TrustUpdate, in a proved session': ['K..S.k', 'K..S.k', 'K..S.k', 'K..S.k'],
};

const TABLE = {
  nothing: NO_TRUST_ROWS,
  untrusted: NO_TRUST_ROWS,
  trustedWithoutToken: NO_TRUST_ROWS,
  credentialOnly: NO_TRUST_ROWS,
  withdrawn: NO_TRUST_ROWS,
  bothAtOne: BOTH_AT_ONE_ROWS,
  // The same, but there is no credential to move.
  trustOnly: {
    ...BOTH_AT_ONE_ROWS,
    'request, our token': everywhere('KA...k'),
    'accept of a request with our token': everywhere('K....k'),
  },
  // Both stored addresses prove it; a wrong token withdraws only at the trust's; our token moves the
  // credential to wherever it came from but its own address.
  bothAtTwo: {
    announcement: ['K....k', 'K....k', '-....n', '-....n'],
    'request, our token': ['KA..Mk', 'KA...k', 'KA..Mk', 'KA..Mk'],
    'request, another token': ['K.W..n', 'K....k', '-....n', '-....n'],
    'request, its credential': ['K.W..n', 'K....k', '-....n', '-....n'],
    'request, no token': ['K....k', 'K....k', '-....n', '-....n'],
    confirmation: ['K..S.k', 'K..S.k', '-....n', '-....n'],
    'accept, box': ['K....g', 'K....g', '-....n', '-....n'],
    'accept, no box': ['K....k', 'K....k', '-....n', '-....n'],
    'accept of a request with our token': ['K...Mk', 'K....k', 'K...Mk', 'K...Mk'],
    Trust: ['K....g', 'K....g', '-....n', '-....n'],
    'Trust, in a proved session': everywhere('K....g'),
    TrustUpdate: ['K..S.k', 'K..S.k', '-....n', '-....n'],
    'TrustUpdate, in a proved session': everywhere('K..S.k'),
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
    assert.deepEqual(Object.keys(TABLE).sort(), Object.keys(RECORDS).sort());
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
    assert.equal(proofOf(RECORDS.bothAtOne, PEER, '10.6.6.6', 'our-token'), 'token');
    // The credential it gave us is not our token.
    assert.equal(proofOf(RECORDS.bothAtOne, PEER, '10.6.6.6', 'its-cred'), 'none');
    assert.equal(proofOf(RECORDS.bothAtOne, PEER, '10.1.0.2'), 'address');
    assert.equal(proofOf(RECORDS.bothAtTwo, PEER, '10.3.0.2'), 'address');
    // No trust, whatever else is stored: nothing to prove, at the credential's address or elsewhere.
    for (const name of ['nothing', 'untrusted', 'trustedWithoutToken', 'credentialOnly', 'withdrawn']) {
      for (const addr of Object.values(ADDRS)) assert.equal(proofOf(RECORDS[name], PEER, addr), 'no_trust', `${name} at ${addr}`);
    }
  });

  test('the home: the credential\'s address, else the trust\'s, else none', () => {
    assert.equal(homeAddress(RECORDS.bothAtOne, PEER), '10.1.0.2');
    assert.equal(homeAddress(RECORDS.bothAtTwo, PEER), '10.3.0.2');
    assert.equal(homeAddress(RECORDS.trustOnly, PEER), '10.1.0.2');
    assert.equal(homeAddress(RECORDS.credentialOnly, PEER), '10.1.0.2');
    assert.equal(homeAddress(RECORDS.untrusted, PEER), undefined);
  });

  test('the trust box hands the device the token it holds, a device not trusted a fresh one, a copy none', () => {
    assert.equal(tokenForTrustBox(RECORDS.bothAtOne, PEER, '10.1.0.2', null, 'fresh'), 'our-token');
    assert.equal(tokenForTrustBox(RECORDS.bothAtTwo, PEER, '10.3.0.2', null, 'fresh'), 'our-token');
    assert.equal(tokenForTrustBox(RECORDS.bothAtOne, PEER, '10.6.6.6', null, 'fresh'), undefined);
    assert.equal(tokenForTrustBox(RECORDS.bothAtOne, PEER, '10.6.6.6', 'our-token', 'fresh'), 'our-token');
    assert.equal(tokenForTrustBox(RECORDS.untrusted, PEER, '10.6.6.6', null, 'fresh'), 'fresh');
    // peer-pc trusts us and we do not trust it: wherever it is, the box trusts it afresh.
    assert.equal(tokenForTrustBox(RECORDS.credentialOnly, PEER, '10.6.6.6', null, 'fresh'), 'fresh');
    assert.equal(tokenForTrustBox(RECORDS.withdrawn, PEER, '10.1.0.2', null, 'fresh'), 'fresh');
  });
});
