import { Component, OnInit, inject } from '@angular/core';
import { Router } from '@angular/router';

import { AppStorageService } from '../../core/app-storage.service';
import { CmdService } from '../../core/cmd.service';
import { LanguageService } from '../../core/i18n/language.service';
import { checkPlatformAndPermissions } from '../startup-routing';

const SPLASH_DELAY_MS = 1000;

/** The splash screen shown at every start. */
@Component({
  selector: 'app-splash',
  template: `
    <div class="splash">
      <img class="splash-logo" src="./assets/logo/logo.svg" alt="Orvantis Vuzozuzer">
    </div>
  `,
  styles: `
    :host { display: block; width: 100%; height: 100%; }
    .splash {
      width: 100%;
      height: 100%;
      background: #111;
      display: flex;
      align-items: center;
      justify-content: center;
    }
    .splash-logo {
      width: 348px;
      height: 78px;
      object-fit: contain;
      animation: fadeInUp 1s ease-out;
    }
  `,
})
export class SplashComponent implements OnInit {
  private readonly router = inject(Router);
  private readonly cmd = inject(CmdService);
  private readonly storage = inject(AppStorageService);
  private readonly language = inject(LanguageService);

  ngOnInit(): void {
    // Not cancelled when the splash is left early: it fires and routes onward.
    setTimeout(() => void this.proceed(), SPLASH_DELAY_MS);
  }

  private async proceed(): Promise<void> {
    try {
      await this.language.initialize();
      console.log('语言服务初始化完成');
    } catch (error) {
      console.error('语言服务初始化失败:', error);
    }
    if (this.storage.isLicenseAgreed()) {
      await checkPlatformAndPermissions(this.cmd, this.router);
    } else {
      await this.router.navigate(['/license']);
    }
  }
}
