import { Component, computed, inject } from '@angular/core';
import { Router } from '@angular/router';

import { CrossStateService } from '../../../core/cross-state.service';
import { TranslationPipe } from '../../../core/i18n/translation.pipe';
import { HeaderComponent } from '../../../shared/header/header.component';
import { ConnectPanelComponent } from '../connect-panel/connect-panel.component';
import { ConnectStepComponent } from '../connect-step/connect-step.component';
import { ConnectedViewComponent } from '../connected-view/connected-view.component';

/**
 * The cross-screen page: the connection-flow strip, then the discovery panel or, while a session
 * stands, the connected view; the request dialog, the network-change prompt and the disconnect
 * question lie above. Everything shown comes from `CrossStateService`.
 */
@Component({
  selector: 'app-cross-scan',
  imports: [
    TranslationPipe,
    HeaderComponent,
    ConnectStepComponent,
    ConnectPanelComponent,
    ConnectedViewComponent,
  ],
  templateUrl: './cross-scan.component.html',
  styleUrl: './cross-scan.component.css',
})
export class CrossScanComponent {
  readonly crossState = inject(CrossStateService);
  private readonly router = inject(Router);

  readonly requestDialogVisible = computed(
    () =>
      this.crossState.requestModalVisible() &&
      !!this.crossState.requestingDevice() &&
      !this.crossState.connectedDevice(),
  );

  goHome(): void {
    void this.router.navigate(['/home']);
  }
}
