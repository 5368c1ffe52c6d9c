/** Shared records of the interface . */

export enum NotifyEventType {
  LanDeviceDiscover = 'LanDeviceDiscover',
  WindowActive = 'WindowActive',
  InstalledAppUpdate = 'InstalledAppUpdate',
  RDP = 'RDP',
  FileTransfer = 'FileTransfer',
  NetworkChanged = 'NetworkChanged',
  AppFound = 'AppFound',
  ScanComplete = 'ScanComplete',
}

export interface NotifyEvent<T = unknown> {
  evt_type: NotifyEventType | string;
  evt_data: T;
}

export type RdpDir = 'Left' | 'Right' | 'Top' | 'Bottom' | 'Off';

export interface ScreenResolution {
  width: number;
  height: number;
}

export interface PortStatus {
  discover_port: boolean;
  global_udp_channel: boolean;
  global_ws_channel: boolean;
}

export interface Installed {
  name: string;
  path: string;
  icon: string;
  icon_path: string;
}

export interface LocalDeviceInfo {
  device_id: string;
  name: string;
  os_info: string;
  screen_resolution: ScreenResolution | null;
}

export type ConnectionType = 'active' | 'passive';

export interface ConnectionHistoryRecord {
  device_id: string;
  name: string;
  addr: string;
  os_info: string;
  screen_resolution: ScreenResolution | null;
  last_time: number;
  trusted: boolean;
  trust_uuid: string | null;
  remember: boolean;
  connection_type: ConnectionType;
}

export interface Monitor {
  width: number;
  height: number;
  is_primary: boolean;
  index: number;
}

export interface RdpRequestPairInfo {
  monitors: Monitor[];
  os_info: string;
  screen_resolution: ScreenResolution | null;
  addr: string;
  name: string;
  device_id: string;
  session_id: string;
  dir: RdpDir;
  trust_uuid: string | null;
  automatic: boolean;
}

/** The part of a cross-screen device record that the history command reads. */
export interface CrossDeviceRecordSource {
  device_id: string;
  name: string;
  addr: string;
  os_info: string;
  screen_resolution?: ScreenResolution | null;
  trusted?: boolean | null;
  trust_uuid?: string | null;
  remember?: boolean | null;
}

export interface FileTransferHistoryRecord {
  id: string;
  name: string;
  path: string;
  directory_path: string;
  direction: string;
  status: string;
  size_bytes: number;
  transferred_bytes: number;
  average_speed_bytes_per_second: number;
  started_at: number;
  completed_at: number;
  elapsed_ms: number;
  device_name: string;
  device_id: string;
  error: string | null;
}

export interface SelectedTransferFile {
  name: string;
  path: string;
}

export interface SelectedTransferFilesResult {
  files: SelectedTransferFile[];
  truncated: boolean;
}

export interface PickedFile {
  path: string;
  name: string;
}
