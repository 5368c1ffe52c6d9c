import { Routes } from '@angular/router';

import { AccessibilityComponent } from './pages/accessibility/accessibility.component';
import { HomeComponent } from './pages/home/home.component';
import { LicenseComponent } from './pages/license/license.component';
import { PrivacyPolicyComponent } from './pages/privacy-policy/privacy-policy.component';
import { SettingsComponent } from './pages/settings/settings.component';
import { SplashComponent } from './pages/splash/splash.component';

/** Route table. The cross-screen pages and the two side pages load on their first visit. */
export const routes: Routes = [
  { path: '', redirectTo: 'home', pathMatch: 'full' },
  { path: 'splash', component: SplashComponent },
  { path: 'license', component: LicenseComponent },
  { path: 'accessibility', component: AccessibilityComponent },
  { path: 'home', component: HomeComponent },
  { path: 'settings', component: SettingsComponent },
  { path: 'privacy-policy', component: PrivacyPolicyComponent },
  {
    path: 'cross',
    loadChildren: () => import('./pages/cross/cross.routes').then((m) => m.CROSS_ROUTES),
  },
  {
    path: 'revuv',
    loadComponent: () => import('./pages/revuv/revuv.component').then((m) => m.RevuvComponent),
  },
  {
    path: 'rdp',
    loadComponent: () => import('./pages/rdp-test/rdp-test.component').then((m) => m.RdpTestComponent),
  },
  { path: '**', redirectTo: '/splash' },
];

/** The route names a WindowActive event may navigate to: the named top-level routes. */
export function knownRouteNames(table: Routes): Set<string> {
  const names = new Set<string>();
  for (const route of table) {
    if (route.path && route.path !== '**' && !route.path.includes(':')) {
      names.add(route.path);
    }
  }
  return names;
}
