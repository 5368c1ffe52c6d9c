import type { DialogFilter } from '../../../../bridge/app-bridge';
import type { Installed } from '../../../core/models';

/** Route of the configurator's own that opens its quick-start screen. */
export const CONFIGURATOR_PATH = '/#/mervid?keep=true';

/** The configurator address for an origin such as "https://hub.example.com" (a trailing "/" is dropped). */
export function configuratorUrl(origin: string): string {
  return origin.replace(/\/+$/, '') + CONFIGURATOR_PATH;
}

export interface AppDialogChoice {
  filters: DialogFilter[];
  defaultPath?: string;
}

/** The file dialog's filters and start folder for a platform answer of get_plat. */
export function appDialogChoice(plat: string): AppDialogChoice {
  switch (plat) {
    case 'MacOs':
      return { filters: [{ name: 'Applications', extensions: ['app'] }], defaultPath: '/Applications' };
    case 'Win':
      return { filters: [{ name: 'Executable Files', extensions: ['exe'] }] };
    case 'Linux':
      // Desktop entries first; "All Files" lets the user pick a program or an AppImage as well.
      return {
        filters: [
          { name: 'Applications', extensions: ['desktop'] },
          { name: 'All Files', extensions: ['*'] },
        ],
        defaultPath: '/usr/share/applications',
      };
    default:
      return { filters: [{ name: 'All Files', extensions: ['*'] }] };
  }
}

/** The application name of a chosen path: its last part without one ".app", ".exe", ".AppImage" or ".desktop". */
export function appNameFromPath(path: string): string {
  const normalised = path.replace(/\\/g, '/');
  const last = normalised.substring(normalised.lastIndexOf('/') + 1);
  return last.replace(/\.(app|exe|appimage|desktop)$/i, '');
}

/** `apps` with `found` appended, unless a record of the same name and path is already there. */
export function mergeFoundApp(apps: readonly Installed[], found: Installed): Installed[] {
  if (apps.some((a) => a.name === found.name && a.path === found.path)) return apps as Installed[];
  return [...apps, found];
}

/** The records whose name contains the query, without regard to case; all for an empty query. */
export function filterApps(apps: readonly Installed[], query: string): Installed[] {
  if (!query) return [...apps];
  const q = query.toLowerCase();
  return apps.filter((a) => (a.name ?? '').toLowerCase().includes(q));
}
