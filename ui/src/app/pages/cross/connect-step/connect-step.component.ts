import { Component, computed, inject } from '@angular/core';

import { CrossStateService } from '../../../core/cross-state.service';
import { LanguageService } from '../../../core/i18n/language.service';
import { TranslationPipe } from '../../../core/i18n/translation.pipe';
import { BaseSvgComponent } from '../base-svg/base-svg.component';

/** The connection-flow strip: pairing or connected, each expanded or collapsed. */
@Component({
  selector: 'cross-connect-step',
  imports: [TranslationPipe, BaseSvgComponent],
  templateUrl: './connect-step.component.html',
  styleUrl: './connect-step.component.css',
})
export class ConnectStepComponent {
  readonly crossState = inject(CrossStateService);
  private readonly language = inject(LanguageService);

  readonly device = this.crossState.connectedDevice;
  readonly remoteDevice = this.crossState.connectedDevice;
  /** The device of our request while it waits: a rejected request no longer waits or counts. */
  readonly requestingDevice = computed(() => (this.crossState.requestRejected() ? null : this.crossState.requestingDevice()));
  readonly requestCountdown = this.crossState.requestCountdown;
  readonly collapsed = this.crossState.connectionStepCollapsed;
  /**
   * Trust is offered to a computer that proved it is the device it names, or to one this computer
   * does not trust (see `identity`), never to a copy of a device trusted elsewhere: there the strip
   * says where that trust is and how to trust this computer instead.
   */
  readonly canTrustRemoteDevice = computed(() => this.crossState.sessionTrustOffer() === 'offered');

  /** Why the session's device cannot be trusted here, with the address it is trusted at; null otherwise. */
  trustElsewhereText(): string | null {
    const offer = this.crossState.sessionTrustOffer();
    if (offer === null || offer === 'offered') return null;
    return this.language.get_translation('cross.step.trust_elsewhere').replace('{addr}', offer.elsewhere);
  }

  toggleCollapsed(): void {
    this.crossState.toggleConnectionStepCollapsed();
  }

  disconnectDevice(): void {
    this.crossState.disconnectConnectedDevice();
  }

  trustDevice(): void {
    this.crossState.trustConnectedDevice();
  }

  cancelConnectionRequest(): void {
    this.crossState.cancelConnectionRequest();
  }
}
