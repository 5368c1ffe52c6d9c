import { Injectable } from '@angular/core';

/**
 * The main window's single keeper of cross-screen state . The root creates
 * it at start in the main window only; its body comes with the cross-screen pages.
 */
@Injectable({ providedIn: 'root' })
export class CrossStateService {
  /** True once created; lets tests and the root see that the instance exists. */
  readonly created = true;
}
