import { Injectable, inject } from '@angular/core';
import { NzNotificationService } from 'ng-zorro-antd/notification';

import { CmdService } from '../cmd.service';
import { LanguageService } from '../i18n/language.service';
import { CrossDevice, PairingCancelReason, RdpDir, RdpRequestPairInfo } from '../models';
import { forConsole, makeCrossDevice } from './cross-common';
import { CrossDevicesService } from './cross-devices.service';

/**
 * The pairing protocol's calls to the back end, each with its console line and its answers turned
 * into one callback. It decides nothing: the session state machine calls it and takes the answers
 * back as events.
 */
@Injectable({ providedIn: 'root' })
export class CrossPairingService {
  private readonly cmd = inject(CmdService);
  private readonly language = inject(LanguageService);
  private readonly notification = inject(NzNotificationService);
  private readonly devices = inject(CrossDevicesService);

  /** One attempt of our request; `answered(sent)` once the back end says whether the request left. */
  connect(addr: string, credential: string | undefined, automatic: boolean, edge: RdpDir, answered: (sent: boolean) => void): void {
    this.cmd.rdp_connect(addr, credential, automatic, edge).subscribe({
      next: (sent) => answered(sent === true),
      error: (error: unknown) => {
        console.error('[跨屏配对][发起方][请求-发送失败]', addr, error);
        answered(false);
      },
    });
  }

  /**
   * Cancels the attempt to addr when nobody chose to (`reason`: our countdown ended, or every address
   * failed), so a peer that accepted meanwhile reads the end as one nobody chose; `answered` on any
   * answer or failure (when given).
   */
  cancel(addr: string, reason: PairingCancelReason, answered?: () => void): void {
    this.cmd.rdp_cancel_pairing(addr, reason).subscribe({
      next: () => answered?.(),
      error: (error: unknown) => {
        if (!answered) console.error('取消跨屏配对失败:', error);
        answered?.();
      },
    });
  }

  /**
   * The user's Cancel: withdraws our pending request to addr (the peer reads it as the user's
   * choice). When nothing was pending the back end may already have
   * made the session: a disconnect (the back end's reset) ends it. `done(reset)` after the answers;
   * `reset` true when the back end's reset ran (and switched discovery on).
   */
  withdraw(addr: string, done: (reset: boolean) => void): void {
    this.cmd.rdp_cancel_pairing(addr).subscribe({
      next: (cancelled) => {
        if (cancelled === true) {
          done(false);
          return;
        }
        this.cmd.rdp_disconnect().subscribe({
          next: () => done(true),
          error: (error: unknown) => {
            console.error('取消时断开跨屏连接失败:', error);
            done(false);
          },
        });
      },
      error: (error: unknown) => {
        console.error('取消跨屏配对失败:', error);
        done(false);
      },
    });
  }

  /**
   * The requesting side completes the session the peer confirmed; the session's peer carries the
   * device's id only when the computer `proved` it is that device (its file history is kept by it).
   */
  completeConnection(device: CrossDevice, proved: boolean): void {
    this.cmd.rdp_complete_connection(device.addr, proved ? device.device_id : undefined, device.name).subscribe({
      error: (error: unknown) => console.error('完成连接配置失败:', error),
    });
  }

  /** Accepts the peer's request; `recorded` once the back end recorded the session. */
  accept(request: RdpRequestPairInfo, trusted: boolean, token: string | undefined, recorded: () => void): void {
    console.log(
      '[跨屏配对][接收方][接受-发送]',
      forConsole(this.devices.localDevice()),
      forConsole(request),
      forConsole({ trusted, trust_uuid: token, screen_position: request.dir }),
    );
    this.cmd.rdp_confirm(request.addr, request.dir, token, request.device_id || undefined, request.name).subscribe({
      next: (answer) => {
        // Only a recorded session is a connection: false means the request was no longer pending.
        if (answer === true) {
          recorded();
        } else {
          console.error('[跨屏配对][接收方][接受-发送失败]', request.addr);
        }
      },
      error: (error: unknown) => console.error('确认跨屏连接失败:', error),
    });
  }

  reject(request: RdpRequestPairInfo, reason: string): void {
    console.log(
      '[跨屏配对][接收方][拒绝-发送]',
      forConsole(this.devices.localDevice()),
      forConsole(request),
      forConsole({ reason, trust_uuid: request.trust_uuid }),
    );
    this.cmd.rdp_reject(request.addr, request.trust_uuid || undefined).subscribe({
      next: (sent) => {
        if (sent !== true) console.error('[跨屏配对][接收方][拒绝-发送失败]', request.addr);
      },
      error: (error: unknown) => console.error('[跨屏配对][接收方][拒绝-发送失败]', request.addr, error),
    });
  }

  /** A request that does not match the stored trust withdraws it; the user decides instead. */
  recordTrustMismatch(request: RdpRequestPairInfo): void {
    console.warn('[跨屏配对][接收方][信任 UUID 不一致，转为手动确认]');
    this.devices.recordConnectionHistory(
      makeCrossDevice({
        device_id: request.device_id,
        addr: request.addr,
        name: request.name,
        os_info: request.os_info,
        screen_resolution: request.screen_resolution ?? undefined,
        trusted: false,
      }),
      'passive',
    );
  }

  /** Hands the peer in session a new token; `sent` once it went out. */
  sendTrust(token: string, sent: () => void): void {
    const failed = () => this.notify('warning', 'cross.notification.sync_err_t', 'cross.notification.trust_sync_err');
    this.cmd.rdp_trust_current_peer(token).subscribe({
      next: (ok) => (ok === true ? sent() : failed()),
      error: (error: unknown) => {
        console.error('同步信任凭据失败:', error);
        failed();
      },
    });
  }

  /** Ends the session; `answered` on the answer or the failure. */
  disconnect(answered: () => void): void {
    this.cmd.rdp_disconnect().subscribe({
      next: answered,
      error: (error: unknown) => {
        console.error('断开跨屏连接失败:', error);
        answered();
      },
    });
  }

  /**
   * Puts the back end back at rest without telling a peer (it answers with PeerDisconnected
   * "frontend_reload"): the page was loaded again and knows nothing of what the back end held.
   */
  resetStaleState(): void {
    this.cmd.rdp_reset_stale_pairing_state().subscribe({
      error: (error: unknown) => console.error('重置跨屏配对状态失败:', error),
    });
  }

  /** Shows a notice; answers its id, with which `closeNotice` takes it away. */
  notify(type: 'success' | 'info' | 'warning' | 'error', titleKey: string, textKey: string): string {
    return this.notification.create(type, this.language.get_translation(titleKey), this.language.get_translation(textKey)).messageId;
  }

  closeNotice(id: string): void {
    this.notification.remove(id);
  }
}
