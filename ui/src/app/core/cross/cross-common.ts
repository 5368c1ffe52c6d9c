// What the cross-screen services share: constants, device records and their endpoints, storage.
import {
  ConnectionHistoryRecord,
  ConnectionStatus,
  CrossDevice,
  DeviceEndpoint,
  LocalDeviceInfo,
  RdpDir,
} from '../models';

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
export const RECEIVING_PATH_KEY = 'cross_file_receiving_path';

export const RDP_DIRS: readonly RdpDir[] = ['Left', 'Right', 'Top', 'Bottom', 'Off'];

export type ShortcutKind = 'disconnect' | 'lock';
export type ConnectedRole = 'active' | 'passive';

export const SHORTCUT_CONFIGS: Record<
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

export const PLACEHOLDER_LOCAL_DEVICE = { name: 'Unknown Device', os_info: '' } as LocalDeviceInfo;

export function isFinalTransferStatus(status: unknown): boolean {
  return status === 'completed' || status === 'failed' || status === 'cancelled';
}

/** A transfer's key: an incoming and an outgoing transfer may carry the same id. */
export function finishedTransferKey(id: string, direction: unknown): string {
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

export function toEndpoint(record: DeviceEndpoint): DeviceEndpoint {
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

export function applyEndpoint(device: CrossDevice, endpoint: DeviceEndpoint): void {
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

export function readStorage(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string | null): void {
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

/** The edge stored for a peer's device_id, if any. */
export function getStoredScreenPosition(deviceId: string | null | undefined): RdpDir | undefined {
  if (!deviceId) return undefined;
  return readScreenPositionStorage()[deviceId];
}

/** Stores the edge for a peer's device_id. */
export function rememberScreenPosition(deviceId: string | null | undefined, edge: RdpDir): void {
  if (!deviceId) return;
  const map = readScreenPositionStorage();
  map[deviceId] = edge;
  writeStorage(SCREEN_POSITION_STORAGE_KEY, JSON.stringify(map));
}
