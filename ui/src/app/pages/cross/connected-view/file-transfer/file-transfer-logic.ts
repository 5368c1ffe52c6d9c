/** Sizes, speeds, progress and durations as the file-transfer tab shows them. */

export const SEND_LIMIT = 10;

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** "512 B", "1.50 KB", "10.0 KB"; negative or non-numeric values count as 0. */
export function formatBytes(value: unknown): string {
  let n = typeof value === 'number' ? value : Number(value ?? 0);
  if (!Number.isFinite(n) || n < 0) n = 0;
  if (n < 1024) return `${n} B`;
  let v = n / 1024;
  let unit = 0;
  while (v >= 1024 && unit < UNITS.length - 1) {
    v /= 1024;
    unit += 1;
  }
  return `${v >= 10 ? v.toFixed(1) : v.toFixed(2)} ${UNITS[unit]}`;
}

export function formatSpeed(value: unknown): string {
  return `${formatBytes(value)}/s`;
}

export interface SpeedFields {
  average_speed_bytes_per_second?: number | null;
  instantaneous_speed_bytes_per_second?: number | null;
}

/** The average speed unless it is 0 or absent, else the instantaneous speed, else 0. */
export function displaySpeed(row: SpeedFields): number {
  return row.average_speed_bytes_per_second || row.instantaneous_speed_bytes_per_second || 0;
}

/** Whole percent of the bytes transferred, at most 100; 0 for an unknown size. */
export function transferProgress(row: { size_bytes?: number; transferred_bytes?: number }): number {
  const size = Number(row.size_bytes) || 0;
  if (size <= 0) return 0;
  const done = Math.max(0, Number(row.transferred_bytes) || 0);
  return Math.min(100, Math.floor((done * 100) / size + 0.5));
}

export type DurationUnit = 'days' | 'hours' | 'minutes' | 'seconds';

/**
 * "12.3 s" below a minute, else "1 h 1 min 1 s": `unit` gives the word for a count of a unit (in
 * the count's plural form), with the number of decimals the count is written with.
 */
export function formatElapsed(
  ms: unknown,
  unit: (u: DurationUnit, count: number, fractionDigits: number) => string,
): string {
  const s = Math.max(0, Number(ms) || 0) / 1000;
  if (s < 60) return `${s.toFixed(1)} ${unit('seconds', Number(s.toFixed(1)), 1)}`;
  let rest = Math.floor(s);
  const parts: string[] = [];
  const days = Math.floor(rest / 86400);
  rest -= days * 86400;
  const hours = Math.floor(rest / 3600);
  rest -= hours * 3600;
  const minutes = Math.floor(rest / 60);
  const seconds = rest - minutes * 60;
  if (days > 0) parts.push(`${days} ${unit('days', days, 0)}`);
  if (hours > 0) parts.push(`${hours} ${unit('hours', hours, 0)}`);
  if (minutes > 0) parts.push(`${minutes} ${unit('minutes', minutes, 0)}`);
  if (seconds > 0 || parts.length === 0) parts.push(`${seconds} ${unit('seconds', seconds, 0)}`);
  return parts.join(' ');
}

/** Date and time of a moment in the web view's locale: numeric year, two-digit other fields. */
export function formatTransferTime(ms: number): string {
  if (!Number.isFinite(ms)) return '';
  return new Date(ms).toLocaleString(undefined, {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
  });
}

export function historyStatusKey(status: string): string {
  return 'cross.file_transfer.status.' + String(status).replace(/-/g, '_');
}

export function isFinalStatus(status: unknown): boolean {
  return status === 'completed' || status === 'failed' || status === 'cancelled';
}

/** A transfer id: a version-4 UUID where the web view has a source, else time and random digits. */
export function newTransferId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

/** Text for the widget kit's notifications, which render their title and text as markup. */
export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c] ?? c);
}
