import { Component, DestroyRef, NgZone, OnInit, computed, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { filter, firstValueFrom } from 'rxjs';

import { APP_BRIDGE, requireBridge } from '../../../../bridge/bridge';
import { CONFIGURATOR_ORIGIN } from '../../../../environments/build-settings';
import { CmdService } from '../../../core/cmd.service';
import { TranslationPipe } from '../../../core/i18n/translation.pipe';
import { LoadingService } from '../../../core/loading.service';
import { Installed } from '../../../core/models';
import { appDialogChoice, appNameFromPath, configuratorUrl, filterApps, mergeFoundApp } from './quick-start-logic';

/**
 * The quick-start panel of the home page: the applications the back end announces (AppFound),
 * search, adding one through the file dialog, removing in delete mode, and the configurator link.
 * The list is built from events only; it starts empty on every visit.
 */
@Component({
  selector: 'app-quick-start-group',
  imports: [TranslationPipe],
  templateUrl: './quick-start-group.component.html',
  styleUrl: './quick-start-group.component.css',
})
export class QuickStartGroupComponent implements OnInit {
  private readonly cmd = inject(CmdService);
  private readonly bridge = inject(APP_BRIDGE);
  private readonly loading = inject(LoadingService);
  private readonly zone = inject(NgZone);
  private readonly destroyRef = inject(DestroyRef);

  readonly apps = signal<Installed[]>([]);
  readonly searchQuery = signal('');
  readonly isDeleteMode = signal(false);
  readonly show_tooltip = signal(false);
  readonly filteredApps = computed(() => filterApps(this.apps(), this.searchQuery()));

  ngOnInit(): void {
    this.get_installed(false);
    this.cmd.event$
      .pipe(
        filter((e) => e.evt_type === 'AppFound' || e.evt_type === 'ScanComplete' || e.evt_type === 'InstalledAppUpdate'),
        takeUntilDestroyed(this.destroyRef),
      )
      .subscribe((event) =>
        this.zone.run(() => {
          if (event.evt_type === 'AppFound') {
            const found = event.evt_data as Installed;
            if (found && typeof found === 'object') this.apps.set(mergeFoundApp(this.apps(), found));
          } else if (event.evt_type === 'ScanComplete') {
            console.log('扫描完成，共', event.evt_data, '个应用');
            this.loading.hide();
          } else {
            console.log('安装的应用更新:', event);
            this.get_installed(false);
          }
        }),
      );
  }

  /** Asks the back end to scan again; the list follows from its AppFound events. */
  get_installed(refresh: boolean, afterRemoval = false): void {
    this.loading.show();
    if (refresh || afterRemoval) this.apps.set([]);
    this.cmd.get_installed(refresh).subscribe({
      error: (error: unknown) => {
        console.error('获取失败:', error);
        this.loading.hide();
      },
    });
  }

  on_refresh(): void {
    this.get_installed(true);
  }

  on_search_change(event: Event): void {
    this.searchQuery.set((event.target as HTMLInputElement).value);
  }

  async on_setup_quick_start(): Promise<void> {
    try {
      await requireBridge(this.bridge).plugins.opener.openUrl(configuratorUrl(CONFIGURATOR_ORIGIN));
    } catch (error) {
      console.error('Failed to open URL:', error);
    }
  }

  toggle_delete_mode(): void {
    this.isDeleteMode.update((on) => !on);
  }

  async on_add_app(): Promise<void> {
    this.isDeleteMode.set(false);
    this.loading.show();
    let picked: string | string[] | null;
    try {
      const plat = await firstValueFrom(this.cmd.get_plat());
      const choice = appDialogChoice(plat);
      picked = await requireBridge(this.bridge).plugins.dialog.open({
        multiple: false,
        directory: false,
        filters: choice.filters,
        defaultPath: choice.defaultPath,
      });
      this.loading.hide();
    } catch (error) {
      this.loading.hide();
      console.error('选择应用程序文件失败:', error);
      return;
    }
    if (typeof picked !== 'string' || !picked) {
      console.log('No file selected');
      return;
    }
    const installed: Installed = { name: appNameFromPath(picked), path: picked, icon: '', icon_path: '' };
    this.cmd.installed_app_add(installed).subscribe({
      next: () => this.get_installed(false),
      error: () => undefined,
    });
  }

  delete_app(app: Installed, event: Event): void {
    event.stopPropagation();
    this.cmd.installed_app_remove(app.name).subscribe({
      next: () => this.get_installed(false, true),
      error: () => undefined,
    });
  }
}
