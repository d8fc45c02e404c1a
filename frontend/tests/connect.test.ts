import { errorText } from '../src/lib/errors';
import { describe, expect, it } from 'vitest';
import { FrameController } from '../src/lib/frame';
import { MemoryStorage } from '../src/lib/store';
import { FakeClock, backendError, flush, scriptedBackend, type Answer } from './fakes';

const servers = {
  sections: [
    { key: 'independent_nodes', servers: [
      { id: 'jp-1', name: 'Tokyo', shortName: 'Tokyo', countryCode: 'JP', tier: 'pro' },
      { id: 'de-1', name: 'Frankfurt', shortName: 'Frankfurt', countryCode: 'DE' }] },
    { key: 'free_shared_nodes', servers: [
      { id: 'free-off', shared: true, category: 'free_shared', status: 'offline' },
      { id: 'free-jp', shared: true, category: 'free_shared', countryCode: 'JP' }] },
  ],
  quickConnect: { nodeId: 'jp-1' }, autoSelectAvailable: false,
};

function base(over: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    GetAppInfo: { version: '2.3.4', storageScope: 'zelmar.dev' },
    RestoreSession: { isLoggedIn: true, userId: 'u1' },
    CheckOrphanTunnel: { state: 'none' },
    GetAppConfig: { channel: 'release' },
    GetConnectionState: 'disconnected',
    GetDesktopSettings: { language: 'en', autoReconnectEnabled: true },
    GetTrafficState: { isUnlimited: true },
    GetUserProfile: { id: 'u1' },
    GetCachedServers: { sections: [] },
    LoadServersFrom: servers,
    GetSessionState: { phase: 'ready' },
    GetConnectionMode: { mode: 'manual', nodeId: 'de-1' },
    GetLaunchContext: { autostart: false, windowShown: true },
    GetRecoveryStatus: { recovering: false },
    GetConnectProgress: { phase: 'idle' },
    ConnectNode: (id: string) => ({ status: 'connected', nodeId: id }),
    ...over,
  };
}

async function ready(over: Record<string, Answer> = {}) {
  const fake = scriptedBackend(base(over));
  const clock = new FakeClock();
  const storage = new MemoryStorage();
  const frame = new FrameController({ backend: fake.backend, storage, clock });
  frame.start();
  await clock.advance(0);
  expect(frame.state.bootState).toBe('ready');
  return { frame, clock, storage, control: frame.control, ...fake };
}

const err = (rec: Record<string, unknown>) => () => backendError(rec);
const toastText = (frame: FrameController) => frame.state.toast?.message;

describe('toggle and connect', () => {
  it('connects to the selected node and clears busy afterwards', async () => {
    const { frame, control, calls } = await ready();
    await control.toggle();
    expect(calls.filter((c) => c.name === 'ConnectNode').map((c) => c.args)).toEqual([['de-1']]);
    expect(frame.state.connectionState).toBe('connected');
    expect(frame.state.connectedNodeId).toBe('de-1');
    expect(frame.state.connectBusy).toBe(false);
    expect(control.state.actionState).toBe('');
  });

  it('shows the connected state without waiting for the traffic reads, which fill in when they answer', async () => {
    let answerStats: (v: unknown) => void = () => undefined;
    const { frame, control } = await ready({
      GetTrafficStats: () => new Promise((r) => { answerStats = r; }),
      GetTrafficState: { isUnlimited: false, trafficLimit: 10 },
    });
    await control.toggle();
    expect(frame.state.connectionState).toBe('connected');
    expect(control.state.actionState).toBe('');
    expect(frame.state.connectBusy).toBe(false);
    expect(control.shown).toBe('connected');
    answerStats({ bytesSent: 5, bytesRecv: 7 });
    await flush();
    expect(frame.state.traffic).toEqual({ bytesSent: 5, bytesRecv: 7 });
    expect(frame.state.trafficState?.trafficLimit).toBe(10);
  });

  it('without a selection or quick-connect node shows "select a server" and opens the servers tab without a call', async () => {
    const { frame, control, count } = await ready({ GetConnectionMode: { mode: 'manual', nodeId: '' }, LoadServersFrom: { ...servers, quickConnect: {} } });
    frame.store.set({ selectedNodeId: '' });
    await control.toggle();
    expect(toastText(frame)).toBe('Select a server');
    expect(frame.state.tab).toBe('servers');
    expect(count('ConnectNode') + count('ConnectAuto')).toBe(0);
  });

  it('with automatic selection on the connect is automatic and selects the answered node', async () => {
    const { frame, control, calls } = await ready({ LoadServersFrom: { ...servers, autoSelectAvailable: true }, GetConnectionMode: { mode: 'auto', nodeId: '' },
      ConnectAuto: { status: 'connected', nodeId: 'jp-1' } });
    await control.toggle();
    expect(calls.filter((c) => c.name === 'ConnectAuto').map((c) => c.args)).toEqual([['list']]);
    expect(frame.state.selectedNodeId).toBe('jp-1');
    expect(frame.state.connectedAuto).toBe(true);
  });

  it('a manual connect that switched selects the node, stores it and names it in a toast', async () => {
    const { frame, control, storage } = await ready({ ConnectNode: { status: 'connected', nodeId: 'jp-1', switched: true } });
    await control.toggle();
    expect(frame.state.selectedNodeId).toBe('jp-1');
    expect(storage.getItem('zelmar.dev.lastSelectedServerId')).toBe('jp-1');
    expect(toastText(frame)).toBe('Switched automatically to Tokyo');
  });

  it('a result that arrives after a stop took over is dropped', async () => {
    let answer!: (v: unknown) => void;
    const { frame, control } = await ready({ ConnectNode: () => new Promise((r) => { answer = r; }), StopTunnel: { status: 'disconnected' } });
    const connecting = control.toggle();
    await flush();
    expect(control.shown).toBe('connecting');
    await control.toggle(); // the button stops a running connect
    answer({ status: 'connected', nodeId: 'de-1' });
    await connecting;
    expect(frame.state.connectionState).toBe('disconnected');
    expect(frame.state.connectedNodeId).toBe('');
  });

  it('a recent row connects by key and makes the row the manual selection', async () => {
    const { frame, control, calls, storage } = await ready({ ConnectRecentServer: { status: 'connected', nodeId: 'jp-1' } });
    await control.connect({ recent: { key: 'r-jp', shared: false } });
    expect(calls.filter((c) => c.name === 'ConnectRecentServer').map((c) => c.args)).toEqual([['r-jp']]);
    expect([frame.state.mode, frame.state.selectedNodeId, storage.getItem('zelmar.dev.lastSelectedServerId')]).toEqual(['manual', 'jp-1', 'jp-1']);
  });

  it('a shared recent route that is gone shows "no free country" and the prompt when automatic selection is offered', async () => {
    const { frame, control } = await ready({ LoadServersFrom: { ...servers, autoSelectAvailable: true },
      ConnectRecentServer: err({ kind: 'node_not_found', message: 'gone' }) });
    await control.connect({ recent: { key: 'free-xx', shared: true } });
    expect(toastText(frame)).toBe('This free location is unavailable right now');
    expect(control.state.promptOpen).toBe(true);
  });
});

describe('the connect-error handler', () => {
  type Row = [string, Record<string, unknown>, (f: FrameController) => unknown, unknown];
  const rows: Row[] = [
    ['cancelled shows nothing', { kind: 'cancelled' }, (f) => [toastText(f), f.control.overlayOpen], [undefined, false]],
    ['parked local service', { kind: 'service_unavailable', code: 'LOCAL_SERVICE_UNAVAILABLE' }, (f) => [f.state.serviceUnavailable, f.state.connectionState, toastText(f)], [true, 'failed', undefined]],
    ['probe failed opens the connection-failed dialog', { kind: 'probe_failed', triedNodes: 3, otherVpn: true }, (f) => f.control.state.probeFailure, { triedNodes: 3, nodeId: 'de-1', otherVpn: true }],
    ['probe failed without a count counts 1', { kind: 'probe_failed' }, (f) => f.control.state.probeFailure?.triedNodes, 1],
    ['network code becomes the notice', { kind: 'network', networkCode: 'N1' }, (f) => [f.state.notice?.code, f.state.notice?.connection, toastText(f)], ['N1', true, undefined]],
    ['sandbox permission', { kind: 'sandbox_permission', message: 'network-manager' }, (f) => f.control.state.sandboxNotice, 'network-manager'],
    ['traffic exceeded with the quota interface', { kind: 'traffic_exceeded' }, (f) => [toastText(f), f.state.toast?.article, f.state.sheet, f.state.paywallContext], ['Traffic is used up. Upgrade or contact support', 61, 'plans', 'trafficExhausted']],
    ['shared only with an upgrade prompt', { kind: 'access_denied', reason: 'shared_only', upgradePrompt: true }, (f) => [toastText(f), f.state.sheet, f.state.tab], ['Traffic used up. Keep using free nodes, or upgrade to VIP.', 'plans', 'servers']],
    ['fair use opens its dialog', { kind: 'access_denied', reason: 'fair_use' }, (f) => f.control.state.fairUseOpen, true],
    ['locked opens the plans', { kind: 'access_denied', reason: 'locked' }, (f) => [f.state.sheet, f.state.paywallContext], ['plans', 'default']],
    ['other access denial', { kind: 'access_denied', reason: 'x' }, (f) => toastText(f), 'Your account cannot connect to this node right now.'],
    ['upgrade required', { kind: 'upgrade_required' }, (f) => [toastText(f), f.state.toast?.article, f.state.sheet], ['This node requires a VIP membership.', 49, 'plans']],
    ['device limit opens the devices sheet with the hint', { kind: 'device_limit_exceeded', deviceLimit: 3, activeCount: 4 }, (f) => [f.state.sheet, f.control.state.deviceLimitHint], ['devices', expect.stringContaining('3')]],
    ['node offline', { kind: 'node_offline' }, (f) => [toastText(f), f.state.toast?.article], ['That node is temporarily unavailable. The list was refreshed; pick another node.', 47]],
    ['node not found', { kind: 'node_not_found' }, (f) => [toastText(f), f.state.toast?.article], ['Server unavailable. The list was refreshed.', 47]],
    ['maintenance switches to its gate', { kind: 'maintenance' }, (f) => f.state.bootState, 'maintenance'],
    ['login required', { kind: 'login_required' }, (f) => f.state.bootState, 'loginRequired'],
    ['anything else toasts with the connect article', { kind: 'internal', message: 'boom' }, (f) => [toastText(f), f.state.toast?.article], ['Something went wrong. Try again later.', 43]],
  ];
  it.each(rows)('%s', async (_name, record, read, want) => {
    const { frame, control } = await ready({ ConnectNode: err(record), GetConnectionState: 'disconnected',
      GetAppConfig: (() => { let n = 0; return () => (n++ === 0 ? { channel: 'release' } : { maintenance: { active: true } }); })() });
    await control.toggle();
    expect(read(frame)).toEqual(want);
    expect(frame.state.connectBusy).toBe(false);
  });

  it.each([
    ['forced_update', { update: { kind: 'forced', latestVersion: '9.0' } }, 'forcedUpdate'],
    ['maintenance', { maintenance: { active: true } }, 'maintenance'],
  ])('%s reads the configuration again and switches to its gate', async (kind, config, gate) => {
    let n = 0;
    const { frame, control } = await ready({ ConnectNode: err({ kind }), GetAppConfig: () => (n++ === 0 ? { channel: 'release' } : config) });
    await control.toggle();
    expect(frame.state.bootState).toBe(gate);
  });

  it.each(['forced_update', 'maintenance'])('%s whose configuration cannot be read toasts the error text only', async (kind) => {
    let n = 0;
    const { frame, control } = await ready({ ConnectNode: err({ kind }),
      GetAppConfig: () => (n++ === 0 ? { channel: 'release' } : backendError({ kind: 'network' })) });
    await control.toggle();
    // The connect error's text, without a help article.
    expect([frame.state.bootState, toastText(frame), frame.state.toast?.article]).toEqual(['ready', errorText(backendError({ kind }), frame.t), undefined]);
  });

  it('the parked retry runs again after a successful repair', async () => {
    let fail = true;
    const { frame, control, count } = await ready({ ConnectNode: () => (fail ? backendError({ kind: 'x', code: 'LOCAL_SERVICE_UNAVAILABLE' }) : { status: 'connected', nodeId: 'de-1' }), RepairBackgroundService: {} });
    await control.toggle();
    fail = false;
    await frame.runRepair();
    expect(count('ConnectNode')).toBe(2);
    expect(frame.state.connectionState).toBe('connected');
  });

  it('probe failed while the ladder holds a level shows no dialog', async () => {
    const { frame, control } = await ready({ ConnectNode: err({ kind: 'probe_failed' }), GetRecoveryStatus: { recovering: true, ladder: { level: 'S3' } } });
    await control.toggle();
    expect(control.overlayOpen).toBe(false);
    expect(frame.state.recovery.ladder.level).toBe('S3');
  });

  it('a progress that asks for the prompt opens it and tracks it', async () => {
    const { control, calls } = await ready({ ConnectNode: err({ kind: 'probe_failed', triedNodes: 2 }),
      GetConnectProgress: { phase: 'failed', promptAutoSelect: true, autoSelect: false, pool: 'independent', triedNodes: 2 }, TrackFeatureUse: null });
    await control.toggle();
    expect(control.state.promptOpen).toBe(true);
    expect(control.state.probeFailure).toEqual({ triedNodes: 2, nodeId: 'de-1', otherVpn: false });
    expect(calls.some((c) => c.name === 'TrackFeatureUse' && c.args[0] === 'auto_select_prompt')).toBe(true);
  });

  it('on launch, traffic exceeded without the quota interface toasts "shared only"', async () => {
    const { frame, control } = await ready({ ConnectOnLaunch: err({ kind: 'traffic_exceeded' }), GetAppConfig: { flags: { freeTrafficQuotaEnabled: false } },
      GetTrafficState: { isUnlimited: false } });
    await control.connect({ onLaunch: true });
    expect(toastText(frame)).toBe('Traffic used up. Keep using free nodes, or upgrade to VIP.');
    expect(frame.state.sheet).toBeUndefined();
  });
});

describe('stop', () => {
  it('two 5 s waits without an answer end in "failed" with a toast', async () => {
    const { frame, control, clock, count } = await ready({ StopTunnel: () => new Promise(() => undefined) });
    frame.store.set({ connectionState: 'connected' });
    const stopping = control.toggle();
    await clock.advance(4999);
    expect(count('StopTunnel')).toBe(1);
    expect(control.shown).toBe('disconnecting');
    await clock.advance(1);
    expect(count('StopTunnel')).toBe(2);
    await clock.advance(4999);
    expect(toastText(frame)).toBeUndefined();
    await clock.advance(1);
    await stopping;
    expect(frame.state.connectionState).toBe('failed');
    expect(toastText(frame)).toBe('Disconnect has not finished. Please retry.');
    expect([frame.state.connectBusy, control.state.stopping, control.state.actionState]).toEqual([false, false, '']);
  });

  it('a stop reads the traffic state after it: the stop\'s record carries none, and a stray member is not taken', async () => {
    let ts: unknown = { isUnlimited: true };
    const { frame, control, count } = await ready({
      StopTunnel: { status: 'disconnected', stats: { bytesSent: 3, bytesRecv: 4 }, trafficState: { isUnlimited: true, stateVersion: 1 } },
      GetTrafficState: () => ts });
    frame.store.set({ connectionState: 'connected' });
    const before = count('GetTrafficState');
    ts = { isUnlimited: false, trafficUsed: 10, trafficLimit: 10, isExhausted: true };
    await control.stop();
    expect(count('GetTrafficState')).toBe(before + 1);
    expect([frame.state.trafficState, frame.state.traffic]).toEqual([ts, { bytesSent: 3, bytesRecv: 4 }]);
  });

  it('a second call that answers in time is used', async () => {
    const { frame, control, clock } = await ready({
      StopTunnel: (() => { let n = 0; return () => (n++ === 0 ? new Promise(() => undefined) : { status: 'disconnected', reportError: 'queued', stats: { bytesSent: 5, bytesRecv: 7 } }); })(),
    });
    frame.store.set({ connectionState: 'connected' });
    const stopping = control.stop();
    await clock.advance(5000);
    await stopping;
    expect(frame.state.connectionState).toBe('disconnected');
    expect(toastText(frame)).toBe('Disconnected. Traffic sync will retry shortly');
  });

  it('a second stop while one runs is ignored, and a connect error arriving meanwhile is dropped', async () => {
    let fail!: () => void;
    let answer!: (v: unknown) => void;
    const { frame, control, count } = await ready({
      ConnectNode: () => new Promise((_r, j) => { fail = () => j(backendError({ kind: 'node_offline' })); }),
      StopTunnel: () => new Promise((r) => { answer = r; }),
    });
    const c = control.toggle();
    await flush();
    const s1 = control.toggle();
    await flush();
    void control.stop();
    await flush();
    expect(count('StopTunnel')).toBe(1);
    fail();
    await c;
    expect(toastText(frame)).toBeUndefined();
    answer({ status: 'disconnected', trafficExceeded: true });
    await s1;
    expect([frame.state.sheet, frame.state.paywallContext]).toEqual(['plans', 'trafficExhausted']);
  });

  it('a failed stop toasts and marks the service unavailable', async () => {
    const { frame, control } = await ready({ StopTunnel: err({ kind: 'internal', message: 'x' }) });
    frame.store.set({ connectionState: 'connected' });
    await control.stop();
    expect([frame.state.connectionState, frame.state.serviceUnavailable, toastText(frame)]).toEqual(['failed', true, 'Something went wrong. Try again later.']);
  });
});

describe('a stop that does not take the tunnel down', () => {
  const cases: { name: string; stop: Answer; wait: number; toast: string }[] = [
    { name: 'a mute daemon (no answer twice)', stop: () => new Promise(() => undefined), wait: 10_000, toast: 'Disconnect has not finished. Please retry.' },
    { name: 'an error answer', stop: err({ kind: 'internal', message: 'x' }), wait: 0, toast: 'Something went wrong. Try again later.' },
  ];
  for (const c of cases) {
    it(`${c.name} leaves a message and the connected time running`, async () => {
      const { frame, control, clock, count } = await ready({ StopTunnel: c.stop, GetConnectionState: 'connected' });
      frame.store.set({ connectionState: 'connected' });
      const since = frame.state.connectedSince;
      expect(since).toBeDefined();
      const stopping = control.stop();
      await clock.advance(c.wait);
      await stopping;
      expect([frame.state.connectionState, frame.state.stopFailed, toastText(frame)]).toEqual(['failed', true, c.toast]);
      expect(frame.state.connectedSince).toBe(since);
      // The state poll finds the tunnel still up: the time goes on, the message stays.
      const polls = count('GetConnectionState');
      await clock.advance(2500);
      expect(count('GetConnectionState')).toBeGreaterThan(polls);
      expect([frame.state.connectionState, frame.state.stopFailed, frame.state.connectedSince]).toEqual(['connected', true, since]);
      await clock.advance(60_000);
      expect([frame.state.stopFailed, frame.state.connectedSince]).toEqual([true, since]);
    });
  }

  it('the message goes when the tunnel is down at last, and a later stop that works clears it', async () => {
    let state = 'connected';
    let answer: Answer = () => new Promise(() => undefined);
    const { frame, control, clock } = await ready({ StopTunnel: (...a: unknown[]) => (answer as (...x: unknown[]) => unknown)(...a), GetConnectionState: () => state });
    frame.store.set({ connectionState: 'connected' });
    const first = control.stop();
    await clock.advance(10_000);
    await first;
    expect(frame.state.stopFailed).toBe(true);
    answer = () => ({ status: 'disconnected' });
    await control.stop();
    expect([frame.state.connectionState, frame.state.stopFailed, frame.state.connectedSince]).toEqual(['disconnected', false, undefined]);

    answer = () => new Promise(() => undefined);
    frame.store.set({ connectionState: 'connected' });
    const third = control.stop();
    await clock.advance(10_000);
    await third;
    expect(frame.state.stopFailed).toBe(true);
    state = 'disconnected';
    await clock.advance(2500);
    expect([frame.state.connectionState, frame.state.stopFailed, frame.state.connectedSince]).toEqual(['disconnected', false, undefined]);
  });
});

describe('the use-free flow', () => {
  it('connects to the first usable free shared node without automatic selection', async () => {
    const { frame, control, calls, storage } = await ready();
    storage.setItem('zelmar.dev.lastSelectedServerId', 'de-1');
    await control.useFree();
    expect(calls.filter((c) => c.name === 'SetConnectionMode').at(-1)?.args).toEqual(['manual', 'free-jp']);
    expect(calls.filter((c) => c.name === 'ConnectNode').map((c) => c.args)).toEqual([['free-jp']]);
    expect([frame.state.mode, frame.state.selectedNodeId, frame.state.tab]).toEqual(['manual', 'free-jp', 'home']);
    expect(storage.getItem('zelmar.dev.lastSelectedServerId')).toBeNull();
  });

  it('goes automatic when the list offers automatic selection', async () => {
    const { frame, control, calls } = await ready({ LoadServersFrom: { ...servers, autoSelectAvailable: true }, ConnectAuto: { status: 'connected', nodeId: 'free-jp' } });
    await control.useFree();
    expect(calls.filter((c) => c.name === 'SetConnectionMode').at(-1)?.args).toEqual(['auto', '']);
    expect(calls.filter((c) => c.name === 'ConnectAuto').map((c) => c.args)).toEqual([['list']]);
    expect(frame.state.mode).toBe('auto');
  });

  it.each([
    ['while connected it only opens the servers tab', { GetConnectionState: 'connected' }],
    ['without a free node it opens the servers tab', { LoadServersFrom: { ...servers, sections: [servers.sections[0]] } }],
    ['a failed mode change opens the servers tab', { SetConnectionMode: err({ kind: 'validation' }) }],
  ])('%s', async (_n, over) => {
    const { frame, control, count } = await ready(over as Record<string, Answer>);
    await control.useFree();
    expect(frame.state.tab).toBe('servers');
    expect(count('ConnectNode')).toBe(0);
  });

  it('traffic exceeded on the free node prompts shared-only and opens the servers tab once', async () => {
    const { frame, control } = await ready({ ConnectNode: err({ kind: 'traffic_exceeded' }) });
    await control.useFree();
    expect(toastText(frame)).toBe('Traffic used up. Keep using free nodes, or upgrade to VIP.');
    expect(frame.state.tab).toBe('servers');
    expect(frame.state.sheet).toBeUndefined();
  });

  it('a failed connect lands on the servers tab, but not while the ladder owns a probe failure', async () => {
    const a = await ready({ ConnectNode: err({ kind: 'node_offline' }) });
    await a.control.useFree();
    expect(a.frame.state.tab).toBe('servers');
    const b = await ready({ ConnectNode: err({ kind: 'probe_failed' }), GetRecoveryStatus: { recovering: true, ladder: { level: 'S2' } } });
    await b.control.useFree();
    expect(b.frame.state.tab).toBe('home');
  });
});

describe('the overlay', () => {
  it('declining the prompt answers false and closes it; accepting connects with the prompt', async () => {
    const { control, calls } = await ready({ RespondAutoSelectPrompt: (accept: boolean) => (accept ? { status: 'connected', nodeId: 'jp-1' } : null), TrackFeatureUse: null });
    control.raisePrompt();
    await control.dismissOverlay();
    expect(calls.filter((c) => c.name === 'RespondAutoSelectPrompt').map((c) => c.args)).toEqual([[false]]);
    expect(control.overlayOpen).toBe(false);
    control.raisePrompt();
    await control.overlayPrimary();
    expect(calls.filter((c) => c.name === 'RespondAutoSelectPrompt').map((c) => c.args)).toEqual([[false], [true]]);
  });
});

describe('the traffic-state timer', () => {
  const metered = { GetTrafficState: { trafficUsed: 50, trafficLimit: 100 }, GetConnectionState: 'connected' };
  it('fetches every 60 seconds while connected to a metered node', async () => {
    const { clock, count } = await ready({ ...metered, GetCurrentConnection: { nodeId: 'jp-1', category: 'independent_pro' } });
    await clock.advance(1000); // the first recovery round names the metered node and starts the timer
    const before = count('GetTrafficState');
    await clock.advance(58_000);
    expect(count('GetTrafficState')).toBe(before);
    await clock.advance(2_000);
    expect(count('GetTrafficState')).toBe(before + 1);
    await clock.advance(60_000);
    expect(count('GetTrafficState')).toBe(before + 2);
  });
  it.each([
    ['a shared node', { GetCurrentConnection: { nodeId: 'free-jp', category: 'free_shared' } }],
    ['an unlimited account', { GetCurrentConnection: { nodeId: 'jp-1', category: 'independent_pro' }, GetTrafficState: { isUnlimited: true } }],
  ])('does not run on %s', async (_n, over) => {
    const { clock, count } = await ready({ ...metered, ...over } as Record<string, Answer>);
    await clock.advance(1000);
    const before = count('GetTrafficState');
    await clock.advance(180_000);
    expect(count('GetTrafficState')).toBe(before);
  });
});

describe('following in-app links', () => {
  it.each([
    [{ to: 'paywall', trigger: 'winback_d7' }, {}, ['account', 'plans']],
    [{ to: 'paywall', trigger: 'winback_d7' }, { isPremium: true }, ['account', undefined]],
    [{ to: 'home' }, {}, ['home', undefined]],
    [{ to: 'account' }, {}, ['account', undefined]],
  ] as const)('%j for %j', async (route, profile, want) => {
    const { frame } = await ready({ GetUserProfile: { id: 'u1', ...profile } });
    frame.store.set({ sheet: 'messages' });
    frame.followInAppRoute(route as any);
    expect([frame.state.tab, frame.state.sheet]).toEqual(want);
  });
});
