import { Component, computed, inject } from '@angular/core';

import { CrossStateService } from '../../../core/cross-state.service';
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

  readonly device = this.crossState.connectedDevice;
  readonly remoteDevice = this.crossState.connectedDevice;
  /** The device of our request while it waits: a rejected request no longer waits or counts. */
  readonly requestingDevice = computed(() => (this.crossState.requestRejected() ? null : this.crossState.requestingDevice()));
  readonly requestCountdown = this.crossState.requestCountdown;
  readonly collapsed = this.crossState.connectionStepCollapsed;
  /** Trust is offered to a computer that proved it is the device it names (see `identity`), never to a copy. */
  readonly canTrustRemoteDevice = computed(
    () => this.crossState.connectedDevice()?.trusted === false && this.crossState.sessionPeerProved(),
  );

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
