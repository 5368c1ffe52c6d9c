import { Component, HostListener, computed, inject, signal } from '@angular/core';

import {
  CrossStateService,
  DISCONNECT_SHORTCUT_STORAGE_KEY,
  ShortcutKind,
  SYSTEM_LOCK_SHORTCUT_STORAGE_KEY,
} from '../../../core/cross-state.service';
import { LanguageService } from '../../../core/i18n/language.service';
import { TranslationPipe } from '../../../core/i18n/translation.pipe';
import { CustomSelectComponent, SelectOption } from '../../../shared/custom-select/custom-select.component';
import { shortcutKeyAction } from './connected-logic';

export interface TrustedDeviceEntry {
  id: string;
  addr: string;
  name: string;
}

function readKey(storageKey: string): string {
  try {
    return localStorage.getItem(storageKey) ?? '';
  } catch {
    return '';
  }
}

/**
 * The cross-screen settings tab: the computers this one trusts (with removal after confirmation),
 * the computer to connect to automatically, and the keys of the disconnect and lock shortcuts
 * (Esc + Shift + key).
 */
@Component({
  selector: 'cross-connected-settings',
  imports: [TranslationPipe, CustomSelectComponent],
  templateUrl: './connected-settings.component.html',
  styleUrl: './connected-settings.component.css',
})
export class ConnectedSettingsComponent {
  readonly crossState = inject(CrossStateService);
  private readonly language = inject(LanguageService);

  readonly trustedDevices = computed<TrustedDeviceEntry[]>(() => {
    const kept = new Set<string>();
    const out: TrustedDeviceEntry[] = [];
    for (const record of this.crossState.historyDevices()) {
      if (record.connection_type !== 'passive' || !record.trusted || kept.has(record.device_id)) continue;
      kept.add(record.device_id);
      out.push({ id: record.device_id, addr: record.addr, name: record.name });
    }
    return out;
  });
  readonly automaticConnectionOptions = computed<SelectOption[]>(() =>
    this.trustedDevices().map((d) => ({ value: d.id, label: `${d.name} (${d.addr})` })),
  );
  readonly selectedAutomaticDevice = computed(() => this.crossState.automaticConnectionDevice());
  readonly shortcutKeys = signal<Record<ShortcutKind, string>>({
    disconnect: readKey(DISCONNECT_SHORTCUT_STORAGE_KEY),
    lock: readKey(SYSTEM_LOCK_SHORTCUT_STORAGE_KEY),
  });
  readonly pendingRemovalDevice = signal<TrustedDeviceEntry | null>(null);

  trustedCountLabel(): string {
    return this.language
      .get_translation('cross.settings.trusted_count')
      .replace('{count}', String(this.trustedDevices().length));
  }

  removeConfirmationLabel(): string {
    return this.language
      .get_translation('cross.settings.remove_confirmation')
      .replace('{device}', this.pendingRemovalDevice()?.name ?? '');
  }

  removeTrustedDevice(entry: TrustedDeviceEntry): void {
    this.pendingRemovalDevice.set(entry);
  }

  cancelRemoveTrustedDevice(): void {
    this.pendingRemovalDevice.set(null);
  }

  confirmRemoveTrustedDevice(): void {
    const entry = this.pendingRemovalDevice();
    if (!entry) return;
    this.crossState.removeTrustedDevice(entry.id, () => {
      if (this.crossState.automaticConnectionDevice() === entry.id) {
        this.crossState.updateWebAutomaticConnectionDevice('');
      }
      this.pendingRemovalDevice.set(null);
    });
  }

  @HostListener('document:keydown.escape')
  closeRemovalDialogOnEscape(): void {
    if (this.pendingRemovalDevice()) this.cancelRemoveTrustedDevice();
  }

  selectAutomaticDevice(value: string): void {
    this.crossState.updateWebAutomaticConnectionDevice(value || '');
  }

  captureShortcut(event: KeyboardEvent, kind: ShortcutKind): void {
    event.preventDefault();
    event.stopPropagation();
    const action = shortcutKeyAction(event.key, event.repeat);
    if (action.kind === 'ignore') return;
    if (action.kind === 'clear') {
      this.setShortcutKey(kind, '');
      return;
    }
    for (const other of ['disconnect', 'lock'] as const) {
      if (other !== kind && this.shortcutKeys()[other] === action.key) this.setShortcutKey(other, '');
    }
    this.setShortcutKey(kind, action.key);
    (event.target as HTMLElement | null)?.blur?.();
  }

  private setShortcutKey(kind: ShortcutKind, key: string): void {
    this.shortcutKeys.update((keys) => ({ ...keys, [kind]: key }));
    this.crossState.updateShortcutKey(kind, key);
  }
}
