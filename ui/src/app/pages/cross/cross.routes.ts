import { Routes } from '@angular/router';

import { CrossScanComponent } from './cross-scan/cross-scan.component';

/** The cross-screen pages, loaded on the first visit of "/cross". */
export const CROSS_ROUTES: Routes = [
  { path: '', pathMatch: 'full', redirectTo: 'scan' },
  { path: 'scan', component: CrossScanComponent },
];
