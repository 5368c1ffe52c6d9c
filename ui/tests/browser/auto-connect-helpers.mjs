// Steps the automatic-connection browser tests share: a mutually trusted peer chosen for automatic
// connection, its announcements on the paused page clock, a session made by hand, and the network's end.
import assert from 'node:assert/strict';

import { PEER_ID, historyRecord, openCross, peerAnnouncement } from './connected-helpers.mjs';
import { answersSettled, eventually, invokedArgs, nextFrames, rdp } from './harness.mjs';

export const mutual = [
  historyRecord({ connection_type: 'passive', trusted: true, trust_uuid: 'issued-here-auto' }),
  historyRecord({ connection_type: 'active', trust_uuid: 'cred-auto' }),
];
// peer-pc's records in `mutual`, as peerRecords reads them.
export const MUTUAL_RECORDS = [
  ['passive', '10.1.0.2', 'issued-here-auto', true],
  ['active', '10.1.0.2', 'cred-auto', false],
];

/** The cross-screen page on the paused page clock, once the start-up answers are in. */
export async function openCrossPaused(config = {}, env = {}) {
  const opened = await openCross(config, { pausedClock: true, ...env });
  await answersSettled(opened.page);
  return opened;
}

/** The history's records of peer-pc as [type, addr, token, trusted], in the history's order. */
export async function peerRecords(page) {
  const history = await page.evaluate(() => window.__fakeState.history);
  return history.filter((r) => r.device_id === PEER_ID).map((r) => [r.connection_type, r.addr, r.trust_uuid, r.trusted]);
}

// The chosen device, mutually trusted, with arbitration saying this side starts.
export const automatic = { history: mutual, automaticDevice: PEER_ID, answers: { rdp_should_initiate_automatic: true } };

export async function settle(page) {
  await page.clock.runFor(100);
  await nextFrames(page);
}

export async function count(page, name) {
  return (await invokedArgs(page, name)).length;
}

/** Announces peer-pc `times` times a second apart, from each of `announcements` (its fields). */
export async function announceAt(page, announcements, times) {
  for (let i = 0; i < times; i++) {
    for (const fields of announcements) await rdp(page, 'Discover', peerAnnouncement(fields));
    await page.clock.runFor(1000);
  }
  await settle(page);
}

export function announce(page, times) {
  return announceAt(page, [{}], times);
}

/** The kinds of the history's records at `addr` that hold a credential. */
export async function recordsAt(page, addr) {
  const history = await page.evaluate(() => window.__fakeState.history);
  return history.filter((r) => r.addr === addr && r.trust_uuid).map((r) => r.connection_type);
}

/** Connects to peer-pc by hand from its row, with the credential: connected as the requesting side. */
export async function connectByHand(page) {
  const before = await count(page, 'rdp_connect');
  await page.getByTestId('cross-device-connect').click();
  await eventually(async () => (await count(page, 'rdp_connect')) === before + 1);
  assert.equal((await invokedArgs(page, 'rdp_connect'))[before].automatic, false);
  await rdp(page, 'RequestConfirm', { addr: '10.1.0.2', device_id: PEER_ID, name: 'peer-pc', os_info: 'Windows 11', trust_uuid: 'cred-auto' });
  await page.getByTestId('cross-connected-view').waitFor();
}

/** The network ends the session (nobody chose to): the next announcement starts an automatic request. */
export async function reconnectsAfterNetworkLoss(page) {
  await rdp(page, 'PeerDisconnected', 'network_timeout');
  await page.getByTestId('cross-panel').waitFor();
  const before = await count(page, 'rdp_connect');
  await announce(page, 1);
  await eventually(async () => (await count(page, 'rdp_connect')) === before + 1);
  assert.equal((await invokedArgs(page, 'rdp_connect'))[before].automatic, true);
}
