import { Injectable, inject, signal } from '@angular/core';
import { NzNotificationRef, NzNotificationService } from 'ng-zorro-antd/notification';
import { Observable, Subject } from 'rxjs';

import { describeBackendText } from '../backend-texts';
import { CmdService } from '../cmd.service';
import { LanguageService } from '../i18n/language.service';
import { FileTransferEvent } from '../models';
import {
  FINISHED_TRANSFER_MEMORY_MS,
  RECEIVING_PATH_KEY,
  finishedTransferKey,
  isFinalTransferStatus,
  readStorage,
} from './cross-common';

/** The history writer's own text for the history it cannot write (its notice's `error`). */
const HISTORY_UNWRITABLE_TEXT = 'the file-transfer history cannot be written';

/**
 * The session's file transfers as the page follows them: the transfers running (counted for the
 * disconnect question and the configurator), the final reports remembered so that later reports of
 * the same transfer are dropped, and the file-transfer settings.
 */
@Injectable({ providedIn: 'root' })
export class CrossTransferService {
  private readonly cmd = inject(CmdService);
  private readonly language = inject(LanguageService);
  private readonly notification = inject(NzNotificationService);

  readonly activeFileTransferCount = signal(0);
  readonly webFileTransferEnabled = signal(true);
  readonly webReceivingFolder = signal(readStorage(RECEIVING_PATH_KEY) || '~/Downloads');
  private readonly activeFileTransferIds = new Set<string>();
  /** Direction and id of each transfer whose final report came, with the page time it came. */
  private readonly finishedTransfers = new Map<string, number>();
  private readonly fileTransferSubject = new Subject<FileTransferEvent>();
  /**
   * While the back end cannot write the transfer history (from its unwritable notice to its writable
   * one): the system's reason as it gave it ('' when it gave none); null while the history is written.
   */
  readonly historyUnwritable = signal<string | null>(null);
  /** The failing spell's notifications still showing: they go when the spell ends. */
  private readonly historyUnwritableNotices = new Set<NzNotificationRef>();
  /** The back end's FileTransfer events, without the ones that came after their transfer ended. */
  readonly fileTransfer$: Observable<FileTransferEvent> = this.fileTransferSubject.asObservable();

  /** One FileTransfer event; `inSession` tells whether a session stands. */
  handleFileTransfer(event: FileTransferEvent, inSession: boolean): void {
    if (!event || typeof event !== 'object') return;
    // The history writer's notice, about no transfer: it never touches the transfers followed here.
    if (event.id === undefined && event.status === 'history-unwritable') {
      this.showHistoryUnwritable(event);
      return;
    }
    if (event.id === undefined && event.status === 'history-writable') {
      this.historyUnwritable.set(null);
      this.removeHistoryUnwritableNotices();
      return;
    }
    if (typeof event.id !== 'string') return;
    if (this.isLateTransferEvent(event)) {
      console.warn('忽略已结束传输的后续事件:', event.id, event.status);
      return;
    }
    if (!inSession) {
      this.clearRunning();
    } else {
      if (isFinalTransferStatus(event.status)) {
        this.activeFileTransferIds.delete(event.id);
      } else {
        this.activeFileTransferIds.add(event.id);
      }
      this.activeFileTransferCount.set(this.activeFileTransferIds.size);
    }
    this.fileTransferSubject.next(event);
  }

  /**
   * The back end could not write the file-transfer history (it keeps the records and tries again)
   * and says so once per failing spell: one notice, in the user's language, its title the failure
   * and its text the system's reason. Shown whichever tab is open, in a session or not; the state
   * stays (`historyUnwritable`) until the back end says the history is written again, and the
   * notice goes then, however long it has shown (a pointer over it keeps it no longer).
   */
  private showHistoryUnwritable(event: FileTransferEvent): void {
    const translate = (key: string) => this.language.get_translation(key);
    const error = typeof event['error'] === 'string' ? event['error'] : HISTORY_UNWRITABLE_TEXT;
    const reason = event['reason'];
    this.historyUnwritable.set(typeof reason === 'string' ? reason : '');
    const notice = this.notification.create(
      'warning',
      describeBackendText(error, translate),
      typeof reason === 'string' && reason ? describeBackendText(reason, translate) : '',
    );
    this.historyUnwritableNotices.add(notice);
    notice.onClose.subscribe(() => this.historyUnwritableNotices.delete(notice));
  }

  /** The failing spell's notifications still showing go (the page's other notices stay). */
  private removeHistoryUnwritableNotices(): void {
    const notices = [...this.historyUnwritableNotices];
    this.historyUnwritableNotices.clear();
    for (const notice of notices) this.notification.remove(notice.messageId);
  }

  /** The session ended: nothing of it runs any more. */
  clearRunning(): void {
    this.activeFileTransferIds.clear();
    this.activeFileTransferCount.set(0);
  }

  /**
   * True for a report of a transfer whose final report already came (a second final report
   * included); a final report is remembered here for FINISHED_TRANSFER_MEMORY_MS.
   */
  private isLateTransferEvent(event: FileTransferEvent): boolean {
    this.forgetOldFinishedTransfers();
    const key = finishedTransferKey(event.id, event['direction']);
    if (this.finishedTransfers.has(key)) return true;
    if (isFinalTransferStatus(event.status)) this.finishedTransfers.set(key, Date.now());
    return false;
  }

  /** Whether the transfer's final report came (within the last FINISHED_TRANSFER_MEMORY_MS). */
  isTransferFinished(id: string, direction: unknown): boolean {
    this.forgetOldFinishedTransfers();
    return this.finishedTransfers.has(finishedTransferKey(id, direction));
  }

  private forgetOldFinishedTransfers(): void {
    const now = Date.now();
    // Kept in the order they came: the oldest are first.
    for (const [key, at] of this.finishedTransfers) {
      if (now - at < FINISHED_TRANSFER_MEMORY_MS && now >= at) break;
      this.finishedTransfers.delete(key);
    }
  }

  updateWebFileTransferEnabled(on: boolean): void {
    this.webFileTransferEnabled.set(on);
    this.cmd.switch_file_transfer(on).subscribe({ error: () => undefined });
  }

  updateWebReceivingFolder(path: string): void {
    this.webReceivingFolder.set(path);
  }
}
