/**
 * The one module that touches the desktop shell's bridge (`window.__APP_BRIDGE__`, contract in
 * ./app-bridge.d.ts). Every service reaches the bridge through `APP_BRIDGE`, so a test can provide
 * a replacement for the token, or install a fake `window.__APP_BRIDGE__` before the page's scripts.
 */
import { InjectionToken } from '@angular/core';

import type { AppBridge, NotifyEventPayload, WindowLabel } from './app-bridge';

export type { AppBridge, NotifyEventPayload, WindowLabel } from './app-bridge';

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

export const APP_BRIDGE = new InjectionToken<AppBridge | null>('APP_BRIDGE', {
  providedIn: 'root',
  factory: readWindowBridge,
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
 * query parameter "window" of the page's address decides (Part 5.106).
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
