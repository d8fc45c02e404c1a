// The boot: app information, reporting choices, session, orphan check,
// configuration and its gates, then the start data (connection, routing,
// settings, checkout, traffic, profile, servers) applied in one frame in the
// user's language. A newer boot makes an older one's answers stale.
import type { FrameController } from '../frame';
import { normalizeError, type AppError } from '../apperror';
import { errorText, helpArticle } from '../errors';
import { loadLanguage } from '../i18n';
import type { AppConfigOutput, SessionOutput } from '../../generated/records';
import { featureFlags } from './flags';
import { readStartData } from './startData';
import { DEFAULT_SETTINGS, defaultSelection, emptyServerList, findNode, isShared, mark, type BootState } from './state';

export class Boot {
  private token = 0;

  constructor(private readonly frame: FrameController) {}

  private stale(token: number) { return token !== this.token; }
  /** Whether a boot other than the latest one asks. */
  isStale(token: number) { return this.stale(token); }

  /** Makes every running boot stale. */
  abandon() { this.token++; }

  start() { void this.run(++this.token); }

  async retryFromFailed() {
    const token = ++this.token;
    await this.frame.backend.retrySessionRepair().catch(() => undefined);
    if (!this.stale(token)) await this.run(token);
  }

  async continueAsGuest() {
    const f = this.frame;
    try {
      await f.backend.continueAsGuest();
      this.start();
    } catch (e) {
      const err = normalizeError(e);
      if (err.kind === 'login_required') return;
      f.showToast(errorText(err, f.t), helpArticle(err));
    }
  }

  /** Applies a configuration; answers the gate state it implies, or undefined. */
  applyConfig(config: AppConfigOutput | undefined): BootState | undefined {
    const f = this.frame;
    f.store.set({ config, flags: featureFlags(config) });
    if (config?.error) f.notices.present(config.error, { retry: () => this.start() });
    if (config?.update?.kind === 'forced') return 'forcedUpdate';
    if (config?.maintenance?.active === true) return 'maintenance';
    return undefined;
  }

  async recheckGate() {
    const f = this.frame;
    let config: AppConfigOutput | undefined;
    try { config = await f.backend.refreshAppConfig(); } catch { return; }
    const gate = this.applyConfig(config);
    if (gate) f.store.set({ bootState: gate });
    else this.start();
  }

  async run(token: number): Promise<void> {
    const f = this.frame;
    const b = f.backend;
    f.store.set({ bootState: 'booting', startupMessage: '', startupError: undefined });
    let restored: SessionOutput;
    let configHadError = false;
    try {
      const info = await b.getAppInfo();
      if (this.stale(token)) return;
      f.storage.scope = info?.storageScope || 'zelmar';
      f.store.set({ version: info?.version || '0.0.0' });
      const reporting = await b.getReportingPreferences().catch(() => undefined);
      if (this.stale(token)) return;
      f.store.set({ reporting });
      restored = await b.restoreSession();
      if (this.stale(token)) return;
      mark('boot:session-restored');
      await f.orphan.run('cold_start', 0, () => this.stale(token));
      if (this.stale(token)) return;
      f.orphan.firstDone = true;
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
        f.store.set({ settings: { ...DEFAULT_SETTINGS, ...(settings ?? {}) }, connectionState: connState || f.state.connectionState, connectionKnown: f.state.connectionKnown || !!connState, bootState: gate });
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
            f.setSession(restored);
            f.store.set({ bootState: 'loginRequired' });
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
      const record = await f.since.recordFor(connState);
      if (this.stale(token)) return;

      const data = await readStartData(f, session, checkout, () => this.stale(token), () => this.start());
      if (!data) return;
      const { profile, trafficState, servers, cachedUsed, usedCheckoutCache } = data;
      let startSession = data.startSession;

      mark('boot:start-data');
      // The texts of the chosen language first, so nothing shows in English meanwhile.
      await loadLanguage(settings?.language ?? 'en');
      if (this.stale(token)) return;
      // The last reads leave before anything is applied, as one request in
      // their order (the mode joins them unless the migration comes between),
      // and the start data, the mode and the ready state are applied together:
      // the window draws the home screen once, not a booting frame with the data first.
      const migrate = f.storage.get('connectionModeMigrated') === null;
      const [startRead, stateRead, modeRead] = b.together(() => [
        usedCheckoutCache ? undefined : b.getSessionState().catch(() => undefined),
        b.getSessionState().catch(() => undefined),
        migrate ? undefined : b.getConnectionMode().catch(() => undefined),
      ]);
      if (!usedCheckoutCache) {
        const st = await startRead;
        if (this.stale(token)) return;
        startSession = st?.session ?? startSession;
      }
      const sessionState = await stateRead;
      if (this.stale(token)) return;

      // Migration of the connection mode, once per storage scope.
      if (migrate) {
        const last = f.storage.get('lastSelectedServerId') ?? '';
        const node = findNode(servers, last);
        const manual = last !== '' && !(node && isShared(node));
        await b.setConnectionMode(manual ? 'manual' : 'auto', manual ? last : '').catch(() => undefined);
        if (this.stale(token)) return;
        f.storage.set('connectionModeMigrated', '1');
      }
      const mode = await (modeRead ?? b.getConnectionMode().catch(() => undefined));
      if (this.stale(token)) return;
      f.setSession(startSession);
      f.store.set({
        sessionState, connectionState: connState || 'disconnected', connectionKnown: true, ...record, servers: servers ?? emptyServerList(), serversLoading: false,
        routing: routing ?? f.state.routing, profile, trafficState: profile?.trafficState ?? trafficState,
        settings: { ...DEFAULT_SETTINGS, ...(settings ?? {}) },
      });
      f.store.set({
        mode: mode?.mode === 'manual' ? 'manual' : 'auto',
        selectedNodeId: mode?.nodeId || defaultSelection(servers, f.storage.get('lastSelectedServerId') ?? ''),
      });
      f.store.set({ bootState: 'ready' });
      if (!configHadError && !cachedUsed) f.notices.clear();
      if (trafficState?.shouldPromptUpgrade) f.launch.requestExhaustedPrompt();
    } catch (e) {
      if (this.stale(token)) return;
      await this.failed(normalizeError(e), token);
    }
  }

  private async failed(err: AppError, token: number) {
    const f = this.frame;
    const b = f.backend;
    if (err.kind === 'login_required') {
      f.store.set({ bootState: 'loginRequired' });
      return;
    }
    if (f.notices.present(err, { retry: () => this.start() })) {
      const [session, list, settings, profile] = await Promise.all([
        b.restoreSession().catch(() => undefined), b.getCachedServers().catch(() => emptyServerList()),
        b.getDesktopSettings().catch(() => undefined), b.getCachedUserProfile().catch(() => undefined),
      ]);
      await loadLanguage(settings?.language ?? 'en');
      if (this.stale(token)) return;
      f.setSession(session);
      const servers = list ?? emptyServerList();
      f.store.set({
        servers, serversLoading: false, settings: { ...DEFAULT_SETTINGS, ...(settings ?? {}) }, profile,
        trafficState: profile?.trafficState, selectedNodeId: defaultSelection(servers, f.storage.get('lastSelectedServerId') ?? ''),
        bootState: 'ready',
      });
      return;
    }
    const message = err.kind === 'session_repair_failed' || err.kind === 'no_token' ? 'toast.sessionRepairFailed' : 'toast.bootstrapFailed';
    const sessionState = await b.getSessionState().catch(() => undefined);
    if (this.stale(token)) return;
    f.store.set({ startupMessage: message, startupError: err, sessionState, bootState: 'failed' });
  }
}
