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
  /** Present (true) when `error` is the peer's reason, read by the peer's system. */
  error_by_peer?: boolean;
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

/** Kinds of the back end's cross-screen messages that reach the interface. */
export enum RdpNotifyType {
  Discover = 'Discover',
  RequestPair = 'RequestPair',
  RequestConfirm = 'RequestConfirm',
  RequestReject = 'RequestReject',
  PairCancel = 'PairCancel',
  TrustUpdate = 'TrustUpdate',
  ScreenPosition = 'ScreenPosition',
  FileTransferSwitch = 'FileTransferSwitch',
  PeerDisconnected = 'PeerDisconnected',
  LocalPairAccepted = 'LocalPairAccepted',
  LocalPairRejected = 'LocalPairRejected',
}

/** The data of a "notify" event of type RDP. */
export interface RdpNotify<T = unknown> {
  evt_type: RdpNotifyType | string;
  evt_data: T;
}

export type NetworkType = 'wifi' | 'ethernet' | 'other';

/** What another computer announces about itself; addr is the address it was heard from. */
export interface PeerClient {
  device_id?: string;
  addr: string;
  name: string;
  os_info: string;
  interface_name?: string;
  network_type?: NetworkType | string;
  mac_address?: string;
  session_id?: string;
  screen_resolution?: ScreenResolution | null;
  remember?: boolean;
}

/** One network address at which a computer was heard. */
export interface DeviceEndpoint {
  addr: string;
  interface_name?: string;
  network_type?: NetworkType | string;
  mac_address?: string;
}

export enum ConnectionStatus {
  Connected = 1,
  Disconnected = 2,
}

/**
 * One computer as the interface shows it. addr, interface_name, network_type and mac_address are
 * a copy of the selected endpoint.
 */
export interface CrossDevice extends PeerClient {
  remember: boolean;
  endpoints: DeviceEndpoint[];
  status: ConnectionStatus;
  /** This computer trusts that device. */
  trusted: boolean;
  /** On a listed device: the credential that device issued to this computer. */
  trust_uuid?: string;
  last_time?: number;
}

/** RequestConfirm: the peer accepted this computer's request. */
export interface RdpConfirmInfo {
  addr: string;
  device_id?: string;
  name: string;
  os_info: string;
  session_id?: string;
  screen_resolution?: ScreenResolution | null;
  trust_uuid?: string | null;
}

/** Why the page withdraws its request when nobody chose to: its countdown ended, or every address failed. */
export type PairingCancelReason = 'expired' | 'unreachable';

/** RequestReject: the peer rejected this computer's request. */
export interface RdpRejectInfo {
  addr: string;
  trust_uuid?: string | null;
  /** "busy" when the peer refused because it was busy (a session, another pairing, crossed requests); absent when its user or its hold refused. */
  reason?: string;
}

/** TrustUpdate: the session peer issued a credential to this computer. */
export interface RdpTrustInfo {
  addr: string;
  trust_uuid: string;
}

/** LocalPairAccepted: the confirmation window accepted a request. */
export interface LocalPairAcceptedInfo {
  pair: RdpRequestPairInfo;
  trusted: boolean;
  trust_uuid: string | null;
}

/** The data of a FileTransfer "notify" event (the fields the session state reads). */
export interface FileTransferEvent {
  id: string;
  status: string;
  [field: string]: unknown;
}
