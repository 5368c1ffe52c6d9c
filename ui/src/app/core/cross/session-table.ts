// The cross-screen page's session life as one table: for each state, the events it takes, what
// handles each and where it may lead. An event missing from a state's row is dropped (one debug
// line); the handler's answer must be one of the row's targets.

/**
 * The states as the user sees them: no discovery (idle), discovery on (discovering), our own
 * request pending (requesting, its "rejected" dialog included), the peer's request waiting for
 * the confirmation window (asked), a session (connected) and our disconnect under way (ending).
 */
export type SessionState = 'idle' | 'discovering' | 'requesting' | 'asked' | 'connected' | 'ending';

/** The back end's events, the user's actions and the answers and timers of our own calls. */
export type SessionEvent =
  // the user
  | 'SwitchScan'
  | 'StopScan'
  | 'RefreshScan'
  | 'StartRequest'
  | 'CancelRequest'
  | 'MinimizeRequest'
  | 'ConfirmRescan'
  | 'DismissRescan'
  | 'Disconnect'
  | 'ConfirmDisconnect'
  | 'DismissDisconnect'
  | 'Trust'
  // the back end
  | 'RequestPair'
  | 'RequestConfirm'
  | 'RequestReject'
  | 'LocalPairAccepted'
  | 'LocalPairRejected'
  | 'TrustUpdate'
  | 'PeerDisconnected'
  | 'NetworkChanged'
  // our calls' answers, our timers and the device list
  | 'AttemptFailed'
  | 'CountdownEnded'
  | 'IncomingConfirmed'
  | 'DisconnectAnswered'
  | 'ScanChanged'
  | 'PeerNewSession'
  | 'RequestWithdrawn'
  | 'HistoryAnswered';

/**
 * Where a handler may lead: a state, "stay" (no change) or "rest", which is the state with no
 * session: asked while a peer's request waits, else discovering or idle by the discovery switch.
 */
export type Target = SessionState | 'stay' | 'rest';

/** The handlers of the session service, by name. */
export type Handler =
  | 'switchScan'
  | 'stopScan'
  | 'refreshScan'
  | 'startRequest'
  | 'cancelRequest'
  | 'minimizeRequest'
  | 'confirmRescan'
  | 'dismissRescan'
  | 'askDisconnect'
  | 'confirmDisconnect'
  | 'dismissDisconnect'
  | 'trust'
  | 'incomingRequest'
  | 'incomingRequestWhileConnected'
  | 'requestConfirmed'
  | 'requestRejected'
  | 'incomingAccepted'
  | 'incomingRejected'
  | 'trustUpdate'
  | 'sessionEnded'
  | 'networkChanged'
  | 'nextEndpoint'
  | 'countdownEnded'
  | 'disconnectAnswered'
  | 'scanChanged'
  | 'peerNewSession'
  | 'requestWithdrawn'
  | 'historyAnswered';

export interface Transition {
  run: Handler;
  to: readonly Target[];
}

const t = (run: Handler, ...to: Target[]): Transition => ({ run, to });

/** What the discovery controls do wherever there is no session. */
const DISCOVERY_CONTROLS = {
  SwitchScan: t('switchScan', 'stay'),
  StopScan: t('stopScan', 'stay'),
  RefreshScan: t('refreshScan', 'stay'),
  ConfirmRescan: t('confirmRescan', 'stay'),
  DismissRescan: t('dismissRescan', 'stay'),
  NetworkChanged: t('networkChanged', 'stay'),
  ScanChanged: t('scanChanged', 'rest', 'stay'),
  // The answer to our withdrawn request: discovery is shown as the back end has it after the
  // withdrawal (never during a session).
  RequestWithdrawn: t('requestWithdrawn', 'stay'),
  // A waiting request the history shows trusted is accepted: asked has nothing left to wait for.
  HistoryAnswered: t('historyAnswered', 'stay', 'rest'),
} as const;

/** At rest (idle or discovering): nothing of ours is pending. */
const AT_REST = {
  ...DISCOVERY_CONTROLS,
  StartRequest: t('startRequest', 'requesting', 'stay'),
  RequestPair: t('incomingRequest', 'asked', 'stay'),
  LocalPairAccepted: t('incomingAccepted', 'connected'),
  IncomingConfirmed: t('incomingAccepted', 'connected'),
  PeerDisconnected: t('sessionEnded', 'rest'),
} as const;

export const SESSION_TABLE: Record<SessionState, Partial<Record<SessionEvent, Transition>>> = {
  idle: AT_REST,
  discovering: AT_REST,
  requesting: {
    ...DISCOVERY_CONTROLS,
    ScanChanged: t('scanChanged', 'stay'),
    CancelRequest: t('cancelRequest', 'rest'),
    MinimizeRequest: t('minimizeRequest', 'stay'),
    RequestConfirm: t('requestConfirmed', 'connected', 'rest', 'stay'),
    RequestReject: t('requestRejected', 'stay', 'rest'),
    AttemptFailed: t('nextEndpoint', 'stay', 'rest'),
    CountdownEnded: t('countdownEnded', 'stay'),
    PeerNewSession: t('peerNewSession', 'stay', 'rest'),
    // The peer's own request is kept until ours ends (then the page is asked) or it is answered.
    RequestPair: t('incomingRequest', 'stay'),
    LocalPairAccepted: t('incomingAccepted', 'connected'),
    LocalPairRejected: t('incomingRejected', 'stay'),
    IncomingConfirmed: t('incomingAccepted', 'connected'),
    PeerDisconnected: t('sessionEnded', 'rest'),
  },
  asked: {
    ...DISCOVERY_CONTROLS,
    ScanChanged: t('scanChanged', 'stay'),
    StartRequest: t('startRequest', 'requesting', 'stay'),
    RequestPair: t('incomingRequest', 'asked', 'stay', 'rest'),
    LocalPairAccepted: t('incomingAccepted', 'connected'),
    LocalPairRejected: t('incomingRejected', 'rest'),
    IncomingConfirmed: t('incomingAccepted', 'connected'),
    PeerDisconnected: t('sessionEnded', 'rest'),
  },
  connected: {
    Disconnect: t('askDisconnect', 'ending', 'stay'),
    ConfirmDisconnect: t('confirmDisconnect', 'ending', 'stay'),
    DismissDisconnect: t('dismissDisconnect', 'stay'),
    Trust: t('trust', 'stay'),
    TrustUpdate: t('trustUpdate', 'stay'),
    RequestPair: t('incomingRequestWhileConnected', 'stay'),
    PeerDisconnected: t('sessionEnded', 'rest'),
  },
  ending: {
    // The peer's token may come while our disconnect is still sending: it is our credential for the
    // next request, as in a session.
    TrustUpdate: t('trustUpdate', 'stay'),
    RequestPair: t('incomingRequestWhileConnected', 'stay'),
    DisconnectAnswered: t('disconnectAnswered', 'rest'),
    PeerDisconnected: t('sessionEnded', 'rest'),
  },
};

/** The states a resource lives in when it lives through a whole session. */
export const SESSION_STATES: readonly SessionState[] = ['connected', 'ending'];
/** The states without a session. */
export const NO_SESSION_STATES: readonly SessionState[] = ['idle', 'discovering', 'requesting', 'asked'];
