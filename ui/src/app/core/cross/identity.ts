// Who a computer is. A message names a device (its id and name, which anyone on the network can
// read in announcements and repeat); it is that device only by what it proved: the token this
// computer issued to the device, or an address the device's trust records are stored with. A
// device this computer does not trust has nothing to prove, whatever credential of it is stored (a
// credential is the device's trust in this computer, not ours in it): the user can always trust the
// computer in front of them once this computer's trust in the device is removed. Every place of the
// page that shows, asks, answers or writes anything of a device asks here; nothing else decides it.
import type { ConnectionHistoryRecord } from '../models';

/** The stored records: this computer's trust in each device ("passive") and the credential each gave it ("active"). */
export type TrustRecords = readonly ConnectionHistoryRecord[];

/**
 * What a computer proved of the device it names: the token of this computer's trust in it, an
 * address its trust is stored with, nothing to prove (no trust stored), or nothing at all.
 */
export type Proof = 'token' | 'address' | 'no_trust' | 'none';

/** This computer's trust in the device: its record, stored trusted with a token. */
export function trustIn(records: TrustRecords, key: string): ConnectionHistoryRecord | undefined {
  return records.find((r) => r.device_id === key && r.connection_type === 'passive' && r.trusted === true && !!r.trust_uuid);
}

/** The record of the device's credential (the token it issued to this computer), if any. */
export function credentialRecord(records: TrustRecords, key: string): ConnectionHistoryRecord | undefined {
  return records.find((r) => r.device_id === key && r.connection_type === 'active');
}

/** The address the device's credential is stored with; undefined without one. */
export function credentialAddress(records: TrustRecords, key: string): string | undefined {
  const record = credentialRecord(records, key);
  return record?.trust_uuid ? record.addr : undefined;
}

/**
 * The device's home: the address its credential is stored with, else the one this computer's trust
 * in it is. Its row stays there while it is heard there, and a request asks there first.
 */
export function homeAddress(records: TrustRecords, key: string): string | undefined {
  return credentialAddress(records, key) ?? trustIn(records, key)?.addr;
}

/** The credential a request to the device at `addr` carries: only at the address it is stored with. */
export function credentialFor(records: TrustRecords, key: string, addr: string): string | undefined {
  const record = credentialRecord(records, key);
  return record?.trust_uuid && record.addr === addr ? record.trust_uuid : undefined;
}

/** What a computer at `addr` naming the device `key`, presenting `token`, proved. */
export function proofOf(records: TrustRecords, key: string, addr: string, token?: string | null): Proof {
  const trust = trustIn(records, key);
  if (token && trust && token === trust.trust_uuid) return 'token';
  // Without this computer's trust there is nothing to prove; with it, the addresses its records
  // (that trust, the device's credential) are stored with prove it.
  if (!trust) return 'no_trust';
  return addr === trust.addr || addr === credentialAddress(records, key) ? 'address' : 'none';
}

/** Whether a computer at `addr` naming `key` (without a token) is taken for that device. */
export function isKnownAt(records: TrustRecords, key: string, addr: string): boolean {
  return proofOf(records, key, addr) !== 'none';
}

/** Something that happened with a computer that names the device `key` from `addr`. */
export type IdentityEvent =
  /** Its announcement. */
  | { kind: 'announcement'; key: string; addr: string }
  /** Its request, with the token it presented (this computer's trust's, another, or none). */
  | { kind: 'request'; key: string; addr: string; token?: string | null }
  /** Its confirmation of our request to the device `key` at `addr`, with the credential it offered. */
  | { kind: 'confirmation'; key: string; addr: string; offered?: string | null }
  /** This user's Accept of its request in the window, the trust box ticked or not. */
  | { kind: 'accept'; key: string; addr: string; token?: string | null; box: boolean }
  /** This user's Trust in the session with it; `proved` what the session's peer proved. */
  | { kind: 'trust'; key: string; addr: string; proved: boolean }
  /** The credential it offered in the session (its TrustUpdate). */
  | { kind: 'trust_update'; key: string; addr: string; proved: boolean; offered?: string | null };

/** The answer for one event: which listed device, what it proved, what may be shown and written. */
export interface Verdict {
  /** The listed device this computer is; null: a computer of its own, whatever it names. */
  device: string | null;
  proof: Proof;
  /** The device's trust, last connection and name may be shown for it. */
  show: boolean;
  /** The device's records, edge, holds and file history may be written for it. */
  write: boolean;
  /** Accepted without asking: it presented this computer's token. */
  acceptByTrust: boolean;
  /** This computer's trust in the device is withdrawn: a wrong token from the address it is stored with. */
  withdrawTrust: boolean;
  /** The credential it offered is stored as the device's (otherwise kept aside). */
  storeCredential: boolean;
  /** The device's credential moves to `addr` (it proved itself there with this computer's token). */
  moveCredential: boolean;
  /** This computer's trust in the device after the event: 'keep' it, 'give' it (the user's choice), or 'none'. */
  trust: 'keep' | 'give' | 'none';
}

/** The one decision: what `event` makes of the computer, given the stored records. */
export function decide(records: TrustRecords, event: IdentityEvent): Verdict {
  const token = event.kind === 'request' || event.kind === 'accept' ? event.token : undefined;
  let proof = proofOf(records, event.key, event.addr, token);
  // In a session, the session's proof holds (the request's token, or this user's trust there).
  if ((event.kind === 'trust' || event.kind === 'trust_update') && event.proved && proof === 'none') proof = 'address';
  const known = proof !== 'none';
  const trust = trustIn(records, event.key);
  const credentialAt = credentialAddress(records, event.key);
  const moves = proof === 'token' && credentialAt !== undefined && credentialAt !== event.addr;
  const verdict: Verdict = {
    device: known ? event.key : null,
    proof,
    show: known,
    write: known,
    acceptByTrust: false,
    withdrawTrust: false,
    storeCredential: false,
    moveCredential: false,
    trust: known && trust ? 'keep' : 'none',
  };
  switch (event.kind) {
    case 'announcement':
      break;
    case 'request':
      verdict.acceptByTrust = proof === 'token';
      verdict.moveCredential = moves;
      // A request without a token withdraws nothing: the device may ask an address of ours its
      // credential is not stored with. Another token from elsewhere is anyone's request.
      verdict.withdrawTrust = !!event.token && proof !== 'token' && trust?.addr === event.addr;
      if (verdict.withdrawTrust) verdict.trust = 'none';
      break;
    case 'confirmation':
      verdict.storeCredential = known && !!event.offered;
      break;
    case 'accept':
      // The unticked box withdraws nothing; a ticked one trusts only a computer that proved it is
      // the device (or a device without trust): never a copy in the place of the device that did.
      if (event.box && known) verdict.trust = 'give';
      verdict.moveCredential = moves;
      break;
    case 'trust':
      if (known) verdict.trust = 'give';
      break;
    case 'trust_update':
      verdict.storeCredential = known && !!event.offered;
      break;
  }
  return verdict;
}

/**
 * The token the window's ticked trust box hands the requester: the one this computer's trust in the
 * device already holds when the requester proved it is that device (the device keeps the credential
 * it holds, so its automatic requests stay accepted), `fresh` for a device without trust, none for
 * a computer that proved nothing (its Trust would take no device's place).
 */
export function tokenForTrustBox(
  records: TrustRecords,
  key: string,
  addr: string,
  presented: string | null | undefined,
  fresh: string,
): string | undefined {
  const verdict = decide(records, { kind: 'accept', key, addr, token: presented, box: true });
  if (verdict.trust !== 'give') return undefined;
  return trustIn(records, key)?.trust_uuid ?? fresh;
}
