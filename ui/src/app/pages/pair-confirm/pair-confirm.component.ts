import { Component, NgZone, OnDestroy, OnInit, inject } from '@angular/core';
import { Subscription, filter } from 'rxjs';

import { randomUuid } from '../../core/cross-state.service';
import { CmdService } from '../../core/cmd.service';
import { TranslationPipe } from '../../core/i18n/translation.pipe';
import { getDeviceKey } from '../../core/cross/cross-common';
import { TrustRecords, proofOf, tokenForTrustBox } from '../../core/cross/identity';
import {
  LocalPairAcceptedInfo,
  NotifyEventType,
  RdpNotify,
  RdpNotifyType,
  RdpRequestPairInfo,
} from '../../core/models';

/** Seconds before an unanswered request is rejected by the view itself. */
export const PAIR_CONFIRM_SECONDS = 59;

/**
 * The face of the window "pair-confirm": another computer's pairing request, its name and the
 * address it comes from, with Reject, Accept, the trust box and a 59-second countdown. The view talks to the back end alone; the main window
 * learns the outcome from the events the two commands emit.
 *
 * A request settled elsewhere (accepted by trust in the main window, withdrawn by the peer, reset)
 * is dropped as soon as the back end hides this window or reports it accepted or rejected, so its
 * countdown can never reject it later.
 */
@Component({
  selector: 'cross-pair-confirm',
  imports: [TranslationPipe],
  template: `
    @if (pair; as request) {
      <div class="card" data-testid="pair-confirm-card">
        <!-- A 400 x 280 window has no room for the logo beside the lines a request from elsewhere needs. -->
        @if (!elsewhere) {
          <img class="logo" src="/assets/cross/icon-logo.svg" alt="">
        }
        <h1 class="title" data-testid="pair-confirm-title"><span class="name" [attr.title]="request.name">{{ request.name }}</span> {{ 'cross.scan.incoming_subtitle' | translation }}</h1>
        <p class="addr" data-testid="pair-confirm-addr">{{ request.addr }}</p>
        @if (elsewhere) {
          <p class="addr elsewhere" data-testid="pair-confirm-elsewhere">{{ 'cross.scan.incoming_other_address' | translation }}</p>
        }
        <p class="countdown" data-testid="pair-confirm-countdown">{{ countdown }}s</p>
        <div class="buttons">
          <button type="button" class="reject" data-testid="pair-confirm-reject" [disabled]="processing" (click)="deny()">
            {{ 'cross.btn.reject' | translation }}
          </button>
          <button type="button" class="accept" data-testid="pair-confirm-accept" [disabled]="processing || acceptWaiting" (click)="allow()">
            {{ (acceptWaiting ? 'cross.btn.waiting' : 'cross.btn.agree') | translation }}
          </button>
        </div>
        @if (trustRefusal === null) {
          <label class="trust">
            <input type="checkbox" data-testid="pair-confirm-trust" [checked]="trusted" [disabled]="processing || acceptWaiting" (change)="onTrustChange($event)">
            <span>{{ 'cross.scan.trust' | translation }}</span>
          </label>
        } @else {
          <p class="trust refused" data-testid="pair-confirm-trust-refused">{{ (trustRefusal === 'elsewhere' ? 'cross.scan.incoming_trust_elsewhere' : 'cross.scan.incoming_trust_unread') | translation }}</p>
        }
      </div>
    }
  `,
  styles: `
    :host {
      display: block;
      width: 100vw;
      height: 100vh;
      background: transparent;
      color: var(--text_4);
      user-select: none;
      -webkit-user-select: none;
      overflow: hidden;
    }
    .card {
      min-width: 400px;
      min-height: 280px;
      width: 100%;
      height: 100%;
      border: 1px solid var(--gray_9);
      border-radius: 1rem;
      padding: 1.25rem 1.5rem 1rem;
      display: flex;
      flex-direction: column;
      align-items: center;
      justify-content: center;
      background: radial-gradient(circle at 50% 0, var(--card_3) 0, var(--card_1) 58%);
      box-shadow: inset 0 0 0 1px var(--gray_5);
    }
    .logo {
      flex: none;
      width: 2.2rem;
      height: 2.2rem;
      border-radius: .65rem;
      object-fit: contain;
    }
    .title {
      margin-top: .6rem;
      color: var(--text_4);
      max-width: 100%;
      font-size: 16px;
      font-weight: 600;
      line-height: 1.45;
      text-align: center;
      overflow-wrap: anywhere;
      word-break: break-word;
    }
    /* A name of up to 63 characters takes one line at most, cut with an ellipsis, the whole
       name in its tooltip: the card of a 400 x 280 window has no room for more. */
    .name {
      display: inline-block;
      max-width: 100%;
      overflow: hidden;
      white-space: nowrap;
      text-overflow: ellipsis;
      vertical-align: bottom;
    }
    /* Where the request comes from: a name and an id are whatever the requester claims. */
    .addr {
      font-size: 12px;
      line-height: 1.4;
      color: var(--text_5);
    }
    .elsewhere {
      max-width: 100%;
      text-align: center;
      color: var(--text_1);
    }
    .countdown {
      margin-top: .2rem;
      line-height: 1.4;
      font-size: 16px;
      color: var(--text_1);
    }
    .buttons {
      flex: none;
      margin: 1rem 10% 0;
      width: 80%;
      display: grid;
      grid-template-columns: 1fr 1fr;
      gap: 1.2rem;
    }
    button {
      height: 2.5rem;
      border: none;
      border-radius: 1.25rem;
      font-family: inherit;
      font-size: 14px;
      color: var(--text_4);
      cursor: pointer;
    }
    button:hover:not(:disabled) {
      opacity: 1;
      filter: brightness(1.08);
    }
    button:disabled {
      cursor: wait;
      opacity: .6;
    }
    .reject {
      background: var(--control_8);
    }
    .accept {
      background: var(--control_1);
    }
    .trust {
      margin-top: .75rem;
      display: flex;
      align-items: center;
      max-width: 100%;
      line-height: 1.4;
      text-align: left;
      gap: .45rem;
      font-size: 12px;
      color: var(--text_5);
      cursor: pointer;
    }
    .trust input {
      flex: none;
      accent-color: var(--control_1);
    }
    .refused {
      display: block;
      text-align: center;
      cursor: default;
    }
  `,
})
export class PairConfirmComponent implements OnInit, OnDestroy {
  private readonly cmd = inject(CmdService);
  private readonly zone = inject(NgZone);

  pair: RdpRequestPairInfo | null = null;
  /**
   * The request names a device whose trust is stored at another address, and presented no token of
   * it: the computer proved nothing of that device (the request dialog says the same of ours).
   */
  elsewhere = false;
  /** The stored trust records, read for each request shown; null until (or unless) they are. */
  private records: TrustRecords | null = null;
  /** A read of the records is on its way (one at a time; a failed one is tried again each second). */
  private reading = false;
  /**
   * Why the trust box is not offered: the requester proved nothing of a device this computer trusts
   * at another address ('elsewhere'), or the stored trust could not be read ('unread'); null while
   * the box can give trust (before the records are read too: Accept then waits for them).
   */
  trustRefusal: 'elsewhere' | 'unread' | null = null;
  trusted = false;
  processing = false;
  /** Accept was chosen with the box ticked before the records were read: it waits for them. */
  acceptWaiting = false;
  countdown = PAIR_CONFIRM_SECONDS;
  private countdownTimer: ReturnType<typeof setInterval> | null = null;
  private subscription: Subscription | null = null;

  private readonly onVisibilityChange = (): void => {
    if (document.visibilityState === 'hidden') {
      this.zone.run(() => this.dropRequest('window hidden'));
    }
  };

  ngOnInit(): void {
    this.subscription = this.cmd.event$
      .pipe(filter((event) => event.evt_type === NotifyEventType.RDP))
      .subscribe((event) => this.zone.run(() => this.onRdpEvent(event.evt_data as RdpNotify)));
    document.addEventListener('visibilitychange', this.onVisibilityChange);
  }

  ngOnDestroy(): void {
    this.stopCountdown();
    this.subscription?.unsubscribe();
    document.removeEventListener('visibilitychange', this.onVisibilityChange);
  }

  private onRdpEvent(message: RdpNotify): void {
    if (!message || typeof message !== 'object') return;
    switch (message.evt_type) {
      case RdpNotifyType.RequestPair: {
        const request = message.evt_data as RdpRequestPairInfo;
        if (request && typeof request === 'object' && request.automatic !== true) this.showRequest(request);
        break;
      }
      case RdpNotifyType.LocalPairAccepted: {
        const info = message.evt_data as LocalPairAcceptedInfo;
        if (info?.pair && info.pair.addr === this.pair?.addr) this.dropRequest('accepted');
        break;
      }
      case RdpNotifyType.LocalPairRejected:
        if (typeof message.evt_data === 'string' && message.evt_data === this.pair?.addr) {
          this.dropRequest('rejected');
        }
        break;
      default:
        break;
    }
  }

  showRequest(request: RdpRequestPairInfo): void {
    this.pair = request;
    this.elsewhere = false;
    this.records = null;
    this.trustRefusal = null;
    this.trusted = false;
    this.processing = false;
    this.acceptWaiting = false;
    this.readRecords(request);
    this.countdown = PAIR_CONFIRM_SECONDS;
    // No control keeps the focus from an earlier request: a key the user is pressing must not
    // answer a request that just arrived from the network.
    const focused = document.activeElement;
    if (focused instanceof HTMLElement && focused !== document.body) focused.blur();
    this.stopCountdown();
    // Said once the request has been drawn (the frame after the one that laid it out), so whoever
    // reads the log knows the buttons are there to be clicked.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        if (this.pair === request) console.log('[跨屏配对][确认窗口]请求已显示:', request.addr);
      }),
    );
    this.countdownTimer = setInterval(() => {
      if (this.countdown <= 1) {
        this.stopCountdown();
        this.deny();
      } else {
        this.countdown -= 1;
        if (this.pair === request && !this.records && !this.reading) this.readRecords(request);
      }
    }, 1000);
  }

  /**
   * Reads the stored trust for `request`: whether its box can give trust, and the token it gives.
   * Until the answer is in, Accept with the box ticked waits for it; a read that fails leaves the box
   * refused (said so) and is tried again, and never makes the box hand out a token.
   */
  private readRecords(request: RdpRequestPairInfo): void {
    this.reading = true;
    const failed = (error: unknown): void => {
      if (this.pair !== request) return;
      console.error('读取连接历史失败:', error);
      this.reading = false;
      if (this.records) return;
      this.trustRefusal = 'unread';
      this.trusted = false;
      // The user's Accept asked for trust, which cannot be given now: the user answers again.
      this.acceptWaiting = false;
    };
    this.cmd.get_rdp_connection_history().subscribe({
      next: (records) => {
        if (this.pair !== request) return;
        if (!Array.isArray(records)) return failed('not a list');
        this.reading = false;
        this.records = records;
        this.elsewhere = proofOf(records, getDeviceKey(request), request.addr, request.trust_uuid) === 'none';
        this.trustRefusal = this.elsewhere ? 'elsewhere' : null;
        if (this.elsewhere) this.trusted = false;
        if (!this.acceptWaiting) return;
        this.acceptWaiting = false;
        // Trust the user asked for and that cannot be given is not dropped silently: the window
        // says why, and the user answers again.
        if (!this.elsewhere) this.allow();
      },
      error: failed,
    });
  }

  /** Forgets the shown request without answering it: it was settled elsewhere. */
  private dropRequest(reason: string): void {
    if (!this.pair) return;
    console.log('[跨屏配对][确认窗口]请求已在别处处理，停止倒计时:', reason);
    this.stopCountdown();
    this.pair = null;
    this.processing = false;
    this.acceptWaiting = false;
  }

  private stopCountdown(): void {
    if (this.countdownTimer !== null) {
      clearInterval(this.countdownTimer);
      this.countdownTimer = null;
    }
  }

  onTrustChange(event: Event): void {
    this.trusted = (event.target as HTMLInputElement).checked;
  }

  allow(): void {
    const pair = this.pair;
    if (!pair || this.processing) return;
    // The ticked box's token depends on the stored trust: without it read, Accept waits for it.
    if (this.trusted && !this.records) {
      this.acceptWaiting = true;
      return;
    }
    this.acceptWaiting = false;
    this.processing = true;
    // The ticked box hands the device the token this computer's trust in it already holds (so its
    // credential stays good), a device this computer does not trust a new one, and a computer that
    // proved nothing none (the box is not offered to it).
    const trustUuid =
      this.trusted && this.records
        ? tokenForTrustBox(this.records, getDeviceKey(pair), pair.addr, pair.trust_uuid, randomUuid())
        : undefined;
    this.cmd.rdp_confirm_dialog(pair, trustUuid !== undefined, trustUuid).subscribe({
      next: (ok) => {
        if (ok !== true && this.pair === pair) this.processing = false;
      },
      error: (error: unknown) => {
        console.error('确认跨屏连接失败:', error);
        if (this.pair === pair) this.processing = false;
      },
    });
  }

  deny(): void {
    const pair = this.pair;
    if (!pair || this.processing) return;
    this.acceptWaiting = false;
    this.processing = true;
    this.cmd.rdp_reject_dialog(pair).subscribe({
      error: (error: unknown) => {
        console.error('拒绝跨屏连接失败:', error);
        if (this.pair === pair) this.processing = false;
      },
    });
  }
}
