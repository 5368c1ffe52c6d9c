import { Component, inject } from '@angular/core';
import { Router } from '@angular/router';

import { TranslationPipe } from '../../core/i18n/translation.pipe';
import { LoadingComponent } from '../../shared/loading/loading.component';
import { QuickStartGroupComponent } from './quick-start-group/quick-start-group.component';

/** The home page: the top bar, the quick-start panel and the loading overlay. */
@Component({
  selector: 'app-home',
  imports: [TranslationPipe, LoadingComponent, QuickStartGroupComponent],
  templateUrl: './home.component.html',
  styleUrl: './home.component.css',
})
export class HomeComponent {
  private readonly router = inject(Router);

  readonly active_home_tab = 'quickStart';
  readonly quick_start_initialized = true;

  selectTab(): void {
    // "quickStart" is the only tab.
  }

  /** The second tab leads to the cross-screen page. */
  openCross(): void {
    void this.router.navigate(['/cross']);
  }

  openSettings(): void {
    void this.router.navigate(['/settings']);
  }
}
