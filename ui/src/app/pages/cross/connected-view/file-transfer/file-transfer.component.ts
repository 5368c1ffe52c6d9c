import { Component, DestroyRef, ElementRef, NgZone, OnInit, computed, inject, signal, viewChild } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { finalize } from 'rxjs';
import { NzNotificationService } from 'ng-zorro-antd/notification';
import { FormsModule } from '@angular/forms';
import { NzSwitchModule } from 'ng-zorro-antd/switch';

import type { FileDropPayload } from '../../../../../bridge/app-bridge';
import { CmdService, RECEIVING_PATH_STORAGE_KEY } from '../../../../core/cmd.service';
import { CrossStateService } from '../../../../core/cross-state.service';
import { FsService } from '../../../../core/fs.service';
import { labelSeparator } from '../../../../core/i18n/i18n-logic';
import { LanguageService } from '../../../../core/i18n/language.service';
import { TranslationPipe } from '../../../../core/i18n/translation.pipe';
import { FileTransferHistoryRecord, SelectedTransferFile } from '../../../../core/models';
import {
  DurationUnit,
  SEND_LIMIT,
  displaySpeed,
  escapeHtml,
  formatBytes,
  formatElapsed,
  formatSpeed,
  formatTransferTime,
  historyStatusKey,
  isFinalStatus,
  newTransferId,
  transferProgress,
} from './file-transfer-logic';
import { describeBackendText, peerSystemOf } from '../../../../core/backend-texts';

/** One row under "Transmitting": a queued or running transfer, outgoing or incoming. */
export interface TransferRow {
  id: string;
  name: string;
  path: string;
  direction: 'send' | 'receive';
  size_bytes: number;
  transferred_bytes: number;
  instantaneous_speed_bytes_per_second?: number;
  average_speed_bytes_per_second: number;
  elapsed_ms: number;
  started_at: number;
  queued: boolean;
}

/** The data of a FileTransfer event. */
interface TransferEventData {
  id: string;
  name?: string;
  path?: string | null;
  direction?: string;
  status?: string;
  size_bytes?: number;
  transferred_bytes?: number;
  elapsed_ms?: number;
  instantaneous_speed_bytes_per_second?: number;
  average_speed_bytes_per_second?: number;
  error?: string | null;
  /** `error` is the peer's reason, in its system's words and numbers. */
  error_by_peer?: boolean;
}

const CANCEL_ROW_REMOVAL_MS = 600;
const CANCEL_MARK_MS = 60_000;

function readReceivingPath(): string {
  try {
    return localStorage.getItem(RECEIVING_PATH_STORAGE_KEY) || '~/Downloads';
  } catch {
    return '~/Downloads';
  }
}

/** The text of a refused command: the back end answers a text; anything else is described. */
function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

/**
 * The file-transfer tab of the connected view. It keeps the send queue (up to ten files, handed to
 * the back end one at a time), follows every transfer of the connection through the FileTransfer
 * events, and shows the back end's history with the connected computer. The queue lives in this
 * tab alone: leaving the tab drops the queued files; transfers already handed over go on.
 */
@Component({
  selector: 'cross-connected-file-transfer',
  imports: [TranslationPipe, NzSwitchModule, FormsModule],
  templateUrl: './file-transfer.component.html',
  styleUrl: './file-transfer.component.css',
})
export class FileTransferComponent implements OnInit {
  private readonly cmd = inject(CmdService);
  private readonly fs = inject(FsService);
  private readonly crossState = inject(CrossStateService);
  private readonly language = inject(LanguageService);
  private readonly notification = inject(NzNotificationService);
  private readonly zone = inject(NgZone);
  private readonly destroyRef = inject(DestroyRef);
  private readonly dropZone = viewChild<ElementRef<HTMLElement>>('dropZone');

  readonly activeTransfers = signal<TransferRow[]>([]);
  readonly historyTransfers = signal<FileTransferHistoryRecord[]>([]);
  /** The back end's reason when it could not read the history (an unreadable or damaged file). */
  readonly historyError = signal<string | null>(null);
  private sendQueue: string[] = [];
  private activeOutgoingTransferId: string | null = null;
  private readonly resentHistoryIds = new Map<string, string>();
  readonly cancellingTransferIds = signal<ReadonlySet<string>>(new Set());
  readonly validatingResendIds = signal<ReadonlySet<string>>(new Set());
  readonly isDragActive = signal(false);
  readonly receivingFolderPath = signal(readReceivingPath());
  private destroyed = false;
  /** The history reads in flight, per device; `again`: one more is wanted after the answer. */
  private readonly historyReloads = new Map<string, { again: boolean }>();
  /** A clear is in flight: the button sends no other until it is answered. */
  private clearing = false;
  /** The 600 ms and 60 s timers of cancellations, cleared with the tab. */
  private readonly pendingTimers = new Set<ReturnType<typeof setTimeout>>();

  readonly fileTransferEnabled = computed(() => this.crossState.webFileTransferEnabled());
  readonly remoteDeviceName = computed(() => this.crossState.connectedDevice()?.name || '--');
  /** The id the session's file history is kept by: none for a computer that proved nothing of the device it names. */
  readonly remoteDeviceId = computed(() => this.crossState.sessionRecordsId());
  /** The connected computer's system: its reasons' numbers are read by it. */
  private readonly remoteSystem = computed(() => peerSystemOf(this.crossState.connectedDevice()?.os_info));
  /** While the back end cannot write the history: its reason in the page's language ('' for none). */
  readonly historyUnsavedReason = computed(() => {
    const reason = this.crossState.historyUnwritable();
    return reason === null ? null : reason ? this.transferErrorLabel(reason) : '';
  });
  readonly availableSendSlots = computed(
    () => Math.max(0, SEND_LIMIT - this.activeTransfers().filter((r) => r.direction === 'send').length),
  );

  readonly formatBytes = formatBytes;
  readonly formatSpeed = formatSpeed;
  readonly displaySpeed = displaySpeed;
  readonly transferProgress = transferProgress;
  readonly formatTransferTime = formatTransferTime;

  ngOnInit(): void {
    this.destroyRef.onDestroy(() => {
      this.destroyed = true;
      for (const timer of this.pendingTimers) clearTimeout(timer);
      this.pendingTimers.clear();
    });
    // The state service drops the reports that come after their transfer's final one.
    this.crossState.fileTransfer$
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((e) => this.zone.run(() => this.handleTransferEvent(e as TransferEventData)));
    this.cmd.fileDrop$
      .pipe(takeUntilDestroyed(this.destroyRef))
      .subscribe((drop) => this.zone.run(() => this.handleShellDrop(drop)));
    this.loadHistory();
  }

  // ---- texts -------------------------------------------------------------------------------

  private t(key: string): string {
    return this.language.get_translation(key);
  }

  /** What stands between a label and its value ("Transfer time: …"), as the current language writes it. */
  separator(): string {
    return labelSeparator(this.language.currentLanguage);
  }

  formatElapsed(ms: number): string {
    return formatElapsed(ms, (unit: DurationUnit, count: number, fractionDigits: number) =>
      this.language.get_plural('cross.time.' + unit, count, fractionDigits),
    );
  }

  historyStatusLabel(status: string): string {
    return this.t(historyStatusKey(status));
  }

  directionLabel(direction: string): string {
    return this.t(direction === 'send' ? 'cross.file_transfer.direction.send' : 'cross.file_transfer.direction.receive');
  }

  /** A reason in the page's language; a peer's (`byPeer`) is read by the connected computer's system. */
  transferErrorLabel(error: string | null | undefined, byPeer?: boolean | null): string {
    if (!error) return '';
    return describeBackendText(error, (key) => this.t(key), byPeer === true ? this.remoteSystem() : 'linux');
  }

  canRevealHistoryFile(record: FileTransferHistoryRecord): boolean {
    return (record.status === 'sent' || record.status === 'received') && !!record.path;
  }

  canResend(record: FileTransferHistoryRecord): boolean {
    return (record.status === 'failed' || record.status === 'cancelled') && record.direction === 'send' && !!record.path;
  }

  private createNotification(kind: 'warning' | 'error', titleKey: string, textKey: string, detail?: string): void {
    // File names and error texts come from the peer: shown as text, never as markup.
    const text = detail ? `${this.t(textKey)}${this.separator()}${detail}` : this.t(textKey);
    this.notification.create(kind, escapeHtml(this.t(titleKey)), escapeHtml(text));
  }

  showFileLimitWarning(): void {
    this.createNotification('warning', 'cross.file_transfer.file_limit_title', 'cross.file_transfer.file_limit_desc');
  }

  // ---- choosing files ----------------------------------------------------------------------

  async selectAndSendFile(): Promise<void> {
    if (!this.fileTransferEnabled()) return;
    const slots = this.availableSendSlots();
    if (slots <= 0) {
      this.showFileLimitWarning();
      return;
    }
    try {
      const answer = await this.fs.files_select(slots);
      this.zone.run(() => {
        this.startSelectedFiles(answer.files ?? []);
        if (answer.truncated) this.showFileLimitWarning();
      });
    } catch {
      this.zone.run(() => this.showFileLimitWarning());
    }
  }

  /**
   * The zone takes a drag from the moment it enters (`dragenter`) as on every move over it
   * (`dragover`): a drag released right after entering is the page's too, never the web view's
   * own default (opening the file). The first time it lights, the zone says so in the log.
   */
  handleDragOver(event: DragEvent): void {
    if (!this.fileTransferEnabled()) return;
    event.preventDefault();
    if (event.dataTransfer) event.dataTransfer.dropEffect = 'copy';
    if (!this.isDragActive()) console.log(`[文件传输][拖放]拖入接受: ${event.type}`);
    this.isDragActive.set(true);
  }

  handleDragLeave(event: DragEvent): void {
    const zone = event.currentTarget as HTMLElement | null;
    const to = event.relatedTarget as Node | null;
    if (zone && to && zone.contains(to)) return;
    this.isDragActive.set(false);
  }

  /** The page's own drop event: the paths come from the shell's file-drop event. */
  handleDrop(event: DragEvent): void {
    event.preventDefault();
    console.log('[文件传输][拖放]放下接受');
    this.isDragActive.set(false);
  }

  /** A drop in the window, as the shell reports it with the local paths; only drops on the zone count. */
  handleShellDrop(drop: FileDropPayload): void {
    this.isDragActive.set(false);
    const zone = this.dropZone()?.nativeElement;
    if (!zone || !drop) return;
    const box = zone.getBoundingClientRect();
    const inside = drop.x >= box.left && drop.x <= box.right && drop.y >= box.top && drop.y <= box.bottom;
    if (!inside || !this.fileTransferEnabled()) return;
    // An entry without a name of its own (the root folder "/") is nothing that can be sent, as
    // much as one the shell skipped.
    const files: SelectedTransferFile[] = [];
    let unusable = drop.skipped ?? 0;
    for (const path of drop.paths ?? []) {
      const trimmed = typeof path === 'string' ? path.replace(/\/+$/, '') : '';
      const name = trimmed.substring(trimmed.lastIndexOf('/') + 1);
      if (name) {
        files.push({ path, name });
      } else {
        unusable += 1;
      }
    }
    if (files.length > 0) this.startSelectedFiles(files);
    if (files.length === 0 || unusable > 0) {
      this.createNotification(
        'warning',
        'cross.file_transfer.drop_unavailable_title',
        'cross.file_transfer.drop_unavailable_desc',
      );
    }
  }

  startSelectedFiles(files: readonly SelectedTransferFile[]): void {
    const kept = files.filter((f) => f && f.path && f.name);
    const slots = this.availableSendSlots();
    if (slots <= 0) {
      this.showFileLimitWarning();
      return;
    }
    for (const file of kept.slice(0, slots)) this.enqueueFileTransfer(file.path, file.name);
    if (kept.length > slots) this.showFileLimitWarning();
  }

  // ---- the queue ---------------------------------------------------------------------------

  enqueueFileTransfer(path: string, name: string, historyRecordId?: string): void {
    const id = newTransferId();
    if (historyRecordId) this.resentHistoryIds.set(id, historyRecordId);
    const row: TransferRow = {
      id,
      name,
      path,
      direction: 'send',
      size_bytes: 0,
      transferred_bytes: 0,
      average_speed_bytes_per_second: 0,
      elapsed_ms: 0,
      started_at: Date.now(),
      queued: true,
    };
    this.activeTransfers.set([...this.activeTransfers(), row]);
    this.sendQueue.push(id);
    this.startNextQueuedTransfer();
  }

  private startNextQueuedTransfer(): void {
    if (this.destroyed || this.activeOutgoingTransferId) return;
    for (;;) {
      const id = this.sendQueue.shift();
      if (id === undefined) return;
      const row = this.activeTransfers().find((r) => r.id === id);
      if (!row) continue;
      this.activeOutgoingTransferId = id;
      this.replaceRow({ ...row, queued: false, started_at: Date.now() });
      this.cmd.send_file_by_path(id, row.path, row.name, this.resentHistoryIds.get(id)).subscribe({
        error: (error: unknown) =>
          this.zone.run(() => {
            console.error('发送文件失败:', error);
            this.resentHistoryIds.delete(id);
            this.removeRow(id);
            if (this.activeOutgoingTransferId === id) this.activeOutgoingTransferId = null;
            this.createNotification('error', 'cross.file_transfer.send_failed_title', 'cross.file_transfer.send_failed_desc');
            this.loadHistory();
            this.startNextQueuedTransfer();
          }),
      });
      return;
    }
  }

  private replaceRow(row: TransferRow): void {
    this.activeTransfers.set(this.activeTransfers().map((r) => (r.id === row.id ? row : r)));
  }

  private removeRow(id: string): void {
    if (this.activeTransfers().some((r) => r.id === id)) {
      this.activeTransfers.set(this.activeTransfers().filter((r) => r.id !== id));
    }
  }

  handleTransferEvent(event: TransferEventData): void {
    if (!event || typeof event.id !== 'string') return;
    const id = event.id;
    const final = isFinalStatus(event.status);
    if (this.cancellingTransferIds().has(id)) {
      if (final) {
        this.resentHistoryIds.delete(id);
        this.loadHistory();
      }
      return;
    }
    const direction = event.direction === 'send' ? 'send' : 'receive';
    if (final) {
      this.removeRow(id);
      if (direction === 'send' && id === this.activeOutgoingTransferId) {
        this.activeOutgoingTransferId = null;
        this.startNextQueuedTransfer();
      }
      this.resentHistoryIds.delete(id);
      if (event.status === 'failed' && event.error !== 'peer_cancelled') {
        const send = direction === 'send';
        this.createNotification(
          'error',
          send ? 'cross.file_transfer.send_failed_title' : 'cross.file_transfer.receive_failed_title',
          send ? 'cross.file_transfer.send_failed_desc' : 'cross.file_transfer.receive_failed_desc',
          this.transferErrorLabel(event.error, event.error_by_peer),
        );
      }
      this.loadHistory();
      return;
    }
    const existing = this.activeTransfers().find((r) => r.id === id);
    const elapsed = Number(event.elapsed_ms) || 0;
    const row: TransferRow = {
      id,
      name: typeof event.name === 'string' ? event.name : existing?.name ?? '',
      path: event.path || existing?.path || '',
      direction,
      size_bytes: Number(event.size_bytes) || 0,
      transferred_bytes: Number(event.transferred_bytes) || 0,
      instantaneous_speed_bytes_per_second: event.instantaneous_speed_bytes_per_second,
      average_speed_bytes_per_second: Number(event.average_speed_bytes_per_second) || 0,
      elapsed_ms: elapsed,
      started_at: existing?.started_at ?? Date.now() - elapsed,
      queued: false,
    };
    if (existing) this.replaceRow(row);
    else this.activeTransfers.set([row, ...this.activeTransfers()]);
  }

  cancelTransfer(row: TransferRow): void {
    const cancelling = this.cancellingTransferIds();
    console.log('【取消诊断】cancelTransfer 被调用', {
      id: row.id,
      queued: row.queued,
      direction: row.direction,
      cancelling: cancelling.has(row.id),
    });
    if (row.queued) {
      this.sendQueue = this.sendQueue.filter((id) => id !== row.id);
      this.resentHistoryIds.delete(row.id);
      this.removeRow(row.id);
      return;
    }
    if (cancelling.has(row.id)) return;
    this.cancellingTransferIds.set(new Set([...cancelling, row.id]));
    console.log('【取消诊断】调用后端 cancel_file_transfer', row.id);
    this.cmd.cancel_file_transfer(row.id).subscribe({
      next: (result) =>
        this.zone.run(() => {
          console.log('【取消诊断】后端返回', { id: row.id, result });
          if (result !== true) {
            this.cancelRefused(row);
            return;
          }
          if (row.id === this.activeOutgoingTransferId) {
            this.activeOutgoingTransferId = null;
            this.startNextQueuedTransfer();
          }
          this.later(CANCEL_ROW_REMOVAL_MS, () => this.removeRow(row.id));
          this.later(CANCEL_MARK_MS, () => this.unmarkCancelling(row.id));
        }),
      error: (error: unknown) =>
        this.zone.run(() => {
          this.unmarkCancelling(row.id);
          console.error('取消文件传输失败:', error);
        }),
    });
  }

  /**
   * The back end answered false: the other computer was not told and may go on with the transfer.
   * The user is told; the row is no longer frozen and shows what the transfer really does: it goes
   * when its final report already came (the queue then moves on), else it follows its reports.
   */
  private cancelRefused(row: TransferRow): void {
    this.unmarkCancelling(row.id);
    this.createNotification('error', 'cross.file_transfer.cancel_failed_title', 'cross.file_transfer.cancel_failed_desc');
    if (!this.crossState.isTransferFinished(row.id, row.direction)) return;
    this.removeRow(row.id);
    if (row.id === this.activeOutgoingTransferId) {
      this.activeOutgoingTransferId = null;
      this.startNextQueuedTransfer();
    }
  }

  /** A timer of this tab; none is armed once the tab is gone (an answer may come after it). */
  private later(ms: number, action: () => void): void {
    if (this.destroyed) return;
    const timer = setTimeout(() => {
      this.pendingTimers.delete(timer);
      action();
    }, ms);
    this.pendingTimers.add(timer);
  }

  private unmarkCancelling(id: string): void {
    const next = new Set(this.cancellingTransferIds());
    next.delete(id);
    this.cancellingTransferIds.set(next);
  }

  trackByTransferId(_: number, row: TransferRow): string {
    return row.id;
  }

  // ---- history -----------------------------------------------------------------------------

  /**
   * Reloads the connected device's history. Every final report asks for one, so a burst of them
   * (a peer's refused transfers) would ask as often: per device one read is in flight at a time and
   * at most one more follows its answer, whatever number of reports came meanwhile. An answer for a
   * device that is no longer the connected one is not shown.
   */
  loadHistory(): void {
    const deviceId = this.remoteDeviceId();
    if (!deviceId) {
      this.historyTransfers.set([]);
      return;
    }
    const running = this.historyReloads.get(deviceId);
    if (running) {
      running.again = true;
      return;
    }
    const reload = { again: false };
    this.historyReloads.set(deviceId, reload);
    const settled = () => {
      if (this.historyReloads.get(deviceId) === reload) this.historyReloads.delete(deviceId);
      if (reload.again && !this.destroyed) this.loadHistory();
    };
    this.cmd
      .get_file_transfer_history(deviceId)
      .pipe(finalize(() => this.zone.run(settled)))
      .subscribe({
        next: (records) =>
          this.zone.run(() => {
            if (deviceId !== this.remoteDeviceId()) return;
            this.historyError.set(null);
            this.historyTransfers.set(Array.isArray(records) ? [...records] : []);
          }),
        error: (error: unknown) => {
          console.error('读取文件传输历史失败:', error);
          if (deviceId !== this.remoteDeviceId()) return;
          // Shown in place of the history: an empty list would say there is none.
          this.zone.run(() => this.historyError.set(errorText(error)));
        },
      });
  }

  /** A read in flight may answer what was there before a change of the history: one more follows it. */
  private readAgainAfterRunning(deviceId: string): void {
    const running = this.historyReloads.get(deviceId);
    if (running) running.again = true;
  }

  clearHistory(): void {
    const deviceId = this.remoteDeviceId();
    if (!deviceId || this.clearing) return;
    this.clearing = true;
    this.cmd
      .clear_file_transfer_history(deviceId)
      .pipe(finalize(() => (this.clearing = false)))
      .subscribe({
        next: () =>
          this.zone.run(() => {
            this.historyError.set(null);
            this.historyTransfers.set([]);
            this.readAgainAfterRunning(deviceId);
          }),
        error: () =>
          this.zone.run(() =>
            this.createNotification('error', 'cross.file_transfer.clear_failed_title', 'cross.file_transfer.clear_failed_desc'),
          ),
      });
  }

  revealHistoryFile(record: FileTransferHistoryRecord): void {
    if (!this.canRevealHistoryFile(record)) return;
    this.cmd.reveal_file_transfer_file(record.path).subscribe({ error: () => undefined });
  }

  private setValidating(id: string, on: boolean): void {
    const next = new Set(this.validatingResendIds());
    if (on) next.add(id);
    else next.delete(id);
    this.validatingResendIds.set(next);
  }

  resend(record: FileTransferHistoryRecord): void {
    if (record.direction !== 'send' || !record.path || this.validatingResendIds().has(record.id)) return;
    if (this.availableSendSlots() <= 0) {
      this.showFileLimitWarning();
      return;
    }
    this.setValidating(record.id, true);
    this.cmd.transfer_file_exists(record.path).subscribe({
      next: (exists) =>
        this.zone.run(() => {
          if (exists !== true) {
            this.setValidating(record.id, false);
            this.createNotification('warning', 'cross.file_transfer.file_missing_title', 'cross.file_transfer.file_missing_desc');
            return;
          }
          if (this.availableSendSlots() <= 0) {
            this.setValidating(record.id, false);
            this.showFileLimitWarning();
            return;
          }
          const deviceId = this.remoteDeviceId();
          if (!deviceId) {
            this.setValidating(record.id, false);
            return;
          }
          this.cmd.remove_file_transfer_history_record(deviceId, record.id).subscribe({
            next: () =>
              this.zone.run(() => {
                this.setValidating(record.id, false);
                this.historyTransfers.set(this.historyTransfers().filter((r) => r.id !== record.id));
                this.readAgainAfterRunning(deviceId);
                this.enqueueFileTransfer(record.path, record.name, record.id);
              }),
            error: (error: unknown) =>
              this.zone.run(() => {
                this.setValidating(record.id, false);
                console.error('删除重传文件历史记录失败:', error);
                this.createNotification('error', 'cross.file_transfer.clear_failed_title', 'cross.file_transfer.clear_failed_desc');
              }),
          });
        }),
      error: (error: unknown) =>
        this.zone.run(() => {
          this.setValidating(record.id, false);
          console.error('校验重传文件失败:', error);
          this.createNotification('error', 'cross.file_transfer.send_failed_title', 'cross.file_transfer.send_failed_desc');
        }),
    });
  }

  // ---- receiving folder and switch ---------------------------------------------------------

  openReceivingFolder(): void {
    this.cmd.open_rdp_file_folder().subscribe({
      error: () =>
        this.zone.run(() =>
          this.createNotification('error', 'cross.file_transfer.open_err_title', 'cross.file_transfer.open_err_desc'),
        ),
    });
  }

  async selectReceivingFolder(): Promise<void> {
    const shown = this.receivingFolderPath();
    const path = await this.fs.directory_select(shown.startsWith('~') ? undefined : shown);
    if (!path) return;
    this.cmd.set_rdp_file_folder(path).subscribe({
      next: () =>
        this.zone.run(() => {
          this.receivingFolderPath.set(path);
          try {
            localStorage.setItem(RECEIVING_PATH_STORAGE_KEY, path);
          } catch (error) {
            console.error('写入本地存储失败:', error);
          }
          this.crossState.updateWebReceivingFolder(path);
        }),
      error: () =>
        this.zone.run(() =>
          this.createNotification('error', 'cross.file_transfer.dir_err_title', 'cross.file_transfer.dir_err_desc'),
        ),
    });
  }

  fileTransferEnabledChanged(on: boolean): void {
    this.crossState.updateWebFileTransferEnabled(on);
  }
}
