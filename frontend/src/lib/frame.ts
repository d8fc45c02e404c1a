// The frame's controller: it holds the page's state and wires the frame's
// parts (lib/frame/): the boot, the server loader, the orphan check, the
// launch and its gates, the polls, the connected-since time, the quota
// timer, the guest notice, the window and the shell's events, routing,
// devices, the service repair and the welcome gift. It keeps the identity
// rule, the tabs and the toast, and reacts to state changes.
import type { Backend } from './backend';
import { NetworkNotices, type RetryAction } from './notices';
import { errorText, helpArticle } from './errors';
import { bindTexts, loadLanguage, normalizeLanguage } from './i18n';
import { ScopedStorage, Store } from './store';
import { ConnectControl } from './connect';
import type { InAppRoute } from './links';
import type { FollowingController, Trigger } from './diagnostics';
import type { AppConfigOutput, DesktopSettingsOutput, RoutingPreferencesOutput, ServerListOutput, SessionOutput } from '../generated/records';
import { Boot } from './frame/boot';
import { loadDevices } from './frame/devices';
import { featureFlags } from './frame/flags';
import { Foreground } from './frame/foreground';
import { GuestNotice } from './frame/guestNotice';
import { Launch } from './frame/launch';
import { OrphanCheck } from './frame/orphan';
import { systemClock, type Clock } from './frame/periodic';
import { FramePolls } from './frame/polls';
import { QuotaTimer } from './frame/quotaTimer';
import { ServiceRepair } from './frame/repair';
import { RoutingQueue } from './frame/routing';
import { ServerLoader } from './frame/serverLoader';
import { ConnectedSince } from './frame/since';
import { DEFAULT_SETTINGS, defaultSelection, emptyServerList, noDevices, tabFromHash, type BootState, type FrameState, type Tab } from './frame/state';
import { WelcomeGift } from './frame/welcomeGift';

export { documentVersion, type BootState, type FrameState, type Tab, type Toast } from './frame/state';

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

/** What the reactions to state changes compared last time. */
interface Seen {
  recoveryKey?: string;
  stateKey?: string;
  bootState?: BootState;
  connectionState?: string;
  profile?: FrameState['profile'];
  giftBoot?: BootState;
  routingKey?: string;
  devicesKey?: string;
}

export class FrameController {
  readonly store: Store<FrameState>;
  readonly notices: NetworkNotices;
  readonly storage: ScopedStorage;
  readonly backend: Backend;
  readonly clock: Clock;
  readonly control: ConnectControl;
  readonly boot: Boot;
  readonly serverLoader: ServerLoader;
  readonly orphan: OrphanCheck;
  readonly launch: Launch;
  readonly polls: FramePolls;
  readonly since: ConnectedSince;
  readonly quota: QuotaTimer;
  readonly foreground: Foreground;
  readonly routingQueue: RoutingQueue;
  readonly repair: ServiceRepair;
  readonly gift: WelcomeGift;
  private readonly guest: GuestNotice;
  private revision = 0;
  private identity = '';
  private toastTimer: unknown;
  private toastSeq = 0;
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
    this.foreground = new Foreground(this, deps.documentVisible);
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
      windowVisible: this.foreground.visible(), launchReady: false, updateLater: false, welcomeGift: undefined,
      devices: noDevices(), devicesLoading: false, devicesError: '', repairing: false,
      diagnosticsReady: false, settingsBusy: false, reportingBusy: false, reportingError: '',
    // The traffic counters are kept for the rounds that compare them and no view draws them: a new count, every
    // second of a tunnel, renders nothing.
    }, new Set<keyof FrameState>(['traffic']));
    this.notices = new NetworkNotices({
      now: () => this.clock.now(),
      getNetworkStatus: () => this.backend.getNetworkStatus(),
      validateNetworkRecovery: () => this.backend.validateNetworkRecovery(),
      reportNetworkError: (c, t, s, r) => this.backend.reportNetworkError(c, t, s, r),
      onChange: (notice, displayed) => this.store.set({ notice, noticeDisplayed: displayed }),
    });
    this.control = new ConnectControl(this);
    this.boot = new Boot(this);
    this.serverLoader = new ServerLoader(this);
    this.orphan = new OrphanCheck(this);
    this.launch = new Launch(this);
    this.polls = new FramePolls(this);
    this.since = new ConnectedSince(this, () => (deps.wallNow ? deps.wallNow() : Date.now()));
    this.quota = new QuotaTimer(this);
    this.routingQueue = new RoutingQueue(this);
    this.repair = new ServiceRepair(this);
    this.gift = new WelcomeGift(this);
    this.guest = new GuestNotice(this);
  }

  get state() { return this.store.get(); }
  get language() { return normalizeLanguage(this.state.settings.language); }
  t = (key: string, params?: Record<string, unknown>) => bindTexts(this.state.settings.language)(key, params as never);

  // Start and stop.

  start() {
    this.polls.start();
    this.unsubscribers.push(...this.foreground.subscribe());
    this.store.subscribe(() => this.afterChange());
    void this.launch.init();
    this.boot.start();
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
  abandonLoads() { this.boot.abandon(); this.serverLoader.abandon(); }

  /** The account identity as the identity rule sees it. */
  get identityKey() { return this.identity; }
  /** Moves with every new account identity; answers read under an older one are dropped. */
  get accountRevision() { return this.revision; }

  stop() {
    this.boot.abandon();
    this.polls.stop();
    for (const u of this.unsubscribers) u();
    this.guest.stop();
    this.stopped = true;
    this.diagnostics?.unfollow();
  }

  // Reacting to state changes: restarting polls and the triggers that follow state.

  private last: Seen = {};
  private afterChange() {
    const s = this.state;
    const recoveryKey = `${s.connectBusy}|${s.bootState}|${s.settings.language}`;
    if (this.last.recoveryKey !== undefined && recoveryKey !== this.last.recoveryKey) this.polls.restartRecovery();
    this.last.recoveryKey = recoveryKey;
    const stateKey = [s.bootState, s.connectionState, s.settings.language, s.selectedNodeId, s.connectedNodeId, s.mode,
      s.servers?.autoSelectAvailable, s.connectBusy, s.flags.keepConnectedEnabled].join('|');
    if (stateKey !== this.last.stateKey) {
      this.last.stateKey = stateKey;
      this.polls.followConnection(s);
    }
    if (s.bootState !== this.last.bootState) {
      const was = this.last.bootState;
      this.last.bootState = s.bootState;
      if (s.bootState === 'ready' && was !== 'ready') {
        void this.checkoutForegroundCheck();
      }
      if (s.bootState !== 'booting') {
        this.launch.maybeConnect();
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
      this.since.stateChanged(s);
    }
    this.since.follow();
    if (s.profile !== this.last.profile || s.bootState !== this.last.giftBoot) {
      this.last.profile = s.profile;
      this.last.giftBoot = s.bootState;
      this.gift.profileChanged(s);
    }
    // Keys are stored before acting: the actions change the store, which calls back here.
    const routingKey = s.bootState === 'ready' ? `${s.connectionState}|${s.sheet}|${s.flags.routingEnabled}` : undefined;
    const lastRouting = this.last.routingKey;
    this.last.routingKey = routingKey;
    if (routingKey !== undefined && lastRouting !== undefined && routingKey !== lastRouting) void this.readRouting();
    const devicesKey = s.bootState === 'ready' && s.tab === 'account' ? `${this.revision}` : undefined;
    const lastDevices = this.last.devicesKey;
    this.last.devicesKey = devicesKey;
    if (devicesKey !== undefined && devicesKey !== lastDevices) void this.loadDevices();
    this.guest.follow();
    this.quota.replan();
  }

  /** The timer's plan as a key (account, node, session), or undefined when it stops. */
  quotaPlan(): string | undefined { return this.quota.plan(); }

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
    if (tab === 'home' || tab === 'servers') void this.orphanCheck(this.orphan.firstDone ? tab : 'cold_start');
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
      this.polls.identityChanged();
      this.launch.cancel();
    }
    this.store.set({ session });
  }

  // Boot, gates and the configuration.

  reboot() { this.boot.start(); }
  retryFromFailed() { return this.boot.retryFromFailed(); }
  continueAsGuest() { return this.boot.continueAsGuest(); }
  /** Applies a configuration; answers the gate state it implies, or undefined. */
  applyConfig(config: AppConfigOutput | undefined): BootState | undefined { return this.boot.applyConfig(config); }
  recheckGate() { return this.boot.recheckGate(); }
  defaultSelection(list: ServerListOutput | undefined, stored: string): string { return defaultSelection(list, stored); }

  /** Stores a settings record (a save's answer) once its language's texts are loaded. */
  async applySettings(settings: Partial<DesktopSettingsOutput> | undefined) {
    await loadLanguage(settings?.language ?? 'en');
    this.store.set({ settings: { ...DEFAULT_SETTINGS, ...(settings ?? {}) } });
  }

  // Orphan check and servers.

  orphanCheck(trigger: string, n = 0, token?: number): Promise<void> {
    return this.orphan.run(trigger, n, token !== undefined ? () => this.boot.isStale(token) : undefined);
  }
  loadServers(force: boolean, background: boolean, trigger: string, ownRetry = false): Promise<void> {
    return this.serverLoader.load(force, background, trigger, ownRetry);
  }

  // Connects, launch and the exhausted-traffic prompt.

  /** The connect control reports a user's connect: automatic reconnection applies again. */
  connectStarted() { this.polls.connectStarted(); }
  requestExhaustedPrompt() { this.launch.requestExhaustedPrompt(); }

  // Window.

  windowFocused() { this.foreground.focused(); }
  visibilityChanged() { this.foreground.visibilityChanged(); }

  // Routing, devices, service repair and the welcome gift.

  readRouting(): Promise<void> { return this.routingQueue.read(); }
  saveRouting(input: unknown): Promise<RoutingPreferencesOutput> { return this.routingQueue.save(input); }
  loadDevices(): Promise<void> { return loadDevices(this); }
  /** The connect control parks its failed action here when the service is not running. */
  parkForRepair(action: () => unknown) { this.repair.park(action); }
  dismissServiceNotice() { this.repair.dismiss(); }
  runRepair(): Promise<void> { return this.repair.run(); }
  shownGifts(): string[] { return this.gift.shown(); }
  ackGift(campaignId: string) { this.gift.ack(campaignId); }
  welcomeExperience() { return this.gift.experience(); }
}
