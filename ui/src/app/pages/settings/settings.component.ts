import { Component, DestroyRef, OnInit, ViewChild, inject } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { Router } from '@angular/router';

import { APP_BRIDGE, invokeCommand, requireBridge } from '../../../bridge/bridge';
import { labelSeparator } from '../../core/i18n/i18n-logic';
import { LanguageService } from '../../core/i18n/language.service';
import { TranslationPipe } from '../../core/i18n/translation.pipe';
import { CustomSelectComponent, SelectOption } from '../../shared/custom-select/custom-select.component';
import { HeaderComponent } from '../../shared/header/header.component';

/** The settings page: version, language, start at login, clear log, policy. */
@Component({
  selector: 'app-settings',
  imports: [HeaderComponent, CustomSelectComponent, TranslationPipe],
  templateUrl: './settings.component.html',
  styleUrl: './settings.component.css',
})
export class SettingsComponent implements OnInit {
  private readonly router = inject(Router);
  private readonly language = inject(LanguageService);
  private readonly bridge = inject(APP_BRIDGE);
  private readonly destroyRef = inject(DestroyRef);

  readonly currentVersion = 'v1.1.5';
  languageOptions: SelectOption[] = [];
  selectedLanguage = '';
  isAutostartEnabled = false;

  @ViewChild(CustomSelectComponent) private languageSelect?: CustomSelectComponent;

  ngOnInit(): void {
    this.initialize_language_options();
    this.setup_language_subscription();
    void this.check_autostart_state();
  }

  /** Text of a key, or the fixed fallback when the translation is the empty text. */
  text(key: string, fallback: string): string {
    const value = this.language.get_translation(key);
    return value === '' ? fallback : value;
  }

  /** What stands between the version's label and the version, as the current language writes it. */
  separator(): string {
    return labelSeparator(this.language.currentLanguage);
  }

  on_back_click(): void {
    void this.router.navigate(['/home']);
  }

  on_end_user_license_click(): void {
    void this.router.navigate(['/privacy-policy']);
  }

  private initialize_language_options(): void {
    this.languageOptions = this.language.supportedLanguages.map((lang) => ({
      value: lang.code,
      label: lang.name,
    }));
  }

  private setup_language_subscription(): void {
    this.selectedLanguage = this.language.currentLanguage;
    this.language.currentLanguage$
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((code) => (this.selectedLanguage = code));
  }

  async on_language_change(code: string): Promise<void> {
    if (code === this.selectedLanguage) {
      return;
    }
    console.log('Language changing to:', code);
    try {
      await this.language.switch_language(code);
      console.log('Language switched successfully to:', code);
    } catch (error) {
      console.error('Failed to switch language:', error);
      this.selectedLanguage = this.language.currentLanguage;
      // The list already shows the failed choice, and the bound value may not have changed,
      // so the binding alone would not bring the language in use back.
      this.languageSelect?.writeValue(this.selectedLanguage);
    }
  }

  async check_autostart_state(): Promise<void> {
    try {
      const enabled = await requireBridge(this.bridge).plugins.autostart.isEnabled();
      this.isAutostartEnabled = enabled === true;
      console.log(`Registered for autostart? ${enabled}`);
    } catch (error) {
      console.error('Failed to check autostart state:', error);
    }
  }

  async toggle_autostart(): Promise<void> {
    try {
      const autostart = requireBridge(this.bridge).plugins.autostart;
      if (this.isAutostartEnabled) {
        await autostart.disable();
        this.isAutostartEnabled = false;
        console.log('Autostart disabled');
      } else {
        await autostart.enable();
        this.isAutostartEnabled = true;
        console.log('Autostart enabled');
      }
    } catch (error) {
      console.error('Failed to toggle autostart:', error);
    }
  }

  async clear_log(): Promise<void> {
    let ok: boolean;
    try {
      await invokeCommand<unknown>(this.bridge, 'clear_app_log');
      console.log('Log cleared successfully');
      ok = true;
    } catch (error) {
      console.error('Failed to clear log:', error);
      ok = false;
    }
    const message = ok
      ? this.text('mervid.settings.clearLogSuccess', '清除成功')
      : this.text('mervid.settings.clearLogError', '清除失败');
    const title = this.text('mervid.settings.prompt', '提示');
    try {
      await requireBridge(this.bridge).plugins.dialog.message(message, {
        title,
        kind: ok ? 'info' : 'error',
        okLabel: this.text('mervid.settings.ok', '确定'),
      });
    } catch (error) {
      console.error('Failed to show message box:', error);
    }
  }
}
