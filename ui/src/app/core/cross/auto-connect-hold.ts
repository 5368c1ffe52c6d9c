/**
 * The hold on automatic connection: one record per device saying why automatic connection with it
 * stopped. Two kinds of reason live in the record, each with its own lifters:
 * - a user's choice (this user's Cancel of an automatic request, this user's or the peer's user's
 *   Disconnect, whatever made the session): no automatic request to the device, and none of its
 *   automatic requests accepted. Only a session with the device formed by hand, by either side,
 *   lifts it; nothing else does (a request by hand that never became a session, an end nobody
 *   chose, a reload of the page).
 * - the peer's refusal of our automatic request: no automatic request of ours to it (its own are
 *   still answered). A session formed by hand lifts it, and so does any sign that the peer now
 *   takes automatic connection: a new session id in its announcements (its program started
 *   again) or an automatic session formed.
 * A refusal because the peer was busy (in a session, in another pairing, or crossed requests) holds
 * nothing, and no end nobody chose holds anything (`holdEventOfEnd`).
 * The records live as long as the window (session storage), so a reload of the page keeps them.
 */

/** A user's choice that holds automatic connection. */
export type AutoConnectChoice = 'user_cancel' | 'user_disconnect' | 'peer_disconnect';

/** The record of one device. */
export interface AutoConnectHold {
  /** The newest choice of a user that holds, or null. */
  readonly choice: AutoConnectChoice | null;
  /** While the peer's refusal holds: the peer's session id when it refused ('' when unknown); else null. */
  readonly refusedIn: string | null;
}

/** What happens with a device that may set or lift its hold. */
export type AutoConnectHoldEvent =
  /** The user cancelled our automatic request. */
  | 'user_cancelled_automatic_request'
  /** The user ended a session (the Disconnect control, the chord, Shift+Escape), however it was made. */
  | 'user_ended_session'
  /** The peer's user ended a session, however it was made. */
  | 'peer_ended_session'
  /** The peer refused our automatic request (with the peer's session id). */
  | 'peer_refused_automatic_request'
  /** The peer announced itself (with its session id). */
  | 'peer_announced'
  /** The user started a request by hand (it may still be cancelled or refused). */
  | 'manual_request_started'
  /** A session formed by hand, our request or the peer's. */
  | 'manual_session_formed'
  /** A session formed automatically, our request or the peer's. */
  | 'automatic_session_formed'
  /** Any end nobody chose: a network time-out, stalled input, a reload or the program's end, on either side. */
  | 'other_session_end';

export const AUTO_CONNECT_CHOICES: readonly AutoConnectChoice[] = ['user_cancel', 'user_disconnect', 'peer_disconnect'];

export const NO_HOLD: AutoConnectHold = Object.freeze({ choice: null, refusedIn: null });

const CHOICES: Partial<Record<AutoConnectHoldEvent, AutoConnectChoice>> = {
  user_cancelled_automatic_request: 'user_cancel',
  user_ended_session: 'user_disconnect',
  peer_ended_session: 'peer_disconnect',
};

/**
 * The record after `event`; `session` is the peer's session id the event came with (a refusal, an
 * announcement). A choice replaces an older one; a refusal of unknown session takes the first
 * session announced after it as the one that refused.
 */
export function nextHold(current: AutoConnectHold, event: AutoConnectHoldEvent, session = ''): AutoConnectHold {
  switch (event) {
    case 'manual_session_formed':
      return NO_HOLD;
    case 'automatic_session_formed':
      return { choice: current.choice, refusedIn: null };
    case 'peer_refused_automatic_request':
      return { choice: current.choice, refusedIn: session };
    case 'peer_announced':
      if (current.refusedIn === null || !session || session === current.refusedIn) return current;
      return { choice: current.choice, refusedIn: current.refusedIn === '' ? session : null };
    default: {
      const choice = CHOICES[event];
      return choice ? { choice, refusedIn: current.refusedIn } : current;
    }
  }
}

/**
 * The event of a session's end, by the reason the back end reports: only an end a user chose holds
 * ("local_disconnect" here, "peer_disconnect" from the peer, however the session was made); every
 * other end ("network_timeout", "input_stalled", "frontend_reload", the peer's "peer_program_quit",
 * "peer_frontend_reload", "peer_input_stalled", "peer_pairing_expired", any reason not known) holds nothing.
 */
export function holdEventOfEnd(reason: string): AutoConnectHoldEvent {
  if (reason === 'local_disconnect') return 'user_ended_session';
  if (reason === 'peer_disconnect') return 'peer_ended_session';
  return 'other_session_end';
}

/**
 * The event of the peer's refusal of our automatic request, by the refusal's `reason`: null (nothing
 * holds) when the peer said it was busy; any other refusal, an older peer's without a reason
 * included, is the peer's refusal.
 */
export function holdEventOfRefusal(reason: unknown): AutoConnectHoldEvent | null {
  return reason === 'busy' ? null : 'peer_refused_automatic_request';
}

function sameHold(a: AutoConnectHold, b: AutoConnectHold): boolean {
  return a.choice === b.choice && a.refusedIn === b.refusedIn;
}

/** Where the records are kept: the window's session storage, or a stand-in. */
export type HoldStorage = Pick<Storage, 'getItem' | 'setItem'>;

export const AUTO_CONNECT_HOLDS_KEY = 'cross_auto_connect_holds';

/** The holds of every device, read from and written back to `storage` on each change. */
export class AutoConnectHolds {
  private readonly holds = new Map<string, AutoConnectHold>();

  constructor(private readonly storage: HoldStorage | null) {
    let saved: unknown = null;
    try {
      const text = storage?.getItem(AUTO_CONNECT_HOLDS_KEY);
      if (text) saved = JSON.parse(text);
    } catch {
      // unreadable or damaged: no holds
    }
    if (!Array.isArray(saved)) return;
    for (const entry of saved) {
      if (!Array.isArray(entry) || entry.length !== 3) continue;
      const [key, choice, refusedIn] = entry as unknown[];
      if (typeof key !== 'string' || !key) continue;
      if (choice !== null && !AUTO_CONNECT_CHOICES.includes(choice as AutoConnectChoice)) continue;
      if (refusedIn !== null && typeof refusedIn !== 'string') continue;
      const hold: AutoConnectHold = { choice: choice as AutoConnectChoice | null, refusedIn: refusedIn as string | null };
      if (!sameHold(hold, NO_HOLD)) this.holds.set(key, hold);
    }
  }

  /** The device's record (`NO_HOLD` when nothing holds). */
  get(key: string): AutoConnectHold {
    return this.holds.get(key) ?? NO_HOLD;
  }

  /** Applies an event of the device; the records are written back when its hold changed. */
  apply(key: string, event: AutoConnectHoldEvent, session = ''): void {
    if (!key) return;
    const current = this.get(key);
    const next = nextHold(current, event, session);
    if (sameHold(next, current)) return;
    if (sameHold(next, NO_HOLD)) this.holds.delete(key);
    else this.holds.set(key, next);
    try {
      this.storage?.setItem(
        AUTO_CONNECT_HOLDS_KEY,
        JSON.stringify([...this.holds].map(([device, hold]) => [device, hold.choice, hold.refusedIn])),
      );
    } catch {
      // storage full or refused: the hold still lasts as long as the page
    }
  }
}
