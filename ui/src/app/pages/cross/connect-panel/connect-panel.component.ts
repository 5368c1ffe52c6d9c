import { Component, ElementRef, OnDestroy, OnInit, inject } from '@angular/core';

import { CrossStateService } from '../../../core/cross-state.service';
import { labelSeparator } from '../../../core/i18n/i18n-logic';
import { LanguageService } from '../../../core/i18n/language.service';
import { TranslationPipe } from '../../../core/i18n/translation.pipe';
import { CrossDevice } from '../../../core/models';
import { BaseSvgComponent } from '../base-svg/base-svg.component';
import { formatLastConnectionElapsed, setOsSvg } from './connect-panel-logic';

/** The discovery and history panel: found computers, their connect buttons and the history. */
@Component({
  selector: 'cross-connect-panel',
  imports: [TranslationPipe, BaseSvgComponent],
  templateUrl: './connect-panel.component.html',
  styleUrl: './connect-panel.component.css',
})
export class ConnectPanelComponent implements OnInit, OnDestroy {
  readonly crossState = inject(CrossStateService);
  private readonly language = inject(LanguageService);
  private readonly host = inject(ElementRef<HTMLElement>);

  historyVisible = false;

  private readonly closeHistoryOnOutsideClick = (event: MouseEvent): void => {
    if (!this.historyVisible) return;
    const group = (this.host.nativeElement as HTMLElement).querySelector('.history-group');
    if (group && event.target instanceof Node && group.contains(event.target)) return;
    this.historyVisible = false;
  };

  ngOnInit(): void {
    document.addEventListener('click', this.closeHistoryOnOutsideClick);
  }

  ngOnDestroy(): void {
    document.removeEventListener('click', this.closeHistoryOnOutsideClick);
  }

  toggleHistory(): void {
    this.historyVisible = !this.historyVisible;
  }

  refreshScan(): void {
    this.historyVisible = false;
    this.crossState.refreshScan();
  }

  emitSwitchScan(): void {
    this.crossState.switchScan();
  }

  startConnectionRequest(device: CrossDevice): void {
    this.historyVisible = false;
    this.crossState.startConnectionRequest(device);
  }

  cancelConnectionRequest(): void {
    this.crossState.cancelConnectionRequest();
  }

  clearConnectionHistory(): void {
    this.crossState.clearConnectionHistory(() => (this.historyVisible = false));
  }

  isRequestingDevice(device: CrossDevice): boolean {
    return this.crossState.isRequestingDevice(device);
  }

  isDisabled(device: CrossDevice): boolean {
    return !!this.crossState.requestingDevice() && !this.isRequestingDevice(device);
  }

  canQuickConnect(device: CrossDevice): boolean {
    return !!device.trust_uuid;
  }

  getActionText(device: CrossDevice): string {
    return this.language.get_translation(this.isRequestingDevice(device) ? 'cross.btn.waiting' : 'cross.btn.connect');
  }

  elapsed(lastTime: number | null | undefined): string {
    return formatLastConnectionElapsed(lastTime, (key, count) =>
      count === undefined ? this.language.get_translation(key) : this.language.get_plural(key, count),
    );
  }

  /** The colon after the "Last connection" label, as the current language writes it. */
  separator(): string {
    return labelSeparator(this.language.currentLanguage);
  }

  /** "devices found" after the count of found computers, in the count's plural form. */
  foundLabel(): string {
    return this.language.get_plural('cross.panel.found', this.crossState.scanDevices().length);
  }

  osSvg(osInfo: string): string {
    return setOsSvg(osInfo);
  }

  trackDevice(_: number, device: CrossDevice): string {
    return device.device_id || device.addr;
  }
}
