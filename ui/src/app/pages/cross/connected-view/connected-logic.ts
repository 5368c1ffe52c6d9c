import type { RdpDir, ScreenResolution } from '../../../core/models';

export type Edge = 'top' | 'left' | 'right' | 'bottom' | 'off';

const TO_DIR: Record<Edge, RdpDir> = { top: 'Top', left: 'Left', right: 'Right', bottom: 'Bottom', off: 'Off' };

export function toRdpDir(edge: Edge): RdpDir {
  return TO_DIR[edge];
}

export function fromRdpDir(dir: RdpDir | string | null | undefined): Edge {
  switch (dir) {
    case 'Top':
      return 'top';
    case 'Left':
      return 'left';
    case 'Bottom':
      return 'bottom';
    case 'Off':
      return 'off';
    default:
      return 'right';
  }
}

/** Below this distance from the centre of this computer's card a release keeps the current edge. */
export const EDGE_DEAD_ZONE_PX = 12;

/**
 * The edge a release at (dx, dy) from the centre of this computer's card chooses (y grows
 * downwards). Near the centre the current edge stays ("off" becomes "right"); a drag never chooses "off".
 */
export function edgeFromOffset(dx: number, dy: number, current: Edge): Edge {
  if (Math.sqrt(dx * dx + dy * dy) < EDGE_DEAD_ZONE_PX) return current === 'off' ? 'right' : current;
  const a = (Math.atan2(dy, dx) * 180) / Math.PI;
  if (a >= -45 && a < 45) return 'right';
  if (a >= 45 && a < 135) return 'bottom';
  if (a >= -135 && a < -45) return 'top';
  return 'left';
}

/** "2560 x 1440", or "--" without a usable resolution. */
export function formatResolution(resolution: ScreenResolution | null | undefined): string {
  const width = resolution?.width;
  const height = resolution?.height;
  if (!width || !height) return '--';
  return `${width} x ${height}`;
}

/**
 * What a key pressed in a shortcut field does: ignore it, clear the shortcut, or set the
 * upper-cased key (one letter, one digit, or F1 to F12).
 */
export type ShortcutKeyAction = { kind: 'ignore' } | { kind: 'clear' } | { kind: 'set'; key: string };

const IGNORED_KEYS = new Set(['Escape', 'Shift', 'Control', 'Alt', 'Meta']);

export function shortcutKeyAction(key: string, repeat: boolean): ShortcutKeyAction {
  if (repeat || IGNORED_KEYS.has(key)) return { kind: 'ignore' };
  if (key === 'Backspace' || key === 'Delete') return { kind: 'clear' };
  const upper = key.toUpperCase();
  if (/^[A-Z0-9]$/.test(upper) || /^F([1-9]|1[0-2])$/.test(upper)) return { kind: 'set', key: upper };
  return { kind: 'ignore' };
}
