import { Injectable, inject, signal } from '@angular/core';

import { CmdService } from '../cmd.service';
import { CrossDevice, RdpRequestPairInfo } from '../models';
import { AutoConnectHold, AutoConnectHoldEvent, AutoConnectHolds } from './auto-connect-hold';
import { getDeviceKey } from './cross-common';
import { CrossDevicesService } from './cross-devices.service';

/**
 * The automatic connection's rules: the chosen device, which side starts, and the hold on each
 * device (a user's choice or the peer's refusal of our automatic request; see `AutoConnectHolds`).
 * The session service asks; this service never starts or ends anything itself.
 */
@Injectable({ providedIn: 'root' })
export class CrossAutoConnectService {
  private readonly cmd = inject(CmdService);
  private readonly devices = inject(CrossDevicesService);

  readonly automaticConnectionDevice = signal('');
  private readonly holds = new AutoConnectHolds(windowSessionStorage());
  /**
   * The back end's answer whether this side starts, per device, for the peer's address it was asked
   * for: the answer compares that address with this computer's, so a device heard at another
   * address is asked again. At most `MAX_INITIATION_DECISIONS` devices, the oldest forgotten first.
   */
  private readonly initiationDecisions = new Map<string, { addr: string; initiate: boolean }>();
  /** The questions in flight, by device and address (`pairKey`). */
  private readonly initiationChecks = new Set<string>();
  /** Bumped when the decisions are forgotten; answers of older questions are then dropped. */
  private decisionEpoch = 0;

  /** Reads the chosen device, then the history (in that order, at start). */
  load(): void {
    this.cmd.read_rdp_automatic_connection_device().subscribe({
      next: (id) => {
        this.automaticConnectionDevice.set(typeof id === 'string' ? id : '');
        this.devices.loadConnectionHistory();
      },
      error: (error: unknown) => {
        console.error('读取自动连接设备设置失败:', error);
        this.automaticConnectionDevice.set('');
        this.devices.loadConnectionHistory();
      },
    });
  }

  update(key: string): void {
    this.forgetInitiationDecisions();
    this.automaticConnectionDevice.set(key);
    this.cmd.write_rdp_automatic_connection_device(key).subscribe({
      error: (error: unknown) => console.error('保存自动连接设备失败:', error),
    });
  }

  /**
   * Forgets every answer of which side starts, and drops the answers of questions in flight: this
   * computer's addresses changed (NetworkChanged), or the chosen device did.
   */
  forgetInitiationDecisions(): void {
    this.initiationDecisions.clear();
    this.initiationChecks.clear();
    this.decisionEpoch++;
  }

  /** The chosen, mutually trusted device, not held: an automatic request may go to it. */
  isEligible(key: string): boolean {
    return (
      !!key &&
      key === this.automaticConnectionDevice() &&
      this.devices.isMutuallyTrustedDevice(key) &&
      !this.holds.get(key).choice
    );
  }

  /** Whether an automatic request from the peer is to be accepted. */
  acceptsIncoming(request: RdpRequestPairInfo): boolean {
    const key = getDeviceKey(request);
    const trust = this.devices.getIncomingTrust(key);
    return this.isEligible(key) && !!trust?.trust_uuid && trust.trust_uuid === request.trust_uuid;
  }

  /** Something happened with the device that may set or lift its hold (`session`: the peer's session id it came with). */
  noteHoldEvent(key: string, event: AutoConnectHoldEvent, session = ''): void {
    const before = this.holds.get(key);
    this.holds.apply(key, event, session);
    const after = this.holds.get(key);
    if (before !== after) console.log(`[跨屏配对][自动连接]暂停状态 ${describeHold(before)} → ${describeHold(after)} (${event})`);
  }

  /** Whether discovery is to be switched on at start for the automatic connection. */
  wantsStartupScan(): boolean {
    return this.isEligible(this.automaticConnectionDevice());
  }

  /**
   * A peer announced session `session`: its refusal of our automatic request from an earlier
   * session of it is lifted. True when one was.
   */
  peerSession(key: string, session: string | undefined): boolean {
    if (this.holds.get(key).refusedIn === null) return false;
    this.noteHoldEvent(key, 'peer_announced', session ?? '');
    if (this.holds.get(key).refusedIn !== null) return false;
    this.initiationDecisions.delete(key);
    console.log('[跨屏配对][自动连接]检测到对端新会话，解除自动连接拒绝');
    return true;
  }

  /**
   * Decides, at an announcement of a listed device from `heardAt`, whether this side starts the
   * automatic connection to it, and calls `start` when it does; `restSince` answers since when
   * nothing of ours is pending (null while something is).
   *
   * An automatic request goes only to the address the credential is stored with, and only on an
   * announcement from there. A device heard elsewhere (it moved, or someone else announces its id)
   * gets nothing from this side: if it is the device, it hears this computer at the address it
   * stored and asks itself. Heard at the stored address, this side asks which side starts; when the
   * answer names the peer and no request of the peer's came after `AUTOMATIC_FALLBACK_MS` of both
   * being at rest and heard, this side asks all the same (the peer may see this computer at an
   * address it does not know).
   */
  consider(
    device: CrossDevice,
    heardAt: string,
    restSince: () => number | null,
    start: (device: CrossDevice) => void,
  ): void {
    const key = getDeviceKey(device);
    const allowed = () => this.isEligible(key) && this.holds.get(key).refusedIn === null && restSince() !== null;
    if (!allowed()) return;
    const addr = this.automaticAddress(device);
    if (addr === undefined || addr !== heardAt) return;
    const known = this.initiationDecisions.get(key);
    if (known && known.addr === addr) {
      if (known.initiate || this.waitedForPeer(addr, restSince()!)) start(device);
      return;
    }
    const pair = pairKey(key, addr);
    if (this.initiationChecks.has(pair)) return;
    this.initiationChecks.add(pair);
    const epoch = this.decisionEpoch;
    this.cmd.rdp_should_initiate_automatic(addr).subscribe({
      next: (initiate) => {
        if (epoch !== this.decisionEpoch) return;
        this.initiationChecks.delete(pair);
        this.remember(key, addr, initiate === true);
        console.log(`[跨屏配对][自动连接]发起端仲裁 ${addr} → ${initiate === true ? '本机发起' : '等待对端'}`);
        // The device may have moved on to another address meanwhile: this answer is not for it.
        if (initiate === true && this.automaticAddress(device) === addr && allowed()) start(device);
      },
      error: (error: unknown) => {
        if (epoch !== this.decisionEpoch) return;
        this.initiationChecks.delete(pair);
        console.error('自动连接发起端仲裁失败:', error);
      },
    });
  }

  /** Where an automatic request to the device may go now: its credential's address, heard and in use. */
  private automaticAddress(device: CrossDevice): string | undefined {
    const addr = this.devices.credentialEndpoint(device)?.addr;
    return addr !== undefined && device.addr === addr ? addr : undefined;
  }

  /** Both at rest and the peer heard at addr for `AUTOMATIC_FALLBACK_MS`, and no request of its own came. */
  private waitedForPeer(addr: string, restSince: number): boolean {
    const heard = this.devices.heardSince(addr);
    return heard !== undefined && Date.now() - Math.max(heard, restSince) >= AUTOMATIC_FALLBACK_MS;
  }

  private remember(key: string, addr: string, initiate: boolean): void {
    this.initiationDecisions.delete(key);
    this.initiationDecisions.set(key, { addr, initiate });
    while (this.initiationDecisions.size > MAX_INITIATION_DECISIONS) {
      this.initiationDecisions.delete(this.initiationDecisions.keys().next().value!);
    }
  }
}

/**
 * How long the side the arbitration names as waiting waits for the peer's request (two of the
 * peer's announcement intervals) before it asks all the same.
 */
export const AUTOMATIC_FALLBACK_MS = 2 * 1000;

/** How many devices' answers of which side starts are kept. */
const MAX_INITIATION_DECISIONS = 64;

function pairKey(key: string, addr: string): string {
  return `${key}\n${addr}`;
}

function describeHold(hold: AutoConnectHold): string {
  const parts = [hold.choice, hold.refusedIn === null ? null : `refused@${hold.refusedIn || '?'}`].filter(Boolean);
  return parts.length ? parts.join('+') : '无';
}

/** The window's session storage, or null where the page may not use it. */
function windowSessionStorage(): Storage | null {
  try {
    return typeof sessionStorage === 'undefined' ? null : sessionStorage;
  } catch {
    return null;
  }
}
