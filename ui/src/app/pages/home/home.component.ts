import { Component, inject } from '@angular/core';
import { Router } from '@angular/router';

import { TranslationPipe } from '../../core/i18n/translation.pipe';
import { LoadingComponent } from '../../shared/loading/loading.component';

/**
 * The home page. For now it has its top bar and the loading overlay; the
 * quick-start panel comes with the quick-start pages.
 */
@Component({
  selector: 'app-home',
  imports: [TranslationPipe, LoadingComponent],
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
