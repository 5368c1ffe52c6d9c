import { Component, OnDestroy, OnInit, inject } from '@angular/core';
import { Router } from '@angular/router';

import { APP_BRIDGE, requireBridge } from '../../../bridge/bridge';
import { CmdService } from '../../core/cmd.service';
import { LanguageService } from '../../core/i18n/language.service';
import { TranslationPipe } from '../../core/i18n/translation.pipe';

const PERMISSION_POLL_MS = 2000;

/** The macOS guide to granting the Accessibility permission. */
@Component({
  selector: 'app-accessibility',
  imports: [TranslationPipe],
  templateUrl: './accessibility.component.html',
  styleUrl: './accessibility.component.css',
})
export class AccessibilityComponent implements OnInit, OnDestroy {
  private readonly router = inject(Router);
  private readonly cmd = inject(CmdService);
  private readonly language = inject(LanguageService);
  private readonly bridge = inject(APP_BRIDGE);

  current_platform = '';
  initial_permission_check = true;
  show_restart_modal = false;
  private permission_check_interval: ReturnType<typeof setInterval> | undefined;
  private left = false;

  ngOnInit(): void {
    void this.language.initialize();
    this.cmd.get_plat().subscribe({
      next: (plat) => {
        this.current_platform = plat;
        if (plat !== 'MacOs') {
          void this.router.navigate(['/home']);
          return;
        }
        this.start_permission_monitoring();
      },
      error: () => void this.router.navigate(['/home']),
    });
  }

  /** Text of a key, or the fixed fallback when the translation is the empty text. */
  text(key: string, fallback: string): string {
    const value = this.language.get_translation(key);
    return value === '' ? fallback : value;
  }

  private start_permission_monitoring(): void {
    if (this.left) {
      return;
    }
    this.check_permission_and_navigate();
    this.permission_check_interval = setInterval(
      () => this.check_permission_and_navigate(),
      PERMISSION_POLL_MS,
    );
  }

  private stop_permission_monitoring(): void {
    clearInterval(this.permission_check_interval);
    this.permission_check_interval = undefined;
  }

  private check_permission_and_navigate(): void {
    this.cmd.check_accessibility_permission().subscribe({
      next: (granted) => {
        if (granted === true) {
          if (this.initial_permission_check) {
            this.stop_permission_monitoring();
            void this.router.navigate(['/home']);
          } else {
            this.show_restart_modal = true;
            this.stop_permission_monitoring();
          }
        }
        this.initial_permission_check = false;
      },
      error: () => undefined,
    });
  }

  onTurnOnAccessibility(): void {
    try {
      if (this.current_platform === 'MacOs') {
        this.cmd.open_accessibility_settings().subscribe({ error: () => undefined });
      } else {
        void this.router.navigate(['/home']);
      }
    } catch (error) {
      console.error('执行辅助功能设置失败:', error);
    }
  }

  async restart_application(): Promise<void> {
    try {
      await requireBridge(this.bridge).plugins.process.restart();
    } catch {
      void this.router.navigate(['/home']);
    }
  }

  close_restart_modal(): void {
    this.show_restart_modal = false;
  }

  ngOnDestroy(): void {
    this.left = true;
    this.stop_permission_monitoring();
  }
}
