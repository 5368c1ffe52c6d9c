/**
 * The hold on automatic connection: one record per device saying why automatic requests to it (and
 * acceptance of its automatic requests) stopped. Only a session with that device formed by hand,
 * by either side, lifts it; nothing else does (a request by hand that never became a session, an
 * end nobody chose, a reload of the page). The records live as long as the window (session
 * storage), so a reload of the page keeps them.
 */

/** Why automatic connection to a device is held. */
export type AutoConnectHoldReason = 'user_cancel' | 'user_disconnect' | 'peer_disconnect';

/** What happens with a device that may set or lift its hold. */
export type AutoConnectHoldEvent =
  /** The user cancelled our automatic request. */
  | 'user_cancelled_automatic_request'
  /** The user ended an automatic session. */
  | 'user_ended_automatic_session'
  /** The peer's user ended an automatic session. */
  | 'peer_ended_automatic_session'
  /** The user started a request by hand (it may still be cancelled or refused). */
  | 'manual_request_started'
  /** A session formed by hand, our request or the peer's. */
  | 'manual_session_formed'
  /** Any other end of a session: one made by hand ending, or one that nobody chose to end (a network time-out, stalled input, a reset). */
  | 'other_session_end';

export const AUTO_CONNECT_HOLD_REASONS: readonly AutoConnectHoldReason[] = ['user_cancel', 'user_disconnect', 'peer_disconnect'];

const SETS: Partial<Record<AutoConnectHoldEvent, AutoConnectHoldReason>> = {
  user_cancelled_automatic_request: 'user_cancel',
  user_ended_automatic_session: 'user_disconnect',
  peer_ended_automatic_session: 'peer_disconnect',
};

/** The hold after `event`: set (the newest reason wins), lifted, or kept as it was. */
export function nextHold(current: AutoConnectHoldReason | null, event: AutoConnectHoldEvent): AutoConnectHoldReason | null {
  if (event === 'manual_session_formed') return null;
  return SETS[event] ?? current;
}

/** Where the records are kept: the window's session storage, or a stand-in. */
export type HoldStorage = Pick<Storage, 'getItem' | 'setItem'>;

export const AUTO_CONNECT_HOLDS_KEY = 'cross_auto_connect_holds';

/** The holds of every device, read from and written back to `storage` on each change. */
export class AutoConnectHolds {
  private readonly holds = new Map<string, AutoConnectHoldReason>();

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
      if (!Array.isArray(entry) || entry.length !== 2) continue;
      const [key, reason] = entry as unknown[];
      if (typeof key === 'string' && key && AUTO_CONNECT_HOLD_REASONS.includes(reason as AutoConnectHoldReason)) {
        this.holds.set(key, reason as AutoConnectHoldReason);
      }
    }
  }

  /** Why automatic connection to the device is held, or null when it is not. */
  reason(key: string): AutoConnectHoldReason | null {
    return this.holds.get(key) ?? null;
  }

  /** Applies an event of the device; the records are written back when its hold changed. */
  apply(key: string, event: AutoConnectHoldEvent): void {
    if (!key) return;
    const current = this.reason(key);
    const next = nextHold(current, event);
    if (next === current) return;
    if (next) this.holds.set(key, next);
    else this.holds.delete(key);
    try {
      this.storage?.setItem(AUTO_CONNECT_HOLDS_KEY, JSON.stringify([...this.holds]));
    } catch {
      // storage full or refused: the hold still lasts as long as the page
    }
  }
}
