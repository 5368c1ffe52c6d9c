import { Component, OnInit, inject } from '@angular/core';
import { Router } from '@angular/router';

import { APP_BRIDGE, requireBridge } from '../../../bridge/bridge';
import { AppStorageService } from '../../core/app-storage.service';
import { CmdService } from '../../core/cmd.service';
import { LanguageService } from '../../core/i18n/language.service';
import { TranslationPipe } from '../../core/i18n/translation.pipe';
import { checkPlatformAndPermissions } from '../startup-routing';

/** The terms-of-use consent screen: agreeing stores a flag, declining quits. */
@Component({
  selector: 'app-license',
  imports: [TranslationPipe],
  templateUrl: './license.component.html',
  styleUrl: './license.component.css',
})
export class LicenseComponent implements OnInit {
  private readonly router = inject(Router);
  private readonly cmd = inject(CmdService);
  private readonly storage = inject(AppStorageService);
  private readonly language = inject(LanguageService);
  private readonly bridge = inject(APP_BRIDGE);

  ngOnInit(): void {
    void this.language.initialize();
  }

  on_user_license_click(event: Event): void {
    event.preventDefault();
    void this.router.navigate(['/privacy-policy']);
  }

  on_agree(): void {
    this.storage.setLicenseAgreed(true);
    void checkPlatformAndPermissions(this.cmd, this.router, true);
  }

  async on_disagree(): Promise<void> {
    try {
      await requireBridge(this.bridge).plugins.process.exit(0);
    } catch (error) {
      console.error('退出应用失败:', error);
      window.close();
    }
  }
}
