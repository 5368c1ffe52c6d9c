import { Injectable, inject, signal } from '@angular/core';
import { Observable, Subject } from 'rxjs';

import { CmdService } from '../cmd.service';
import { FileTransferEvent } from '../models';
import {
  FINISHED_TRANSFER_MEMORY_MS,
  RECEIVING_PATH_KEY,
  finishedTransferKey,
  isFinalTransferStatus,
  readStorage,
} from './cross-common';

/**
 * The session's file transfers as the page follows them: the transfers running (counted for the
 * disconnect question and the configurator), the final reports remembered so that later reports of
 * the same transfer are dropped, and the file-transfer settings.
 */
@Injectable({ providedIn: 'root' })
export class CrossTransferService {
  private readonly cmd = inject(CmdService);

  readonly activeFileTransferCount = signal(0);
  readonly webFileTransferEnabled = signal(true);
  readonly webReceivingFolder = signal(readStorage(RECEIVING_PATH_KEY) || '~/Downloads');
  private readonly activeFileTransferIds = new Set<string>();
  /** Direction and id of each transfer whose final report came, with the page time it came. */
  private readonly finishedTransfers = new Map<string, number>();
  private readonly fileTransferSubject = new Subject<FileTransferEvent>();
  /** The back end's FileTransfer events, without the ones that came after their transfer ended. */
  readonly fileTransfer$: Observable<FileTransferEvent> = this.fileTransferSubject.asObservable();

  /** One FileTransfer event; `inSession` tells whether a session stands. */
  handleFileTransfer(event: FileTransferEvent, inSession: boolean): void {
    if (!event || typeof event.id !== 'string') return;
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
