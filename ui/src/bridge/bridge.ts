/**
 * The one module that touches the desktop shell's bridge (`window.__APP_BRIDGE__`, contract in
 * ./app-bridge.d.ts). Every service reaches the bridge through `APP_BRIDGE`, so a test can provide
 * a replacement for the token, or install a fake `window.__APP_BRIDGE__` before the page's scripts.
 */
import { InjectionToken } from '@angular/core';

import type { AppBridge, NotifyEventPayload, WindowLabel } from './app-bridge';

export type { AppBridge, FileDropPayload, NotifyEventPayload, WindowLabel } from './app-bridge';

/** Failure text when the page runs without the shell (e.g. opened in a plain browser). */
export const BRIDGE_UNAVAILABLE = 'App bridge unavailable';

/** Reads the bridge the shell injected into this page, or null when there is none. */
export function readWindowBridge(): AppBridge | null {
  try {
    return typeof window !== 'undefined' && window.__APP_BRIDGE__ ? window.__APP_BRIDGE__ : null;
  } catch {
    return null;
  }
}

/**
 * The shell's bridge may answer with promises created before the page's change-detection support
 * script was loaded (native promises), whose callbacks run outside the framework's zone. The
 * facade re-wraps every answer in a promise of the page's current `Promise`, so callers' callbacks
 * run where they subscribed. Event handlers are passed through unchanged: "notify" events arrive
 * outside change detection, and their subscribers bring changes inside it.
 */
export function adoptBridge(raw: AppBridge | null): AppBridge | null {
  if (!raw) {
    return null;
  }
  const adopt = <T>(call: () => Promise<T>): Promise<T> =>
    new Promise<T>((resolve, reject) => {
      try {
        Promise.resolve(call()).then(resolve, reject);
      } catch (error) {
        reject(error);
      }
    });
  const plugins = raw.plugins;
  return {
    invoke: <T>(command: string, args?: Record<string, unknown>) =>
      adopt<T>(() => raw.invoke<T>(command, args)),
    listen: (event, handler) => raw.listen(event, handler),
    get windowLabel() {
      return raw.windowLabel;
    },
    plugins: {
      dialog: {
        open: (options) => adopt(() => plugins.dialog.open(options)),
        message: (text, options) => adopt(() => plugins.dialog.message(text, options)),
      },
      opener: {
        openUrl: (url) => adopt(() => plugins.opener.openUrl(url)),
      },
      process: {
        exit: (code) => adopt(() => plugins.process.exit(code)),
        restart: () => adopt(() => plugins.process.restart()),
      },
      autostart: {
        isEnabled: () => adopt(() => plugins.autostart.isEnabled()),
        enable: () => adopt(() => plugins.autostart.enable()),
        disable: () => adopt(() => plugins.autostart.disable()),
      },
    },
  };
}

export const APP_BRIDGE = new InjectionToken<AppBridge | null>('APP_BRIDGE', {
  providedIn: 'root',
  factory: () => adoptBridge(readWindowBridge()),
});

/** A bridge, or a rejection with BRIDGE_UNAVAILABLE. */
export function requireBridge(bridge: AppBridge | null): AppBridge {
  if (!bridge) {
    throw BRIDGE_UNAVAILABLE;
  }
  return bridge;
}

/** Invokes a back-end command; rejects with the failure unchanged (or BRIDGE_UNAVAILABLE). */
export function invokeCommand<T>(
  bridge: AppBridge | null,
  command: string,
  args?: Record<string, unknown>,
): Promise<T> {
  if (!bridge) {
    return Promise.reject(BRIDGE_UNAVAILABLE);
  }
  try {
    return bridge.invoke<T>(command, args === undefined ? {} : dropUndefined(args));
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Leaves out the keys whose value is undefined, which the back end reads as absent. */
export function dropUndefined(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const key of Object.keys(args)) {
    if (args[key] !== undefined) {
      out[key] = args[key];
    }
  }
  return out;
}

/**
 * The label of the window this page runs in: the bridge's label when it can be read, else the
 * query parameter "window" of the page's address decides.
 */
export function detectWindowLabel(bridge: AppBridge | null): WindowLabel {
  try {
    const label: unknown = requireBridge(bridge).windowLabel;
    if (typeof label === 'string') {
      return label === 'pair-confirm' ? 'pair-confirm' : 'main';
    }
  } catch {
    // no bridge: fall through to the page address
  }
  try {
    return new URLSearchParams(window.location.search).get('window') === 'pair-confirm'
      ? 'pair-confirm'
      : 'main';
  } catch {
    return 'main';
  }
}
