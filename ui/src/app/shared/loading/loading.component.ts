import { AsyncPipe } from '@angular/common';
import { Component, inject } from '@angular/core';

import { LoadingService } from '../../core/loading.service';

/** The full-window loading overlay, showing the state of LoadingService. */
@Component({
  selector: 'app-loading',
  imports: [AsyncPipe],
  templateUrl: './loading.component.html',
  styleUrl: './loading.component.css',
})
export class LoadingComponent {
  readonly state$ = inject(LoadingService).loading$;

  showProgress(progress: number | undefined): progress is number {
    return typeof progress === 'number' && progress >= 0;
  }
}
