import {
  Injectable,
  NgZone,
  OnDestroy,
  effect,
  inject,
  signal,
  untracked,
} from '@angular/core';
import { NzNotificationService } from 'ng-zorro-antd/notification';
import { Observable, Subject, Subscription, filter } from 'rxjs';

import { CmdService } from './cmd.service';
import { LanguageService } from './i18n/language.service';
import {
  ConnectionHistoryRecord,
  ConnectionStatus,
  ConnectionType,
  CrossDevice,
  DeviceEndpoint,
  FileTransferEvent,
  LocalDeviceInfo,
  LocalPairAcceptedInfo,
  NotifyEventType,
  PeerClient,
  RdpConfirmInfo,
  RdpDir,
  RdpNotify,
  RdpNotifyType,
  RdpRejectInfo,
  RdpRequestPairInfo,
  RdpTrustInfo,
} from './models';

/** Discovery switches itself off this many seconds after it was last switched on. */
export const SCAN_WINDOW_SECONDS = 100 * 60;
/** An address silent this long (while discovery is on) leaves its device. */
export const ENDPOINT_EXPIRY_MS = 15 * 1000;
/** An endpoint in use that was first heard less than this ago gives way to a better one at once. */
export const FRESH_ENDPOINT_MS = 2 * 1000;
/** A better endpoint replaces the one in use after it was heard without a break this long. */
export const STABLE_ENDPOINT_MS = 5 * 1000;
/** Seconds each endpoint of an outgoing request has to be confirmed or rejected. */
export const REQUEST_COUNTDOWN_SECONDS = 59;
/**
 * How long a transfer's final report ("completed", "failed", "cancelled") is remembered: reports of
 * that transfer that come later (a last progress handled after the result on another worker) are
 * dropped, so they neither bring its row back nor count it as running again.
 */
export const FINISHED_TRANSFER_MEMORY_MS = 60 * 1000;

export const SCREEN_POSITION_STORAGE_KEY = 'cross_screen_position_by_peer';
export const DISCONNECT_SHORTCUT_STORAGE_KEY = 'cross_disconnect_shortcut_key';
export const SYSTEM_LOCK_SHORTCUT_STORAGE_KEY = 'cross_system_lock_shortcut_key';
const RECEIVING_PATH_KEY = 'cross_file_receiving_path';

export const RDP_DIRS: readonly RdpDir[] = ['Left', 'Right', 'Top', 'Bottom', 'Off'];

export type ShortcutKind = 'disconnect' | 'lock';
export type ConnectedRole = 'active' | 'passive';

const SHORTCUT_CONFIGS: Record<
  ShortcutKind,
  { storageKey: string; refused: string; failed: string }
> = {
  disconnect: {
    storageKey: DISCONNECT_SHORTCUT_STORAGE_KEY,
    refused: '断开连接快捷键无效:',
    failed: '设置断开连接快捷键失败:',
  },
  lock: {
    storageKey: SYSTEM_LOCK_SHORTCUT_STORAGE_KEY,
    refused: '系统锁屏快捷键无效:',
    failed: '设置系统锁屏快捷键失败:',
  },
};

/** A history record with `trusted` recomputed (passive, stored trusted, non-empty token). */
export type HistoryEntry = ConnectionHistoryRecord;

const PLACEHOLDER_LOCAL_DEVICE = { name: 'Unknown Device', os_info: '' } as LocalDeviceInfo;

export function isFinalTransferStatus(status: unknown): boolean {
  return status === 'completed' || status === 'failed' || status === 'cancelled';
}

/** A transfer's key: an incoming and an outgoing transfer may carry the same id. */
function finishedTransferKey(id: string, direction: unknown): string {
  return `${direction === 'send' ? 'send' : 'receive'}:${id}`;
}

/** Endpoint priority by network type; lower is preferred. */
export function getEndpointPriority(endpoint: DeviceEndpoint): number {
  switch (endpoint.network_type) {
    case 'ethernet':
      return 0;
    case 'wifi':
      return 1;
    case 'other':
      return 2;
    default:
      return 3;
  }
}

/** Stable sort by priority: endpoints of equal priority keep their order. */
export function sortEndpoints(endpoints: readonly DeviceEndpoint[]): DeviceEndpoint[] {
  return endpoints
    .map((endpoint, index) => ({ endpoint, index }))
    .sort((a, b) => getEndpointPriority(a.endpoint) - getEndpointPriority(b.endpoint) || a.index - b.index)
    .map((item) => item.endpoint);
}

/** A computer's key: its device_id, or its address when it has none. */
export function getDeviceKey(device: { device_id?: string | null; addr: string }): string {
  return device.device_id ? device.device_id : device.addr;
}

function toEndpoint(record: DeviceEndpoint): DeviceEndpoint {
  const endpoint: DeviceEndpoint = { addr: record.addr };
  if (record.interface_name !== undefined) endpoint.interface_name = record.interface_name;
  if (record.network_type !== undefined) endpoint.network_type = record.network_type;
  if (record.mac_address !== undefined) endpoint.mac_address = record.mac_address;
  return endpoint;
}

type DeviceSource = Partial<CrossDevice> & { addr: string; name: string; os_info: string };

/** A CrossDevice from any record with the fields of an announcement. */
export function makeCrossDevice(record: DeviceSource): CrossDevice {
  const device = { ...record } as CrossDevice;
  device.endpoints = record.endpoints && record.endpoints.length ? record.endpoints : [toEndpoint(record)];
  device.remember = record.remember ?? false;
  device.status = record.status ?? ConnectionStatus.Disconnected;
  device.trusted = record.trusted ?? false;
  return device;
}

function applyEndpoint(device: CrossDevice, endpoint: DeviceEndpoint): void {
  device.addr = endpoint.addr;
  for (const field of ['interface_name', 'network_type', 'mac_address'] as const) {
    if (endpoint[field] === undefined) {
      delete device[field];
    } else {
      device[field] = endpoint[field];
    }
  }
}

/**
 * A copy for the console: trust tokens are never written there. A token that is present shows as
 * "<set>", so the logs still tell whether one was carried.
 */
export function forConsole(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(forConsole);
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value as Record<string, unknown>)) {
      if (/^(trust_?uuid|credential|token)$/i.test(key)) {
        out[key] = item ? '<set>' : item;
      } else {
        out[key] = forConsole(item);
      }
    }
    return out;
  }
  return value;
}

/** A random version-4 UUID, lower case, from the web view's cryptographic source. */
export function randomUuid(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function writeStorage(key: string, value: string | null): void {
  try {
    if (value === null) {
      localStorage.removeItem(key);
    } else {
      localStorage.setItem(key, value);
    }
  } catch (error) {
    console.error('写入本地存储失败:', key, error);
  }
}

/** The stored edge of each peer (by device_id); entries that are no edge name are dropped. */
export function readScreenPositionStorage(): Record<string, RdpDir> {
  const out: Record<string, RdpDir> = {};
  try {
    const parsed: unknown = JSON.parse(readStorage(SCREEN_POSITION_STORAGE_KEY) ?? '{}');
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return out;
    for (const [id, edge] of Object.entries(parsed as Record<string, unknown>)) {
      if (typeof edge === 'string' && (RDP_DIRS as readonly string[]).includes(edge)) {
        out[id] = edge as RdpDir;
      }
    }
  } catch {
    return {};
  }
  return out;
}

/**
 * The main window's single keeper of cross-screen state: the computers found on the network, the
 * outgoing and incoming pairing requests, trust and automatic connection, the session and its
 * settings, and the state pushed to the web configurator. The root creates it at start in the main
 * window only; the confirmation window never does.
 */
@Injectable({ providedIn: 'root' })
export class CrossStateService implements OnDestroy {
  private readonly cmd = inject(CmdService);
  private readonly zone = inject(NgZone);
  private readonly language = inject(LanguageService);
  private readonly notification = inject(NzNotificationService);

  // ---- discovery and the device list ------------------------------------------------------------
  readonly scanning = signal(false);
  readonly scanCountdown = signal(SCAN_WINDOW_SECONDS);
  readonly scanDevices = signal<CrossDevice[]>([]);
  readonly historyDevices = signal<HistoryEntry[]>([]);
  readonly localDevice = signal<LocalDeviceInfo>(PLACEHOLDER_LOCAL_DEVICE);
  readonly networkChangePromptVisible = signal(false);
  connectionHistoryLoaded = false;
  private readonly deviceExpiryTimers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly endpointStableSince = new Map<string, number>();
  private scanTimer: ReturnType<typeof setInterval> | null = null;

  // ---- pairing, trust and automatic connection --------------------------------------------------
  readonly requestingDevice = signal<CrossDevice | null>(null);
  readonly requestCountdown = signal(REQUEST_COUNTDOWN_SECONDS);
  readonly requestModalVisible = signal(false);
  readonly requestRejected = signal(false);
  readonly connectedDevice = signal<CrossDevice | null>(null);
  readonly connectedRole = signal<ConnectedRole | null>(null);
  readonly currentPair = signal<RdpRequestPairInfo | null>(null);
  readonly automaticConnectionDevice = signal('');
  connectedAutomatically = false;
  private pendingConnectionEndpoints: DeviceEndpoint[] = [];
  private requestTimer: ReturnType<typeof setInterval> | null = null;
  /** The credential the outgoing request carries (never logged). */
  private requestCredential: string | undefined;
  /** Counts attempts, so a late answer of an earlier endpoint's attempt is not taken for this one. */
  private attemptSerial = 0;
  private activeAutomaticRequestAddr: string | null = null;
  private pendingAutomaticPairRequest: RdpRequestPairInfo | null = null;
  private readonly autoConnectRejectedDevices = new Map<string, string>();
  private readonly automaticConnectionSuppressedDevices = new Set<string>();
  private readonly automaticInitiationDecisions = new Map<string, boolean>();
  private readonly automaticInitiationChecks = new Set<string>();
  /** Bumped when the decisions are forgotten; answers of older questions are then dropped. */
  private automaticDecisionEpoch = 0;

  // ---- session state ----------------------------------------------------------------------------
  readonly screenPosition = signal<RdpDir>('Right');
  readonly connectionStepCollapsed = signal(false);
  readonly disconnectConfirmationVisible = signal(false);
  readonly activeFileTransferCount = signal(0);
  readonly webFileTransferEnabled = signal(true);
  readonly webReceivingFolder = signal(readStorage(RECEIVING_PATH_KEY) || '~/Downloads');
  readonly webDisconnectShortcutKey = signal(readStorage(DISCONNECT_SHORTCUT_STORAGE_KEY) ?? '');
  readonly webSystemLockShortcutKey = signal(readStorage(SYSTEM_LOCK_SHORTCUT_STORAGE_KEY) ?? '');
  private readonly activeFileTransferIds = new Set<string>();
  /** Direction and id of each transfer whose final report came, with the page time it came. */
  private readonly finishedTransfers = new Map<string, number>();
  private readonly fileTransferSubject = new Subject<FileTransferEvent>();
  /** The back end's FileTransfer events, without the ones that came after their transfer ended. */
  readonly fileTransfer$: Observable<FileTransferEvent> = this.fileTransferSubject.asObservable();

  private readonly subscriptions: Subscription[] = [];
  private lastPushedState: string | null = null;
  private firstPushPending = true;

  constructor() {
    const events = this.cmd.event$;
    this.subscriptions.push(
      events
        .pipe(filter((e) => e.evt_type === NotifyEventType.RDP))
        .subscribe((e) => this.zone.run(() => this.handleRdpEvent(e.evt_data as RdpNotify))),
      events
        .pipe(filter((e) => e.evt_type === NotifyEventType.FileTransfer))
        .subscribe((e) => this.zone.run(() => this.handleFileTransfer(e.evt_data as FileTransferEvent))),
      events
        .pipe(filter((e) => e.evt_type === NotifyEventType.NetworkChanged))
        .subscribe(() => this.zone.run(() => this.handleNetworkChanged())),
    );
    // The state push: once now, then after every handling step that changed a value it reads.
    this.syncRdpWebState(this.buildStateSync());
    effect(() => {
      const state = this.buildStateSync();
      untracked(() => {
        if (this.firstPushPending) {
          this.firstPushPending = false;
          if (JSON.stringify(state) === this.lastPushedState) return;
        }
        this.syncRdpWebState(state);
      });
    });
    this.applyShortcut('disconnect', this.webDisconnectShortcutKey());
    this.applyShortcut('lock', this.webSystemLockShortcutKey());
    this.cmd.get_local_device_info().subscribe({
      next: (info) => this.localDevice.set(info),
      error: (error: unknown) => console.error('获取本机信息失败:', error),
    });
    this.loadAutomaticConnectionDevice();
  }

  ngOnDestroy(): void {
    this.clearScanTimer();
    this.clearRequestTimer();
    this.clearDeviceExpiryTimers();
    for (const subscription of this.subscriptions) subscription.unsubscribe();
  }

  // =============================================================================================
  // Device list
  // =============================================================================================

  getDeviceKey(device: { device_id?: string | null; addr: string }): string {
    return getDeviceKey(device);
  }

  isRequestingDevice(device: CrossDevice): boolean {
    const requesting = this.requestingDevice();
    return !!requesting && getDeviceKey(requesting) === getDeviceKey(device);
  }

  /** Off: switch discovery on, keep the list. On: switch it off and empty the list. */
  switchScan(): void {
    const on = this.scanning();
    this.setScanning(!on, on);
  }

  stopScan(): void {
    this.setScanning(false);
  }

  refreshScan(): void {
    this.clearDeviceExpiryTimers();
    this.endpointStableSince.clear();
    this.scanDevices.set([]);
    this.setScanning(true);
  }

  confirmNetworkRescan(): void {
    this.networkChangePromptVisible.set(false);
    this.refreshScan();
  }

  dismissNetworkRescan(): void {
    this.networkChangePromptVisible.set(false);
  }

  setScanning(on: boolean, clearList = false): void {
    const changed = this.scanning() !== on;
    this.scanning.set(on);
    if (changed) {
      this.cmd.switch_rdp_scan(on).subscribe({
        error: (error: unknown) => console.error('切换局域网扫描失败:', error),
      });
    }
    if (on) {
      this.startScanTimer();
      this.armDeviceExpiryTimers();
    } else {
      this.clearScanTimer();
      // Silence means nothing while discovery is off: the addresses get their time again once it is on.
      this.clearDeviceExpiryTimers();
    }
    if (clearList) {
      this.clearDeviceExpiryTimers();
      this.endpointStableSince.clear();
      this.scanDevices.set([]);
    }
  }

  private startScanTimer(): void {
    this.clearScanTimer();
    this.scanCountdown.set(SCAN_WINDOW_SECONDS);
    this.scanTimer = setInterval(() => {
      if (this.scanCountdown() <= 1) {
        this.scanCountdown.set(0);
        this.stopScan();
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

  /** Merges one announcement into the list. */
  addPeer(peer: PeerClient): void {
    if (!peer || typeof peer.addr !== 'string' || !peer.addr) return;
    this.noteEndpointHeard(peer.addr);
    this.refreshAutomaticConnectionForPeerSession(getDeviceKey(peer), peer.session_id);
    const list = this.scanDevices();
    let found: CrossDevice | undefined;
    if (peer.device_id) found = list.find((d) => d.device_id === peer.device_id);
    if (!found) found = list.find((d) => d.addr === peer.addr || d.endpoints.some((e) => e.addr === peer.addr));

    if (!found) {
      const device = makeCrossDevice({ ...peer, endpoints: [toEndpoint(peer)] });
      this.selectPreferredEndpoint(device);
      this.applyHistoryToDevice(device);
      this.scanDevices.set([...list, device]);
      this.tryAutomaticConnection(device);
      return;
    }

    // The connected device is a copy from here on, set anew, so every view follows the new name
    // and values (the list and the session keep sharing one object). The device of a request in
    // progress stays the same object: its answers are matched to it.
    let device = found;
    if (found === this.connectedDevice()) {
      device = { ...found, endpoints: [...found.endpoints] };
      this.connectedDevice.set(device);
    }
    if (peer.device_id) device.device_id = peer.device_id;
    device.name = peer.name;
    device.os_info = peer.os_info;
    this.upsertEndpoint(device, peer);
    if (peer.session_id) device.session_id = peer.session_id;
    if (peer.screen_resolution) device.screen_resolution = peer.screen_resolution;
    if (typeof peer.remember === 'boolean') device.remember = peer.remember;
    const duplicates = peer.device_id
      ? list.filter(
          (d) =>
            d !== found &&
            (d.device_id === peer.device_id ||
              d.addr === peer.addr ||
              d.endpoints.some((e) => e.addr === peer.addr)),
        )
      : [];
    for (const duplicate of duplicates) {
      for (const endpoint of duplicate.endpoints) {
        if (!device.endpoints.some((e) => e.addr === endpoint.addr)) device.endpoints.push(endpoint);
      }
    }
    this.selectPreferredEndpoint(device);
    this.applyHistoryToDevice(device);
    this.scanDevices.set(list.filter((d) => !duplicates.includes(d)).map((d) => (d === found ? device : d)));
    this.tryAutomaticConnection(device);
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

  /** Chooses the endpoint to use; never under a request or a session. */
  selectPreferredEndpoint(device: CrossDevice): void {
    if (device === this.requestingDevice() || device === this.connectedDevice()) return;
    if (!device.endpoints.length) return;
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

  private loadAutomaticConnectionDevice(): void {
    this.cmd.read_rdp_automatic_connection_device().subscribe({
      next: (id) => {
        this.automaticConnectionDevice.set(typeof id === 'string' ? id : '');
        this.loadConnectionHistory();
      },
      error: (error: unknown) => {
        console.error('读取自动连接设备设置失败:', error);
        this.automaticConnectionDevice.set('');
        this.loadConnectionHistory();
      },
    });
  }

  private loadConnectionHistory(): void {
    this.cmd.get_rdp_connection_history().subscribe({
      next: (records) => this.setConnectionHistory(Array.isArray(records) ? records : [], true),
      error: (error: unknown) => {
        console.error('读取连接历史失败:', error);
        this.connectionHistoryLoaded = true;
        const held = this.pendingAutomaticPairRequest;
        this.pendingAutomaticPairRequest = null;
        if (held) this.sendPairRejection(held, '本机信任记录读取失败');
      },
    });
  }

  /**
   * Takes a history answer. Only the first reading at start (`atStartup`) may switch discovery on
   * for the automatic connection; later answers never do, so discovery stays off once the user
   * switched it off.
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
    this.afterHistoryAnswer(atStartup);
  }

  applyHistoryToDevice(device: CrossDevice): void {
    const key = getDeviceKey(device);
    const entries = this.historyDevices().filter((h) => h.device_id === key);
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

  handleNetworkChanged(): void {
    if (!this.connectedDevice()) this.networkChangePromptVisible.set(true);
  }

  handleRdpEvent(message: RdpNotify): void {
    if (!message || typeof message !== 'object') return;
    const data = message.evt_data;
    console.log('发现设备：' + JSON.stringify(forConsole(data)));
    switch (message.evt_type) {
      case RdpNotifyType.Discover:
        this.addPeer(data as PeerClient);
        break;
      case RdpNotifyType.RequestPair:
        this.handleRequestPair(data as RdpRequestPairInfo);
        break;
      case RdpNotifyType.RequestConfirm:
        this.handleRequestConfirm(data as RdpConfirmInfo);
        break;
      case RdpNotifyType.RequestReject:
        this.handleRequestReject(data as RdpRejectInfo);
        break;
      case RdpNotifyType.TrustUpdate:
        this.handleTrustUpdate(data as RdpTrustInfo);
        break;
      case RdpNotifyType.LocalPairAccepted: {
        const info = data as LocalPairAcceptedInfo;
        if (info && info.pair) {
          this.completeIncomingConnection(info.pair, info.trusted === true, info.trust_uuid || undefined);
        }
        break;
      }
      case RdpNotifyType.LocalPairRejected:
        this.currentPair.set(null);
        break;
      case RdpNotifyType.PeerDisconnected:
        this.handlePeerDisconnected(String(data));
        break;
      case RdpNotifyType.FileTransferSwitch:
        this.webFileTransferEnabled.set(data !== false);
        break;
      case RdpNotifyType.ScreenPosition:
        this.handleScreenPosition(data);
        break;
      default:
        break;
    }
  }

  // =============================================================================================
  // Pairing and trust
  // =============================================================================================

  getIncomingTrust(key: string): HistoryEntry | undefined {
    return this.historyDevices().find(
      (h) => h.device_id === key && h.connection_type === 'passive' && h.trusted,
    );
  }

  getOutgoingCredential(key: string): HistoryEntry | undefined {
    return this.historyDevices().find((h) => h.device_id === key && h.connection_type === 'active');
  }

  isMutuallyTrustedDevice(key: string): boolean {
    return !!this.getIncomingTrust(key) && !!this.getOutgoingCredential(key)?.trust_uuid;
  }

  matchesTrustedPair(request: RdpRequestPairInfo, trust = this.getIncomingTrust(getDeviceKey(request))): boolean {
    return !!trust?.trust_uuid && trust.trust_uuid === request.trust_uuid;
  }

  /** Begins an outgoing request to a listed device, trying its endpoints best first. */
  startConnectionRequest(device: CrossDevice, automatic = false): void {
    if (this.requestingDevice()) return;
    const key = getDeviceKey(device);
    if (
      automatic &&
      (key !== this.automaticConnectionDevice() ||
        !this.isMutuallyTrustedDevice(key) ||
        this.automaticConnectionSuppressedDevices.has(key))
    ) {
      console.log('[跨屏配对][自动连接]信任条件或自动连接目标不满足，拒绝发起', device.addr);
      return;
    }
    this.activeAutomaticRequestAddr = automatic ? key : null;
    this.clearRequestTimer();
    this.requestingDevice.set(device);
    this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
    this.requestRejected.set(false);
    this.requestModalVisible.set(!automatic);

    const credential = this.getOutgoingCredential(key)?.trust_uuid || undefined;
    this.requestCredential = credential;
    const edge = this.getStoredScreenPosition(device.device_id) ?? 'Right';
    this.screenPosition.set(edge);
    console.log(
      '[跨屏配对][发起方][请求-发送]',
      forConsole(this.localDevice()),
      forConsole(device),
      forConsole({ addr: device.addr, trust_uuid: credential, screen_position: edge }),
    );
    const sorted = sortEndpoints(device.endpoints ?? []);
    this.pendingConnectionEndpoints = sorted.slice(1);
    if (sorted.length) applyEndpoint(device, sorted[0]);
    this.sendConnectionAttempt(device, credential, automatic, edge);
  }

  private sendConnectionAttempt(
    device: CrossDevice,
    credential: string | undefined,
    automatic: boolean,
    edge: RdpDir,
  ): void {
    this.clearRequestTimer();
    this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
    const serial = ++this.attemptSerial;
    const stale = () => serial !== this.attemptSerial || this.requestingDevice() !== device;
    const next = () => {
      if (!stale()) this.retryNextEndpointOrFinish(device, credential, automatic, edge);
    };
    this.cmd.rdp_connect(device.addr, credential, automatic, edge).subscribe({
      next: (sent) => {
        if (sent !== true) next();
      },
      error: (error: unknown) => {
        console.error('[跨屏配对][发起方][请求-发送失败]', device.addr, error);
        next();
      },
    });
    const addr = device.addr;
    this.requestTimer = setInterval(() => {
      if (this.requestCountdown() <= 1) {
        this.clearRequestTimer();
        this.cmd.rdp_cancel_pairing(addr).subscribe({ next: next, error: next });
      } else {
        this.requestCountdown.update((value) => value - 1);
      }
    }, 1000);
  }

  private retryNextEndpointOrFinish(
    device: CrossDevice,
    credential: string | undefined,
    automatic: boolean,
    edge: RdpDir,
  ): void {
    if (this.requestingDevice() !== device) return;
    const endpoint = this.pendingConnectionEndpoints.shift();
    if (endpoint) {
      applyEndpoint(device, endpoint);
      this.sendConnectionAttempt(device, credential, automatic, edge);
      return;
    }
    this.cancelConnectionRequest();
    if (!automatic) this.notify('error', 'cross.notification.conn_err_t', 'cross.notification.conn_req_err');
  }

  /** Ends the outgoing request (also the dialog's close action after a rejection). */
  cancelConnectionRequest(): void {
    this.clearRequestTimer();
    this.pendingConnectionEndpoints = [];
    this.attemptSerial++;
    const device = this.requestingDevice();
    if (device) {
      device.status = ConnectionStatus.Disconnected;
      // Discovery is switched on again in the back end too: it may have been off before the
      // request, and the list shown as scanning must really be refreshed.
      this.cmd.rdp_cancel_pairing(device.addr).subscribe({
        next: (cancelled) => {
          if (cancelled === true) {
            this.restoreScanningAfterCancellation(true);
            return;
          }
          this.cmd.rdp_disconnect().subscribe({
            next: () => this.restoreScanningAfterCancellation(true),
            error: (error: unknown) => {
              console.error('取消时断开跨屏连接失败:', error);
              this.restoreScanningAfterCancellation(true);
            },
          });
        },
        error: (error: unknown) => {
          console.error('取消跨屏配对失败:', error);
          this.restoreScanningAfterCancellation(true);
        },
      });
    }
    this.requestModalVisible.set(false);
    this.requestRejected.set(false);
    this.activeAutomaticRequestAddr = null;
    this.requestingDevice.set(null);
    this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
  }

  minimizeRequestModal(): void {
    this.requestModalVisible.set(false);
  }

  private restoreScanningAfterCancellation(withCommand = false): void {
    this.scanning.set(true);
    this.startScanTimer();
    this.armDeviceExpiryTimers();
    if (withCommand) {
      this.cmd.switch_rdp_scan(true).subscribe({
        error: (error: unknown) => console.error('取消连接后恢复局域网扫描失败:', error),
      });
    }
  }

  private clearRequestTimer(): void {
    if (this.requestTimer !== null) {
      clearInterval(this.requestTimer);
      this.requestTimer = null;
    }
  }

  private handleRequestConfirm(payload: RdpConfirmInfo): void {
    const device = this.requestingDevice();
    if (!device || !payload) return;
    const credential = this.requestCredential;
    console.log(
      '[跨屏配对][发起方][接受-接收]',
      forConsole(this.localDevice()),
      forConsole(device),
      forConsole(payload),
      forConsole({ credential }),
    );
    if (payload.addr !== device.addr) {
      const automatic = this.activeAutomaticRequestAddr !== null;
      this.cancelConnectionRequest();
      if (!automatic) this.notify('error', 'cross.notification.id_err_t', 'cross.notification.trust_id_err');
      return;
    }
    if ((credential ?? null) !== (payload.trust_uuid ?? null)) {
      console.log('[跨屏配对][发起方][信任凭据已更新]');
    }
    if (payload.trust_uuid) {
      device.trust_uuid = payload.trust_uuid;
    } else {
      delete device.trust_uuid;
    }
    if (payload.device_id) device.device_id = payload.device_id;
    if (payload.name) device.name = payload.name;
    if (payload.os_info) device.os_info = payload.os_info;
    if (payload.session_id) device.session_id = payload.session_id;
    if (payload.screen_resolution) device.screen_resolution = payload.screen_resolution;
    this.completeConnectionRequest(device);
  }

  private completeConnectionRequest(device: CrossDevice): void {
    const automatic = this.activeAutomaticRequestAddr === getDeviceKey(device);
    this.forgetOwnRequest();
    this.stopScan();
    device.status = ConnectionStatus.Connected;
    this.connectedRole.set('active');
    this.connectedAutomatically = automatic;
    this.connectedDevice.set(device);
    this.rememberScreenPosition(device.device_id);
    this.cmd.rdp_complete_connection(device.addr, device.device_id, device.name).subscribe({
      error: (error: unknown) => console.error('完成连接配置失败:', error),
    });
    this.recordConnectionHistory(device, 'active');
  }

  /**
   * Drops our outgoing request without a word to the back end, because a session was made (from
   * either side): its countdown stops, answers still out for it are stale, its dialog goes.
   */
  private forgetOwnRequest(): void {
    this.clearRequestTimer();
    this.attemptSerial++;
    this.pendingConnectionEndpoints = [];
    const device = this.requestingDevice();
    if (device && device.status !== ConnectionStatus.Connected) device.status = ConnectionStatus.Disconnected;
    this.requestModalVisible.set(false);
    this.requestRejected.set(false);
    this.activeAutomaticRequestAddr = null;
    this.requestingDevice.set(null);
    this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
  }

  private handleRequestReject(payload: RdpRejectInfo): void {
    const device = this.requestingDevice();
    if (!device || !payload) return;
    const credential = this.requestCredential;
    console.log(
      '[跨屏配对][发起方][拒绝-接收]',
      forConsole(this.localDevice()),
      forConsole(device),
      forConsole(payload),
      forConsole({ credential }),
    );
    if (payload.addr !== device.addr || (credential && payload.trust_uuid !== credential)) {
      console.error(
        '[跨屏配对][发起方][拒绝-校验失败]',
        forConsole(payload),
        device.addr,
        forConsole({ trust_uuid: credential }),
      );
      return;
    }
    this.clearRequestTimer();
    this.attemptSerial++;
    this.pendingConnectionEndpoints = [];
    device.status = ConnectionStatus.Disconnected;
    const key = getDeviceKey(device);
    if (this.activeAutomaticRequestAddr !== null) {
      const listed = this.scanDevices().find((d) => getDeviceKey(d) === key);
      this.autoConnectRejectedDevices.set(key, device.session_id || listed?.session_id || '');
      this.activeAutomaticRequestAddr = null;
      this.requestingDevice.set(null);
      this.requestRejected.set(false);
      this.requestModalVisible.set(false);
      this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
      return;
    }
    this.requestRejected.set(true);
    this.requestModalVisible.set(true);
    this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
  }

  private handleRequestPair(request: RdpRequestPairInfo): void {
    if (!request || typeof request.addr !== 'string') return;
    if (this.connectedDevice()) {
      this.sendPairRejection(request, '当前设备正在跨屏中');
      return;
    }
    const trust = this.getIncomingTrust(getDeviceKey(request));
    if (request.automatic === true) {
      if (!this.connectionHistoryLoaded) {
        this.pendingAutomaticPairRequest = request;
      } else {
        this.handleAutomaticPairRequest(request);
      }
      return;
    }
    if (trust) {
      if (this.matchesTrustedPair(request, trust)) {
        this.acceptPairRequest(request, true, trust.trust_uuid ?? undefined);
      } else {
        this.showManualPairRequestAfterTrustMismatch(request);
      }
      return;
    }
    this.currentPair.set(request);
  }

  private showManualPairRequestAfterTrustMismatch(request: RdpRequestPairInfo): void {
    console.warn('[跨屏配对][接收方][信任 UUID 不一致，转为手动确认]');
    this.currentPair.set(request);
    this.recordConnectionHistory(
      makeCrossDevice({
        device_id: request.device_id,
        addr: request.addr,
        name: request.name,
        os_info: request.os_info,
        screen_resolution: request.screen_resolution ?? undefined,
        trusted: false,
      }),
      'passive',
    );
  }

  private acceptPairRequest(request: RdpRequestPairInfo, trusted: boolean, token: string | undefined): void {
    console.log(
      '[跨屏配对][接收方][接受-发送]',
      forConsole(this.localDevice()),
      forConsole(request),
      forConsole({ trusted, trust_uuid: token, screen_position: request.dir }),
    );
    this.currentPair.set(null);
    this.screenPosition.set(request.dir);
    this.rememberScreenPosition(request.device_id, request.dir);
    this.cmd.rdp_confirm(request.addr, request.dir, token, request.device_id || undefined, request.name).subscribe({
      next: (recorded) => {
        // Only a recorded session is a connection: the back end answers false when the request
        // was no longer pending or the confirmation could not be sent.
        if (recorded === true) {
          this.completeIncomingConnection(request, trusted, token);
        } else {
          console.error('[跨屏配对][接收方][接受-发送失败]', request.addr);
        }
      },
      error: (error: unknown) => console.error('确认跨屏连接失败:', error),
    });
  }

  private completeIncomingConnection(request: RdpRequestPairInfo, trusted: boolean, token: string | undefined): void {
    const device = makeCrossDevice({
      device_id: request.device_id || undefined,
      addr: request.addr,
      name: request.name,
      os_info: request.os_info,
      session_id: request.session_id || undefined,
      screen_resolution: request.screen_resolution ?? undefined,
      trusted,
      trust_uuid: token,
      status: ConnectionStatus.Connected,
    });
    if (!token) delete device.trust_uuid;
    this.forgetOwnRequest();
    this.currentPair.set(null);
    this.stopScan();
    this.connectedRole.set('passive');
    this.connectedAutomatically = request.automatic === true;
    this.connectedDevice.set(device);
    if ((RDP_DIRS as readonly string[]).includes(request.dir)) {
      this.screenPosition.set(request.dir);
      this.rememberScreenPosition(request.device_id, request.dir);
    }
    this.recordConnectionHistory(device, 'passive');
  }

  private sendPairRejection(request: RdpRequestPairInfo, reason: string): void {
    console.log(
      '[跨屏配对][接收方][拒绝-发送]',
      forConsole(this.localDevice()),
      forConsole(request),
      forConsole({ reason, trust_uuid: request.trust_uuid }),
    );
    this.cmd.rdp_reject(request.addr, request.trust_uuid || undefined).subscribe({
      next: (sent) => {
        if (sent !== true) console.error('[跨屏配对][接收方][拒绝-发送失败]', request.addr);
      },
      error: (error: unknown) => console.error('[跨屏配对][接收方][拒绝-发送失败]', request.addr, error),
    });
  }

  private handleAutomaticPairRequest(request: RdpRequestPairInfo): void {
    const key = getDeviceKey(request);
    const trust = this.getIncomingTrust(key);
    if (
      key === this.automaticConnectionDevice() &&
      this.isMutuallyTrustedDevice(key) &&
      !this.automaticConnectionSuppressedDevices.has(key) &&
      trust &&
      this.matchesTrustedPair(request, trust)
    ) {
      this.acceptPairRequest(request, true, trust.trust_uuid ?? undefined);
    } else {
      this.sendPairRejection(request, '双方自动连接设置或相互信任校验失败');
    }
  }

  /** The follow-up of every history answer. */
  private afterHistoryAnswer(atStartup: boolean): void {
    const pair = this.currentPair();
    if (pair) {
      const trust = this.getIncomingTrust(getDeviceKey(pair));
      if (trust) {
        if (this.matchesTrustedPair(pair, trust)) {
          this.acceptPairRequest(pair, true, trust.trust_uuid ?? undefined);
        } else {
          this.showManualPairRequestAfterTrustMismatch(pair);
        }
      }
    }
    const held = this.pendingAutomaticPairRequest;
    if (held) {
      this.pendingAutomaticPairRequest = null;
      this.handleAutomaticPairRequest(held);
      return;
    }
    if (atStartup) this.startAutomaticConnectionScanIfEligible();
  }

  private recordConnectionHistory(device: CrossDevice, type: ConnectionType): void {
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
        next: (records) => this.setConnectionHistory(Array.isArray(records) ? records : []),
        error: (error: unknown) => console.error('保存连接历史失败:', error),
      });
  }

  /**
   * Sets the connected device to a changed copy; where the list held the old object (the
   * requesting side), the copy takes its place there too, so both keep sharing one object.
   */
  private replaceConnectedDevice(copy: CrossDevice): void {
    const old = this.connectedDevice();
    this.connectedDevice.set(copy);
    if (old && this.scanDevices().includes(old)) {
      this.scanDevices.set(this.scanDevices().map((d) => (d === old ? copy : d)));
    }
  }

  private handleTrustUpdate(payload: RdpTrustInfo): void {
    const device = this.connectedDevice();
    if (!device || !payload || payload.addr !== device.addr || !payload.trust_uuid) return;
    const copy: CrossDevice = { ...device, trust_uuid: payload.trust_uuid };
    this.replaceConnectedDevice(copy);
    this.rememberScreenPosition(copy.device_id);
    this.recordConnectionHistory(copy, 'active');
  }

  /** Trusts the connected device: issues a new token to it and records the trust. */
  trustConnectedDevice(): void {
    const device = this.connectedDevice();
    if (!device || device.trusted) return;
    const token = randomUuid();
    this.cmd.rdp_trust_current_peer(token).subscribe({
      next: (sent) => {
        if (sent !== true) {
          this.notify('warning', 'cross.notification.sync_err_t', 'cross.notification.trust_sync_err');
          return;
        }
        const current = this.connectedDevice();
        if (!current || current.addr !== device.addr) return;
        const copy: CrossDevice = { ...current, trusted: true, trust_uuid: token };
        this.replaceConnectedDevice(copy);
        this.rememberScreenPosition(copy.device_id);
        this.recordConnectionHistory(copy, 'passive');
      },
      error: (error: unknown) => {
        console.error('同步信任凭据失败:', error);
        this.notify('warning', 'cross.notification.sync_err_t', 'cross.notification.trust_sync_err');
      },
    });
  }

  removeTrustedDevice(deviceId: string, done?: () => void): void {
    this.cmd.remove_rdp_trusted_device(deviceId).subscribe({
      next: (records) => {
        this.setConnectionHistory(Array.isArray(records) ? records : []);
        const current = this.connectedDevice();
        if (current && getDeviceKey(current) === deviceId && current.trusted) {
          const copy: CrossDevice = { ...current, trusted: false };
          delete copy.trust_uuid;
          this.replaceConnectedDevice(copy);
        }
        done?.();
      },
      error: (error: unknown) => {
        console.error('移除受信任设备失败:', error);
        this.notify('error', 'cross.notification.op_err_t', 'cross.notification.trust_rm_err');
      },
    });
  }

  clearConnectionHistory(done?: () => void): void {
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
        done?.();
        this.notify('success', 'cross.notification.op_ok_t', 'cross.notification.hist_clear_ok');
      },
      error: (error: unknown) => {
        console.error('清除连接历史失败:', error);
        this.notify('error', 'cross.notification.op_err_t', 'cross.notification.hist_clear_err');
      },
    });
  }

  updateWebAutomaticConnectionDevice(key: string): void {
    this.automaticInitiationDecisions.clear();
    this.automaticInitiationChecks.clear();
    this.automaticDecisionEpoch++;
    this.automaticConnectionDevice.set(key);
    this.cmd.write_rdp_automatic_connection_device(key).subscribe({
      error: (error: unknown) => console.error('保存自动连接设备失败:', error),
    });
  }

  private canStartAutomaticConnection(key: string): boolean {
    return (
      !!key &&
      key === this.automaticConnectionDevice() &&
      this.isMutuallyTrustedDevice(key) &&
      !this.autoConnectRejectedDevices.has(key) &&
      !this.automaticConnectionSuppressedDevices.has(key) &&
      !this.connectedDevice() &&
      !this.requestingDevice()
    );
  }

  private tryAutomaticConnection(device: CrossDevice): void {
    const key = getDeviceKey(device);
    if (!this.canStartAutomaticConnection(key)) return;
    const decision = this.automaticInitiationDecisions.get(key);
    if (decision === true) {
      this.startConnectionRequest(device, true);
      return;
    }
    if (decision === false || this.automaticInitiationChecks.has(key)) return;
    this.automaticInitiationChecks.add(key);
    const epoch = this.automaticDecisionEpoch;
    this.cmd.rdp_should_initiate_automatic(device.addr).subscribe({
      next: (initiate) => {
        if (epoch !== this.automaticDecisionEpoch) return;
        this.automaticInitiationChecks.delete(key);
        this.automaticInitiationDecisions.set(key, initiate === true);
        if (initiate === true && this.canStartAutomaticConnection(key)) {
          this.startConnectionRequest(device, true);
        }
      },
      error: (error: unknown) => {
        if (epoch !== this.automaticDecisionEpoch) return;
        this.automaticInitiationChecks.delete(key);
        console.error('自动连接发起端仲裁失败:', error);
      },
    });
  }

  private startAutomaticConnectionScanIfEligible(): void {
    const key = this.automaticConnectionDevice();
    if (
      !key ||
      !this.isMutuallyTrustedDevice(key) ||
      this.automaticConnectionSuppressedDevices.has(key) ||
      this.connectedDevice() ||
      this.requestingDevice()
    ) {
      return;
    }
    this.setScanning(true);
  }

  private refreshAutomaticConnectionForPeerSession(key: string, session: string | undefined): void {
    const stored = this.autoConnectRejectedDevices.get(key);
    if (!stored || !session || session === stored) return;
    this.autoConnectRejectedDevices.delete(key);
    this.automaticInitiationDecisions.delete(key);
    this.automaticInitiationChecks.delete(key);
    const requesting = this.requestingDevice();
    if (this.requestRejected() && requesting && getDeviceKey(requesting) === key) {
      this.clearRequestTimer();
      this.requestingDevice.set(null);
      this.requestRejected.set(false);
      this.requestModalVisible.set(false);
      this.activeAutomaticRequestAddr = null;
      this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
    }
    console.log('[跨屏配对][自动连接]检测到对端新会话，解除自动连接拒绝');
  }

  // =============================================================================================
  // Session state
  // =============================================================================================

  getStoredScreenPosition(deviceId: string | null | undefined): RdpDir | undefined {
    if (!deviceId) return undefined;
    return readScreenPositionStorage()[deviceId];
  }

  rememberScreenPosition(deviceId: string | null | undefined, edge: RdpDir = this.screenPosition()): void {
    if (!deviceId) return;
    const map = readScreenPositionStorage();
    map[deviceId] = edge;
    writeStorage(SCREEN_POSITION_STORAGE_KEY, JSON.stringify(map));
  }

  updateScreenPosition(edge: RdpDir): void {
    this.screenPosition.set(edge);
    const target = this.connectedDevice() ?? this.requestingDevice();
    if (target?.device_id) this.rememberScreenPosition(target.device_id, edge);
    this.cmd.rdp_update_screen_position(edge).subscribe({
      next: (ok) => {
        if (ok !== true) console.error('屏幕位置同步失败:', edge);
      },
      error: (error: unknown) => console.error('屏幕位置同步失败:', error),
    });
  }

  private handleScreenPosition(payload: unknown): void {
    if (typeof payload !== 'string' || !(RDP_DIRS as readonly string[]).includes(payload)) return;
    const edge = payload as RdpDir;
    this.screenPosition.set(edge);
    const device = this.connectedDevice();
    if (device?.device_id) this.rememberScreenPosition(device.device_id, edge);
  }

  applyShortcut(kind: ShortcutKind, key: string): void {
    const config = SHORTCUT_CONFIGS[kind];
    const call =
      kind === 'disconnect'
        ? this.cmd.set_rdp_disconnect_shortcut(key || undefined)
        : this.cmd.set_system_lock_shortcut(key || undefined);
    call.subscribe({
      next: (ok) => {
        if (ok !== true) console.warn(config.refused, key);
      },
      error: (error: unknown) => console.error(config.failed, error),
    });
  }

  updateShortcutKey(kind: ShortcutKind, key: string): void {
    writeStorage(SHORTCUT_CONFIGS[kind].storageKey, key ? key : null);
    if (kind === 'disconnect') {
      this.webDisconnectShortcutKey.set(key);
    } else {
      this.webSystemLockShortcutKey.set(key);
    }
    this.applyShortcut(kind, key);
  }

  updateWebFileTransferEnabled(on: boolean): void {
    this.webFileTransferEnabled.set(on);
    this.cmd.switch_file_transfer(on).subscribe({ error: () => undefined });
  }

  updateWebReceivingFolder(path: string): void {
    this.webReceivingFolder.set(path);
  }

  private handleFileTransfer(event: FileTransferEvent): void {
    if (!event || typeof event.id !== 'string') return;
    if (this.isLateTransferEvent(event)) {
      console.warn('忽略已结束传输的后续事件:', event.id, event.status);
      return;
    }
    if (!this.connectedDevice()) {
      this.activeFileTransferIds.clear();
      this.activeFileTransferCount.set(0);
    } else {
      if (isFinalTransferStatus(event.status)) {
        this.activeFileTransferIds.delete(event.id);
      } else {
        this.activeFileTransferIds.add(event.id);
      }
      this.activeFileTransferCount.set(this.activeFileTransferIds.size);
    }
    this.fileTransferSubject.next(event);
  }

  /**
   * True for a report of a transfer whose final report already came (a second final report
   * included); a final report is remembered here for FINISHED_TRANSFER_MEMORY_MS.
   */
  private isLateTransferEvent(event: FileTransferEvent): boolean {
    this.forgetOldFinishedTransfers();
    const key = finishedTransferKey(event.id, event['direction']);
    if (this.finishedTransfers.has(key)) return true;
    if (isFinalTransferStatus(event.status)) this.finishedTransfers.set(key, Date.now());
    return false;
  }

  /** Whether the transfer's final report came (within the last FINISHED_TRANSFER_MEMORY_MS). */
  isTransferFinished(id: string, direction: unknown): boolean {
    this.forgetOldFinishedTransfers();
    return this.finishedTransfers.has(finishedTransferKey(id, direction));
  }

  private forgetOldFinishedTransfers(): void {
    const now = Date.now();
    // Kept in the order they came: the oldest are first.
    for (const [key, at] of this.finishedTransfers) {
      if (now - at < FINISHED_TRANSFER_MEMORY_MS && now >= at) break;
      this.finishedTransfers.delete(key);
    }
  }

  disconnectConnectedDevice(): void {
    if (this.activeFileTransferCount() > 0) {
      this.disconnectConfirmationVisible.set(true);
      return;
    }
    this.performDisconnectConnectedDevice();
  }

  confirmDisconnectWithFileTransfers(): void {
    this.disconnectConfirmationVisible.set(false);
    this.performDisconnectConnectedDevice();
  }

  dismissDisconnectConfirmation(): void {
    this.disconnectConfirmationVisible.set(false);
  }

  private performDisconnectConnectedDevice(): void {
    const device = this.connectedDevice();
    if (device && this.connectedAutomatically) {
      this.automaticConnectionSuppressedDevices.add(getDeviceKey(device));
    }
    this.cmd.rdp_disconnect().subscribe({
      next: () => this.finishDisconnectedState(),
      error: (error: unknown) => {
        console.error('断开跨屏连接失败:', error);
        this.finishDisconnectedState();
      },
    });
  }

  private handlePeerDisconnected(reason: string): void {
    const device = this.connectedDevice();
    if (device && this.connectedAutomatically && (reason === 'local_disconnect' || reason === 'peer_disconnect')) {
      this.automaticConnectionSuppressedDevices.add(getDeviceKey(device));
    }
    this.finishDisconnectedState();
    if (!device) return;
    if (reason === 'network_timeout') {
      this.notify('warning', 'cross.notification.conn_lost_t', 'cross.notification.network_lost');
    } else if (reason === 'peer_disconnect') {
      this.notify('info', 'cross.notification.conn_end_t', 'cross.notification.peer_end');
    }
  }

  finishDisconnectedState(): void {
    this.clearRequestTimer();
    this.attemptSerial++;
    const device = this.connectedDevice();
    if (device) device.status = ConnectionStatus.Disconnected;
    this.connectedDevice.set(null);
    this.pendingConnectionEndpoints = [];
    this.connectedAutomatically = false;
    this.connectedRole.set(null);
    this.requestingDevice.set(null);
    this.activeAutomaticRequestAddr = null;
    this.currentPair.set(null);
    this.requestModalVisible.set(false);
    this.requestRejected.set(false);
    this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
    this.activeFileTransferIds.clear();
    this.activeFileTransferCount.set(0);
  }

  setConnectionStepCollapsed(collapsed: boolean): void {
    this.connectionStepCollapsed.set(collapsed);
  }

  toggleConnectionStepCollapsed(): void {
    this.connectionStepCollapsed.update((value) => !value);
  }

  // ---- the state pushed to the web configurator -------------------------------------------------

  /** The StateSync object from the current values (reads every value the push follows). */
  buildStateSync(): Record<string, unknown> {
    const device = this.connectedDevice();
    const automatic = this.automaticConnectionDevice();
    const history = this.historyDevices();
    let automaticName = '';
    if (automatic) {
      const entry = history.find((h) => getDeviceKey(h) === automatic);
      automaticName =
        entry?.name ?? this.scanDevices().find((d) => getDeviceKey(d) === automatic)?.name ?? '';
    }
    const trusted: { device_id: string; addr: string; name: string }[] = [];
    const seen = new Set<string>();
    for (const entry of history) {
      if (entry.connection_type !== 'passive' || !entry.trusted) continue;
      const key = getDeviceKey(entry);
      if (seen.has(key)) continue;
      seen.add(key);
      trusted.push({ device_id: entry.device_id, addr: entry.addr, name: entry.name });
    }
    return {
      event: 'StateSync',
      connected: !!device,
      local_device: this.localDevice(),
      device: device
        ? {
            device_id: device.device_id,
            name: device.name,
            addr: device.addr,
            os_info: device.os_info,
            screen_resolution: device.screen_resolution,
            remember: device.remember,
          }
        : null,
      position: this.screenPosition(),
      connection_role: this.connectedRole(),
      trusted: device?.trusted ?? false,
      has_trust_credential: !!device?.trust_uuid,
      active_file_transfers: this.activeFileTransferCount(),
      settings: {
        file_transfer_enabled: this.webFileTransferEnabled(),
        receiving_folder: this.webReceivingFolder(),
        automatic_connection_device: automatic,
        automatic_connection_device_name: automaticName,
        disconnect_shortcut: { modifiers: ['Escape', 'Shift'], key: this.webDisconnectShortcutKey() },
        system_lock_shortcut: { modifiers: ['Escape', 'Shift'], key: this.webSystemLockShortcutKey() },
        trusted_device_count: trusted.length,
        trusted_devices: trusted,
      },
    };
  }

  private syncRdpWebState(state: Record<string, unknown>): void {
    this.lastPushedState = JSON.stringify(state);
    this.cmd.sync_rdp_web_state(state).subscribe({
      error: (error: unknown) => console.error('同步跨屏状态到 Web 端失败:', error),
    });
  }

  private notify(type: 'success' | 'info' | 'warning' | 'error', titleKey: string, textKey: string): void {
    this.notification.create(
      type,
      this.language.get_translation(titleKey),
      this.language.get_translation(textKey),
    );
  }
}
