import {
  Component,
  DestroyRef,
  Injector,
  NgZone,
  OnDestroy,
  OnInit,
  inject,
  isDevMode,
} from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { Router, RouterOutlet } from '@angular/router';
import { filter } from 'rxjs';

import { APP_BRIDGE, detectWindowLabel } from '../bridge/bridge';
import { knownRouteNames } from './app.routes';
import { CmdService } from './core/cmd.service';
import { CrossStateService } from './core/cross-state.service';
import { LanguageService } from './core/i18n/language.service';
import { NotifyEventType } from './core/models';
import { PairConfirmComponent } from './pages/pair-confirm/pair-confirm.component';

/**
 * The root: the confirmation face in the window "pair-confirm", the routed pages in
 * the main window.
 */
@Component({
  selector: 'app-root',
  imports: [RouterOutlet, PairConfirmComponent],
  template: `
    @if (isPairConfirmWindow) {
      <cross-pair-confirm />
    } @else {
      <router-outlet />
    }
  `,
  styles: `
    :host {
      display: block;
      width: 100%;
      height: 100%;
    }
  `,
})
export class AppComponent implements OnInit, OnDestroy {
  private readonly injector = inject(Injector);
  private readonly router = inject(Router);
  private readonly zone = inject(NgZone);
  private readonly destroyRef = inject(DestroyRef);
  private readonly language = inject(LanguageService);
  /** Created with the root: starts listening for "notify" and re-sends the receive folder. */
  private readonly cmd = inject(CmdService);

  /** Decided once, at construction; a window never changes face. */
  readonly isPairConfirmWindow: boolean = detectWindowLabel(inject(APP_BRIDGE)) === 'pair-confirm';

  private readonly preventContextMenu = (event: Event): void => {
    event.preventDefault();
  };

  /**
   * A drop never makes the web view open the dropped file or link. Where no drop zone took the drag
   * (a zone prevents the default itself), the drag is refused, so the drop does not happen at all:
   * from its entering on, as the web view's answer to an entering drag that nothing takes is its own
   * (open the file).
   */
  private readonly preventDropNavigation = (event: Event): void => {
    if ((event.type === 'dragenter' || event.type === 'dragover') && !event.defaultPrevented) {
      const transfer = (event as DragEvent).dataTransfer;
      if (transfer) transfer.dropEffect = 'none';
    }
    event.preventDefault();
  };

  ngOnInit(): void {
    if (!isDevMode()) {
      document.addEventListener('contextmenu', this.preventContextMenu);
    }
    document.addEventListener('dragenter', this.preventDropNavigation);
    document.addEventListener('dragover', this.preventDropNavigation);
    document.addEventListener('drop', this.preventDropNavigation);
    if (this.isPairConfirmWindow) {
      document.documentElement.style.background = 'transparent';
      document.body.style.background = 'transparent';
    } else {
      this.injector.get(CrossStateService);
      // Every start of the main window goes to the splash screen, whatever its address.
      void this.router.navigateByUrl('/splash', { replaceUrl: true });
    }
    void this.finishStart();
  }

  private async finishStart(): Promise<void> {
    try {
      await this.language.initialize();
      console.log('语言服务初始化成功');
    } catch (error) {
      console.error('语言服务初始化失败:', error);
    }
    if (this.isPairConfirmWindow) {
      return;
    }
    this.cmd.event$
      .pipe(
        filter((event) => event.evt_type === NotifyEventType.WindowActive),
        takeUntilDestroyed(this.destroyRef),
      )
      .subscribe((event) => this.onWindowActive(event.evt_data));
  }

  /** Navigates to "/" + the route name, only when the name is a known route. */
  private onWindowActive(data: unknown): void {
    console.log('Event data:', data);
    const name = typeof data === 'string' ? data : '';
    if (!knownRouteNames(this.router.config).has(name)) {
      console.warn('WindowActive: unknown route name ignored:', data);
      return;
    }
    this.zone.run(() => {
      this.router.navigate(['/' + name]).then(
        (result) => console.log('Navigation success?', result),
        (error: unknown) => console.error('Navigation failed:', error),
      );
    });
  }

  ngOnDestroy(): void {
    document.removeEventListener('contextmenu', this.preventContextMenu);
    document.removeEventListener('dragenter', this.preventDropNavigation);
    document.removeEventListener('dragover', this.preventDropNavigation);
    document.removeEventListener('drop', this.preventDropNavigation);
  }
}
