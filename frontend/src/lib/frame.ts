// The frame's controller: boot, global state, the server loader, the orphan
// check, launch gates, polls, window visibility and the backend's events.
import { normalizeError, type AppError } from './apperror';
import type { Backend } from './backend';
import { NetworkNotices, type Notice, type RetryAction } from './notices';
import { errorText, helpArticle } from './errors';
import { bindTexts, loadLanguage, normalizeLanguage, routingStatusName, routingStatusText } from './i18n';
import { LaunchGate, ScopedStorage, Store } from './store';
import { ConnectControl } from './connect';
import type { InAppRoute } from './links';
import { activeNodeKind, cycleName, eligible, readShown, reminderIdentity, timerRuns } from './quota';
import type { FollowingController, Trigger } from './diagnostics';
import type {
  AppConfigOutput, ConnectionModeOutput, ConnectProgress, CurrentConnectionOutput, DeviceOutput, LaunchContextOutput, NetworkStatusOutput,
  OrphanTunnelOutput, Preferences, RecoveryStatusOutput, RoutingPreferencesOutput, ServerListOutput, ServerOutput, SessionOutput,
  SessionStateOutput, TrafficStateOutput, UserProfileOutput,
} from '../generated/records';

type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

export type BootState = 'booting' | 'ready' | 'failed' | 'loginRequired' | 'forcedUpdate' | 'maintenance';
export type Tab = 'home' | 'servers' | 'account';

export interface Toast { message: string; article?: number; checkoutProcessing: boolean; seq: number }

export const DEFAULT_SETTINGS = {
  killSwitchEnabled: false, allowLANEnabled: true, allowLANExplicit: false, keepConnectedEnabled: true, keepConnectedExplicit: false,
  autoReconnectEnabled: true, launchAtLoginEnabled: false, connectOnLaunchEnabled: false, notificationsEnabled: true,
  diagnosticLogsEnabled: false, dnsOption: 'default', preferredProtocol: 'auto', language: 'en',
};

export const emptyServerList = (): ServerListOutput => ({
  sections: [],
  networkAccess: { present: false, allowed: true, independentNodesAllowed: true, sharedNodesAllowed: false, upgradePromptRequired: false },
  quickConnect: { useAutoConnect: false, rule: 0 }, fetchedAt: '', legacy: false, freeSharedNodesEnabled: false,
  connectionMode: '', autoSelectAvailable: false,
});

const FLAG_NAMES = ['diagnosticsUploadEnabled', 'keepConnectedEnabled', 'speedTestEnabled', 'routingEnabled', 'referralEnabled',
  'rewardedAdsEnabled', 'stripeDirectAppCheckoutEnabled', 'stripeGuestCheckoutEnabled', 'stripeCustomerPortalEnabled', 'cryptoPaymentEnabled',
  'lifetimePlanEnabled', 'freeSharedNodesEnabled', 'regionalSharedNodeQualityEnabled', 'connectionOwnershipEnabled', 'growthCampaignsEnabled',
  'inAppGrowthEnabled', 'welcomeGiftEnabled', 'dedicatedNodesEnabled', 'present'] as const;

export function featureFlags(config: Json): Record<string, boolean> {
  const src = config?.features ?? config?.featureFlags ?? config?.flags;
  const out: Record<string, boolean> = { freeTrafficQuotaEnabled: true };
  for (const f of FLAG_NAMES) out[f] = false;
  if (src && typeof src === 'object') {
    for (const [k, v] of Object.entries(src)) if (typeof v === 'boolean') out[k] = v;
    out.present = true;
  }
  return out;
}

export interface FrameState {
  bootState: BootState;
  startupMessage: string;
  startupError: AppError | undefined;
  tab: Tab;
  config: AppConfigOutput | undefined;
  flags: Record<string, boolean>;
  version: string;
  launchContext: LaunchContextOutput | undefined;
  session: SessionOutput | undefined;
  sessionState: SessionStateOutput | undefined;
  connectionState: string;
  /** Whether the connection state is an answer (the initial "disconnected" is not): until then the page shows its booting state. */
  connectionKnown: boolean;
  connectBusy: boolean;
  connectedSince: number | undefined;
  /** The last stop did not take the tunnel down (no answer or an error). */
  stopFailed: boolean;
  traffic: { bytesSent: number; bytesRecv: number };
  trafficState: TrafficStateOutput | null | undefined;
  profile: UserProfileOutput | undefined;
  recovery: Partial<RecoveryStatusOutput>;
  progress: ConnectProgress | undefined;
  mode: 'auto' | 'manual';
  selectedNodeId: string;
  currentConnection: CurrentConnectionOutput | undefined;
  connectedNodeId: string;
  connectedAuto: boolean;
  servers: ServerListOutput;
  serversLoading: boolean;
  serversFailed: boolean;
  settings: typeof DEFAULT_SETTINGS & Record<string, unknown>;
  routing: Partial<RoutingPreferencesOutput>;
  reporting: Preferences | undefined;
  serviceUnavailable: boolean;
  notice: Notice | undefined;
  noticeDisplayed: boolean;
  orphanNotice: 'cleaned' | 'failed' | undefined;
  sheet: string | undefined;
  paywallContext: string;
  unreadCount: number;
  toast: Toast | undefined;
  windowVisible: boolean;
  launchReady: boolean;
  updateLater: boolean;
  welcomeGift: Json;
  devices: { devices: DeviceOutput[]; deviceCount: number; deviceLimit: number };
  devicesLoading: boolean;
  devicesError: string;
  repairing: boolean;
  diagnosticsReady: boolean;
  settingsBusy: boolean;
  reportingBusy: boolean;
  reportingError: string;
}

export interface Clock {
  now(): number; // monotonic milliseconds
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
}

export interface FrameDeps {
  backend: Backend;
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | undefined;
  clock?: Clock;
  hash?: string;
  replaceHash?: (hash: string) => void;
  documentVisible?: () => boolean;
  /** The version known before boot reads it (the shell serves it in the document). */
  initialVersion?: string;
  /** Wall-clock milliseconds, for the connected-since time. */
  wallNow?: () => number;
}

/** The version the shell writes into the document, so that the first frame shows it (empty when served elsewhere). */
export function documentVersion(): string {
  if (typeof document === 'undefined') return '';
  return document.querySelector('meta[name="zelmar-version"]')?.getAttribute('content')?.trim() ?? '';
}

/** The milliseconds of a recorded start time; undefined when missing, unreadable or the zero time. */
export function recordedStart(startedAt: unknown): number | undefined {
  if (typeof startedAt !== 'string' || startedAt === '') return undefined;
  const t = new Date(startedAt).getTime();
  return Number.isFinite(t) && t > 0 ? t : undefined;
}

const systemClock: Clock = {
  now: () => (typeof performance !== 'undefined' ? performance.now() : Date.now()),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const tabFromHash = (hash: string | undefined): Tab =>
  hash === '#servers' ? 'servers' : hash === '#account' ? 'account' : 'home';

const isShared = (n: ServerOutput | undefined) => n?.category === 'free_shared' || n?.shared === true;
export const allNodes = (list: ServerListOutput | undefined): ServerOutput[] => (list?.sections ?? []).flatMap((s) => s?.servers ?? []);
const findNode = (list: ServerListOutput | undefined, id: string) => (id ? allNodes(list).find((n) => n?.id === id) : undefined);
const selectable = (n: ServerOutput | undefined) => !!n && !n.locked && n.access?.allowed !== false;

/** A named point of the boot on the page's performance timeline (the shell's benchmarks read them). */
function mark(name: string) {
  try { performance.mark(name); } catch { /* no performance timeline */ }
}

/**
 * Runs fn once the window has drawn what the page shows now (the next frame,
 * or a tenth of a second when no frame comes, as in a hidden window); outside
 * a browser at once.
 */
function afterDrawn(fn: () => void) {
  if (typeof requestAnimationFrame !== 'function' || typeof document === 'undefined') return fn();
  let done = false;
  const run = () => { if (!done) { done = true; fn(); } };
  const fallback = setTimeout(run, 100);
  requestAnimationFrame(() => setTimeout(() => { clearTimeout(fallback); run(); }, 0));
}

/** A poll: one round at a time, the next one a period after the previous round ended. */
class Periodic {
  private handle: unknown;
  private generation = 0;
  constructor(private readonly clock: Clock, private readonly ms: number, private readonly round: () => Promise<void> | void) {}
  /** (Re)starts the poll; a round running now finishes but schedules nothing. */
  start(initialDelay = this.ms) {
    this.stop();
    this.schedule(this.generation, initialDelay);
  }
  stop() {
    this.generation++;
    if (this.handle !== undefined) this.clock.clearTimeout(this.handle);
    this.handle = undefined;
  }
  private schedule(generation: number, ms: number) {
    this.handle = this.clock.setTimeout(async () => {
      this.handle = undefined;
      try { await this.round(); } catch (e) { console.error('poll failed', e); }
      if (generation === this.generation) this.schedule(generation, this.ms);
    }, ms);
  }
}

/** Whether two answers of the backend are the same record (its JSON texts match). */
export function sameRecord(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  try { return JSON.stringify(a) === JSON.stringify(b); } catch { return false; }
}

/** Whether a progress record shows a connect running: its phase is set and neither "idle" nor "failed" (a client
 * that has not connected since it started answers the zero record, phase empty, e.g. over a tunnel it restored). */
export function connectRunning(progress: ConnectProgress | undefined): boolean {
  return !!progress?.phase && progress.phase !== 'idle' && progress.phase !== 'failed';
}

export class FrameController {
  readonly store: Store<FrameState>;
  readonly notices: NetworkNotices;
  readonly storage: ScopedStorage;
  readonly backend: Backend;
  readonly clock: Clock;
  readonly control: ConnectControl;
  private bootToken = 0;
  private revision = 0;
  private identity = '';
  private loadCounter = 0;
  private firstCheckDone = false;
  private emptyRetry: unknown;
  private toastTimer: unknown;
  private toastSeq = 0;
  private autoReconnectOff = false;
  private exhaustedMarked = false;
  private previousState = 'disconnected';
  private hiddenMark = false;
  private launchPlanTaken = false;
  private launchPlan: Json;
  private welcomeHandled = new Set<string>();
  private welcomeAcked = new Set<string>();
  private welcomeAcking = new Set<string>();
  private guestLoop: unknown;
  private guestLoopRunning = false;
  readonly readyGate = new LaunchGate();
  readonly promptGate = new LaunchGate();
  private polls: Periodic[] = [];
  private recoveryPoll: Periodic;
  private statePoll: Periodic;
  private unsubscribers: (() => void)[] = [];
  /** Checkout and deep-link check of the commercial screens; replaced by them. */
  checkoutForegroundCheck: () => Promise<void> | void = () => undefined;
  /** Opens the plans sheet; replaced by the commercial screens. */
  openPaywall: (context: string, trigger: string) => void = (context) => this.store.set({ sheet: 'plans', paywallContext: context });
  /** The login sheet's sign-in completed; the commercial screens replace it (the plans sheet or portal may follow). */
  loginCompleted: () => void = () => this.store.set({ sheet: undefined });
  /** Forgets the shown checkout and its confirmation; replaced by the commercial screens. */
  clearCheckout: () => void = () => undefined;
  /** The diagnostics and feedback controller, loaded after start. */
  diagnostics: FollowingController | undefined;
  private stopped = false;
  /** The connect control's reconnect; replaced by the home screen. */
  reconnect: (auto: boolean, nodeId: string) => Promise<unknown> = (auto, nodeId) => this.control.autoReconnect(auto, nodeId);

  constructor(private readonly deps: FrameDeps) {
    this.backend = deps.backend;
    this.clock = deps.clock ?? systemClock;
    this.storage = new ScopedStorage(deps.storage);
    this.store = new Store<FrameState>({
      bootState: 'booting', startupMessage: '', startupError: undefined, tab: tabFromHash(deps.hash), config: undefined,
      flags: featureFlags(undefined), version: deps.initialVersion || '0.0.0', launchContext: undefined, session: undefined, sessionState: undefined,
      connectionState: 'disconnected', connectionKnown: false, connectBusy: false, connectedSince: undefined, stopFailed: false, traffic: { bytesSent: 0, bytesRecv: 0 },
      trafficState: undefined, profile: undefined, recovery: { recovering: false, stabilityHintVisible: false, failed: false },
      progress: undefined, mode: 'auto', selectedNodeId: '', currentConnection: undefined, connectedNodeId: '', connectedAuto: false,
      servers: emptyServerList(), serversLoading: true, serversFailed: false, settings: { ...DEFAULT_SETTINGS }, routing: {
        mode: 'global', selectedTemplateId: 'builtin.smart-routing', userRules: [] },
      reporting: undefined, serviceUnavailable: false, notice: undefined, noticeDisplayed: false, orphanNotice: undefined,
      sheet: undefined, paywallContext: 'default', unreadCount: 0, toast: undefined,
      windowVisible: deps.documentVisible ? deps.documentVisible() : true, launchReady: false, updateLater: false, welcomeGift: undefined,
      devices: { devices: [], deviceCount: 0, deviceLimit: 1 }, devicesLoading: false, devicesError: '', repairing: false,
      diagnosticsReady: false, settingsBusy: false, reportingBusy: false, reportingError: '',
    });
    this.notices = new NetworkNotices({
      now: () => this.clock.now(),
      getNetworkStatus: () => this.backend.getNetworkStatus(),
      validateNetworkRecovery: () => this.backend.validateNetworkRecovery(),
      reportNetworkError: (c, t, s, r) => this.backend.reportNetworkError(c, t, s, r),
      onChange: (notice, displayed) => this.store.set({ notice, noticeDisplayed: displayed }),
    });
    this.control = new ConnectControl(this);
    this.recoveryPoll = new Periodic(this.clock, 500, () => this.recoveryRound());
    this.statePoll = new Periodic(this.clock, 2500, () => this.connectionStateRound());
  }

  get state() { return this.store.get(); }
  get language() { return normalizeLanguage(this.state.settings.language); }
  t = (key: string, params?: Record<string, unknown>) => bindTexts(this.state.settings.language)(key, params as never);

  // Start and stop.

  start() {
    const trafficRound = async () => {
      const s = await this.backend.getTrafficStats().catch(() => undefined);
      const traffic = { bytesSent: Number(s?.bytesSent) || 0, bytesRecv: Number(s?.bytesRecv) || 0 };
      const was = this.state.traffic;
      // Equal counters change nothing: the interface is not drawn again for them.
      if (traffic.bytesSent !== was.bytesSent || traffic.bytesRecv !== was.bytesRecv) this.store.set({ traffic });
    };
    // Apart, so that a traffic read held up by the daemon never holds up the network status (and its notice).
    this.polls = [
      new Periodic(this.clock, 1000, trafficRound),
      new Periodic(this.clock, 1000, () => this.notices.watchRound()),
    ];
    for (const p of this.polls) p.start();
    this.recoveryPoll.start();
    const on = (name: string, fn: (d: Json) => void) => this.unsubscribers.push(this.backend.on(name, fn));
    on('app:window-shown', () => { this.readyGate.openGate(); this.promptGate.openGate(); this.refreshGates(); });
    on('checkout:foreground', () => this.foreground(false));
    on('checkout:return', () => this.checkoutForegroundCheck());
    on('tray:upgrade', () => this.openPaywall('default', 'tray_upgrade'));
    on('tray:recent-server', (d) => {
      if (d?.action === 'locked') this.openPaywall('default', 'locked_server');
      else if (d?.action === 'unavailable') {
        this.showToast(this.t('servers.noFreeCountry'));
        if (this.state.servers?.autoSelectAvailable) this.control.raisePrompt();
      }
    });
    on('diagnostics:open', () => this.openDiagnostics('user'));
    on('app:open-failed', () => this.showToast(this.t('subscription.browserFailed')));
    on('windows:WindowHide', () => { this.hiddenMark = true; this.refreshVisibility(); });
    on('windows:WindowMinimise', () => { this.hiddenMark = true; this.refreshVisibility(); });
    on('windows:WindowShow', () => { this.hiddenMark = false; this.refreshVisibility(); });
    on('windows:WindowUnMinimise', () => { this.hiddenMark = false; this.refreshVisibility(); });
    this.store.subscribe(() => this.afterChange());
    void this.initLaunch();
    void this.boot(++this.bootToken);
  }

  /** Loads the diagnostics controller once the first boot has ended (off the start's path); it follows the identity from then on. */
  private diagnosticsLoading = false;
  private async loadDiagnostics() {
    if (this.diagnosticsLoading) return;
    this.diagnosticsLoading = true;
    let followFrame: typeof import('./diagnostics').followFrame;
    try { ({ followFrame } = await import('./diagnostics')); } catch (e) {
      this.diagnosticsLoading = false; // a later boot tries again
      console.error('diagnostics failed to load', e);
      return;
    }
    if (!this.stopped) this.diagnostics = followFrame(this);
    this.store.set({ diagnosticsReady: true });
  }

  openDiagnostics(trigger: Trigger) { this.diagnostics?.open(trigger); }
  openFeedback() { this.diagnostics?.openFeedback(); }

  /** Drops running boots and server loads: their answers are no longer applied. */
  abandonLoads() { this.bootToken++; this.loadCounter++; }

  /** The account identity as the identity rule sees it. */
  get identityKey() { return this.identity; }
  /** Moves with every new account identity; answers read under an older one are dropped. */
  get accountRevision() { return this.revision; }

  stop() {
    this.bootToken++;
    for (const p of [...this.polls, this.recoveryPoll, this.statePoll]) p.stop();
    for (const u of this.unsubscribers) u();
    if (this.guestLoop !== undefined) this.clock.clearTimeout(this.guestLoop);
    this.stopped = true;
    this.diagnostics?.unfollow();
  }

  // Reacting to state changes: restarting polls and the triggers that follow state.

  private last: Partial<FrameState> & { keys?: string } = {};
  private afterChange() {
    const s = this.state;
    const recoveryKey = `${s.connectBusy}|${s.bootState}|${s.settings.language}`;
    if (this.last.keys !== undefined && recoveryKey !== this.last.keys) this.recoveryPoll.start();
    this.last.keys = recoveryKey;
    const stateKey = [s.bootState, s.connectionState, s.settings.language, s.selectedNodeId, s.connectedNodeId, s.mode,
      s.servers?.autoSelectAvailable, s.connectBusy, s.flags.keepConnectedEnabled].join('|');
    if (stateKey !== (this as Json)._stateKey) {
      (this as Json)._stateKey = stateKey;
      if (s.bootState === 'ready') {
        this.previousState = s.connectionState;
        this.statePoll.start();
      } else this.statePoll.stop();
    }
    if (s.bootState !== this.last.bootState) {
      const was = this.last.bootState;
      this.last.bootState = s.bootState;
      if (s.bootState === 'ready' && was !== 'ready') {
        void this.checkoutForegroundCheck();
      }
      if (s.bootState !== 'booting') {
        this.maybeLaunchConnect();
        // Off the first frame of the screen the boot ended on.
        afterDrawn(() => void this.loadDiagnostics());
      }
    }
    if (s.connectionState !== this.last.connectionState) {
      const before = this.last.connectionState;
      this.last.connectionState = s.connectionState;
      // Any writer but the initial value knows the state.
      if (before !== undefined && !s.connectionKnown) this.store.set({ connectionKnown: true });
      this.notices.connectionStateChanged(s.connectionState);
      if (s.connectionState === 'connecting' || (s.connectionState === 'connected' && s.currentConnection)) {
        if (s.orphanNotice) this.store.set({ orphanNotice: undefined });
      }
      // The tunnel went down or a new one starts: a failed stop is history.
      if ((s.connectionState === 'disconnected' || s.connectionState === 'connecting') && s.stopFailed) this.store.set({ stopFailed: false });
      if (s.connectionState === 'connected' && s.connectedSince === undefined) {
        const recorded = this.recordedConnectionStart();
        this.sinceFromRecord = recorded !== undefined;
        this.store.set({ connectedSince: recorded ?? this.wallNow() });
      }
      // A stop under way or one that failed leaves the tunnel up: its time keeps counting.
      const tunnelUp = s.connectionState === 'connected' || s.connectionState === 'connecting'
        || s.connectionState === 'disconnecting' || this.state.stopFailed;
      if (!tunnelUp) {
        this.sinceFromRecord = false;
        if (this.state.connectedSince !== undefined) this.store.set({ connectedSince: undefined });
      }
    }
    const now = this.state;
    if (now.connectionKnown && !this.sinceFromRecord && (now.connectionState === 'disconnected' || now.connectionState === 'failed') && !now.stopFailed) {
      this.tunnelDownAt = this.wallNow();
    }
    // The time counts from the connection's recorded start once the record is read (a tunnel kept over a
    // relaunch has run since before this page).
    if (!this.sinceFromRecord && this.state.connectionState === 'connected' && this.state.connectedSince !== undefined) {
      const recorded = this.recordedConnectionStart();
      if (recorded !== undefined) {
        this.sinceFromRecord = true;
        this.store.set({ connectedSince: recorded });
      }
    }
    if (s.profile !== this.last.profile || s.bootState !== (this.last as Json)._giftBoot) {
      this.last.profile = s.profile;
      (this.last as Json)._giftBoot = s.bootState;
      const owner = s.profile?.id;
      if (s.welcomeGift && owner !== s.welcomeGift.profileId) this.store.set({ welcomeGift: undefined });
      this.welcomeGiftDecision();
    }
    // Keys are stored before acting: the actions change the store, which calls back here.
    const routingKey = s.bootState === 'ready' ? `${s.connectionState}|${s.sheet}|${s.flags.routingEnabled}` : undefined;
    const lastRouting = (this.last as Json)._routingKey;
    (this.last as Json)._routingKey = routingKey;
    if (routingKey !== undefined && lastRouting !== undefined && routingKey !== lastRouting) void this.readRouting();
    const devicesKey = s.bootState === 'ready' && s.tab === 'account' ? `${this.revision}` : undefined;
    const lastDevices = (this.last as Json)._devicesKey;
    (this.last as Json)._devicesKey = devicesKey;
    if (devicesKey !== undefined && devicesKey !== lastDevices) void this.loadDevices();
    this.refreshGuestLoop();
    this.planQuotaTimer();
  }

  /** The connection record to show in the same frame as a state that turns "connected", so the time and the
   * server are the tunnel's own from the first frame that calls it protected. */
  private async recordFor(state: string | undefined): Promise<Partial<FrameState>> {
    if (state !== 'connected' || this.state.connectionState === 'connected') return {};
    const cur: CurrentConnectionOutput | undefined = await this.backend.getCurrentConnection().catch(() => undefined);
    if (!cur?.nodeId) return {};
    const since = this.startOf(cur, cur.nodeId);
    return { connectedNodeId: cur.nodeId, currentConnection: sameRecord(cur, this.state.currentConnection) ? this.state.currentConnection : cur,
      connectedAuto: !!cur.autoSelect, ...(since !== undefined ? { connectedSince: since } : {}) };
  }

  private sinceFromRecord = false;
  private tunnelDownAt: number | undefined;
  private wallNow() { return this.deps.wallNow ? this.deps.wallNow() : Date.now(); }

  /** The start of the connected node's record; a record older than the last time this page saw the tunnel down
   * belongs to an earlier tunnel and does not count. */
  private recordedConnectionStart(): number | undefined {
    return this.startOf(this.state.currentConnection, this.state.connectedNodeId);
  }

  private startOf(cur: CurrentConnectionOutput | undefined, connectedNodeId: string): number | undefined {
    if (!cur?.nodeId || (connectedNodeId && cur.nodeId !== connectedNodeId)) return undefined;
    const start = recordedStart(cur.startedAt);
    if (start === undefined || (this.tunnelDownAt !== undefined && start < this.tunnelDownAt)) return undefined;
    return Math.min(start, this.wallNow());
  }

  // Traffic-state timer: while connected to a metered node with quota reminders
  // active, GetTrafficState every 60 seconds, one fetch at a time.

  private quotaTimer: unknown;
  private quotaPlanKey = '';
  private quotaLastFetch = 0;
  private quotaFetching = false;

  /** The timer's plan as a key (account, node, session), or undefined when it stops. */
  quotaPlan(): string | undefined {
    const s = this.state;
    const identity = reminderIdentity({ bootState: s.bootState, sessionState: s.sessionState, session: s.session, profile: s.profile, trafficFromSession: !!s.trafficState });
    if (!identity) return undefined;
    const kind = activeNodeKind(s.currentConnection?.nodeId === s.connectedNodeId ? s.currentConnection : findNode(s.servers, s.connectedNodeId));
    const ok = eligible({ trafficState: s.trafficState, premium: !!s.profile?.isPremium, quotaFlag: s.flags.freeTrafficQuotaEnabled !== false, trafficExceeded: !!s.recovery?.trafficExceeded });
    const key = `quotaReminder.${identity}`;
    const shown = readShown(this.storage.get(key))[cycleName(s.trafficState, new Date())] ?? [];
    if (!timerRuns({ connectionState: s.connectionState, nodeKind: kind, scope: key, eligible: ok, shown90: shown.includes(90) })) return undefined;
    return [identity, s.connectedNodeId, kind, this.revision, s.sessionState?.generation ?? ''].join('|');
  }

  private planQuotaTimer() {
    const plan = this.quotaPlan() ?? '';
    if (plan === this.quotaPlanKey) return;
    this.quotaPlanKey = plan;
    if (this.quotaTimer !== undefined) this.clock.clearTimeout(this.quotaTimer);
    this.quotaTimer = undefined;
    if (!plan) return;
    this.quotaLastFetch = this.clock.now();
    this.scheduleQuotaFetch(60_000);
  }

  private scheduleQuotaFetch(ms: number) {
    if (this.quotaTimer !== undefined) this.clock.clearTimeout(this.quotaTimer);
    const plan = this.quotaPlanKey;
    this.quotaTimer = this.clock.setTimeout(() => { this.quotaTimer = undefined; void this.quotaFetch(plan); }, Math.max(0, ms));
  }

  private async quotaFetch(plan: string) {
    if (this.quotaFetching || plan !== this.quotaPlanKey) return;
    this.quotaFetching = true;
    try {
      const ts = await this.backend.getTrafficState().catch(() => undefined);
      if (ts && plan === this.quotaPlanKey && this.quotaPlan() === plan) this.store.set({ trafficState: ts });
    } finally {
      this.quotaFetching = false;
      this.quotaLastFetch = this.clock.now();
      if (plan === this.quotaPlanKey) this.scheduleQuotaFetch(60_000);
    }
  }

  /** The window became visible: an overdue fetch runs at once, otherwise the wait is planned again. */
  private wakeQuotaTimer() {
    if (!this.quotaPlanKey || this.quotaFetching) return;
    this.scheduleQuotaFetch(60_000 - (this.clock.now() - this.quotaLastFetch));
  }

  // In-app links.

  /** Follows a route of an in-app link. */
  followInAppRoute(route: InAppRoute) {
    const p = this.state.profile;
    if (route.to === 'paywall' && !p?.isPremium && !p?.isLifetime) {
      this.selectTab('account');
      this.openPaywall('default', route.trigger);
      return;
    }
    this.store.set({ sheet: undefined });
    this.selectTab(route.to === 'home' ? 'home' : 'account');
  }

  // Tabs.

  selectTab(tab: Tab) {
    if (this.state.bootState !== 'ready') return;
    this.deps.replaceHash?.(tab === 'home' ? '#' : `#${tab}`);
    const was = this.state.tab;
    this.store.set({ tab });
    if (was !== tab) this.tabBecame(tab);
  }

  private tabBecame(tab: Tab) {
    if (this.state.bootState !== 'ready') return;
    if (tab === 'home' || tab === 'servers') void this.orphanCheck(this.firstCheckDone ? tab : 'cold_start');
    if (tab === 'servers') void this.loadServers(false, true, 'page_navigation');
  }

  // Toast.

  showToast(message: string, article?: number) {
    if (this.toastTimer !== undefined) this.clock.clearTimeout(this.toastTimer);
    this.toastTimer = undefined;
    if (!message) { this.store.set({ toast: undefined }); return; }
    const checkoutProcessing = article === 75 && message === this.t('toast.checkoutProcessing');
    this.store.set({ toast: { message, article, checkoutProcessing, seq: ++this.toastSeq } });
    this.toastTimer = this.clock.setTimeout(() => { this.toastTimer = undefined; this.store.set({ toast: undefined }); }, article !== undefined ? 12_000 : 2_400);
  }

  /** A user action failed: a network notice when it presents as one, else a toast. */
  actionFailed(failure: unknown, retry?: RetryAction, context?: 'connect' | 'otp') {
    if (this.notices.present(failure, { retry })) return;
    this.showToast(errorText(failure, this.t), helpArticle(failure, context));
  }

  // Identity rule.

  setSession(session: SessionOutput | undefined) {
    const id = session?.userId ? JSON.stringify([session.userId, !!session.isGuest]) : '';
    if (id !== this.identity) {
      this.identity = id;
      this.revision++;
      this.exhaustedMarked = false;
      this.promptGate.cancel();
      this.readyGate.cancel();
    }
    this.store.set({ session });
  }

  // Boot.

  private stale(token: number) { return token !== this.bootToken; }

  reboot() { void this.boot(++this.bootToken); }

  async retryFromFailed() {
    const token = ++this.bootToken;
    await this.backend.retrySessionRepair().catch(() => undefined);
    if (!this.stale(token)) await this.boot(token);
  }

  async continueAsGuest() {
    try {
      await this.backend.continueAsGuest();
      this.reboot();
    } catch (e) {
      const err = normalizeError(e);
      if (err.kind === 'login_required') return;
      this.showToast(errorText(err, this.t), helpArticle(err));
    }
  }

  /** Applies a configuration; answers the gate state it implies, or undefined. */
  applyConfig(config: AppConfigOutput | undefined): BootState | undefined {
    this.store.set({ config, flags: featureFlags(config) });
    if (config?.error) this.notices.present(config.error, { retry: () => this.reboot() });
    if (config?.update?.kind === 'forced') return 'forcedUpdate';
    if (config?.maintenance?.active === true) return 'maintenance';
    return undefined;
  }

  async recheckGate() {
    let config: AppConfigOutput | undefined;
    try { config = await this.backend.refreshAppConfig(); } catch { return; }
    const gate = this.applyConfig(config);
    if (gate) this.store.set({ bootState: gate });
    else this.reboot();
  }

  async boot(token: number): Promise<void> {
    const b = this.backend;
    this.store.set({ bootState: 'booting', startupMessage: '', startupError: undefined });
    let restored: Json;
    let configHadError = false;
    try {
      const info = await b.getAppInfo();
      if (this.stale(token)) return;
      this.storage.scope = info?.storageScope || 'zelmar';
      this.store.set({ version: info?.version || '0.0.0' });
      const reporting = await b.getReportingPreferences().catch(() => undefined);
      if (this.stale(token)) return;
      this.store.set({ reporting });
      restored = await b.restoreSession();
      if (this.stale(token)) return;
      mark('boot:session-restored');
      await this.orphanCheck('cold_start', 0, token);
      if (this.stale(token)) return;
      this.firstCheckDone = true;
      mark('boot:orphan-checked');
      const config = await b.getAppConfig();
      if (this.stale(token)) return;
      mark('boot:config');
      configHadError = !!config?.error;
      const gate = this.applyConfig(config);
      if (gate) {
        // The gate shows in the user's language, and its update panel must know
        // whether a tunnel runs (installing stops it first), so read both now.
        const [settings, connState] = await Promise.all([
          b.getDesktopSettings().catch(() => undefined), b.getConnectionState().catch(() => undefined)]);
        await loadLanguage(settings?.language ?? 'en');
        if (this.stale(token)) return;
        this.store.set({ settings: { ...DEFAULT_SETTINGS, ...(settings ?? {}) }, connectionState: connState || this.state.connectionState, connectionKnown: this.state.connectionKnown || !!connState, bootState: gate });
        return;
      }
      let session = restored;
      if (!session?.isLoggedIn) {
        try {
          session = await b.ensureSession();
        } catch (e) {
          const err = normalizeError(e);
          if (err.kind === 'login_required') {
            if (this.stale(token)) return;
            this.setSession(restored);
            this.store.set({ bootState: 'loginRequired' });
            return;
          }
          throw err;
        }
        if (this.stale(token)) return;
        mark('boot:session-ensured');
      }
      await b.reconcileConnection().catch(() => undefined);
      if (this.stale(token)) return;
      mark('boot:reconciled');

      const [connState, routing, settings, checkout] = await Promise.all([
        b.getConnectionState(), b.getRoutingPreferences(), b.getDesktopSettings(),
        session?.userId ? b.getCheckoutStatus().catch(() => undefined) : Promise.resolve(undefined),
      ]);
      if (this.stale(token)) return;
      // A tunnel kept over a relaunch shows with its record from the first frame.
      const record = await this.recordFor(connState);
      if (this.stale(token)) return;

      let profile: UserProfileOutput | undefined;
      let trafficState: TrafficStateOutput | null | undefined;
      let servers: ServerListOutput | undefined;
      let cachedUsed = false;
      let startSession: Json = session;
      let usedCheckoutCache = false;
      if (checkout?.restored && checkout?.state === 'processing' && checkout?.checkoutAttempt && !checkout?.refreshOnly) {
        const [cp, cs] = await Promise.all([b.getCachedUserProfile().catch(() => undefined), b.getCachedServers().catch(() => emptyServerList())]);
        const st = await b.getSessionState().catch(() => undefined);
        if (this.stale(token)) return;
        const stSession = st?.session;
        if (stSession?.isLoggedIn && stSession?.userId === session?.userId) {
          profile = cp?.id === session?.userId ? cp : undefined;
          servers = cs;
          cachedUsed = true;
          usedCheckoutCache = true;
        }
      }
      if (!usedCheckoutCache) {
        // The traffic state, the profile and the two server reads do not wait on each other (two of them go to
        // the service): they leave at once, and their answers are taken in the order below.
        const settled = <T>(p: Promise<T>) => p.then((v) => ({ ok: true as const, v }), (e: unknown) => ({ ok: false as const, e }));
        const trafficRead = settled(b.getTrafficState());
        const profileRead = settled(b.getUserProfile());
        const cachedRead = b.getCachedServers().catch(() => emptyServerList());
        const listRead = settled(b.loadServers(true, false, 'bootstrap'));
        const traffic = await trafficRead;
        if (traffic.ok) trafficState = traffic.v;
        else if (normalizeError(traffic.e).kind === 'login_required') throw traffic.e;
        if (this.stale(token)) return;
        const profileAnswer = await profileRead;
        if (profileAnswer.ok) profile = profileAnswer.v;
        else {
          const err = normalizeError(profileAnswer.e);
          if (err.kind === 'login_required') throw err;
          this.notices.present(err, { trigger: 'bootstrap', retry: () => this.reboot() });
          profile = await b.getCachedUserProfile().catch(() => undefined);
          cachedUsed = true;
        }
        if (this.stale(token)) return;
        const cached = await cachedRead;
        if (this.stale(token)) return;
        try {
          const list = await listRead;
          if (!list.ok) throw list.e;
          servers = list.v;
          if (servers?.refreshFailed) cachedUsed = true;
          this.store.set({ serversFailed: false });
        } catch (e) {
          const err = normalizeError(e);
          if (err.kind === 'login_required') throw err;
          if (!err.networkCode && !(cached?.sections?.length)) throw err;
          this.notices.present(err, { trigger: 'bootstrap', retry: () => this.reboot() });
          servers = cached;
          cachedUsed = true;
          this.store.set({ serversFailed: true });
        }
        if (this.stale(token)) return;
        this.armEmptyRetry(servers);
      }

      mark('boot:start-data');
      // The texts of the chosen language first, so nothing shows in English meanwhile.
      await loadLanguage(settings?.language ?? 'en');
      if (this.stale(token)) return;
      // The last reads leave before anything is applied, as one request in
      // their order (the mode joins them unless the migration comes between),
      // and the start data, the mode and the ready state are applied together:
      // the window draws the home screen once, not a booting frame with the data first.
      const migrate = this.storage.get('connectionModeMigrated') === null;
      const [startRead, stateRead, modeRead] = b.together(() => [
        usedCheckoutCache ? undefined : b.getSessionState().catch(() => undefined),
        b.getSessionState().catch(() => undefined),
        migrate ? undefined : b.getConnectionMode().catch(() => undefined),
      ]);
      if (!usedCheckoutCache) {
        const st = await startRead;
        if (this.stale(token)) return;
        startSession = st?.session ?? session;
      }
      const sessionState = await stateRead;
      if (this.stale(token)) return;

      // Migration of the connection mode, once per storage scope.
      if (migrate) {
        const last = this.storage.get('lastSelectedServerId') ?? '';
        const node = findNode(servers, last);
        const manual = last !== '' && !(node && isShared(node));
        await b.setConnectionMode(manual ? 'manual' : 'auto', manual ? last : '').catch(() => undefined);
        if (this.stale(token)) return;
        this.storage.set('connectionModeMigrated', '1');
      }
      const mode = await (modeRead ?? b.getConnectionMode().catch(() => undefined));
      if (this.stale(token)) return;
      this.setSession(startSession);
      this.store.set({
        sessionState, connectionState: connState || 'disconnected', connectionKnown: true, ...record, servers: servers ?? emptyServerList(), serversLoading: false,
        routing: routing ?? this.state.routing, profile, trafficState: profile?.trafficState ?? trafficState,
        settings: { ...DEFAULT_SETTINGS, ...(settings ?? {}) },
      });
      this.store.set({
        mode: mode?.mode === 'manual' ? 'manual' : 'auto',
        selectedNodeId: mode?.nodeId || this.defaultSelection(servers, this.storage.get('lastSelectedServerId') ?? ''),
      });
      this.store.set({ bootState: 'ready' });
      if (!configHadError && !cachedUsed) this.notices.clear();
      if (trafficState?.shouldPromptUpgrade) this.requestExhaustedPrompt();
    } catch (e) {
      if (this.stale(token)) return;
      await this.bootFailed(normalizeError(e), token);
    }
  }

  defaultSelection(list: ServerListOutput | undefined, stored: string): string {
    const node = findNode(list, stored);
    if (node && selectable(node)) return stored;
    const q = list?.quickConnect?.nodeId;
    if (q && findNode(list, q)) return q;
    return '';
  }

  private async bootFailed(err: AppError, token: number) {
    const b = this.backend;
    if (err.kind === 'login_required') {
      this.store.set({ bootState: 'loginRequired' });
      return;
    }
    if (this.notices.present(err, { retry: () => this.reboot() })) {
      const [session, list, settings, profile] = await Promise.all([
        b.restoreSession().catch(() => undefined), b.getCachedServers().catch(() => emptyServerList()),
        b.getDesktopSettings().catch(() => undefined), b.getCachedUserProfile().catch(() => undefined),
      ]);
      await loadLanguage(settings?.language ?? 'en');
      if (this.stale(token)) return;
      this.setSession(session);
      const servers = list ?? emptyServerList();
      this.store.set({
        servers, serversLoading: false, settings: { ...DEFAULT_SETTINGS, ...(settings ?? {}) }, profile,
        trafficState: profile?.trafficState, selectedNodeId: this.defaultSelection(servers, this.storage.get('lastSelectedServerId') ?? ''),
        bootState: 'ready',
      });
      return;
    }
    const message = err.kind === 'session_repair_failed' || err.kind === 'no_token' ? 'toast.sessionRepairFailed' : 'toast.bootstrapFailed';
    const sessionState = await b.getSessionState().catch(() => undefined);
    if (this.stale(token)) return;
    this.store.set({ startupMessage: message, startupError: err, sessionState, bootState: 'failed' });
  }

  // Orphan-tunnel check.

  async orphanCheck(trigger: string, n = 0, token?: number): Promise<void> {
    const b = this.backend;
    let answer: OrphanTunnelOutput | undefined = await b.checkOrphanTunnel(trigger).catch(() => undefined);
    while (trigger === 'cold_start' && n < 3 && (!answer || answer.state === 'unknown' || answer.state === 'skipped')) {
      await new Promise<void>((r) => this.clock.setTimeout(r, 3000));
      if (token !== undefined && this.stale(token)) return;
      n++;
      answer = await b.checkOrphanTunnel(trigger).catch(() => undefined);
    }
    if (answer?.state === 'cleaned') {
      this.store.set({ orphanNotice: 'cleaned' });
      const st = await b.getConnectionState().catch(() => 'disconnected');
      this.store.set({ connectionState: st || 'disconnected', connectionKnown: true });
    } else if (answer?.state === 'failed') this.store.set({ orphanNotice: 'failed' });
    else if (answer?.state === 'none' && this.state.orphanNotice === 'failed') this.store.set({ orphanNotice: undefined });
    await b.confirmTunnelPath(trigger).catch(() => undefined);
  }

  // Server loader.

  private isGuestRebuild(st: SessionStateOutput | undefined) { return st?.phase === 'rebuilding' && st?.session?.isGuest && !st?.nextRetryAt; }

  private armEmptyRetry(list: ServerListOutput | undefined) {
    if (this.emptyRetry !== undefined) this.clock.clearTimeout(this.emptyRetry);
    this.emptyRetry = undefined;
    if (list?.emptyPending) this.emptyRetry = this.clock.setTimeout(() => { this.emptyRetry = undefined; void this.loadServers(true, true, 'background_refresh'); }, 30_000);
  }

  async loadServers(force: boolean, background: boolean, trigger: string, ownRetry = false): Promise<void> {
    const b = this.backend;
    const number = ++this.loadCounter;
    const latest = () => number === this.loadCounter;
    this.store.set({ serversLoading: true });
    const done = () => { if (latest()) this.store.set({ serversLoading: false }); };
    const first = await b.getSessionState().catch(() => undefined);
    if (!latest()) return;
    let list: ServerListOutput | undefined;
    try {
      list = await b.loadServers(force, background, trigger);
    } catch (e) {
      if (!latest()) return;
      const err = normalizeError(e);
      if (err.kind === 'stale_response') { done(); return; }
      const st = await b.getSessionState().catch(() => undefined);
      if (!latest()) return;
      this.store.set({ sessionState: st });
      if (this.isGuestRebuild(st)) { done(); return; }
      if (err.kind === 'login_required') { this.store.set({ bootState: 'loginRequired' }); done(); return; }
      this.store.set({ serversFailed: true });
      const presented = this.notices.present(err, { trigger, retry: () => this.loadServers(true, false, 'retry', true) });
      if (!presented && !background) this.showToast(errorText(err, this.t), helpArticle(err));
      done();
      return;
    }
    if (!latest()) return;
    if (list?.refreshFailed) {
      const second = await b.getSessionState().catch(() => undefined);
      if (!latest()) return;
      this.store.set({ sessionState: second });
      if (this.isGuestRebuild(second)) { done(); return; }
      if (first?.session?.isGuest && second?.phase === 'ready' && second?.generation !== first?.generation) {
        return this.loadServers(force, background, trigger, ownRetry);
      }
    } else if (this.isGuestRebuild(first)) {
      const st = await b.getSessionState().catch(() => undefined);
      if (!latest()) return;
      this.store.set({ sessionState: st });
    }
    const patch: Partial<FrameState> = { servers: list, serversFailed: false };
    if (list?.connectionMode === 'auto' || list?.connectionMode === 'manual') patch.mode = list.connectionMode;
    const current = findNode(list, this.state.selectedNodeId);
    patch.selectedNodeId = current && selectable(current) ? this.state.selectedNodeId : this.defaultSelection(list, this.state.selectedNodeId);
    this.store.set(patch);
    this.armEmptyRetry(list);
    if (!list?.refreshFailed && !list?.emptyPending && (ownRetry || this.state.notice?.code !== 'N2')) this.notices.clear();
    done();
  }

  // Launch context, gates and connect on launch.

  private async initLaunch() {
    let ctx: Json;
    try { ctx = await this.backend.getLaunchContext(); } catch { ctx = { autostart: false, windowShown: true, launchAtLoginSupported: false }; }
    this.store.set({ launchContext: ctx });
    this.readyGate.init(ctx ?? {});
    this.promptGate.init(ctx ?? {});
    this.refreshGates();
    this.maybeLaunchConnect();
  }

  private refreshGates() { if (this.readyGate.isOpen && !this.state.launchReady) this.store.set({ launchReady: true }); }

  private async maybeLaunchConnect() {
    const s = this.state;
    if (this.launchPlanTaken || !s.launchContext?.autostart || s.bootState === 'booting') return;
    this.launchPlanTaken = true;
    try {
      const plan = await this.backend.prepareLaunchConnect({
        lastSelectedNodeId: this.storage.get('lastSelectedServerId') ?? '', uiReady: this.state.bootState === 'ready' });
      if (plan?.connect) this.launchPlan = plan;
    } catch { /* no launch connect */ }
    const plan = this.launchPlan;
    this.launchPlan = undefined;
    if (plan && !this.state.connectBusy && this.state.bootState === 'ready') {
      void this.control.connect({ onLaunch: true, nodeId: plan.nodeId ?? '', auto: plan.mode === 'auto' });
    }
  }

  /** Stores a settings record (a save's answer) once its language's texts are loaded. */
  async applySettings(settings: Json) {
    await loadLanguage(settings?.language ?? 'en');
    this.store.set({ settings: { ...DEFAULT_SETTINGS, ...(settings ?? {}) } });
  }

  /** The connect control reports a user's connect: automatic reconnection applies again. */
  connectStarted() { this.autoReconnectOff = false; }

  requestExhaustedPrompt() {
    this.promptGate.request(() => {
      const s = this.state;
      const quotaOn = s.flags.freeTrafficQuotaEnabled !== false || !!s.profile?.isPremium || !!s.trafficState?.isUnlimited;
      if (quotaOn && s.sheet !== 'login') this.openPaywall('trafficExhausted', 'traffic_exhausted');
    });
  }

  // Visibility and foreground.

  private refreshVisibility() {
    const doc = this.deps.documentVisible ? this.deps.documentVisible() : true;
    const was = this.state.windowVisible;
    this.store.set({ windowVisible: doc && !this.hiddenMark });
    if (!was && this.state.windowVisible) this.wakeQuotaTimer();
  }

  windowFocused() {
    this.hiddenMark = false;
    this.refreshVisibility();
    this.diagnostics?.focused();
    this.foreground(true);
  }

  visibilityChanged() { this.refreshVisibility(); }

  private foreground(focus: boolean) {
    if (this.state.bootState !== 'ready') return;
    void focus;
    void this.orphanCheck('foreground');
    if (this.state.tab === 'servers') void this.loadServers(false, true, 'background_refresh');
    void this.checkoutForegroundCheck();
  }

  // Polls.

  private async recoveryRound() {
    const b = this.backend;
    const rev = this.revision;
    // The round's four reads leave together; their answers are taken in order.
    const [statusRead, progressRead, modeRead, currentRead] = b.together(() => [
      b.getRecoveryStatus().catch(() => undefined),
      b.getConnectProgress().then((v: ConnectProgress) => ({ ok: true as const, v }), () => ({ ok: false as const, v: undefined })),
      b.getConnectionMode().catch(() => undefined),
      b.getCurrentConnection().catch(() => undefined),
    ]);
    const status: RecoveryStatusOutput | undefined = await statusRead;
    if (rev !== this.revision) return;
    if (status) {
      // An answer equal to the stored one keeps the stored record, so nothing is drawn again for it.
      const patch: Partial<FrameState> = { recovery: sameRecord(status, this.state.recovery) ? this.state.recovery : status };
      if ('serviceUnavailable' in status) patch.serviceUnavailable = !!status.serviceUnavailable;
      this.store.set(patch);
      if (status.userDisconnected || status.trafficExceeded) this.autoReconnectOff = true;
      if (status.trafficExceeded) {
        if (this.control.isUseFreeAttempt()) this.exhaustedMarked = true;
        else if (!this.exhaustedMarked) {
          this.exhaustedMarked = true;
          this.store.set({ connectionState: 'disconnected', connectionKnown: true });
          if (this.state.bootState === 'ready') this.requestExhaustedPrompt();
          const ts = await b.getTrafficState().catch(() => undefined);
          if (rev === this.revision && ts) this.store.set({ trafficState: ts });
        }
      } else this.exhaustedMarked = false;
      if (status.switchedNodeId) {
        const node = findNode(this.state.servers, status.switchedNodeId);
        this.store.set({ selectedNodeId: status.switchedNodeId });
        if (!isShared(node)) this.storage.set('lastSelectedServerId', status.switchedNodeId);
        this.showToast(this.t('toast.blockedSwitched', { node: node?.shortName || node?.name || status.switchedNodeId }));
      }
    }
    const progressAnswer = await progressRead;
    if (!progressAnswer.ok) return;
    const progress: ConnectProgress = progressAnswer.v;
    const mode: ConnectionModeOutput | undefined = await modeRead;
    if (mode) {
      const patch: Partial<FrameState> = { mode: mode.mode === 'manual' ? 'manual' : 'auto' };
      if (mode.nodeId) patch.selectedNodeId = mode.nodeId;
      if (this.state.servers && mode.autoSelectAvailable !== undefined && this.state.servers.autoSelectAvailable !== mode.autoSelectAvailable) {
        patch.servers = { ...this.state.servers, autoSelectAvailable: mode.autoSelectAvailable };
      }
      this.store.set(patch);
    }
    const cur: CurrentConnectionOutput | undefined = await currentRead;
    if (cur?.nodeId) {
      this.store.set({ connectedNodeId: cur.nodeId, currentConnection: sameRecord(cur, this.state.currentConnection) ? this.state.currentConnection : cur,
        connectedAuto: !!cur.autoSelect });
    }
    if (!status?.recovering && !status?.failed && progress?.promptAutoSelect && !this.control.state.stopping) this.control.raisePrompt();
    if (!connectRunning(progress)) {
      if (this.state.progress && this.state.progress.phase !== progress?.phase) this.store.set({ progress: undefined });
      return;
    }
    this.store.set({ progress });
    if (!status?.recovering && progress.switching && !this.state.connectBusy) this.showToast(this.t('toast.stalledSwitching'), 44);
  }

  private dropRule(prev: string, next: string, status: RecoveryStatusOutput | undefined) {
    return prev === 'connected' && (next === 'disconnected' || next === 'failed') && !!status
      && !status.userDisconnected && !status.trafficExceeded && !status.ladder;
  }

  private async connectionStateRound() {
    const b = this.backend;
    const [state, status] = await Promise.all(b.together(() => [
      b.getConnectionState().catch(() => undefined), b.getRecoveryStatus().catch(() => undefined) as Promise<Json>]));
    this.store.set({ serviceUnavailable: !state || status?.serviceUnavailable === true });
    if (!state) return;
    const prev = this.previousState;
    if (status?.userDisconnected || status?.trafficExceeded) this.autoReconnectOff = true;
    const drop = this.dropRule(prev, state, status);
    this.previousState = state;
    const record = await this.recordFor(state);
    this.store.set({ connectionState: state, connectionKnown: true, ...record }); // a changed state restarts the poll from here
    const s = this.state;
    const autoInUse = s.mode === 'auto' && !!s.servers?.autoSelectAvailable;
    if (s.flags.keepConnectedEnabled || !drop || this.autoReconnectOff || !s.settings.autoReconnectEnabled || !this.control.mayReconnect || s.connectBusy
      || (!autoInUse && !s.selectedNodeId)) return;
    const progress: ConnectProgress | undefined = await b.getConnectProgress().catch(() => undefined);
    if (connectRunning(progress)) return;
    const net: NetworkStatusOutput | undefined = await b.getNetworkStatus().catch(() => undefined);
    if (net?.code === 'V2' || net?.code === 'N1') return;
    const again: RecoveryStatusOutput | undefined = await b.getRecoveryStatus().catch(() => undefined);
    if (!this.dropRule('connected', this.state.connectionState, again)) return;
    this.showToast(this.t('toast.connectionDropped'), 43);
    const auto = this.state.connectedAuto;
    void this.reconnect(auto, this.state.connectedNodeId || this.state.selectedNodeId);
  }

  // Guest identity notice.

  private refreshGuestLoop() {
    const s = this.state;
    const should = s.bootState === 'ready' && s.windowVisible && this.readyGate.isOpen && !s.toast;
    if (should && !this.guestLoopRunning) {
      this.guestLoopRunning = true;
      void this.guestRound();
    } else if (!should && this.guestLoopRunning) {
      this.guestLoopRunning = false;
      if (this.guestLoop !== undefined) this.clock.clearTimeout(this.guestLoop);
      this.guestLoop = undefined;
    }
  }

  private async guestRound() {
    const changed = await this.backend.takeGuestIdentityNotice().catch(() => false);
    if (!this.guestLoopRunning) return;
    if (changed === true) {
      this.showToast(this.t('toast.guestIdentityUpdated'));
      const st = await this.backend.getSessionState().catch(() => undefined);
      if (st) {
        this.loadCounter++;
        this.setSession(st.session ?? this.state.session);
        this.store.set({ sessionState: st, serversLoading: false, serversFailed: false, profile: undefined, trafficState: undefined, servers: emptyServerList() });
        this.backend.refreshEntitlements().catch(() => undefined);
      }
    }
    if (!this.guestLoopRunning) return;
    this.guestLoop = this.clock.setTimeout(() => { this.guestLoop = undefined; if (this.guestLoopRunning) void this.guestRound(); }, 2500);
  }

  // Routing preferences: reads and saves go through one serial queue; a read
  // started before the latest save is not applied.

  private routingQueue: Promise<void> = Promise.resolve();
  private routingSaves = 0;

  private serial<T>(fn: () => Promise<T>): Promise<T> {
    const run = this.routingQueue.then(fn, fn);
    this.routingQueue = run.then(() => undefined, () => undefined);
    return run;
  }

  readRouting(): Promise<void> {
    const saves = this.routingSaves;
    return this.serial(async () => {
      const r = await this.backend.getRoutingPreferences().catch(() => undefined);
      if (r && saves === this.routingSaves) this.store.set({ routing: r });
    });
  }

  saveRouting(input: unknown): Promise<Json> {
    this.routingSaves++;
    return this.serial(async () => {
      const r = await this.backend.saveRoutingPreferences(input);
      this.store.set({ routing: r });
      this.showToast(r?.pendingReason ? routingStatusText(this.language, routingStatusName(r.pendingReason)) : this.t('toast.routingSaved'));
      return r;
    });
  }

  // Devices.

  async loadDevices(): Promise<void> {
    const session = this.state.session;
    if (!session?.isLoggedIn || session.isGuest !== false) {
      this.store.set({ devices: { devices: [], deviceCount: 0, deviceLimit: 1 }, devicesLoading: false, devicesError: '' });
      return;
    }
    const rev = this.revision;
    this.store.set({ devicesLoading: true, devicesError: '' });
    try {
      const d = await this.backend.getDevices();
      if (rev !== this.revision) return;
      this.store.set({ devices: { devices: Array.isArray(d?.devices) ? d.devices : [], deviceCount: Number(d?.deviceCount) || 0, deviceLimit: Number(d?.deviceLimit) || 1 } });
    } catch {
      if (rev === this.revision) this.store.set({ devicesError: this.t('toast.devicesFailed') });
    } finally {
      if (rev === this.revision) this.store.set({ devicesLoading: false });
    }
  }

  // Background-service repair: one pending action (the failed connect) and a change counter.

  private repairPending: (() => unknown) | undefined;
  private repairChanges = 0;

  /** The connect control parks its failed action here when the service is not running. */
  parkForRepair(action: () => unknown) {
    this.repairPending = action;
    this.repairChanges++;
    this.store.set({ serviceUnavailable: true });
  }

  dismissServiceNotice() {
    this.repairPending = undefined;
    this.repairChanges++;
    this.store.set({ serviceUnavailable: false });
  }

  async runRepair(): Promise<void> {
    if (this.state.repairing || !this.repairPending) return;
    this.store.set({ repairing: true });
    const changes = this.repairChanges;
    try {
      await this.backend.repairBackgroundService();
      const action = this.repairPending;
      if (changes === this.repairChanges) {
        this.repairPending = undefined;
        this.store.set({ serviceUnavailable: false });
        if (action) await action();
      }
    } catch (e) {
      this.showToast(errorText(e, this.t), 59);
    } finally {
      this.store.set({ repairing: false });
    }
  }

  // Welcome gift.

  private giftKey() { return `welcomeGiftShown.${this.state.profile?.id ?? ''}`; }

  shownGifts(): string[] {
    try {
      const v = JSON.parse(this.storage.get(this.giftKey()) ?? '[]');
      return Array.isArray(v) ? v.filter((x) => typeof x === 'string') : [];
    } catch { return []; }
  }

  private welcomeGiftDecision() {
    const s = this.state;
    const gift = s.profile?.welcomeGift;
    if (s.bootState !== 'ready' || !gift?.campaignId || !(gift.days > 0)) return;
    if (!s.flags.welcomeGiftEnabled || this.welcomeAcked.has(gift.campaignId)) return;
    if (this.welcomeHandled.has(gift.campaignId) || this.shownGifts().includes(gift.campaignId)) {
      this.ackGift(gift.campaignId);
      return;
    }
    this.welcomeHandled.add(gift.campaignId);
    const list = this.shownGifts().filter((c) => c !== gift.campaignId);
    list.push(gift.campaignId);
    this.storage.set(this.giftKey(), JSON.stringify(list.slice(-20)));
    this.store.set({ welcomeGift: { ...gift, profileId: s.profile?.id } });
  }

  ackGift(campaignId: string) {
    if (this.welcomeAcked.has(campaignId) || this.welcomeAcking.has(campaignId)) return;
    this.welcomeAcking.add(campaignId);
    this.backend.ackWelcomeGift(campaignId)
      .then(() => { this.welcomeAcked.add(campaignId); }, () => undefined)
      .finally(() => this.welcomeAcking.delete(campaignId));
  }

  async welcomeExperience() {
    this.store.set({ welcomeGift: undefined });
    this.selectTab('home');
    const s = this.state;
    if (s.connectBusy || s.connectionState === 'connected' || s.connectionState === 'connecting' || !s.servers?.autoSelectAvailable) return;
    try { await this.backend.setConnectionMode('auto', ''); } catch { return; }
    this.store.set({ mode: 'auto' });
    await this.control.connect({ auto: true });
  }
}
