import { Component, inject, signal } from '@angular/core';

import { CrossStateService } from '../../../core/cross-state.service';
import { TranslationPipe } from '../../../core/i18n/translation.pipe';
import { ConnectedActiveComponent } from './connected-active.component';
import { ConnectedSettingsComponent } from './connected-settings.component';
import { FileTransferComponent } from './file-transfer/file-transfer.component';

export type ConnectedTab = 'active' | 'fileTransfer' | 'settings';

/**
 * The connected view below the connection strip while a session stands: the edge picker, file
 * transfer and the cross-screen settings, one tab at a time (only the selected tab exists).
 */
@Component({
  selector: 'cross-connected-view',
  imports: [TranslationPipe, ConnectedActiveComponent, ConnectedSettingsComponent, FileTransferComponent],
  template: `
    <section class="connected-view" data-testid="cross-connected-view">
      <div class="tab-bar" role="tablist">
        @for (tab of tabs; track tab.key) {
          <button type="button" role="tab" class="tab" [class.active]="activeTab() === tab.key"
            [attr.aria-selected]="activeTab() === tab.key" [attr.data-testid]="'cross-tab-' + tab.key"
            (click)="selectTab(tab.key)">{{ tab.labelKey | translation }}</button>
        }
      </div>
      <div class="tab-body">
        @switch (activeTab()) {
          @case ('active') { <cross-connected-active /> }
          @case ('fileTransfer') { <cross-connected-file-transfer /> }
          @case ('settings') { <cross-connected-settings /> }
        }
      </div>
    </section>
  `,
  styles: `
    :host { display: flex; flex: 1; min-height: 0; }
    .connected-view {
      flex: 1; min-width: 0; display: flex; flex-direction: column; border-radius: 1rem; padding: 1rem;
      background: var(--card_1); overflow: hidden;
    }
    .tab-bar {
      align-self: flex-start; display: inline-flex; gap: .25rem; padding: .25rem; border-radius: 999px;
      background: var(--control_7);
    }
    .tab {
      border: none; border-radius: 999px; padding: .45rem 1.1rem; font-size: 14px; font-family: inherit;
      color: var(--text_5); background: transparent; cursor: pointer; white-space: nowrap;
    }
    .tab:hover, .tab.active { color: var(--text_4); background: var(--control_4); }
    .tab-body { flex: 1; min-height: 0; margin-top: 1rem; display: flex; flex-direction: column; }
    @media (max-width: 720px) {
      .tab-bar { align-self: stretch; }
      .tab { flex: 1; }
    }
  `,
})
export class ConnectedViewComponent {
  readonly crossState = inject(CrossStateService);

  readonly tabs: ReadonlyArray<{ key: ConnectedTab; labelKey: string }> = [
    { key: 'active', labelKey: 'cross.btn.active' },
    { key: 'fileTransfer', labelKey: 'cross.tabs.file_transfer' },
    { key: 'settings', labelKey: 'cross.tabs.settings' },
  ];
  readonly activeTab = signal<ConnectedTab>('active');

  selectTab(key: ConnectedTab): void {
    this.activeTab.set(key);
    if (key === 'fileTransfer') this.crossState.setConnectionStepCollapsed(true);
  }
}
