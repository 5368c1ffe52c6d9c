import { Component, DestroyRef, NgZone, OnInit, inject, signal } from '@angular/core';
import { takeUntilDestroyed } from '@angular/core/rxjs-interop';
import { NzNotificationService } from 'ng-zorro-antd/notification';
import { filter } from 'rxjs';

import { CmdService } from '../../core/cmd.service';
import { randomUuid, makeCrossDevice } from '../../core/cross-state.service';
import { FsService } from '../../core/fs.service';
import { LanguageService } from '../../core/i18n/language.service';
import {
  ConnectionStatus,
  CrossDevice,
  PeerClient,
  RdpConfirmInfo,
  RdpNotify,
  RdpRejectInfo,
  RdpRequestPairInfo,
} from '../../core/models';

const HANDLED = new Set(['Discover', 'RequestPair', 'RequestConfirm', 'RequestReject']);

/**
 * A bare console for cross-screen sharing under the route "rdp": discovery, the computers heard,
 * a pairing request by a click, an answer to incoming requests, one file sent, the receiving folder.
 * It drives the back end directly and keeps its own state beside the cross-screen state service.
 */
@Component({
  selector: 'rdp',
  templateUrl: './rdp-test.component.html',
  styleUrl: './rdp-test.component.css',
})
export class RdpTestComponent implements OnInit {
  private readonly cmd = inject(CmdService);
  private readonly fs = inject(FsService);
  private readonly zone = inject(NgZone);
  private readonly destroyRef = inject(DestroyRef);
  private readonly notification = inject(NzNotificationService);
  private readonly language = inject(LanguageService);

  readonly scanFlag = signal(false);
  readonly peers = signal<CrossDevice[]>([]);
  readonly pair = signal(false);
  readonly currentPair = signal<RdpRequestPairInfo | null>(null);
  requestingAddr: string | null = null;

  ngOnInit(): void {
    this.cmd.event$
      .pipe(
        filter((e) => e.evt_type === 'RDP'),
        takeUntilDestroyed(this.destroyRef),
      )
      .subscribe((event) => {
        const message = event.evt_data as RdpNotify;
        if (!message || !HANDLED.has(String(message.evt_type))) return;
        this.zone.run(() => this.handle(message));
      });
  }

  private handle(message: RdpNotify): void {
    switch (message.evt_type) {
      case 'Discover': {
        const peer = message.evt_data as PeerClient;
        if (!peer || typeof peer.addr !== 'string') return;
        if (this.peers().some((p) => p.addr === peer.addr)) return;
        this.peers.set([...this.peers(), makeCrossDevice(peer)]);
        return;
      }
      case 'RequestPair':
        this.currentPair.set(message.evt_data as RdpRequestPairInfo);
        this.pair.set(true);
        return;
      case 'RequestConfirm': {
        const payload = message.evt_data as RdpConfirmInfo;
        if (!this.requestingAddr || this.requestingAddr !== payload?.addr) {
          this.notify('error', 'cross.notification.id_err_t', 'cross.notification.pair_id_err');
          return;
        }
        const addr = this.requestingAddr;
        this.cmd.rdp_complete_connection(addr).subscribe({ error: () => undefined });
        this.requestingAddr = null;
        this.notify('success', 'cross.notification.pair_ok_t', 'cross.notification.pair_ok');
        return;
      }
      case 'RequestReject': {
        const payload = message.evt_data as RdpRejectInfo;
        if (!this.requestingAddr || this.requestingAddr !== payload?.addr) return;
        console.log('[跨屏配对][发起方][拒绝-接收]', {
          remote_addr: payload.addr,
          payload: { addr: payload.addr, has_uuid: !!payload.trust_uuid },
          has_uuid: !!payload.trust_uuid,
        });
        this.requestingAddr = null;
        this.notify('warning', 'cross.notification.conn_reject_t', 'cross.notification.peer_reject');
        return;
      }
    }
  }

  switchScan(): void {
    const flag = !this.scanFlag();
    this.scanFlag.set(flag);
    this.cmd.switch_rdp_scan(flag).subscribe({ error: () => undefined });
    if (!flag) this.peers.set([]);
  }

  async sendFile(): Promise<void> {
    const picked = await this.fs.file_select();
    // A dismissed picker sends nothing.
    if (!picked.path || !picked.name) return;
    this.cmd.send_file_by_path(randomUuid(), picked.path, picked.name).subscribe({ error: () => undefined });
  }

  openFolder(): void {
    this.cmd.open_rdp_file_folder().subscribe({ error: () => undefined });
  }

  connect(device: CrossDevice): void {
    this.peers.set(this.peers().map((p) => (p === device ? { ...p, status: ConnectionStatus.Connected } : p)));
    this.requestingAddr = device.addr;
    this.cmd.rdp_connect(device.addr).subscribe({ error: () => undefined });
  }

  accept(): void {
    this.pair.set(false);
    const request = this.currentPair();
    if (request) this.cmd.rdp_confirm(request.addr, request.dir).subscribe({ error: () => undefined });
  }

  reject(): void {
    const request = this.currentPair();
    if (request) {
      console.log('[跨屏配对][接收方][拒绝-发送]', {
        request: { addr: request.addr, name: request.name },
        has_uuid: !!request.trust_uuid,
      });
      this.cmd.rdp_reject(request.addr, request.trust_uuid ?? undefined).subscribe({ error: () => undefined });
    }
    this.pair.set(false);
  }

  dismiss(): void {
    this.pair.set(false);
  }

  private notify(kind: 'success' | 'warning' | 'error', titleKey: string, textKey: string): void {
    this.notification.create(kind, this.language.get_translation(titleKey), this.language.get_translation(textKey));
  }
}
