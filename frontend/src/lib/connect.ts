// The page's connect control: the connect button's toggle, every connect of
// the page, the handler of connect errors by kind, the stop with its two
// waits, the blocked-route switch, restore network, the automatic reconnect
// and the use-free flow, with the dialogs a failed connect opens.
import { normalizeError, type AppError } from './apperror';
import { errorText, helpArticle, launchToastKey } from './errors';
import type { FrameController } from './frame';
import { findServer, firstFreeShared, isSharedServer, displayName } from './servers';
import { shownState } from './home';
import { Store } from './store';
import type { AppConfigOutput, ConnectResultOutput, RecentServerOutput, StopTunnelOutput } from '../generated/records';

/** A connect's answer: the result record (the launch and prompt connects answer the same record). */
type ConnectAnswer = Partial<ConnectResultOutput> | null | undefined;

export const STOP_WAIT_MS = 5000;

export interface ProbeFailure { triedNodes: number; nodeId: string; otherVpn: boolean }
export interface UseFreeContext { nodeId: string; attempt: number; landed: boolean; serversOpened: boolean }

export interface ControlState {
  actionState: '' | 'connecting' | 'disconnecting';
  stopping: boolean;
  promptOpen: boolean;
  autoFailure: boolean;
  pool: string;
  probeFailure: ProbeFailure | undefined;
  fairUseOpen: boolean;
  sandboxNotice: string;
  deviceLimitHint: string;
}

export interface ConnectRequest {
  nodeId?: string;
  acceptPrompt?: boolean;
  recent?: RecentServerOutput;
  auto?: boolean;
  onLaunch?: boolean;
  useFree?: UseFreeContext;
}

type Outcome<T> = { value: T } | { error: unknown } | { timeout: true };

export class ConnectControl {
  readonly store = new Store<ControlState>({
    actionState: '', stopping: false, promptOpen: false, autoFailure: false, pool: '', probeFailure: undefined,
    fairUseOpen: false, sandboxNotice: '', deviceLimitHint: '',
  });
  private counter = 0;
  private useFreeAttempt = -1;
  private reconnectAllowed = true;

  constructor(private readonly frame: FrameController) {}

  get state() { return this.store.get(); }
  private get f() { return this.frame.state; }
  private get b() { return this.frame.backend; }
  private get bootDone() { return this.f.bootState === 'ready'; }
  private get busy() { return this.f.connectBusy; }
  private setBusy(busy: boolean) { this.frame.store.set({ connectBusy: busy }); }
  get shown() { return shownState(this.state.actionState, this.f.recovery, this.f.connectionState); }
  get autoOn() { return this.f.mode === 'auto' && !!this.f.servers?.autoSelectAvailable; }
  get premium() { return !!this.f.profile?.isPremium; }
  get lifetime() { return !!this.f.profile?.isLifetime; }
  get quotaShown() { return this.f.flags.freeTrafficQuotaEnabled !== false || this.premium || !!this.f.trafficState?.isUnlimited; }
  /** Whether the user's setting currently allows the page to reconnect by itself. */
  get mayReconnect() { return this.reconnectAllowed; }
  /** The connect now running is the one of the use-free flow. */
  isUseFreeAttempt() { return this.useFreeAttempt === this.counter && this.busy; }
  get overlayOpen() { return !!this.state.probeFailure || this.state.promptOpen || this.state.fairUseOpen; }

  private still(n: number) { return n === this.counter; }

  private refreshState(): Promise<void> {
    return this.b.getConnectionState().then((s) => s || 'failed', () => 'failed').then((s) => { this.frame.store.set({ connectionState: s }); });
  }

  private async followUps() {
    const stats = await this.b.getTrafficStats().catch(() => undefined);
    this.frame.store.set({ traffic: { bytesSent: Number(stats?.bytesSent) || 0, bytesRecv: Number(stats?.bytesRecv) || 0 } });
    const ts = await this.b.getTrafficState().catch(() => undefined);
    if (ts) this.frame.store.set({ trafficState: ts });
  }

  private reloadServers() { return this.frame.loadServers(true, false, 'retry'); }

  private selectNode(nodeId: string, storeIt: boolean) {
    this.frame.store.set({ selectedNodeId: nodeId });
    if (storeIt) this.frame.storage.set('lastSelectedServerId', nodeId);
  }

  // The connect button.

  toggle(): Promise<void> | void {
    const s = this.shown;
    const paused = this.f.notice?.code === 'V2';
    if (s === 'connected' || s === 'connecting' || s === 'disconnecting' || this.f.recovery?.recovering || paused) return this.stop();
    if (!this.bootDone || this.busy) return;
    if (!this.autoOn && !this.f.selectedNodeId) {
      const quick = this.f.servers?.quickConnect?.nodeId;
      if (quick) return this.connect({ nodeId: quick });
      this.frame.showToast(this.frame.t('toast.selectServer'));
      this.frame.selectTab('servers');
      return;
    }
    return this.connect({ nodeId: this.f.selectedNodeId });
  }

  // Every connect of the page.

  async connect(req: ConnectRequest): Promise<void> {
    if (!this.bootDone) return;
    this.frame.dismissServiceNotice();
    this.store.set({ sandboxNotice: '' });
    this.reconnectAllowed = this.f.settings.autoReconnectEnabled !== false;
    this.frame.connectStarted();
    const n = ++this.counter;
    if (req.useFree) { req.useFree.attempt = n; this.useFreeAttempt = n; }
    this.store.set({ promptOpen: false, autoFailure: false, probeFailure: undefined, actionState: 'connecting' });
    this.setBusy(true);
    const nodeId = req.nodeId ?? '';
    const useFreeNode = req.useFree?.nodeId;
    const automatic = !useFreeNode && ((!!req.onLaunch && !!req.auto) || (!req.recent && (this.autoOn || !!req.acceptPrompt || !!req.auto)));
    const b = this.b;
    try {
      let call: Promise<ConnectAnswer>;
      if (useFreeNode) call = b.connectNode(useFreeNode);
      else if (req.onLaunch) call = b.connectOnLaunch() as Promise<ConnectAnswer>;
      else if (req.recent) call = b.connectRecentServer(req.recent.key);
      else if (req.acceptPrompt) call = b.respondAutoSelectPrompt(true) as Promise<ConnectAnswer>;
      else if (this.autoOn || req.auto) call = b.connectAuto('list');
      else call = b.connectNode(nodeId);
      let result: ConnectAnswer;
      try {
        result = await call;
      } catch (e) {
        if (!this.still(n)) return;
        const err = normalizeError(e);
        await this.handleError(err, { nodeId: useFreeNode || nodeId, retry: () => this.connect(req), onLaunch: req.onLaunch, useFree: req.useFree });
        if (req.useFree) await this.landUseFree(err, req.useFree);
        if (req.recent?.shared && err.kind === 'node_not_found') {
          this.frame.showToast(this.frame.t('servers.noFreeCountry'));
          if (this.f.servers?.autoSelectAvailable) this.raisePrompt();
        }
        return;
      }
      if (!this.still(n)) return;
      this.applyResult(result, automatic, req);
      // The traffic reads refresh the cards when they answer; the view shows
      // the new state without waiting for them.
      void this.followUps();
    } finally {
      if (this.still(n)) {
        this.store.set({ actionState: '' });
        this.frame.store.set({ progress: undefined });
        this.setBusy(false);
      }
    }
  }

  private applyResult(result: ConnectAnswer, automatic: boolean, req: ConnectRequest) {
    this.frame.notices.clear();
    const nodeId: string = result?.nodeId ?? '';
    this.frame.store.set({ connectionState: result?.status || this.f.connectionState, connectedNodeId: nodeId, connectedAuto: automatic });
    const node = findServer(this.f.servers, nodeId);
    if (req.recent) {
      this.frame.store.set({ mode: 'manual', selectedNodeId: nodeId });
      if (req.recent.shared) this.frame.storage.remove('lastSelectedServerId');
      else this.frame.storage.set('lastSelectedServerId', nodeId);
    } else if (automatic) {
      if (nodeId) this.frame.store.set({ selectedNodeId: nodeId });
    } else if (result?.switched && nodeId) {
      this.selectNode(nodeId, !this.autoOn && !isSharedServer(node));
      this.frame.showToast(this.frame.t('toast.switchedNode', { node: node ? displayName(node) : nodeId }));
    }
    if (result?.notice?.message) this.frame.showToast(String(result.notice.message));
  }

  /** The connect-error handler: the first matching rule ends it. */
  async handleError(err: AppError, ctx: { nodeId: string; retry: () => unknown; onLaunch?: boolean; useFree?: UseFreeContext }): Promise<void> {
    const b = this.b;
    const t = this.frame.t;
    const fr = this.frame;
    if (err.kind === 'cancelled' || this.state.stopping) return;
    if (ctx.useFree && (err.kind === 'traffic_exceeded' || (err.kind === 'access_denied' && err.reason === 'shared_only'))) {
      fr.showToast(t('toast.sharedOnlyPrompt'));
      if (!ctx.useFree.serversOpened) { ctx.useFree.serversOpened = true; fr.selectTab('servers'); }
      void this.reloadServers();
      await this.refreshState();
      return;
    }
    if (err.kind === 'probe_failed') {
      const status = await b.getRecoveryStatus().catch(() => undefined);
      if (status?.ladder?.level) {
        fr.store.set({ recovery: status });
        await this.refreshState();
        return;
      }
    }
    if (err.code === 'LOCAL_SERVICE_UNAVAILABLE') {
      fr.parkForRepair(ctx.retry);
      fr.store.set({ connectionState: 'failed' });
      return;
    }
    const progress = await b.getConnectProgress().catch(() => undefined);
    if (progress?.promptAutoSelect || (progress?.autoSelect && progress?.phase === 'failed')) {
      this.store.set({
        promptOpen: !!progress.promptAutoSelect, autoFailure: !!progress.autoSelect, pool: progress.pool ?? '',
        probeFailure: { triedNodes: Number(progress.triedNodes) || 0, nodeId: ctx.nodeId, otherVpn: err.otherVpn },
      });
      if (progress.promptAutoSelect) this.trackPrompt();
      await this.refreshState();
      return;
    }
    if (err.networkCode) {
      const retry = ctx.useFree ? ctx.retry : ctx.onLaunch ? () => fr.reboot() : () => this.connect({ nodeId: ctx.nodeId });
      fr.notices.present(err, { connection: true, retry });
      await this.refreshState();
      return;
    }
    const afterRecovery = fr.notices.restoringNow;
    if (ctx.onLaunch) {
      const key = launchToastKey(err, this.quotaShown);
      if (key) {
        const ts = await b.getTrafficState().catch(() => undefined);
        if (ts) fr.store.set({ trafficState: ts });
        void this.reloadServers();
        fr.showToast(t(key), helpArticle(err, 'connect'));
        await this.refreshState();
        return;
      }
    }
    switch (err.kind) {
      case 'sandbox_permission':
        this.store.set({ sandboxNotice: err.message });
        break;
      case 'traffic_exceeded': {
        const ts = await b.getTrafficState().catch(() => undefined);
        if (ts) fr.store.set({ trafficState: ts });
        void this.reloadServers();
        if (this.quotaShown) {
          fr.showToast(t('toast.trafficExhausted'), 61);
          fr.openPaywall('trafficExhausted', 'traffic_exhausted');
        } else {
          fr.showToast(t('toast.sharedOnlyPrompt'));
          if (!afterRecovery) fr.selectTab('servers');
        }
        break;
      }
      case 'access_denied':
        if (err.reason === 'shared_only') {
          fr.showToast(t('toast.sharedOnlyPrompt'));
          if (err.upgradePrompt) fr.openPaywall('trafficExhausted', 'access_denied');
          if (!afterRecovery) fr.selectTab('servers');
        } else if (err.reason === 'fair_use') {
          void this.reloadServers();
          this.store.set({ fairUseOpen: true });
        } else if (err.reason === 'locked') fr.openPaywall('default', 'locked_server');
        else fr.showToast(t('toast.accessDenied'));
        break;
      case 'upgrade_required':
        fr.showToast(t('toast.upgradeRequired'), 49);
        void this.reloadServers();
        fr.openPaywall('default', 'upgrade_required');
        break;
      case 'device_limit_exceeded': {
        const count = err.activeCount || err.deviceLimit;
        const hint = err.deviceLimit > 0 ? t('devices.limitHint', { count, limit: err.deviceLimit }) : t('toast.deviceLimit');
        this.store.set({ deviceLimitHint: hint });
        if (afterRecovery) fr.showToast(t('toast.deviceLimit'));
        else fr.store.set({ sheet: 'devices' });
        break;
      }
      case 'probe_failed':
        this.store.set({ probeFailure: { triedNodes: err.triedNodes || 1, nodeId: ctx.nodeId, otherVpn: err.otherVpn } });
        break;
      case 'node_offline':
        fr.showToast(t('toast.nodeOffline'), 47);
        void this.reloadServers();
        break;
      case 'node_not_found':
        fr.showToast(t('toast.nodeNotFound'), 47);
        void this.reloadServers();
        break;
      case 'forced_update':
      case 'maintenance': {
        let config: AppConfigOutput;
        try { config = await b.getAppConfig(); } catch { fr.showToast(errorText(err, t)); break; }
        const gate = fr.applyConfig(config);
        if (gate) fr.store.set({ bootState: gate });
        break;
      }
      case 'login_required':
        fr.store.set({ bootState: 'loginRequired' });
        break;
      default:
        fr.showToast(errorText(err, t), helpArticle(err, 'connect'));
    }
    await this.refreshState();
  }

  // Stop.

  private waitAnswer<T>(p: Promise<T>): Promise<Outcome<T>> {
    const clock = this.frame.clock;
    return new Promise((resolve) => {
      const h = clock.setTimeout(() => resolve({ timeout: true }), STOP_WAIT_MS);
      p.then((value) => { clock.clearTimeout(h); resolve({ value }); }, (error) => { clock.clearTimeout(h); resolve({ error }); });
    });
  }

  async stop(): Promise<void> {
    if (this.state.stopping) return;
    const n = ++this.counter;
    this.reconnectAllowed = false;
    this.store.set({ stopping: true, promptOpen: false, autoFailure: false, probeFailure: undefined, actionState: 'disconnecting' });
    this.frame.store.set({ progress: undefined, stopFailed: false });
    this.setBusy(true);
    this.frame.notices.forget();
    const fr = this.frame;
    try {
      let outcome = await this.waitAnswer(this.b.stopTunnel('user'));
      if ('timeout' in outcome) outcome = await this.waitAnswer(this.b.stopTunnel('user'));
      if ('timeout' in outcome) {
        fr.store.set({ connectionState: 'failed', stopFailed: true });
        fr.showToast(fr.t('connection.disconnectRetry'));
        return;
      }
      if ('error' in outcome) {
        const err = normalizeError(outcome.error);
        fr.showToast(errorText(err, fr.t), helpArticle(err));
        fr.store.set({ serviceUnavailable: true, connectionState: 'failed', stopFailed: true });
        return;
      }
      const out: Partial<StopTunnelOutput> = outcome.value ?? {};
      fr.store.set({
        serviceUnavailable: false, stopFailed: false, connectionState: out.status || 'disconnected',
        traffic: { bytesSent: Number(out.stats?.bytesSent) || 0, bytesRecv: Number(out.stats?.bytesRecv) || 0 },
      });
      // The stop's record carries no traffic state: it is read after every stop.
      const ts = await this.b.getTrafficState().catch(() => undefined);
      if (ts) fr.store.set({ trafficState: ts });
      if (out.trafficExceeded) fr.openPaywall('trafficExhausted', 'traffic_exhausted');
      else if (out.reportError) fr.showToast(fr.t('toast.disconnectReportDelayed'));
      const status = await this.b.getRecoveryStatus().catch(() => undefined);
      if (status) fr.store.set({ recovery: status });
    } finally {
      void n;
      this.store.set({ stopping: false, actionState: '' });
      this.setBusy(false);
    }
  }

  // Blocked-route switch, restore network and the automatic reconnect.

  async switchBlocked(): Promise<void> {
    if (!this.bootDone || this.busy || this.state.stopping) return;
    const n = ++this.counter;
    this.store.set({ promptOpen: false, probeFailure: undefined, actionState: 'connecting' });
    this.setBusy(true);
    try {
      const r = await this.b.switchBlockedLine();
      if (!this.still(n)) return;
      this.frame.notices.clear();
      this.frame.store.set({ connectionState: r?.status || this.f.connectionState, connectedNodeId: r?.nodeId ?? '', connectedAuto: false });
      void this.followUps();
    } catch (e) {
      if (this.still(n)) await this.handleError(normalizeError(e), { nodeId: this.f.selectedNodeId, retry: () => this.switchBlocked() });
    } finally {
      if (this.still(n)) {
        this.store.set({ actionState: '' });
        this.frame.store.set({ progress: undefined });
        this.setBusy(false);
      }
    }
  }

  async restoreNetwork(): Promise<void> {
    ++this.counter;
    this.reconnectAllowed = false;
    try {
      await this.b.recoverNetworkAccess();
      this.frame.store.set({
        connectionState: 'disconnected', serviceUnavailable: false,
        recovery: { recovering: false, stabilityHintVisible: false, failed: false, userDisconnected: true, killSwitchBlocking: false },
      });
    } catch (e) {
      this.frame.showToast(errorText(e, this.frame.t), helpArticle(e));
    }
  }

  async autoReconnect(auto: boolean, nodeId: string): Promise<void> {
    this.frame.dismissServiceNotice();
    this.setBusy(true);
    this.store.set({ actionState: 'connecting' });
    const n = ++this.counter;
    try {
      const r = await (auto ? this.b.connectAuto('auto_reconnect') : this.b.connectNode(nodeId));
      if (!this.still(n)) return;
      this.frame.store.set({ connectionState: r?.status || this.f.connectionState, connectedNodeId: r?.nodeId ?? '', connectedAuto: auto });
      if (auto && r?.nodeId) this.frame.store.set({ selectedNodeId: r.nodeId });
      else if (r?.switched && r?.nodeId) {
        const node = findServer(this.f.servers, r.nodeId);
        this.frame.showToast(this.frame.t('toast.switchedNode', { node: node ? displayName(node) : r.nodeId }));
      }
    } catch (e) {
      if (this.still(n)) await this.handleError(normalizeError(e), { nodeId, retry: () => this.autoReconnect(auto, nodeId) });
    } finally {
      if (this.still(n)) { this.store.set({ actionState: '' }); this.setBusy(false); }
    }
  }

  // The use-free flow.

  async useFree(opts: { recordChoice?: () => void } = {}): Promise<void> {
    opts.recordChoice?.();
    const fr = this.frame;
    fr.store.set({ sheet: undefined });
    const s = this.shown;
    if (this.busy || !this.bootDone || this.state.stopping || (s !== 'disconnected' && s !== 'failed')) { fr.selectTab('servers'); return; }
    const auto = !!this.f.servers?.autoSelectAvailable;
    const node = auto ? undefined : firstFreeShared(this.f.servers);
    if (!auto && !node) { fr.selectTab('servers'); return; }
    fr.selectTab('home');
    try {
      await (node ? this.b.setConnectionMode('manual', node.id) : this.b.setConnectionMode('auto', ''));
    } catch { fr.selectTab('servers'); return; }
    if (node) {
      fr.store.set({ mode: 'manual', selectedNodeId: node.id });
      fr.storage.remove('lastSelectedServerId');
    } else fr.store.set({ mode: 'auto' });
    await this.connect({ nodeId: node?.id ?? '', auto: !node, useFree: { nodeId: node?.id ?? '', attempt: 0, landed: false, serversOpened: false } });
  }

  private async landUseFree(err: AppError, ctx: UseFreeContext) {
    if (err.kind === 'cancelled' || ctx.landed) return;
    if (err.kind === 'probe_failed') {
      const status = await this.b.getRecoveryStatus().catch(() => undefined);
      if (status?.ladder?.level) return;
    }
    if (!ctx.serversOpened) { ctx.serversOpened = true; this.frame.selectTab('servers'); }
    ctx.landed = true;
  }

  // The connection-failed dialog and the auto-select prompt.

  private trackPrompt() { this.b.trackFeatureUse('auto_select_prompt').catch(() => undefined); }

  /** The recovery poll (or a tray event) raises the automatic-selection prompt. */
  raisePrompt() {
    const wasOpen = this.state.promptOpen;
    this.store.set({ promptOpen: true, probeFailure: undefined });
    if (!wasOpen) this.trackPrompt();
  }

  /** The overlay's first button: accept the prompt, or retry the failed probe. */
  overlayPrimary() {
    const prompt = this.state.promptOpen;
    const nodeId = this.state.probeFailure?.nodeId || this.f.selectedNodeId;
    if (prompt) this.frame.store.set({ mode: 'auto' });
    this.store.set({ promptOpen: false, probeFailure: undefined, autoFailure: false });
    return this.connect({ nodeId, acceptPrompt: prompt });
  }

  /** A click outside, "common.cancel" or the upgrade button: declines the prompt, or closes the dialog. */
  async dismissOverlay() {
    const prompt = this.state.promptOpen;
    this.store.set({ promptOpen: false, probeFailure: undefined, autoFailure: false });
    if (prompt) await this.b.respondAutoSelectPrompt(false).catch(() => undefined);
  }

  overlayUpgrade() {
    void this.dismissOverlay();
    this.frame.openPaywall('default', 'recovery_guide');
  }

  overlayChooseServer() {
    this.store.set({ promptOpen: false, probeFailure: undefined, autoFailure: false });
    this.frame.selectTab('servers');
  }

  // The fair-use dialog.

  closeFairUse() { this.store.set({ fairUseOpen: false }); }

  fairUseUpgrade() { this.closeFairUse(); this.frame.openPaywall('default', 'fair_use'); }

  async fairUseUseFree() {
    this.closeFairUse();
    if (this.f.servers?.autoSelectAvailable) {
      try { await this.b.setConnectionMode('auto', ''); } catch { return; }
      this.frame.store.set({ mode: 'auto' });
      this.frame.selectTab('home');
    } else this.frame.selectTab('servers');
  }

  /** "recoveryLadder.enableAuto": the mode becomes automatic, then an automatic connect. */
  async enableAuto() {
    this.frame.store.set({ mode: 'auto' });
    try { await this.b.setConnectionMode('auto', ''); } catch { return; }
    await this.connect({ auto: true });
  }
}
