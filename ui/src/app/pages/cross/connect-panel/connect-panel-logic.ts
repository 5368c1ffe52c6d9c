/** The texts of the discovery and history panel that do not need Angular. */

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
/** A month of the "last connection" text: 30 days. */
const MONTH = 30 * DAY;

/**
 * "<count> <unit> <ago>" for the time since `lastTime` (ms since the epoch): whole months from 30
 * days on, else whole days, hours or minutes (at least 1). `text` gives a text by key, and with a
 * count the word in that count's plural form.
 */
export function formatLastConnectionElapsed(
  lastTime: number | null | undefined,
  text: (key: string, count?: number) => string,
  now = Date.now(),
): string {
  const d = Math.max(0, now - (lastTime ?? 0));
  let count: number;
  let unit: string;
  if (d >= MONTH) {
    count = Math.floor(d / MONTH);
    unit = 'cross.time.months';
  } else if (d >= DAY) {
    count = Math.floor(d / DAY);
    unit = 'cross.time.days';
  } else if (d >= HOUR) {
    count = Math.floor(d / HOUR);
    unit = 'cross.time.hours';
  } else {
    count = Math.max(1, Math.floor(d / MINUTE));
    unit = 'cross.time.minutes';
  }
  return `${count} ${text(unit, count)} ${text('cross.time.ago')}`;
}

/** The picture of a computer from its system description. */
export function setOsSvg(osInfo: string | null | undefined): string {
  const os = (osInfo ?? '').toLowerCase();
  if (os.includes('windows')) return 'assets/cross/panel-win.svg';
  if (os.includes('mac') || os.includes('darwin')) return 'assets/cross/panel-mac.svg';
  return 'assets/cross/panel-default.svg';
}
