import { Injectable, OnDestroy, inject, signal } from '@angular/core';

import { CmdService } from '../cmd.service';
import { ConnectionHistoryRecord, ConnectionType, CrossDevice, DeviceEndpoint, LocalDeviceInfo, PeerClient } from '../models';
import {
  ENDPOINT_EXPIRY_MS,
  FRESH_ENDPOINT_MS,
  HistoryEntry,
  PLACEHOLDER_LOCAL_DEVICE,
  SCAN_WINDOW_SECONDS,
  STABLE_ENDPOINT_MS,
  applyEndpoint,
  getDeviceKey,
  getEndpointPriority,
  makeCrossDevice,
  sortEndpoints,
  toEndpoint,
} from './cross-common';
import * as identity from './identity';

/** What the session service lends the device list (set once, by the session service). */
export interface DeviceListHooks {
  /** A device whose endpoint must not change: the one requested or in session. */
  isPinned(device: CrossDevice): boolean;
  /** The device in session. */
  isSessionDevice(device: CrossDevice): boolean;
  /** The session's device was copied (a new name or values): the session follows the copy. */
  sessionDeviceCopied(copy: CrossDevice): void;
  /** After an announcement was merged into the list. */
  peerMerged(device: CrossDevice, peer: PeerClient): void;
  /** Discovery was switched (by any cause). */
  scanChanged(on: boolean): void;
  /** After every history answer; `atStartup` for the first reading at start. */
  historyAnswered(atStartup: boolean): void;
  /** The history could not be read at start. */
  historyFailed(): void;
}

/**
 * The computers of the cross-screen page: discovery (shown as the back end has it, with its time
 * limit and the silence expiry of addresses), the list and its endpoints, the connection history
 * and the trust it holds.
 */
@Injectable({ providedIn: 'root' })
export class CrossDevicesService implements OnDestroy {
  private readonly cmd = inject(CmdService);

  readonly scanning = signal(false);
  readonly scanCountdown = signal(SCAN_WINDOW_SECONDS);
  readonly scanDevices = signal<CrossDevice[]>([]);
  readonly historyDevices = signal<HistoryEntry[]>([]);
  readonly localDevice = signal<LocalDeviceInfo>(PLACEHOLDER_LOCAL_DEVICE);
  connectionHistoryLoaded = false;

  private hooks: DeviceListHooks | null = null;
  private readonly deviceExpiryTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly endpointStableSince = new Map<string, number>();
  /** The discovery time limit: lives exactly while discovery is on. */
  private scanTimer: ReturnType<typeof setInterval> | null = null;

  constructor() {
    this.cmd.get_local_device_info().subscribe({
      next: (info) => this.localDevice.set(info),
      error: (error: unknown) => console.error('获取本机信息失败:', error),
    });
  }

  setHooks(hooks: DeviceListHooks): void {
    this.hooks = hooks;
  }

  ngOnDestroy(): void {
    this.clearScanTimer();
    this.clearDeviceExpiryTimers();
  }

  // ---- discovery --------------------------------------------------------------------------------

  /**
   * The one place discovery changes. `command` false shows what the back end already did (its
   * reset switches discovery on); true asks the back end too. `clearList` empties the list.
   */
  setScanning(on: boolean, options: { command?: boolean; clearList?: boolean } = {}): void {
    const changed = this.scanning() !== on;
    this.scanning.set(on);
    if (changed && options.command !== false) {
      this.cmd.switch_rdp_scan(on).subscribe({
        error: (error: unknown) => console.error('切换局域网扫描失败:', error),
      });
    }
    this.clearScanTimer();
    this.clearDeviceExpiryTimers();
    if (options.clearList) {
      this.endpointStableSince.clear();
      this.scanDevices.set([]);
    }
    if (on) {
      this.startScanTimer();
      this.armDeviceExpiryTimers();
    }
    if (changed) this.hooks?.scanChanged(on);
  }

  private startScanTimer(): void {
    this.scanCountdown.set(SCAN_WINDOW_SECONDS);
    this.scanTimer = setInterval(() => {
      if (this.scanCountdown() <= 1) {
        this.scanCountdown.set(0);
        this.setScanning(false);
      } else {
        this.scanCountdown.update((value) => value - 1);
      }
    }, 1000);
  }

  private clearScanTimer(): void {
    if (this.scanTimer !== null) {
      clearInterval(this.scanTimer);
      this.scanTimer = null;
    }
  }

  // ---- the list ---------------------------------------------------------------------------------

  /** Merges one announcement into the list. */
  addPeer(peer: PeerClient): void {
    if (!peer || typeof peer.addr !== 'string' || !peer.addr) return;
    this.noteEndpointHeard(peer.addr);
    // A row is found by its id; an address heard under another id is another computer, and leaves
    // the row it was heard in before. Only a row listed without an id is found by address.
    const list = this.leaveAddressOfOtherIds(peer);
    const atAddr = (d: CrossDevice) => d.addr === peer.addr || d.endpoints.some((e) => e.addr === peer.addr);
    const claims = (d: CrossDevice) => (peer.device_id ? d.device_id === peer.device_id || (!d.device_id && atAddr(d)) : atAddr(d));
    let found: CrossDevice | undefined;
    if (peer.device_id) found = list.find((d) => d.device_id === peer.device_id);
    if (!found) found = list.find(claims);

    if (!found) {
      const device = makeCrossDevice({ ...peer, endpoints: [toEndpoint(peer)] });
      this.selectPreferredEndpoint(device);
      this.applyHistoryToDevice(device);
      this.scanDevices.set([...list, device]);
      this.hooks?.peerMerged(device, peer);
      return;
    }

    // A device in session is a copy from here on, set anew, so every view follows the new name and
    // values. The device of a request in progress stays the same object: its answers are matched to it.
    let device = found;
    if (this.hooks?.isSessionDevice(found)) {
      device = { ...found, endpoints: [...found.endpoints] };
      this.hooks.sessionDeviceCopied(device);
    }
    if (peer.device_id && !device.device_id) device.device_id = peer.device_id;
    this.upsertEndpoint(device, peer);
    // What a row shows comes from the address it is at: anyone may announce a device's id from
    // elsewhere, and that renames nothing.
    if (peer.addr === device.addr) {
      device.name = peer.name;
      device.os_info = peer.os_info;
      if (peer.session_id) device.session_id = peer.session_id;
      if (peer.screen_resolution) device.screen_resolution = peer.screen_resolution;
      if (typeof peer.remember === 'boolean') device.remember = peer.remember;
    }
    const duplicates = peer.device_id ? list.filter((d) => d !== found && claims(d)) : [];
    for (const duplicate of duplicates) {
      for (const endpoint of duplicate.endpoints) {
        if (!device.endpoints.some((e) => e.addr === endpoint.addr)) device.endpoints.push(endpoint);
      }
    }
    this.selectPreferredEndpoint(device);
    this.applyHistoryToDevice(device);
    this.scanDevices.set(list.filter((d) => !duplicates.includes(d)).map((d) => (d === found ? device : d)));
    this.hooks?.peerMerged(device, peer);
  }

  /**
   * The list without `peer`'s address in rows of another id: that address is another computer now.
   * A row left without an address leaves the list; the device of a request or a session keeps it.
   */
  private leaveAddressOfOtherIds(peer: PeerClient): CrossDevice[] {
    const list = this.scanDevices();
    if (!peer.device_id) return list;
    const kept: CrossDevice[] = [];
    for (const device of list) {
      const other = !!device.device_id && device.device_id !== peer.device_id;
      if (!other || this.hooks?.isPinned(device) || !device.endpoints.some((e) => e.addr === peer.addr)) {
        kept.push(device);
        continue;
      }
      device.endpoints = device.endpoints.filter((e) => e.addr !== peer.addr);
      if (!device.endpoints.length) continue;
      if (device.addr === peer.addr) applyEndpoint(device, sortEndpoints(device.endpoints)[0]);
      this.selectPreferredEndpoint(device);
      this.applyHistoryToDevice(device);
      kept.push(device);
    }
    return kept;
  }

  /** Puts `copy` where the list holds `old` (the session's device, copied). */
  replaceInList(old: CrossDevice, copy: CrossDevice): void {
    if (this.scanDevices().includes(old)) {
      this.scanDevices.set(this.scanDevices().map((d) => (d === old ? copy : d)));
    }
  }

  private upsertEndpoint(device: CrossDevice, peer: PeerClient): void {
    const known = device.endpoints.find((e) => e.addr === peer.addr);
    if (known) {
      for (const field of ['interface_name', 'network_type', 'mac_address'] as const) {
        if (known[field] === undefined && peer[field] !== undefined) known[field] = peer[field];
      }
    } else {
      device.endpoints.push(toEndpoint(peer));
    }
    this.selectPreferredEndpoint(device);
  }

  /**
   * Chooses the endpoint to use; never under a request or a session. A device heard at its home
   * (the address its trust is stored with) stays there: an announcement from another address
   * (anyone can claim a device's id) never displaces it while that address is heard.
   */
  selectPreferredEndpoint(device: CrossDevice): void {
    if (this.hooks?.isPinned(device)) return;
    if (!device.endpoints.length) return;
    const home = this.homeEndpoint(device);
    if (home) {
      applyEndpoint(device, home);
      return;
    }
    const best = sortEndpoints(device.endpoints)[0];
    const current = device.endpoints.find((e) => e.addr === device.addr);
    if (!current || current.addr === best.addr) {
      applyEndpoint(device, best);
      return;
    }
    if (getEndpointPriority(best) >= getEndpointPriority(current)) return;
    const now = Date.now();
    const currentSince = this.endpointStableSince.get(current.addr);
    if (currentSince !== undefined && now - currentSince < FRESH_ENDPOINT_MS) {
      applyEndpoint(device, best);
      return;
    }
    const bestSince = this.endpointStableSince.get(best.addr);
    if (bestSince === undefined || now - bestSince < STABLE_ENDPOINT_MS) return;
    applyEndpoint(device, best);
  }

  /**
   * The device's endpoints in the order a request tries them: its home first (when the device is
   * heard there), then the others by priority.
   */
  requestOrder(device: CrossDevice): DeviceEndpoint[] {
    const sorted = sortEndpoints(device.endpoints ?? []);
    const home = this.homeEndpoint(device);
    return home ? [home, ...sorted.filter((e) => e !== home)] : sorted;
  }

  /** The endpoint at the device's home (`identity.homeAddress`), when it is heard there. */
  private homeEndpoint(device: CrossDevice): DeviceEndpoint | undefined {
    const home = identity.homeAddress(this.historyDevices(), getDeviceKey(device));
    return home === undefined ? undefined : device.endpoints.find((e) => e.addr === home);
  }

  /** The endpoint at the address the device's credential is stored with, when it is heard there. */
  credentialEndpoint(device: CrossDevice): DeviceEndpoint | undefined {
    const stored = this.credentialAddress(getDeviceKey(device));
    return stored === undefined ? undefined : device.endpoints.find((e) => e.addr === stored);
  }

  /** Since when addr has been heard without a break; undefined when it is not heard. */
  heardSince(addr: string): number | undefined {
    return this.endpointStableSince.get(addr);
  }

  /** An announcement from addr: it counts as heard from now when it was not known yet. */
  private noteEndpointHeard(addr: string): void {
    if (!this.endpointStableSince.has(addr)) this.endpointStableSince.set(addr, Date.now());
    if (this.scanning()) this.armDeviceExpiryTimer(addr);
  }

  /** Every address of the list gets its full time again (discovery was switched on). */
  private armDeviceExpiryTimers(): void {
    for (const device of this.scanDevices()) {
      for (const endpoint of device.endpoints) this.armDeviceExpiryTimer(endpoint.addr);
    }
  }

  /** While discovery is on, an address silent for ENDPOINT_EXPIRY_MS leaves its device. */
  private armDeviceExpiryTimer(addr: string): void {
    const pending = this.deviceExpiryTimers.get(addr);
    if (pending !== undefined) clearTimeout(pending);
    const timer = setTimeout(() => {
      if (this.deviceExpiryTimers.get(addr) !== timer) return;
      this.deviceExpiryTimers.delete(addr);
      if (!this.scanning()) return;
      this.endpointStableSince.delete(addr);
      const kept: CrossDevice[] = [];
      for (const device of this.scanDevices()) {
        const before = device.endpoints.length;
        device.endpoints = device.endpoints.filter((e) => e.addr !== addr);
        if (!device.endpoints.length) continue;
        if (device.endpoints.length !== before) this.selectPreferredEndpoint(device);
        kept.push(device);
      }
      this.scanDevices.set(kept);
    }, ENDPOINT_EXPIRY_MS);
    this.deviceExpiryTimers.set(addr, timer);
  }

  private clearDeviceExpiryTimers(): void {
    for (const timer of this.deviceExpiryTimers.values()) clearTimeout(timer);
    this.deviceExpiryTimers.clear();
  }

  // ---- history and trust ------------------------------------------------------------------------

  loadConnectionHistory(): void {
    this.cmd.get_rdp_connection_history().subscribe({
      next: (records) => this.setConnectionHistory(Array.isArray(records) ? records : [], true),
      error: (error: unknown) => {
        console.error('读取连接历史失败:', error);
        this.connectionHistoryLoaded = true;
        this.hooks?.historyFailed();
      },
    });
  }

  /**
   * Takes a history answer. Only the first reading at start (`atStartup`) may switch discovery on
   * for the automatic connection; later answers never do.
   */
  setConnectionHistory(records: ConnectionHistoryRecord[], atStartup = false): void {
    this.historyDevices.set(
      records.map((record) => ({
        ...record,
        trusted: record.connection_type === 'passive' && record.trusted === true && !!record.trust_uuid,
      })),
    );
    this.connectionHistoryLoaded = true;
    const list = this.scanDevices();
    for (const device of list) this.applyHistoryToDevice(device);
    this.scanDevices.set([...list]);
    this.hooks?.historyAnswered(atStartup);
  }

  /**
   * What the history shows of the device in its row: only at an address that proved it is the
   * device (see `identity`); elsewhere the row is a computer of its own, with nothing of the device.
   */
  applyHistoryToDevice(device: CrossDevice): void {
    const key = getDeviceKey(device);
    const entries = this.historyDevices().filter((h) => h.device_id === key);
    if (!identity.decide(this.historyDevices(), { kind: 'announcement', key, addr: device.addr }).show) {
      delete device.last_time;
      delete device.trust_uuid;
      device.trusted = false;
      device.remember = false;
      return;
    }
    if (!entries.length) return;
    device.last_time = entries[0].last_time;
    if (!device.screen_resolution && entries[0].screen_resolution) {
      device.screen_resolution = entries[0].screen_resolution;
    }
    device.trusted = entries.some((h) => h.connection_type === 'passive' && h.trusted);
    const active = entries.find((h) => h.connection_type === 'active');
    if (active?.trust_uuid) {
      device.trust_uuid = active.trust_uuid;
    } else {
      delete device.trust_uuid;
    }
    device.remember = entries.some((h) => h.remember);
  }

  getIncomingTrust(key: string): HistoryEntry | undefined {
    return identity.trustIn(this.historyDevices(), key);
  }

  getOutgoingCredential(key: string): HistoryEntry | undefined {
    return identity.credentialRecord(this.historyDevices(), key);
  }

  /** The one decision of who a computer is (`identity.decide`) against the stored records. */
  decide(event: identity.IdentityEvent): identity.Verdict {
    return identity.decide(this.historyDevices(), event);
  }

  isMutuallyTrustedDevice(key: string): boolean {
    return !!this.getIncomingTrust(key) && !!this.getOutgoingCredential(key)?.trust_uuid;
  }

  /**
   * The address the credential for a device is stored with: where the session that made or last
   * confirmed that trust was. The credential goes there and nowhere else; undefined without one.
   */
  credentialAddress(key: string): string | undefined {
    return identity.credentialAddress(this.historyDevices(), key);
  }

  /** Whether a computer at `addr` that names the device `key` is taken for it (see `identity.isKnownAt`). */
  isKnownAt(key: string, addr: string): boolean {
    return identity.isKnownAt(this.historyDevices(), key, addr);
  }

  /** The credential a request to the device at `addr` carries: only at its stored address. */
  credentialFor(key: string, addr: string): string | undefined {
    return identity.credentialFor(this.historyDevices(), key, addr);
  }

  /**
   * The device proved itself at `addr` (its request carried the token this computer issued to it):
   * the credential it issued to this computer is stored with that address from now on.
   */
  moveCredential(key: string, addr: string): void {
    const record = this.getOutgoingCredential(key);
    if (!record?.trust_uuid || record.addr === addr) return;
    this.recordConnectionHistory(
      makeCrossDevice({
        device_id: record.device_id,
        name: record.name,
        addr,
        os_info: record.os_info,
        screen_resolution: record.screen_resolution ?? undefined,
        trust_uuid: record.trust_uuid,
        remember: record.remember,
      }),
      'active',
    );
  }

  /** Writes one record; `after` runs once its answer is in (so a second write follows the first). */
  recordConnectionHistory(device: CrossDevice, type: ConnectionType, after?: () => void): void {
    if (!device.device_id) {
      console.error('缺少 device_id，拒绝保存连接历史');
      return;
    }
    this.cmd
      .record_rdp_connection_history(
        {
          device_id: device.device_id,
          name: device.name,
          addr: device.addr,
          os_info: device.os_info,
          screen_resolution: device.screen_resolution,
          trusted: device.trusted,
          trust_uuid: device.trust_uuid,
          remember: device.remember,
        },
        type,
      )
      .subscribe({
        next: (records) => {
          this.setConnectionHistory(Array.isArray(records) ? records : []);
          after?.();
        },
        error: (error: unknown) => console.error('保存连接历史失败:', error),
      });
  }

  /** Withdraws this computer's trust in a device; `done` after the back end answered. */
  removeTrustedDevice(deviceId: string, done: () => void, failed: () => void): void {
    this.cmd.remove_rdp_trusted_device(deviceId).subscribe({
      next: (records) => {
        this.setConnectionHistory(Array.isArray(records) ? records : []);
        done();
      },
      error: (error: unknown) => {
        console.error('移除受信任设备失败:', error);
        failed();
      },
    });
  }

  clearConnectionHistory(done: () => void, failed: () => void): void {
    this.cmd.clear_rdp_connection_history().subscribe({
      next: () => {
        this.historyDevices.set([]);
        const list = this.scanDevices();
        for (const device of list) {
          delete device.last_time;
          delete device.trust_uuid;
          device.trusted = false;
          device.remember = false;
        }
        this.scanDevices.set([...list]);
        done();
      },
      error: (error: unknown) => {
        console.error('清除连接历史失败:', error);
        failed();
      },
    });
  }
}
