import { Injectable, inject } from '@angular/core';
import { Observable, Subject, defer, from, map, tap } from 'rxjs';

import { APP_BRIDGE, invokeCommand } from '../../bridge/bridge';
import type { FileDropPayload, NotifyEventPayload } from '../../bridge/bridge';
import {
  ConnectionHistoryRecord,
  ConnectionType,
  CrossDeviceRecordSource,
  FileTransferHistoryRecord,
  Installed,
  LocalDeviceInfo,
  NotifyEvent,
  PairingCancelReason,
  PortStatus,
  RdpDir,
  RdpRequestPairInfo,
  SelectedTransferFilesResult,
} from './models';

/** Local storage key of the receive folder the user chose. */
export const RECEIVING_PATH_STORAGE_KEY = 'cross_file_receiving_path';

/**
 * The interface's door to the back end: one method per command, each invoking its
 * command when subscribed to, and the stream `event$` of every "notify" event of this window.
 */
@Injectable({ providedIn: 'root' })
export class CmdService {
  private readonly bridge = inject(APP_BRIDGE);
  private readonly eventSubject = new Subject<NotifyEvent>();

  /** Every "notify" payload, in arrival order; nothing is kept for late subscribers. */
  readonly event$: Observable<NotifyEvent> = this.eventSubject.asObservable();

  private readonly fileDropSubject = new Subject<FileDropPayload>();

  /** Files dropped on the web view, with their local paths, as the shell reports them. */
  readonly fileDrop$: Observable<FileDropPayload> = this.fileDropSubject.asObservable();

  constructor() {
    this.startListening();
    this.restoreReceivingFolder();
  }

  private startListening(): void {
    try {
      this.bridge?.listen('notify', (payload: NotifyEventPayload) => {
        this.eventSubject.next(payload as NotifyEvent);
      });
    } catch (error) {
      console.error('监听 notify 事件失败:', error);
    }
    try {
      this.bridge?.listen('file-drop', (payload: FileDropPayload) => this.fileDropSubject.next(payload));
    } catch (error) {
      console.error('监听 file-drop 事件失败:', error);
    }
  }

  private restoreReceivingFolder(): void {
    let path: string | null = null;
    try {
      path = localStorage.getItem(RECEIVING_PATH_STORAGE_KEY);
    } catch {
      path = null;
    }
    if (path) {
      this.set_rdp_file_folder(path).subscribe({
        error: (error: unknown) => console.error('恢复文件接收目录失败:', error),
      });
    }
  }

  /** A stream that invokes `command` once per subscription and yields its answer. */
  private call<T>(command: string, args?: Record<string, unknown>): Observable<T> {
    return defer(() => from(invokeCommand<T>(this.bridge, command, args)));
  }

  /** As `call`, but yields no value on success, whatever the back end answered. */
  private callVoid(command: string, args?: Record<string, unknown>): Observable<void> {
    return this.call<unknown>(command, args).pipe(map(() => undefined));
  }

  validatePort(): Observable<PortStatus> {
    return this.call<PortStatus>('validate_port_status');
  }

  lan_device_discover_start(): Observable<unknown> {
    return this.call<unknown>('lan_device_discover_start');
  }

  lan_device_discover_stop(): Observable<void> {
    return this.callVoid('lan_device_discover_stop');
  }

  lan_broadcast_start(): Observable<void> {
    return this.callVoid('lan_broadcast_start');
  }

  lan_broadcast_stop(): Observable<void> {
    return this.callVoid('lan_broadcast_stop');
  }

  get_installed(refresh = false): Observable<Installed[]> {
    return this.call<Installed[]>('get_installed', { refresh });
  }

  get_plat(): Observable<string> {
    return this.call<string>('get_plat');
  }

  get_local_device_info(): Observable<LocalDeviceInfo> {
    return this.call<LocalDeviceInfo>('get_local_device_info');
  }

  get_rdp_connection_history(): Observable<ConnectionHistoryRecord[]> {
    return this.call<ConnectionHistoryRecord[]>('get_rdp_connection_history');
  }

  select_transfer_files(maxFiles: number): Observable<SelectedTransferFilesResult> {
    return this.call<SelectedTransferFilesResult>('select_transfer_files', { maxFiles });
  }

  transfer_file_exists(path: string): Observable<boolean> {
    return this.call<boolean>('transfer_file_exists', { path });
  }

  read_rdp_automatic_connection_device(): Observable<string | null> {
    return this.call<string | null>('read_rdp_automatic_connection_device');
  }

  write_rdp_automatic_connection_device(deviceId: string): Observable<void> {
    return this.callVoid('write_rdp_automatic_connection_device', { deviceId });
  }

  clear_rdp_connection_history(): Observable<void> {
    return this.callVoid('clear_rdp_connection_history');
  }

  remove_rdp_trusted_device(deviceId: string): Observable<ConnectionHistoryRecord[]> {
    return this.call<ConnectionHistoryRecord[]>('remove_rdp_trusted_device', { deviceId });
  }

  record_rdp_connection_history(
    device: CrossDeviceRecordSource,
    type: ConnectionType,
  ): Observable<ConnectionHistoryRecord[]> {
    return this.call<ConnectionHistoryRecord[]>('record_rdp_connection_history', {
      device: buildHistoryDevice(device, type),
    });
  }

  installed_app_add(installed: Installed): Observable<unknown> {
    return this.call<unknown>('installed_app_add', { installed }).pipe(
      tap({ error: (error: unknown) => console.error('调用 installed_app_add 失败:', error) }),
    );
  }

  installed_app_remove(name: string): Observable<unknown> {
    return this.call<unknown>('installed_app_remove', { name }).pipe(
      tap({ error: (error: unknown) => console.error('调用 installed_app_remove 失败:', error) }),
    );
  }

  open_accessibility_settings(): Observable<unknown> {
    return this.call<unknown>('open_accessibility_settings');
  }

  check_accessibility_permission(): Observable<boolean> {
    return this.call<boolean>('check_accessibility_settings');
  }

  check_input_permission(): Observable<boolean> {
    return this.call<boolean>('check_input_permission');
  }

  open_input_permission(): Observable<unknown> {
    return this.call<unknown>('open_input_permission');
  }

  validate_port_status(): Observable<PortStatus> {
    return this.call<PortStatus>('validate_port_status');
  }

  update_ai_key_template(template: string): Observable<unknown> {
    return this.call<unknown>('update_ai_key_template', { template });
  }

  switch_rdp_scan(flag: boolean): Observable<boolean> {
    return this.call<boolean>('switch_rdp_scan', { flag });
  }

  rdp_connect(
    addr: string,
    trustUuid?: string,
    automatic = false,
    dir?: RdpDir,
  ): Observable<boolean> {
    return this.call<boolean>('rdp_connect', { addr, trustUuid, automatic, dir });
  }

  /**
   * Withdraws our request to addr. `reason` says why when nobody chose it: "expired" (our countdown
   * ended) or "unreachable" (every address failed); absent for the user's own Cancel.
   */
  rdp_cancel_pairing(addr: string, reason?: PairingCancelReason): Observable<boolean> {
    return this.call<boolean>('rdp_cancel_pairing', { addr, reason });
  }

  rdp_confirm(
    addr: string,
    dir: RdpDir,
    trustUuid?: string,
    deviceId?: string,
    deviceName?: string,
  ): Observable<unknown> {
    return this.call<unknown>('rdp_confirm', { addr, dir, trustUuid, deviceId, deviceName });
  }

  rdp_reject(addr: string, trustUuid?: string): Observable<boolean> {
    return this.call<boolean>('rdp_reject', { addr, trustUuid });
  }

  rdp_confirm_dialog(
    pair: RdpRequestPairInfo,
    trusted: boolean,
    trustUuid?: string,
  ): Observable<boolean> {
    return this.call<boolean>('rdp_confirm_dialog', { pair, trusted, trustUuid });
  }

  rdp_reject_dialog(pair: RdpRequestPairInfo): Observable<boolean> {
    return this.call<boolean>('rdp_reject_dialog', { pair });
  }

  rdp_complete_connection(addr: string, deviceId?: string, deviceName?: string): Observable<void> {
    return this.callVoid('rdp_complete_connection', { addr, deviceId, deviceName });
  }

  rdp_trust_current_peer(trustUuid: string): Observable<boolean> {
    return this.call<boolean>('rdp_trust_current_peer', { trustUuid });
  }

  rdp_disconnect(): Observable<boolean> {
    return this.call<boolean>('rdp_disconnect');
  }

  set_rdp_disconnect_shortcut(key?: string): Observable<boolean> {
    return this.call<boolean>('set_rdp_disconnect_shortcut', { key });
  }

  set_system_lock_shortcut(key?: string): Observable<boolean> {
    return this.call<boolean>('set_system_lock_shortcut', { key });
  }

  rdp_reset_stale_pairing_state(): Observable<boolean> {
    return this.call<boolean>('rdp_reset_stale_pairing_state');
  }

  rdp_should_initiate_automatic(addr: string): Observable<boolean> {
    return this.call<boolean>('rdp_should_initiate_automatic', { addr });
  }

  rdp_update_screen_position(dir: RdpDir): Observable<boolean> {
    return this.call<boolean>('rdp_update_screen_position', { dir });
  }

  send_file_by_path(
    id: string,
    path: string,
    name: string,
    historyRecordId?: string,
  ): Observable<void> {
    return this.callVoid('send_file_by_path', { id, path, name, historyRecordId });
  }

  cancel_file_transfer(id: string): Observable<boolean> {
    return this.call<boolean>('cancel_file_transfer', { id });
  }

  get_file_transfer_history(deviceId: string): Observable<FileTransferHistoryRecord[]> {
    return this.call<FileTransferHistoryRecord[]>('get_file_transfer_history', { deviceId });
  }

  record_file_transfer_history(
    record: FileTransferHistoryRecord,
  ): Observable<FileTransferHistoryRecord[]> {
    return this.call<FileTransferHistoryRecord[]>('record_file_transfer_history', { record });
  }

  remove_file_transfer_history_record(deviceId: string, recordId: string): Observable<void> {
    return this.callVoid('remove_file_transfer_history_record', { deviceId, recordId });
  }

  clear_file_transfer_history(deviceId: string): Observable<void> {
    return this.callVoid('clear_file_transfer_history', { deviceId });
  }

  open_rdp_file_folder(): Observable<unknown> {
    return this.call<unknown>('open_rdp_file_folder');
  }

  reveal_file_transfer_file(path: string): Observable<void> {
    return this.callVoid('reveal_file_transfer_file', { path });
  }

  set_rdp_file_folder(path: string): Observable<void> {
    return this.callVoid('set_rdp_file_folder', { path });
  }

  sync_rdp_web_state(state: Record<string, unknown>): Observable<boolean> {
    return this.call<boolean>('sync_rdp_web_state', { state });
  }

  switch_file_transfer(v: boolean): Observable<void> {
    return this.callVoid('switch_file_transfer', { v });
  }
}

/** The `device` argument of record_rdp_connection_history. */
export function buildHistoryDevice(
  device: CrossDeviceRecordSource,
  type: ConnectionType,
): Record<string, unknown> {
  return {
    device_id: device.device_id,
    name: device.name,
    addr: device.addr,
    os_info: device.os_info,
    screen_resolution: device.screen_resolution,
    trusted: type === 'passive' && typeof device.trusted === 'boolean' ? device.trusted : false,
    trust_uuid: device.trust_uuid,
    remember: device.remember ?? false,
    connection_type: type,
  };
}
