import {
  ApplicationConfig,
  inject,
  provideAppInitializer,
  provideZoneChangeDetection,
} from '@angular/core';
import { provideRouter, withDisabledInitialNavigation } from '@angular/router';
import {
  CaretRightFill,
  CloseCircleOutline,
  CloseOutline,
  DesktopOutline,
  DownloadOutline,
  ExclamationCircleOutline,
  FieldTimeOutline,
  FileOutline,
  FolderOpenOutline,
  PauseOutline,
  ReloadOutline,
  SendOutline,
  UploadOutline,
} from '@ant-design/icons-angular/icons';
import { provideNzConfig } from 'ng-zorro-antd/core/config';
import { provideNzIcons } from 'ng-zorro-antd/icon';

import { routes } from './app.routes';
import { LanguageService } from './core/i18n/language.service';

/** The thirteen icons of the widget kit's icon set. */
const ICONS = [
  ReloadOutline,
  FieldTimeOutline,
  CloseCircleOutline,
  CloseOutline,
  ExclamationCircleOutline,
  UploadOutline,
  DesktopOutline,
  FolderOpenOutline,
  FileOutline,
  PauseOutline,
  SendOutline,
  DownloadOutline,
  CaretRightFill,
];

export const appConfig: ApplicationConfig = {
  providers: [
    provideZoneChangeDetection({ eventCoalescing: true }),
    // 1. The root component is created only once the language service has initialised.
    provideAppInitializer(() => inject(LanguageService).initialize()),
    // 2. The widget kit's icon set, limited to thirteen icons.
    provideNzIcons(ICONS),
    // 3. The routes; the root component makes the first navigation (always "/splash").
    provideRouter(routes, withDisabledInitialNavigation()),
    // 4. Notifications stay 5000 ms and pause under the pointer.
    provideNzConfig({ notification: { nzDuration: 5000, nzPauseOnHover: true } }),
  ],
};
