import { Component, inject } from '@angular/core';

import { CrossStateService } from '../../../core/cross-state.service';

/**
 * The connected view below the connection strip while a session stands. This first form names
 * the peer; the edge picker, the file-transfer tab and the settings tab come on top of it.
 */
@Component({
  selector: 'cross-connected-view',
  template: `
    <section class="connected-view" data-testid="cross-connected-view">
      <p class="peer">{{ crossState.connectedDevice()?.name }}</p>
      <p class="os">{{ crossState.connectedDevice()?.os_info }}</p>
    </section>
  `,
  styles: `
    :host { display: flex; flex: 1; min-height: 0; }
    .connected-view {
      flex: 1;
      border-radius: 1rem;
      padding: 1rem;
      background: var(--card_1);
    }
    .peer { font-size: 16px; font-weight: 600; color: var(--text_4); overflow-wrap: anywhere; }
    .os { font-size: 12px; color: var(--text_5); margin-top: .3rem; overflow-wrap: anywhere; }
  `,
})
export class ConnectedViewComponent {
  readonly crossState = inject(CrossStateService);
}
