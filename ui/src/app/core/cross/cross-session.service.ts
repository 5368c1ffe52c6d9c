import { Injectable, OnDestroy, computed, inject, signal } from '@angular/core';

import {
  ConnectionStatus,
  CrossDevice,
  DeviceEndpoint,
  PeerClient,
  RdpConfirmInfo,
  RdpDir,
  RdpRejectInfo,
  RdpRequestPairInfo,
  RdpTrustInfo,
} from '../models';
import {
  ConnectedRole,
  RDP_DIRS,
  REQUEST_COUNTDOWN_SECONDS,
  applyEndpoint,
  forConsole,
  getDeviceKey,
  getStoredScreenPosition,
  makeCrossDevice,
  randomUuid,
  rememberScreenPosition,
} from './cross-common';
import { AutoConnectHoldEvent, holdEventOfEnd, holdEventOfRefusal } from './auto-connect-hold';
import { CrossAutoConnectService } from './cross-auto-connect.service';
import { CrossDevicesService } from './cross-devices.service';
import { CrossPairingService } from './cross-pairing.service';
import { CrossTransferService } from './cross-transfer.service';
import {
  Handler,
  NO_SESSION_STATES,
  SESSION_STATES,
  SESSION_TABLE,
  SessionEvent,
  SessionState,
  Target,
} from './session-table';

/** Our outgoing request while it is pending. */
interface OwnRequest {
  device: CrossDevice;
  /**
   * The credential the attempt in progress carries (never logged): only an attempt to the address
   * it is stored with carries it.
   */
  credential: string | undefined;
  automatic: boolean;
  edge: RdpDir;
  endpoints: DeviceEndpoint[];
  /** Counts attempts, so a late answer of an earlier endpoint's attempt is not taken for this one. */
  serial: number;
  /** The attempt whose address the countdown already cancelled. */
  cancelledSerial: number;
  /** The attempt in progress: whether its request left (null until the back end answers), and its cancel's answer. */
  attempt: { serial: number; sent: boolean | null; cancelAnswered: boolean } | null;
}

/** An incoming request being accepted: the request, the trust given and its token. */
interface Acceptance {
  request: RdpRequestPairInfo;
  trusted: boolean;
  token: string | undefined;
}

/** Where a handler leads, with what to do once there. */
type Reaction = Target | [Target, () => void];

/** What the page says when a session ends, by the reason the back end reports (none for ours by hand). */
type EndText = ['info' | 'warning', string, string];
const SESSION_END_TEXTS: ReadonlyMap<string, EndText> = new Map<string, EndText>([
  ['network_timeout', ['warning', 'cross.notification.conn_lost_t', 'cross.notification.network_lost']],
  ['input_stalled', ['warning', 'cross.notification.conn_lost_t', 'cross.notification.input_stalled']],
  ['peer_disconnect', ['info', 'cross.notification.conn_end_t', 'cross.notification.peer_end']],
  ['peer_program_quit', ['info', 'cross.notification.conn_end_t', 'cross.notification.peer_program_quit']],
  ['peer_frontend_reload', ['info', 'cross.notification.conn_end_t', 'cross.notification.peer_reload']],
  ['peer_input_stalled', ['warning', 'cross.notification.conn_lost_t', 'cross.notification.peer_input_stalled']],
  ['peer_pairing_expired', ['info', 'cross.notification.conn_end_t', 'cross.notification.peer_pairing_expired']],
]);

/** How many devices' notices of an end nobody chose are kept to be closed. */
const MAX_END_NOTICES = 16;

function isRest(state: SessionState): boolean {
  return state === 'idle' || state === 'discovering';
}

function stay(action: () => void): Reaction {
  action();
  return 'stay';
}

/**
 * The cross-screen page's session life as one state machine (the table is `SESSION_TABLE`): our
 * request, the peer's request, the session and its end. Every dialog, countdown and timer is owned
 * by the states it lives in and is closed or cleared in one place, `enter`, when the machine goes
 * to a state outside them.
 */
@Injectable({ providedIn: 'root' })
export class CrossSessionService implements OnDestroy {
  private readonly pairing = inject(CrossPairingService);
  private readonly devices = inject(CrossDevicesService);
  private readonly auto = inject(CrossAutoConnectService);
  private readonly transfer = inject(CrossTransferService);

  readonly state = signal<SessionState>('idle');
  // requesting
  readonly requestingDevice = signal<CrossDevice | null>(null);
  /**
   * The address the attempt in progress went to, and whether it is elsewhere than the device's trust
   * is stored (a computer there is asked as a new one, without the credential); null without a request.
   */
  readonly requestTarget = signal<{ addr: string; elsewhere: boolean } | null>(null);
  readonly requestCountdown = signal(REQUEST_COUNTDOWN_SECONDS);
  readonly requestModalVisible = signal(false);
  /** Our request refused by the peer: by its user (or hold), or because it was busy; null while it runs. */
  readonly requestRefusal = signal<'refused' | 'busy' | null>(null);
  readonly requestRejected = computed(() => this.requestRefusal() !== null);
  // asked (kept through our own request)
  readonly currentPair = signal<RdpRequestPairInfo | null>(null);
  // connected and ending
  readonly connectedDevice = signal<CrossDevice | null>(null);
  readonly connectedRole = signal<ConnectedRole | null>(null);
  /**
   * Whether the session's peer is the device it names: it proved it (the token this computer issued
   * to it, or the address the device's trust is stored with; a device without trust has nothing to
   * prove). A session with any other computer writes none of that device's records, its edge or its
   * file history, and moves none of its holds.
   */
  readonly peerProved = signal(true);
  /**
   * What the session offers for trusting its device: 'offered' (Trust gives it), or, when the peer
   * proved nothing of a device this computer trusts at another address, that address (trust cannot
   * be given until the user removes that trust: the page says so instead of offering it); null when
   * the device is trusted already or there is no session. Follows the stored records.
   */
  readonly trustOffer = computed((): 'offered' | { elsewhere: string } | null => {
    const device = this.connectedDevice();
    if (!device || device.trusted !== false) return null;
    const key = getDeviceKey(device);
    const verdict = this.devices.decide({ kind: 'trust', key, addr: device.addr, proved: this.peerProved() });
    return verdict.trust === 'give' ? 'offered' : { elsewhere: this.devices.getIncomingTrust(key)?.addr ?? '' };
  });
  readonly disconnectConfirmationVisible = signal(false);
  // every state without a session
  readonly networkChangePromptVisible = signal(false);

  readonly screenPosition = signal<RdpDir>('Right');

  private request: OwnRequest | null = null;
  /** When the page last came to rest (no request, no session, no peer's request waiting). */
  private restSince = Date.now();
  private countdownTimer: ReturnType<typeof setInterval> | null = null;
  /** An automatic request that came before the history was read; answered once it is. */
  private pendingAutomaticPairRequest: RdpRequestPairInfo | null = null;
  /**
   * The notice of an end nobody chose, by device key: it stops being true once a session with that
   * device forms, which closes it.
   */
  private readonly endNotices = new Map<string, string>();
  /** What the current state owns, by name: each is disposed on entering a state outside its own. */
  private readonly owned = new Map<string, { states: readonly SessionState[]; dispose: () => void }>();

  constructor() {
    this.devices.setHooks({
      isPinned: (device) => device === this.requestingDevice() || device === this.connectedDevice(),
      isSessionDevice: (device) => device === this.connectedDevice(),
      sessionDeviceCopied: (copy) => this.connectedDevice.set(copy),
      peerMerged: (device, peer) => this.peerMerged(device, peer),
      scanChanged: () => this.dispatch('ScanChanged'),
      historyAnswered: (atStartup) => this.historyAnswered(atStartup),
      historyFailed: () => {
        const held = this.pendingAutomaticPairRequest;
        this.pendingAutomaticPairRequest = null;
        if (held) this.pairing.reject(held, '本机信任记录读取失败');
      },
    });
  }

  ngOnDestroy(): void {
    for (const { dispose } of this.owned.values()) dispose();
    this.owned.clear();
  }

  // ---- the machine ------------------------------------------------------------------------------

  /** Runs one event through the table; an event the state does not take is dropped. */
  dispatch(event: SessionEvent, payload?: unknown): void {
    const state = this.state();
    const transition = SESSION_TABLE[state][event];
    if (!transition) {
      console.debug(`[跨屏状态] ${state} 不处理 ${event}，已丢弃`);
      return;
    }
    const reaction = this.handlers[transition.run](payload);
    const [target, then] = Array.isArray(reaction) ? reaction : [reaction, undefined];
    if (!transition.to.includes(target)) {
      console.error(`[跨屏状态] ${state} 的 ${event} 不能转到 ${target}`);
      return;
    }
    if (target !== 'stay') this.enter(target === 'rest' ? this.restState() : target);
    then?.();
  }

  /** The state with no session: asked while a peer's request waits, else by the discovery switch. */
  private restState(): SessionState {
    if (this.currentPair()) return 'asked';
    return this.devices.scanning() ? 'discovering' : 'idle';
  }

  private atRest(): boolean {
    return isRest(this.state());
  }

  /** The one place a state is left: whatever it owned and the new state does not is disposed. */
  private enter(next: SessionState): void {
    const previous = this.state();
    if (next === previous) return;
    if (isRest(next) && !isRest(previous)) this.restSince = Date.now();
    this.state.set(next);
    for (const [name, resource] of [...this.owned]) {
      if (resource.states.includes(next)) continue;
      this.owned.delete(name);
      resource.dispose();
    }
    console.debug(`[跨屏状态] ${previous} → ${next}`);
  }

  /** Hands a resource to the machine: it lives in `states` and is disposed on leaving them. */
  private own(name: string, states: readonly SessionState[], dispose: () => void): void {
    this.owned.set(name, { states, dispose });
  }

  /** What each handler of the table does; the table says in which states it runs. */
  private readonly handlers: Record<Handler, (payload: unknown) => Reaction> = {
    switchScan: () => stay(() => this.devices.setScanning(!this.devices.scanning(), { clearList: this.devices.scanning() })),
    stopScan: () => stay(() => this.devices.setScanning(false)),
    refreshScan: () => stay(() => this.devices.setScanning(true, { clearList: true })),
    confirmRescan: () =>
      stay(() => {
        this.networkChangePromptVisible.set(false);
        this.devices.setScanning(true, { clearList: true });
      }),
    dismissRescan: () => stay(() => this.networkChangePromptVisible.set(false)),
    networkChanged: () =>
      stay(() => {
        this.networkChangePromptVisible.set(true);
        this.own('network-prompt', NO_SESSION_STATES, () => this.networkChangePromptVisible.set(false));
      }),
    scanChanged: () => (this.atRest() ? 'rest' : 'stay'),
    startRequest: (payload) => this.startRequest(payload as { device: CrossDevice; automatic: boolean }),
    cancelRequest: () => this.cancelRequest(),
    minimizeRequest: () => stay(() => this.requestModalVisible.set(false)),
    requestConfirmed: (payload) => this.requestConfirmed(payload as RdpConfirmInfo),
    requestRejected: (payload) => this.requestRejectedBy(payload as RdpRejectInfo),
    nextEndpoint: (serial) => this.nextEndpoint(serial as number),
    countdownEnded: (serial) => this.countdownEnded(serial as number),
    peerNewSession: (key) => {
      const device = this.requestingDevice();
      return this.requestRejected() && device && getDeviceKey(device) === key ? 'rest' : 'stay';
    },
    // Withdrawn while pending, discovery stays as the user has it; when the back end had to reset
    // (the session was already made), its reset switched discovery on and the page shows it so.
    requestWithdrawn: (reset) =>
      stay(() => {
        if (reset === true) this.devices.setScanning(true, { command: false });
      }),
    incomingRequest: (payload) => this.incomingRequest(payload as RdpRequestPairInfo),
    incomingRequestWhileConnected: (payload) =>
      stay(() => {
        const request = payload as RdpRequestPairInfo;
        if (request && typeof request.addr === 'string') this.pairing.reject(request, '当前设备正在跨屏中');
      }),
    incomingAccepted: (payload) => this.incomingAccepted(payload as Acceptance),
    incomingRejected: () => {
      this.currentPair.set(null);
      return this.leaveAsked();
    },
    historyAnswered: (atStartup) => this.followHistory(atStartup === true),
    askDisconnect: () => {
      if (this.transfer.activeFileTransferCount() === 0) return this.disconnect();
      this.disconnectConfirmationVisible.set(true);
      this.own('disconnect-question', ['connected'], () => this.disconnectConfirmationVisible.set(false));
      return 'stay';
    },
    confirmDisconnect: () => (this.disconnectConfirmationVisible() ? this.disconnect() : 'stay'),
    dismissDisconnect: () => stay(() => this.disconnectConfirmationVisible.set(false)),
    trust: () => stay(() => this.trustConnectedDevice()),
    trustUpdate: (payload) => stay(() => this.trustUpdate(payload as RdpTrustInfo)),
    sessionEnded: (reason) => this.sessionEnded(String(reason)),
    // The back end's reset switched discovery on: the page shows it so.
    disconnectAnswered: () => {
      this.devices.setScanning(true, { command: false });
      return 'rest';
    },
  };

  // ---- our request ------------------------------------------------------------------------------

  private startRequest({ device, automatic }: { device: CrossDevice; automatic: boolean }): Reaction {
    const key = getDeviceKey(device);
    // An automatic request starts only at rest: never over a peer's request that waits for the user.
    if (automatic && (!this.auto.isEligible(key) || !this.atRest())) {
      console.log('[跨屏配对][自动连接]信任条件或自动连接目标不满足，拒绝发起', device.addr);
      return 'stay';
    }
    // The address the credential is stored with comes first; an automatic request goes nowhere else.
    const home = automatic ? this.devices.credentialEndpoint(device) : undefined;
    if (automatic && !home) {
      console.log('[跨屏配对][自动连接]对端不在信任凭据记录的地址，等待对端发起', device.addr);
      return 'stay';
    }
    const endpoints = home ? [home] : this.devices.requestOrder(device);
    // A request by hand lifts no hold by itself: only the session it may form does.
    if (!automatic) this.auto.noteHoldEvent(key, 'manual_request_started');
    if (endpoints.length) applyEndpoint(device, endpoints[0]);
    const credential = this.devices.credentialFor(key, device.addr);
    const edge = getStoredScreenPosition(device.device_id) ?? 'Right';
    this.screenPosition.set(edge);
    console.log(
      '[跨屏配对][发起方][请求-发送]',
      forConsole(this.devices.localDevice()),
      forConsole(device),
      forConsole({ addr: device.addr, trust_uuid: credential, screen_position: edge }),
    );
    const request: OwnRequest = {
      device,
      credential,
      automatic,
      edge,
      endpoints: endpoints.slice(1),
      serial: 0,
      cancelledSerial: -1,
      attempt: null,
    };
    this.request = request;
    this.requestingDevice.set(device);
    this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
    this.requestRefusal.set(null);
    this.requestModalVisible.set(!automatic);
    this.own('request', ['requesting'], () => {
      this.stopCountdown();
      if (device.status !== ConnectionStatus.Connected) device.status = ConnectionStatus.Disconnected;
      if (this.request === request) this.request = null;
      this.requestingDevice.set(null);
      this.requestTarget.set(null);
      this.requestModalVisible.set(false);
      this.requestRefusal.set(null);
      this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
    });
    return ['requesting', () => this.sendAttempt(request)];
  }

  private sendAttempt(request: OwnRequest): void {
    this.stopCountdown();
    this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
    const serial = ++request.serial;
    const attempt = { serial, sent: null as boolean | null, cancelAnswered: false };
    request.attempt = attempt;
    const failed = () => this.dispatch('AttemptFailed', serial);
    // Each address is asked with the credential only when it is the one the credential is stored with.
    const key = getDeviceKey(request.device);
    request.credential = this.devices.credentialFor(key, request.device.addr);
    this.requestTarget.set({ addr: request.device.addr, elsewhere: !this.devices.isKnownAt(key, request.device.addr) });
    // An attempt the countdown cancelled ends once both its cancel and its send are answered: the
    // send may still be waiting for the history then, and the request may never have left.
    this.pairing.connect(request.device.addr, request.credential, request.automatic, request.edge, (sent) => {
      attempt.sent = sent;
      const cancelled = request.cancelledSerial === serial;
      if (cancelled ? attempt.cancelAnswered : !sent) failed();
    });
    this.countdownTimer = setInterval(() => {
      if (this.requestCountdown() <= 1) {
        this.stopCountdown();
        this.dispatch('CountdownEnded', serial);
      } else {
        this.requestCountdown.update((value) => value - 1);
      }
    }, 1000);
  }

  private stopCountdown(): void {
    if (this.countdownTimer !== null) {
      clearInterval(this.countdownTimer);
      this.countdownTimer = null;
    }
  }

  /** This attempt's time is up: it is cancelled once, then the next endpoint is tried. */
  private countdownEnded(serial: number): Reaction {
    const request = this.request;
    if (!request || serial !== request.serial) return 'stay';
    request.cancelledSerial = serial;
    const attempt = request.attempt;
    // With another address left the next one is asked at once; the last one waits for its send's
    // answer too, so the failure says whether the request ever left.
    this.pairing.cancel(request.device.addr, 'expired', () => {
      if (attempt) attempt.cancelAnswered = true;
      if (attempt?.sent !== null || request.endpoints.length > 0) this.dispatch('AttemptFailed', serial);
    });
    return 'stay';
  }

  private nextEndpoint(serial: number): Reaction {
    const request = this.request;
    if (!request || serial !== request.serial) return 'stay';
    const endpoint = request.endpoints.shift();
    if (endpoint) {
      applyEndpoint(request.device, endpoint);
      this.sendAttempt(request);
      return 'stay';
    }
    // Every endpoint failed. The last one is cancelled unless its countdown did so already; discovery
    // stays as it is (the user may have switched it off meanwhile).
    request.serial++;
    // The last address either never got the request (it was not sent, or the countdown's cancel
    // ended the attempt before it left) or had it for its whole countdown unanswered.
    const cancelled = request.cancelledSerial === serial;
    const unanswered = cancelled && request.attempt?.serial === serial && request.attempt.sent === true;
    if (!cancelled) this.pairing.cancel(request.device.addr, 'unreachable');
    const text = unanswered ? 'cross.notification.no_answer' : 'cross.notification.conn_req_err';
    if (!request.automatic) this.notify('error', 'cross.notification.conn_err_t', text);
    return 'rest';
  }

  /**
   * The user ends our request. After a rejection this only closes the dialog: the back end has
   * nothing pending and a reset would also drop a request the peer made meanwhile.
   */
  private cancelRequest(): Reaction {
    const request = this.request;
    // The user's Cancel of an automatic request holds: no automatic connection with that device
    // again until a session with it is formed by hand.
    if (request?.automatic) this.auto.noteHoldEvent(getDeviceKey(request.device), 'user_cancelled_automatic_request');
    if (!request || this.requestRejected()) return 'rest';
    this.withdraw(request);
    return 'rest';
  }

  /**
   * Withdraws our pending request in the back end. Discovery stays as it is unless the back end had
   * to reset (the request had already become a session), which switches it on.
   */
  private withdraw(request: OwnRequest): void {
    request.serial++;
    request.device.status = ConnectionStatus.Disconnected;
    this.pairing.withdraw(request.device.addr, (reset) => this.dispatch('RequestWithdrawn', reset));
  }

  private requestConfirmed(payload: RdpConfirmInfo): Reaction {
    const request = this.request;
    if (!request || !payload || this.requestRejected()) return 'stay';
    const { device, credential } = request;
    const local = this.devices.localDevice();
    console.log('[跨屏配对][发起方][接受-接收]', ...[local, device, payload, { credential }].map(forConsole));
    if (payload.addr !== device.addr) {
      this.withdraw(request);
      if (!request.automatic) this.notify('error', 'cross.notification.id_err_t', 'cross.notification.trust_id_err');
      return 'rest';
    }
    // The answer belongs to the device the user asked. The id it names is taken only for a device
    // listed without one, and only where it is not another device's trust stored elsewhere.
    if (!device.device_id && payload.device_id && this.devices.isKnownAt(payload.device_id, device.addr)) {
      device.device_id = payload.device_id;
    }
    // A computer that did not prove itself to be the device asked (its trust is stored at another
    // address) gets a session of its own: untrusted, its credential not stored, nothing recorded.
    const verdict = this.devices.decide({
      kind: 'confirmation',
      key: getDeviceKey(device),
      addr: device.addr,
      offered: payload.trust_uuid,
    });
    const known = verdict.write;
    const peer = known
      ? device
      : makeCrossDevice({ device_id: device.device_id, addr: device.addr, name: device.name, os_info: device.os_info });
    if (known && (credential ?? null) !== (payload.trust_uuid ?? null)) console.log('[跨屏配对][发起方][信任凭据已更新]');
    if (verdict.storeCredential) {
      peer.trust_uuid = payload.trust_uuid!;
    } else {
      delete peer.trust_uuid;
    }
    for (const field of ['name', 'os_info', 'session_id', 'screen_resolution'] as const) {
      if (payload[field]) Object.assign(peer, { [field]: payload[field] });
    }
    peer.status = ConnectionStatus.Connected;
    return [
      'connected',
      () => {
        this.startSession(peer, 'active', request.automatic, known);
        // The back end's session peer carries the device's id only when the computer proved it.
        this.pairing.completeConnection(peer, known);
        if (!known) return;
        rememberScreenPosition(peer.device_id, this.screenPosition());
        this.devices.recordConnectionHistory(peer, 'active');
      },
    ];
  }

  private requestRejectedBy(payload: RdpRejectInfo): Reaction {
    const request = this.request;
    if (!request || !payload || this.requestRejected()) return 'stay';
    const { device, credential } = request;
    const local = this.devices.localDevice();
    console.log('[跨屏配对][发起方][拒绝-接收]', ...[local, device, payload, { credential }].map(forConsole));
    if (payload.addr !== device.addr || (credential && payload.trust_uuid !== credential)) {
      console.error('[跨屏配对][发起方][拒绝-校验失败]', forConsole(payload), device.addr, forConsole({ trust_uuid: credential }));
      return 'stay';
    }
    this.stopCountdown();
    request.serial++;
    request.endpoints = [];
    device.status = ConnectionStatus.Disconnected;
    if (request.automatic) {
      // A peer that was busy refused nothing: our automatic requests go on at its announcements.
      const event = holdEventOfRefusal(payload.reason);
      if (!event) {
        console.log('[跨屏配对][自动连接]对端忙，稍后再次发起', device.addr);
        return 'rest';
      }
      const key = getDeviceKey(device);
      const listed = this.devices.scanDevices().find((d) => getDeviceKey(d) === key);
      this.auto.noteHoldEvent(key, event, device.session_id || listed?.session_id || '');
      return 'rest';
    }
    // Busy (in a session, in another pairing, or the requests crossed) is said so: nobody refused.
    this.requestRefusal.set(payload.reason === 'busy' ? 'busy' : 'refused');
    this.requestModalVisible.set(true);
    this.requestCountdown.set(REQUEST_COUNTDOWN_SECONDS);
    return 'stay';
  }

  // ---- the peer's request -----------------------------------------------------------------------

  private incomingRequest(request: RdpRequestPairInfo): Reaction {
    if (!request || typeof request.addr !== 'string') return 'stay';
    if (request.automatic === true) {
      if (!this.devices.connectionHistoryLoaded) {
        this.pendingAutomaticPairRequest = request;
      } else {
        this.answerAutomaticRequest(request);
      }
      return this.leaveAsked();
    }
    if (this.answerByTrust(request)) return this.leaveAsked();
    return this.ask(request);
  }

  /**
   * A request by hand against this computer's trust in its device: with the trust's token it is that
   * device, from any address, and is accepted (true). Without it the window decides. A wrong token
   * withdraws the trust when it came from the address the trust is stored with; from elsewhere it is
   * any computer's request, which claims a device's id that anyone can read in announcements. A
   * request without a token withdraws nothing: the device may be asking an address of ours that its
   * credential is not stored with, which it never sends the token to.
   */
  private answerByTrust(request: RdpRequestPairInfo): boolean {
    const key = getDeviceKey(request);
    const verdict = this.devices.decide({ kind: 'request', key, addr: request.addr, token: request.trust_uuid });
    if (verdict.acceptByTrust) {
      this.acceptPairRequest(request, true, this.devices.getIncomingTrust(key)?.trust_uuid ?? undefined);
      return true;
    }
    if (verdict.withdrawTrust) this.pairing.recordTrustMismatch(request);
    return false;
  }

  /**
   * "asked" lasts as long as the peer's request waits: once it is answered (rejected, or accepted
   * here on trust) the page is at rest. An accepted request's session comes with the back end's
   * confirmation; a refused confirmation leaves the page at rest, not asked.
   */
  private leaveAsked(): Reaction {
    return this.state() === 'asked' && !this.currentPair() ? 'rest' : 'stay';
  }

  /** The confirmation window decides; the page keeps the request while it waits. */
  private ask(request: RdpRequestPairInfo): Reaction {
    this.currentPair.set(request);
    this.own('peer-request', ['requesting', 'asked'], () => this.currentPair.set(null));
    return this.state() === 'requesting' ? 'stay' : 'asked';
  }

  private answerAutomaticRequest(request: RdpRequestPairInfo): void {
    if (this.auto.acceptsIncoming(request)) {
      this.acceptPairRequest(request, true, this.devices.getIncomingTrust(getDeviceKey(request))?.trust_uuid ?? undefined);
    } else {
      this.pairing.reject(request, '双方自动连接设置或相互信任校验失败');
    }
  }

  private acceptPairRequest(request: RdpRequestPairInfo, trusted: boolean, token: string | undefined): void {
    this.currentPair.set(null);
    this.screenPosition.set(request.dir);
    rememberScreenPosition(request.device_id, request.dir);
    this.pairing.accept(request, trusted, token, () =>
      this.dispatch('IncomingConfirmed', { request, trusted, token } satisfies Acceptance),
    );
  }

  private incomingAccepted({ request, trusted, token }: Acceptance): Reaction {
    // The requester is the device it names only by what it proved (our token, or an address the
    // device's trust is stored with). The trust box gives trust only to such a computer; unticked,
    // it withdraws nothing.
    const key = getDeviceKey(request);
    const verdict = this.devices.decide({ kind: 'accept', key, addr: request.addr, token: request.trust_uuid, box: trusted });
    const known = verdict.write;
    if (verdict.trust === 'keep') {
      trusted = true;
      token = this.devices.getIncomingTrust(key)?.trust_uuid ?? undefined;
    } else if (verdict.trust === 'none') {
      trusted = false;
      token = undefined;
    }
    const device = makeCrossDevice({
      device_id: request.device_id || undefined,
      addr: request.addr,
      name: request.name,
      os_info: request.os_info,
      session_id: request.session_id || undefined,
      screen_resolution: request.screen_resolution ?? undefined,
      trusted,
      trust_uuid: token,
      status: ConnectionStatus.Connected,
    });
    if (!token) delete device.trust_uuid;
    return [
      'connected',
      () => {
        this.startSession(device, 'passive', request.automatic === true, known);
        if ((RDP_DIRS as readonly string[]).includes(request.dir)) this.screenPosition.set(request.dir);
        // Any other computer's session writes none of the device's records, its edge included.
        if (!known) return;
        if ((RDP_DIRS as readonly string[]).includes(request.dir)) rememberScreenPosition(request.device_id, request.dir);
        // The trust is stored with the session's address. A request that proved its device (our
        // token) also moves the credential that device issued to us to that address, once the
        // first record is written.
        this.devices.recordConnectionHistory(device, 'passive', () => {
          if (verdict.moveCredential) this.devices.moveCredential(key, request.addr);
        });
      },
    ];
  }

  /** The follow-up of every history answer while there is no session. */
  private followHistory(atStartup: boolean): Reaction {
    const pair = this.currentPair();
    if (pair) this.answerByTrust(pair);
    const held = this.pendingAutomaticPairRequest;
    if (held) {
      this.pendingAutomaticPairRequest = null;
      this.answerAutomaticRequest(held);
      return this.leaveAsked();
    }
    const next = this.leaveAsked();
    if (atStartup && (this.atRest() || next === 'rest') && this.auto.wantsStartupScan()) this.devices.setScanning(true);
    return next;
  }

  private historyAnswered(atStartup: boolean): void {
    // The requesting side's session device is the list's object, changed in place: views follow a copy.
    const device = this.connectedDevice();
    if (device && this.devices.scanDevices().includes(device)) this.replaceConnectedDevice({ ...device });
    this.dispatch('HistoryAnswered', atStartup);
  }

  private peerMerged(device: CrossDevice, peer: PeerClient): void {
    const key = getDeviceKey(device);
    // Only the computer that refused lifts its refusal: our automatic request went to the address
    // the credential is stored with, and only a new session announced from there counts.
    if (peer.addr === this.devices.credentialAddress(key) && this.auto.peerSession(key, peer.session_id)) {
      this.dispatch('PeerNewSession', key);
    }
    this.auto.consider(
      device,
      peer.addr,
      () => (this.atRest() ? this.restSince : null),
      (target) => this.dispatch('StartRequest', { device: target, automatic: true }),
    );
  }

  // ---- the session ------------------------------------------------------------------------------

  private startSession(device: CrossDevice, role: ConnectedRole, automatic: boolean, known: boolean): void {
    this.devices.setScanning(false);
    device.status = ConnectionStatus.Connected;
    this.connectedRole.set(role);
    this.connectedDevice.set(device);
    this.peerProved.set(known);
    // A session made by hand, by either side, lifts the device's hold on automatic connection; an
    // automatic one shows that the peer takes automatic connection again.
    this.noteSessionHoldEvent(device, automatic ? 'automatic_session_formed' : 'manual_session_formed');
    const key = getDeviceKey(device);
    // "Control has ended" is no longer true of this device.
    const notice = this.endNotices.get(key);
    if (notice !== undefined) {
      this.endNotices.delete(key);
      this.pairing.closeNotice(notice);
    }
    this.own('session', SESSION_STATES, () => {
      this.connectedDevice()!.status = ConnectionStatus.Disconnected;
      this.connectedDevice.set(null);
      this.connectedRole.set(null);
      this.transfer.clearRunning();
    });
  }

  /** A hold event of the session's device; none when the peer is not that device (`peerProved`). */
  private noteSessionHoldEvent(device: CrossDevice, event: AutoConnectHoldEvent): void {
    if (this.peerProved()) this.auto.noteHoldEvent(getDeviceKey(device), event);
  }

  /** Our disconnect: the back end ends the session and resets. */
  private disconnect(): Reaction {
    this.disconnectConfirmationVisible.set(false);
    const device = this.connectedDevice();
    // The user chose to end it: automatic connection with the device holds, however the session was made.
    if (device) this.noteSessionHoldEvent(device, 'user_ended_session');
    this.pairing.disconnect(() => this.dispatch('DisconnectAnswered'));
    return 'ending';
  }

  /**
   * The back end reset (its PeerDisconnected): whatever stood ends, and discovery is on again. Only
   * an end a user chose (this side's "local_disconnect", the peer's "peer_disconnect") holds
   * automatic connection; the program's end, a reload, stalled input, a lost network or a request
   * whose time ran out as it was accepted, on either side, never do, and their notice goes once a
   * session with the device forms again.
   */
  private sessionEnded(reason: string): Reaction {
    const device = this.connectedDevice();
    const hold = holdEventOfEnd(reason);
    if (device) this.noteSessionHoldEvent(device, hold);
    // The reset also dropped any pairing, the peer's request included.
    this.currentPair.set(null);
    this.devices.setScanning(true, { command: false });
    if (reason === 'frontend_reload') {
      this.notify('info', 'cross.notification.reload_t', 'cross.notification.reload_reset');
    } else if (device && SESSION_END_TEXTS.has(reason)) {
      const [type, title, text] = SESSION_END_TEXTS.get(reason)!;
      const notice = this.notify(type, title, text);
      if (hold === 'other_session_end') this.keepEndNotice(getDeviceKey(device), notice);
    }
    return 'rest';
  }

  private keepEndNotice(key: string, notice: string): void {
    this.endNotices.delete(key);
    this.endNotices.set(key, notice);
    while (this.endNotices.size > MAX_END_NOTICES) this.endNotices.delete(this.endNotices.keys().next().value!);
  }

  /**
   * The page was loaded again (the shell reloads it when the web process died): whatever session or
   * request the back end still holds is unknown here, so the back end is reset and says so.
   */
  resetAfterReload(): void {
    console.warn('[跨屏状态] 页面重新加载，重置后端的会话状态');
    this.pairing.resetStaleState();
  }

  /** Sets the session's device to a changed copy, in the list too where it held the old one. */
  replaceConnectedDevice(copy: CrossDevice): void {
    const old = this.connectedDevice();
    this.connectedDevice.set(copy);
    if (old) this.devices.replaceInList(old, copy);
  }

  private trustUpdate(payload: RdpTrustInfo): void {
    const device = this.connectedDevice();
    if (!device || !payload || payload.addr !== device.addr || !payload.trust_uuid) return;
    const verdict = this.devices.decide({
      kind: 'trust_update',
      key: getDeviceKey(device),
      addr: device.addr,
      proved: this.peerProved(),
      offered: payload.trust_uuid,
    });
    // A computer that proved nothing keeps its credential to itself: nothing of it is stored.
    if (!verdict.storeCredential) return;
    const copy: CrossDevice = { ...device, trust_uuid: payload.trust_uuid };
    this.replaceConnectedDevice(copy);
    rememberScreenPosition(copy.device_id, this.screenPosition());
    this.devices.recordConnectionHistory(copy, 'active');
  }

  /**
   * Trusts the connected device: issues a new token to it and records the trust. Never for a computer
   * that proved nothing of the device it names: its trust would take that device's place.
   */
  private trustConnectedDevice(): void {
    const device = this.connectedDevice();
    if (!device || device.trusted) return;
    const verdict = this.devices.decide({ kind: 'trust', key: getDeviceKey(device), addr: device.addr, proved: this.peerProved() });
    if (verdict.trust !== 'give') return;
    const token = randomUuid();
    this.pairing.sendTrust(token, () => {
      const current = this.connectedDevice();
      if (!current || current.addr !== device.addr) return;
      const copy: CrossDevice = { ...current, trusted: true, trust_uuid: token };
      this.replaceConnectedDevice(copy);
      rememberScreenPosition(copy.device_id, this.screenPosition());
      this.devices.recordConnectionHistory(copy, 'passive');
    });
  }

  notify(type: 'success' | 'info' | 'warning' | 'error', titleKey: string, textKey: string): string {
    return this.pairing.notify(type, titleKey, textKey);
  }
}
