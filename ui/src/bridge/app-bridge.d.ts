/**
 * The contract between the embedded interface and the desktop shell.
 *
 * The shell injects `window.__APP_BRIDGE__` at document start, in the main frame only, for pages
 * served from app://localhost/. Everything the interface asks of the native side goes through it:
 * the back end's named commands, the "notify" event, the current window's label and the few plugin
 * operations the interface uses. A page served from anywhere else gets no bridge.
 */

/** Payload of every "notify" event: {"evt_type": kind name, "evt_data": data of that kind}. */
export interface NotifyEventPayload {
  evt_type: string;
  evt_data: unknown;
}

/**
 * Payload of the "file-drop" event: something was dropped on the web view. `paths` are the local
 * files of the drop's URI list, in order; `skipped` counts the entries that were no local file; x and y
 * are the drop point in CSS pixels of the page's viewport. WebKitGTK keeps the paths of dropped
 * files from the page, so the shell reads them and sends this event beside the page's own drop.
 */
export interface FileDropPayload {
  paths: string[];
  skipped: number;
  x: number;
  y: number;
}

/** The events the shell emits, by name. */
export interface BridgeEvents {
  notify: NotifyEventPayload;
  'file-drop': FileDropPayload;
}

export type WindowLabel = 'main' | 'pair-confirm';

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface DialogOpenOptions {
  /** Pick several entries; the answer is then a list. */
  multiple?: boolean;
  /** Pick folders instead of files. */
  directory?: boolean;
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface DialogMessageOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
  okLabel?: string;
}

export interface AppBridge {
  /**
   * Invokes a back-end command with one object of camelCase arguments. Resolves with the command's
   * JSON answer (null for commands that answer nothing); rejects with the back end's failure text
   * unchanged (a string), e.g. "Command foo not found".
   */
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;

  /**
   * Listens for an application event: "notify" (the back end's events) or "file-drop" (files dropped
   * on the web view, main window only). Returns the unlisten function.
   */
  listen<K extends keyof BridgeEvents>(event: K, handler: (payload: BridgeEvents[K]) => void): () => void;

  /** Label of the window this page runs in. */
  readonly windowLabel: WindowLabel;

  readonly plugins: {
    dialog: {
      /** Native open dialog: a path, a list of paths (multiple), or null when cancelled. */
      open(options?: DialogOpenOptions): Promise<string | string[] | null>;
      /** Native message box; resolves when the user closes it. */
      message(text: string, options?: DialogMessageOptions | string): Promise<void>;
    };
    opener: {
      /** Opens an http(s) URL in the default browser; other schemes are refused. */
      openUrl(url: string): Promise<void>;
    };
    process: {
      /** Code 0 quits the application; any other code is refused. */
      exit(code: number): Promise<void>;
      /** Ends the process and starts the application anew. */
      restart(): Promise<void>;
    };
    autostart: {
      isEnabled(): Promise<boolean>;
      enable(): Promise<void>;
      disable(): Promise<void>;
    };
  };
}

declare global {
  interface Window {
    __APP_BRIDGE__?: AppBridge;
  }
}
