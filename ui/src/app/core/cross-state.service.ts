import { Injectable } from '@angular/core';

/**
 * The main window's single keeper of cross-screen state (Parts 5.117 to 5.119). The root creates
 * it at start in the main window only (Part 5.106); its body comes with the cross-screen issue.
 */
@Injectable({ providedIn: 'root' })
export class CrossStateService {
  /** True once created; lets tests and the root see that the instance exists. */
  readonly created = true;
}
