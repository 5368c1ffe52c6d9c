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
  private readonly initiationDecisions = new Map<string, boolean>();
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
    this.initiationDecisions.clear();
    this.initiationChecks.clear();
    this.decisionEpoch++;
    this.automaticConnectionDevice.set(key);
    this.cmd.write_rdp_automatic_connection_device(key).subscribe({
      error: (error: unknown) => console.error('保存自动连接设备失败:', error),
    });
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
    this.initiationChecks.delete(key);
    console.log('[跨屏配对][自动连接]检测到对端新会话，解除自动连接拒绝');
    return true;
  }

  /**
   * Decides whether this side starts the automatic connection to a listed device and calls
   * `start` when it does; `idle` tells whether nothing of ours is pending at that moment.
   */
  consider(device: CrossDevice, idle: () => boolean, start: (device: CrossDevice) => void): void {
    const key = getDeviceKey(device);
    const allowed = () => this.isEligible(key) && this.holds.get(key).refusedIn === null && idle();
    if (!allowed()) return;
    const decision = this.initiationDecisions.get(key);
    if (decision === true) {
      start(device);
      return;
    }
    if (decision === false || this.initiationChecks.has(key)) return;
    this.initiationChecks.add(key);
    const epoch = this.decisionEpoch;
    this.cmd.rdp_should_initiate_automatic(device.addr).subscribe({
      next: (initiate) => {
        if (epoch !== this.decisionEpoch) return;
        this.initiationChecks.delete(key);
        this.initiationDecisions.set(key, initiate === true);
        if (initiate === true && allowed()) start(device);
      },
      error: (error: unknown) => {
        if (epoch !== this.decisionEpoch) return;
        this.initiationChecks.delete(key);
        console.error('自动连接发起端仲裁失败:', error);
      },
    });
  }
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
