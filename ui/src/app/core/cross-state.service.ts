import { Injectable, NgZone, OnDestroy, computed, effect, inject, signal, untracked } from '@angular/core';
import { Observable, Subscription, filter } from 'rxjs';

import { CmdService } from './cmd.service';
import { CrossAutoConnectService } from './cross/cross-auto-connect.service';
import {
  DISCONNECT_SHORTCUT_STORAGE_KEY,
  RDP_DIRS,
  SHORTCUT_CONFIGS,
  SYSTEM_LOCK_SHORTCUT_STORAGE_KEY,
  ShortcutKind,
  forConsole,
  getDeviceKey,
  getStoredScreenPosition,
  readStorage,
  rememberScreenPosition,
  writeStorage,
} from './cross/cross-common';
import { CrossDevicesService } from './cross/cross-devices.service';
import { CrossSessionService } from './cross/cross-session.service';
import { CrossTransferService } from './cross/cross-transfer.service';
import {
  CrossDevice,
  FileTransferEvent,
  LocalPairAcceptedInfo,
  NotifyEventType,
  PeerClient,
  RdpDir,
  RdpNotify,
  RdpNotifyType,
} from './models';

export * from './cross/cross-common';

/** Marks the window's session storage: an earlier document of this window started the page. */
const PAGE_STARTED_KEY = 'cross_page_started';

/**
 * Whether this document is a reload of the page (the shell reloads it when the web process died):
 * the navigation says so, or an earlier document of this window left its mark. Called once per start.
 */
function pageWasReloaded(): boolean {
  let reloaded = false;
  try {
    const [entry] = performance.getEntriesByType('navigation') as PerformanceNavigationTiming[];
    reloaded = entry?.type === 'reload';
  } catch {
    // no navigation timing: the mark decides
  }
  try {
    if (sessionStorage.getItem(PAGE_STARTED_KEY) !== null) reloaded = true;
    sessionStorage.setItem(PAGE_STARTED_KEY, '1');
  } catch {
    // no session storage: the navigation decides
  }
  return reloaded;
}
export type { SessionState } from './cross/session-table';

/**
 * The main window's cross-screen state, as the pages see it: the back end's events go to the
 * session state machine (`CrossSessionService`, its table in `cross/session-table.ts`), the device
 * list (`CrossDevicesService`) and the file-transfer state (`CrossTransferService`); this service
 * routes them, keeps the page's settings and pushes the state to the web configurator. The root
 * creates it at start in the main window only; the confirmation window never does.
 */
@Injectable({ providedIn: 'root' })
export class CrossStateService implements OnDestroy {
  private readonly cmd = inject(CmdService);
  private readonly zone = inject(NgZone);
  private readonly devices = inject(CrossDevicesService);
  private readonly session = inject(CrossSessionService);
  private readonly auto = inject(CrossAutoConnectService);
  private readonly transfer = inject(CrossTransferService);

  // ---- discovery and the device list ------------------------------------------------------------
  readonly scanning = this.devices.scanning;
  readonly scanCountdown = this.devices.scanCountdown;
  readonly scanDevices = this.devices.scanDevices;
  readonly historyDevices = this.devices.historyDevices;
  readonly localDevice = this.devices.localDevice;

  // ---- the session state machine ----------------------------------------------------------------
  readonly networkChangePromptVisible = this.session.networkChangePromptVisible;
  readonly requestingDevice = this.session.requestingDevice;
  readonly requestTarget = this.session.requestTarget;
  readonly requestCountdown = this.session.requestCountdown;
  readonly requestModalVisible = this.session.requestModalVisible;
  readonly requestRejected = this.session.requestRejected;
  readonly requestRefusal = this.session.requestRefusal;
  readonly connectedDevice = this.session.connectedDevice;
  readonly connectedRole = this.session.connectedRole;
  /**
   * The id the session's records are kept by (its edge, its file history): the device's id when the
   * peer proved it is that device, '' for a computer that proved nothing of the device it names.
   */
  readonly sessionPeerProved = this.session.peerProved;
  readonly sessionTrustOffer = this.session.trustOffer;
  readonly sessionRecordsId = computed(() => (this.session.peerProved() ? this.connectedDevice()?.device_id || '' : ''));
  readonly currentPair = this.session.currentPair;
  readonly disconnectConfirmationVisible = this.session.disconnectConfirmationVisible;
  readonly screenPosition = this.session.screenPosition;
  readonly automaticConnectionDevice = this.auto.automaticConnectionDevice;

  // ---- file transfer and settings ---------------------------------------------------------------
  readonly activeFileTransferCount = this.transfer.activeFileTransferCount;
  readonly webFileTransferEnabled = this.transfer.webFileTransferEnabled;
  readonly webReceivingFolder = this.transfer.webReceivingFolder;
  /** The back end cannot write the transfer history: its reason ('' for none), else null. */
  readonly historyUnwritable = this.transfer.historyUnwritable;
  /** The back end's FileTransfer events, without the ones that came after their transfer ended. */
  readonly fileTransfer$: Observable<FileTransferEvent> = this.transfer.fileTransfer$;
  readonly connectionStepCollapsed = signal(false);
  readonly webDisconnectShortcutKey = signal(readStorage(DISCONNECT_SHORTCUT_STORAGE_KEY) ?? '');
  readonly webSystemLockShortcutKey = signal(readStorage(SYSTEM_LOCK_SHORTCUT_STORAGE_KEY) ?? '');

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
        .subscribe((e) =>
          this.zone.run(() =>
            this.transfer.handleFileTransfer(e.evt_data as FileTransferEvent, !!this.session.connectedDevice()),
          ),
        ),
      events
        .pipe(filter((e) => e.evt_type === NotifyEventType.NetworkChanged))
        .subscribe(() =>
          this.zone.run(() => {
            // This computer's addresses changed: which side starts is asked again, in every state.
            this.auto.forgetInitiationDecisions();
            this.session.dispatch('NetworkChanged');
          }),
        ),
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
    // A page loaded again finds the back end as the last page left it: reset first, so the page and
    // the back end start from the same rest.
    if (pageWasReloaded()) this.session.resetAfterReload();
    this.auto.load();
  }

  ngOnDestroy(): void {
    for (const subscription of this.subscriptions) subscription.unsubscribe();
  }

  /** Routes one RDP event: announcements to the list, the rest through the state machine. */
  handleRdpEvent(message: RdpNotify): void {
    if (!message || typeof message !== 'object') return;
    const data = message.evt_data;
    console.log('发现设备：' + JSON.stringify(forConsole(data)));
    switch (message.evt_type) {
      case RdpNotifyType.Discover:
        this.devices.addPeer(data as PeerClient);
        break;
      case RdpNotifyType.LocalPairAccepted: {
        const info = data as LocalPairAcceptedInfo;
        if (info && info.pair) {
          this.session.dispatch('LocalPairAccepted', {
            request: info.pair,
            trusted: info.trusted === true,
            token: info.trust_uuid || undefined,
          });
        }
        break;
      }
      case RdpNotifyType.RequestPair:
      case RdpNotifyType.RequestConfirm:
      case RdpNotifyType.RequestReject:
      case RdpNotifyType.TrustUpdate:
      case RdpNotifyType.LocalPairRejected:
      case RdpNotifyType.PeerDisconnected:
        this.session.dispatch(message.evt_type, data);
        break;
      case RdpNotifyType.FileTransferSwitch:
        this.transfer.webFileTransferEnabled.set(data !== false);
        break;
      case RdpNotifyType.ScreenPosition:
        this.handleScreenPosition(data);
        break;
      default:
        break;
    }
  }

  // ---- the device list --------------------------------------------------------------------------

  getDeviceKey(device: { device_id?: string | null; addr: string }): string {
    return getDeviceKey(device);
  }

  isRequestingDevice(device: CrossDevice): boolean {
    const requesting = this.requestingDevice();
    return !!requesting && getDeviceKey(requesting) === getDeviceKey(device);
  }

  /** Off: switch discovery on, keep the list. On: switch it off and empty the list. */
  switchScan(): void {
    this.session.dispatch('SwitchScan');
  }

  stopScan(): void {
    this.session.dispatch('StopScan');
  }

  refreshScan(): void {
    this.session.dispatch('RefreshScan');
  }

  confirmNetworkRescan(): void {
    this.session.dispatch('ConfirmRescan');
  }

  dismissNetworkRescan(): void {
    this.session.dispatch('DismissRescan');
  }

  removeTrustedDevice(deviceId: string, done?: () => void): void {
    this.devices.removeTrustedDevice(
      deviceId,
      () => {
        // The answering side's session device is not in the list: it is changed here.
        const current = this.connectedDevice();
        if (current && getDeviceKey(current) === deviceId && current.trusted) {
          const copy: CrossDevice = { ...current, trusted: false };
          delete copy.trust_uuid;
          this.session.replaceConnectedDevice(copy);
        }
        done?.();
      },
      () => this.session.notify('error', 'cross.notification.op_err_t', 'cross.notification.trust_rm_err'),
    );
  }

  clearConnectionHistory(done?: () => void): void {
    this.devices.clearConnectionHistory(
      () => {
        done?.();
        this.session.notify('success', 'cross.notification.op_ok_t', 'cross.notification.hist_clear_ok');
      },
      () => this.session.notify('error', 'cross.notification.op_err_t', 'cross.notification.hist_clear_err'),
    );
  }

  updateWebAutomaticConnectionDevice(key: string): void {
    this.auto.update(key);
  }

  // ---- requests and the session -----------------------------------------------------------------

  /** Begins an outgoing request to a listed device, trying its endpoints best first. */
  startConnectionRequest(device: CrossDevice, automatic = false): void {
    this.session.dispatch('StartRequest', { device, automatic });
  }

  /** Ends the outgoing request (also the dialog's close action after a rejection). */
  cancelConnectionRequest(): void {
    this.session.dispatch('CancelRequest');
  }

  minimizeRequestModal(): void {
    this.session.dispatch('MinimizeRequest');
  }

  trustConnectedDevice(): void {
    this.session.dispatch('Trust');
  }

  disconnectConnectedDevice(): void {
    this.session.dispatch('Disconnect');
  }

  confirmDisconnectWithFileTransfers(): void {
    this.session.dispatch('ConfirmDisconnect');
  }

  dismissDisconnectConfirmation(): void {
    this.session.dispatch('DismissDisconnect');
  }

  isTransferFinished(id: string, direction: unknown): boolean {
    return this.transfer.isTransferFinished(id, direction);
  }

  // ---- settings ---------------------------------------------------------------------------------

  getStoredScreenPosition(deviceId: string | null | undefined): RdpDir | undefined {
    return getStoredScreenPosition(deviceId);
  }

  rememberScreenPosition(deviceId: string | null | undefined, edge: RdpDir = this.screenPosition()): void {
    rememberScreenPosition(deviceId, edge);
  }

  updateScreenPosition(edge: RdpDir): void {
    this.screenPosition.set(edge);
    const target = this.connectedDevice() ? this.sessionRecordsId() : this.requestingDevice()?.device_id;
    if (target) rememberScreenPosition(target, edge);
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
    const id = this.sessionRecordsId();
    if (id) rememberScreenPosition(id, edge);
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
    this.transfer.updateWebFileTransferEnabled(on);
  }

  updateWebReceivingFolder(path: string): void {
    this.transfer.updateWebReceivingFolder(path);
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
      automaticName = entry?.name ?? this.scanDevices().find((d) => getDeviceKey(d) === automatic)?.name ?? '';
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
}
