import { describe, expect, it } from 'vitest';
import { FrameController } from '../src/lib/frame';
import { Methods } from '../src/generated/methods';
import { MemoryStorage } from '../src/lib/store';
import { Backend } from '../src/lib/backend';
import type { Runtime } from '../src/lib/runtime';
import { FakeClock, backendError, flush, scriptedBackend, type Answer } from './fakes';

const servers = {
  sections: [{ servers: [
    { id: 'jp-1', name: 'Tokyo', countryCode: 'JP' },
    { id: 'free-1', name: 'Free', category: 'free_shared' },
    { id: 'vip-1', name: 'VIP', locked: true },
  ] }],
  quickConnect: { nodeId: 'jp-1' }, autoSelectAvailable: true,
};

function base(over: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    GetAppInfo: { version: '2.3.4', storageScope: 'zelmar.dev' },
    GetReportingPreferences: { usageAnalytics: true },
    RestoreSession: { isLoggedIn: true, userId: 'u1', isGuest: true },
    CheckOrphanTunnel: { state: 'none' },
    GetAppConfig: { channel: 'release' },
    GetConnectionState: 'disconnected',
    GetRoutingPreferences: { mode: 'global' },
    GetDesktopSettings: { language: 'en', autoReconnectEnabled: true },
    GetCheckoutStatus: { state: 'idle' },
    GetTrafficState: { isUnlimited: true },
    GetUserProfile: { id: 'u1' },
    GetCachedServers: { sections: [] },
    LoadServersFrom: servers,
    GetSessionState: { phase: 'ready' },
    GetConnectionMode: { mode: 'auto', nodeId: '' },
    GetLaunchContext: { autostart: false, windowShown: true },
    ...over,
  };
}

async function boot(answers: Record<string, Answer>, storage = new MemoryStorage(), hash = '') {
  const fake = scriptedBackend(answers);
  const clock = new FakeClock();
  const frame = new FrameController({ backend: fake.backend, storage, clock, hash });
  frame.start();
  await clock.advance(0);
  return { frame, clock, storage, ...fake };
}

describe('boot paths', () => {
  it('reaches ready with the start data', async () => {
    const { frame, storage } = await boot(base());
    const s = frame.state;
    expect(s.bootState).toBe('ready');
    expect(s.version).toBe('2.3.4');
    expect(s.session.userId).toBe('u1');
    expect(s.servers).toEqual(servers);
    expect(s.selectedNodeId).toBe('jp-1');
    expect(storage.getItem('zelmar.dev.connectionModeMigrated')).toBe('1');
  });

  it('applies the start data, the mode and the ready state together, after the last reads in their order', async () => {
    const fake = scriptedBackend(base({ GetConnectionState: 'connected' }));
    const clock = new FakeClock();
    const frame = new FrameController({ backend: fake.backend, storage: new MemoryStorage(), clock, hash: '' });
    const seen: { boot: string; listed: boolean; calls: number }[] = [];
    frame.store.subscribe((s) => seen.push({ boot: s.bootState, listed: !!s.servers?.sections?.length, calls: fake.calls.length }));
    frame.start();
    await clock.advance(0);
    expect(frame.state).toMatchObject({ bootState: 'ready', connectionState: 'connected', selectedNodeId: 'jp-1' });
    // Nothing is asked between the first change that carries the list and the ready state:
    // the page draws no booting frame with the start data in it.
    const first = seen.find((x) => x.listed)!;
    const ready = seen.find((x) => x.boot === 'ready')!;
    expect(first.calls).toBe(ready.calls);
    const tail = fake.calls.map((c) => c.name).filter((n) => ['LoadServersFrom', 'GetSessionState', 'SetConnectionMode', 'GetConnectionMode'].includes(n));
    expect(tail).toEqual(['LoadServersFrom', 'GetSessionState', 'GetSessionState', 'SetConnectionMode', 'GetConnectionMode']);
  });

  it('after a migration the last session and mode reads leave as one request, in their order', async () => {
    (globalThis as any).window ??= globalThis;
    (globalThis as any).document ??= {};
    const answers = base();
    const byId = new Map(Object.entries(Methods).map(([n, m]) => [m.id, n]));
    const requests: string[][] = [];
    let gathering: string[] | undefined;
    const runtime: Runtime = {
      async call(id) {
        const name = byId.get(id)!;
        if (gathering) gathering.push(name); else requests.push([name]);
        return answers[name] ?? null;
      },
      gather(fn) {
        gathering = [];
        try { return fn(); } finally { requests.push(gathering); gathering = undefined; }
      },
      emit() {}, on: () => () => undefined, openURL() {},
    };
    const storage = new MemoryStorage();
    storage.setItem('zelmar.dev.connectionModeMigrated', '1');
    const clock = new FakeClock();
    const frame = new FrameController({ backend: new Backend(runtime), storage, clock, hash: '' });
    frame.start();
    await clock.advance(0);
    expect(frame.state.bootState).toBe('ready');
    const tail = requests.findIndex((r) => r.includes('GetConnectionMode'));
    expect(requests[tail]).toEqual(['GetSessionState', 'GetSessionState', 'GetConnectionMode']);
    expect(requests.slice(0, tail).flat()).toContain('LoadServersFrom');
    expect(requests.flat()).not.toContain('SetConnectionMode');
  });

  it('a forced update never calls EnsureSession and shows the update gate', async () => {
    const { frame, count } = await boot(base({ RestoreSession: { isLoggedIn: false }, GetAppConfig: { update: { kind: 'forced', latestVersion: '3.0' } } }));
    expect(frame.state.bootState).toBe('forcedUpdate');
    expect(count('EnsureSession')).toBe(0);
  });

  it('maintenance ends the boot at its gate', async () => {
    const { frame } = await boot(base({ GetAppConfig: { maintenance: { active: true, message: 'soon' } } }));
    expect(frame.state.bootState).toBe('maintenance');
  });

  it('a failure with network code N1 starts from caches and shows the notice', async () => {
    const { frame, calls } = await boot(base({
      RestoreSession: { isLoggedIn: false },
      EnsureSession: backendError({ kind: 'network', message: 'offline', networkCode: 'N1' }),
      GetCachedServers: servers,
      GetCachedUserProfile: { id: 'u1', trafficState: { isExhausted: false } },
    }));
    expect(frame.state.bootState).toBe('ready');
    expect(frame.state.notice?.code).toBe('N1');
    expect(frame.state.servers).toEqual(servers);
    expect(frame.state.trafficState).toEqual({ isExhausted: false });
    expect(calls.find((c) => c.name === 'ReportNetworkError')?.args).toEqual(['N1', 'retry', true, '']);
  });

  it('EnsureSession answering login_required shows the sign-in screen', async () => {
    const { frame } = await boot(base({ RestoreSession: { isLoggedIn: false, userId: '' }, EnsureSession: backendError({ kind: 'login_required' }) }));
    expect(frame.state.bootState).toBe('loginRequired');
  });

  it.each([
    ['session_repair_failed', 'toast.sessionRepairFailed'], ['no_token', 'toast.sessionRepairFailed'], ['internal', 'toast.bootstrapFailed'],
  ])('a %s failure fails the boot with %s', async (kind, message) => {
    const { frame } = await boot(base({ RestoreSession: backendError({ kind }) }));
    expect([frame.state.bootState, frame.state.startupMessage]).toEqual(['failed', message]);
  });

  it('a server load failing without a network code and no cached list fails the boot', async () => {
    const { frame } = await boot(base({ LoadServersFrom: backendError({ kind: 'server_error' }) }));
    expect(frame.state.bootState).toBe('failed');
  });

  it('a server load failing with a cached list keeps the cached list and marks it failed', async () => {
    const { frame } = await boot(base({ LoadServersFrom: backendError({ kind: 'server_error' }), GetCachedServers: servers }));
    expect([frame.state.bootState, frame.state.serversFailed]).toEqual(['ready', true]);
  });

  it('retry from failed repairs the session first and boots again', async () => {
    let fail = true;
    const { frame, calls, clock } = await boot(base({ RestoreSession: () => (fail ? backendError({ kind: 'internal' }) : { isLoggedIn: true, userId: 'u1' }) }));
    expect(frame.state.bootState).toBe('failed');
    fail = false;
    const p = frame.retryFromFailed();
    await clock.advance(0);
    await p;
    expect(frame.state.bootState).toBe('ready');
    expect(calls.map((c) => c.name)).toContain('RetrySessionRepair');
  });

  it.each([
    ['a shared node', 'free-1', ['auto', '']], ['a missing selection', '', ['auto', '']], ['a regular node', 'jp-1', ['manual', 'jp-1']],
  ])('migration of %s runs once', async (_n, stored, want) => {
    const storage = new MemoryStorage();
    if (stored) storage.setItem('zelmar.dev.lastSelectedServerId', stored);
    const first = await boot(base(), storage);
    expect(first.calls.filter((c) => c.name === 'SetConnectionMode').map((c) => c.args)).toEqual([want]);
    const second = await boot(base(), storage);
    expect(second.count('SetConnectionMode')).toBe(0);
  });

  it('the cold-start orphan check answered "unknown" is asked four times, 3 s apart', async () => {
    const fake = scriptedBackend(base({ CheckOrphanTunnel: { state: 'unknown' } }));
    const clock = new FakeClock();
    const at: number[] = [];
    const origCall = fake.backend.runtime.call;
    fake.backend.runtime.call = (id, args) => { if (fake.calls.length >= 0) at.push(clock.now()); return origCall(id, args); };
    const frame = new FrameController({ backend: fake.backend, storage: new MemoryStorage(), clock });
    frame.start();
    await clock.advance(8999);
    expect(fake.count('CheckOrphanTunnel')).toBe(3);
    await clock.advance(1);
    expect(fake.count('CheckOrphanTunnel')).toBe(4);
    await clock.advance(10_000);
    expect(fake.count('CheckOrphanTunnel')).toBe(4);
    expect(frame.state.bootState).toBe('ready');
  });

  it('an orphan "cleaned" answer shows the notice and rereads the state', async () => {
    const { frame } = await boot(base({ CheckOrphanTunnel: { state: 'cleaned' } }));
    expect(frame.state.orphanNotice).toBe('cleaned');
  });

  it('only the later of two quick server loads is applied', async () => {
    const resolvers: ((v: unknown) => void)[] = [];
    const { frame } = await boot(base());
    const fake2 = scriptedBackend(base({ LoadServersFrom: () => new Promise((r) => resolvers.push(r)) }));
    const frame2 = new FrameController({ backend: fake2.backend, storage: new MemoryStorage(), clock: new FakeClock() });
    void frame;
    const a = frame2.loadServers(false, true, 'page_navigation');
    await flush();
    const b = frame2.loadServers(true, false, 'pull_refresh');
    await flush();
    expect(resolvers).toHaveLength(2);
    resolvers[1]({ sections: [{ servers: [{ id: 'second' }] }] });
    resolvers[0]({ sections: [{ servers: [{ id: 'first' }] }] });
    await Promise.all([a, b]);
    expect(frame2.state.servers.sections[0].servers[0].id).toBe('second');
    expect(frame2.state.serversLoading).toBe(false);
  });

  it('an empty-pending list loads again once after 30 s', async () => {
    const { clock, calls } = await boot(base({ LoadServersFrom: { sections: [], emptyPending: true } }));
    const loads = () => calls.filter((c) => c.name === 'LoadServersFrom').map((c) => c.args);
    expect(loads()).toEqual([[true, false, 'bootstrap']]);
    await clock.advance(30_000);
    expect(loads().at(-1)).toEqual([true, true, 'background_refresh']);
  });
});

describe('connection drops', () => {
  async function dropScenario(over: Record<string, Answer>) {
    let state = 'connected';
    const fake = await boot(base({
      GetConnectionState: () => state,
      GetRecoveryStatus: { recovering: false },
      GetConnectProgress: { phase: 'idle' },
      GetNetworkStatus: { available: true },
      GetCurrentConnection: { nodeId: 'jp-1', autoSelect: false },
      ...over,
    }));
    expect(fake.frame.state.connectionState).toBe('connected');
    await fake.clock.advance(2600);
    state = 'failed';
    await fake.clock.advance(2600);
    return fake;
  }

  it('a drop without keep-connected reconnects to the connected node with a toast', async () => {
    const { frame, calls } = await dropScenario({});
    expect(calls.filter((c) => c.name === 'ConnectNode').map((c) => c.args)).toEqual([['jp-1']]);
    expect(frame.state.toast?.message).toBe('Connection dropped. Reconnecting automatically');
    expect(frame.state.toast?.article).toBe(43);
  });

  it('with keep-connected on a drop never starts the page reconnect', async () => {
    const { count } = await dropScenario({ GetAppConfig: { flags: { keepConnectedEnabled: true } } });
    expect(count('ConnectNode') + count('ConnectAuto')).toBe(0);
  });

  it('a drop over a tunnel restored at start (progress phase still empty) reconnects too', async () => {
    const { calls } = await dropScenario({ GetConnectProgress: { phase: '' } });
    expect(calls.filter((c) => c.name === 'ConnectNode').map((c) => c.args)).toEqual([['jp-1']]);
  });

  it('a drop while the network status is N1 shows no toast and starts no reconnect', async () => {
    const { frame, count } = await dropScenario({ GetNetworkStatus: { available: false, code: 'N1' } });
    expect(count('ConnectNode') + count('ConnectAuto')).toBe(0);
    expect(frame.state.toast).toBeUndefined();
  });
});

describe('toast timing', () => {
  it.each([[43, 12_000], [undefined, 2_400]])('a toast with article %s stays %d ms', async (article, ms) => {
    const { frame, clock } = await boot(base());
    frame.showToast('hello', article);
    await clock.advance(ms - 1);
    expect(frame.state.toast?.message).toBe('hello');
    await clock.advance(1);
    expect(frame.state.toast).toBeUndefined();
  });
});

describe('welcome gift', () => {
  it('a campaign shown once for a user is only acknowledged afterwards', async () => {
    const storage = new MemoryStorage();
    const answers = base({ GetAppConfig: { flags: { welcomeGiftEnabled: true } }, GetUserProfile: { id: 'u1', welcomeGift: { campaignId: 'c1', days: 7 } }, AckWelcomeGift: {} });
    const first = await boot(answers, storage);
    expect(first.frame.state.welcomeGift?.campaignId).toBe('c1');
    expect(JSON.parse(storage.getItem('zelmar.dev.welcomeGiftShown.u1')!)).toEqual(['c1']);
    const second = await boot(answers, storage);
    expect(second.frame.state.welcomeGift).toBeUndefined();
    expect(second.count('AckWelcomeGift')).toBe(1);
  });
});

describe('routing preferences queue', () => {
  it('a read started before a save is not applied', async () => {
    let releaseRead!: (v: unknown) => void;
    const { frame } = await boot(base({
      GetRoutingPreferences: () => new Promise((r) => { releaseRead = r; }),
      SaveRoutingPreferences: { mode: 'rules', pendingReason: 'commit_failed' },
    }));
    const read = frame.readRouting();
    const save = frame.saveRouting({ mode: 'rules' });
    await flush();
    releaseRead({ mode: 'direct' });
    await Promise.all([read, save]);
    expect(frame.state.routing.mode).toBe('rules');
    expect(frame.state.toast?.message).toBe('The new rules failed validation and were not applied. The current connection keeps its previous configuration.');
  });

  it('a save without a pending reason toasts the saved text', async () => {
    const { frame } = await boot(base({ SaveRoutingPreferences: { mode: 'global' } }));
    await frame.saveRouting({ mode: 'global' });
    expect(frame.state.toast?.message).toBe('Routing mode saved');
  });
});

describe('devices loader', () => {
  it('a guest gets the empty record without a call', async () => {
    const { frame, count } = await boot(base(), new MemoryStorage(), '#account');
    await flush();
    expect(count('GetDevices')).toBe(0);
    expect(frame.state.devices).toEqual({ devices: [], deviceCount: 0, deviceLimit: 1 });
  });
  it('a signed-in account loads devices on the account tab; a failure sets the error text', async () => {
    const { frame, count } = await boot(base({ RestoreSession: { isLoggedIn: true, userId: 'u1', isGuest: false }, GetDevices: backendError({ kind: 'server_error' }) }), new MemoryStorage(), '#account');
    await flush();
    expect(count('GetDevices')).toBe(1);
    expect([frame.state.devicesLoading, frame.state.devicesError]).toEqual([false, 'Could not load devices']);
  });
});

describe('background-service repair', () => {
  it('runs the parked action after a repair when nothing changed meanwhile', async () => {
    const { frame } = await boot(base({ RepairBackgroundService: {} }));
    let ran = 0;
    frame.parkForRepair(() => { ran++; });
    expect(frame.state.serviceUnavailable).toBe(true);
    await frame.runRepair();
    expect([ran, frame.state.serviceUnavailable]).toEqual([1, false]);
  });
  it('a dismissal during the repair drops the parked action', async () => {
    let release!: (v: unknown) => void;
    const { frame } = await boot(base({ RepairBackgroundService: () => new Promise((r) => { release = r; }) }));
    let ran = 0;
    frame.parkForRepair(() => { ran++; });
    const run = frame.runRepair();
    await flush();
    frame.dismissServiceNotice();
    release({});
    await run;
    expect(ran).toBe(0);
  });
  it('a failed repair toasts its text with article 59', async () => {
    const { frame } = await boot(base({ RepairBackgroundService: backendError({ kind: 'service_unavailable' }) }));
    frame.parkForRepair(() => undefined);
    await frame.runRepair();
    expect([frame.state.toast?.message, frame.state.toast?.article]).toEqual(['Network unavailable. Check your connection and retry.', 59]);
  });
});

describe('poll scheduling', () => {
  it('restarts while a round runs leave exactly one chain of rounds', async () => {
    let state = 'disconnected';
    const { frame, clock, calls } = await boot(base({ GetConnectionState: () => state, GetRecoveryStatus: { recovering: false } }));
    const rounds = () => calls.filter((c) => c.name === 'GetConnectionState').length;
    const start = rounds();
    for (let i = 0; i < 4; i++) {
      state = i % 2 ? 'disconnected' : 'connecting';
      await clock.advance(2500);
    }
    // Each state change restarts the poll with a full period; no extra chains appear.
    const after = rounds();
    await clock.advance(25_000);
    expect(rounds() - after).toBe(10);
    expect(after - start).toBeGreaterThan(0);
    void frame;
  });
});

describe('tabs', () => {
  it('a page opened at #account keeps the account tab for after the boot; selecting replaces the history entry', async () => {
    const hashes: string[] = [];
    const fake = scriptedBackend(base({ LoadServersFrom: servers }));
    const clock = new FakeClock();
    const frame = new FrameController({ backend: fake.backend, storage: new MemoryStorage(), clock, hash: '#account', replaceHash: (h) => hashes.push(h) });
    expect(frame.state.tab).toBe('account');
    frame.selectTab('home');
    expect([frame.state.tab, hashes]).toEqual(['account', []]);
    frame.start();
    await clock.advance(0);
    frame.selectTab('servers');
    frame.selectTab('home');
    expect(hashes).toEqual(['#servers', '#']);
    await flush();
    expect(fake.calls.filter((c) => c.name === 'LoadServersFrom').map((c) => c.args[2])).toEqual(['bootstrap', 'page_navigation']);
    expect(fake.calls.filter((c) => c.name === 'CheckOrphanTunnel').map((c) => c.args[0])).toEqual(['cold_start', 'servers', 'home']);
  });
});

describe('server list at boot', () => {
  it('a network failure of the load keeps the cached list, shows the notice and leaves it up', async () => {
    const { frame } = await boot(base({ GetCachedServers: servers, LoadServersFrom: backendError({ kind: 'network', networkCode: 'N3' }) }));
    expect([frame.state.bootState, frame.state.serversFailed, frame.state.notice?.code]).toEqual(['ready', true, 'N3']);
    expect(frame.state.servers).toEqual(servers);
  });
});

describe('welcome gift dialog', () => {
  it('closes by itself when the profile changes', async () => {
    const { frame } = await boot(base({ GetAppConfig: { flags: { welcomeGiftEnabled: true } }, GetUserProfile: { id: 'u1', welcomeGift: { campaignId: 'c9', days: 3 } }, AckWelcomeGift: {} }));
    expect(frame.state.welcomeGift?.campaignId).toBe('c9');
    frame.store.set({ profile: { id: 'u2' } });
    expect(frame.state.welcomeGift).toBeUndefined();
  });
});

describe('recovery round', () => {
  it('a blocked-line switch selects the node, stores it and toasts its short name', async () => {
    const storage = new MemoryStorage();
    const { frame, clock } = await boot(base({ GetRecoveryStatus: { recovering: false, switchedNodeId: 'jp-1' }, GetConnectProgress: { phase: 'idle' } }), storage);
    await clock.advance(500);
    expect(frame.state.selectedNodeId).toBe('jp-1');
    expect(storage.getItem('zelmar.dev.lastSelectedServerId')).toBe('jp-1');
    expect(frame.state.toast?.message).toBe('The original route is unavailable. Switched to Tokyo');
  });

  it('traffic exceeded marks once: disconnected, the plans sheet opens and the traffic state is read', async () => {
    const { frame, clock, count } = await boot(base({
      GetRecoveryStatus: { recovering: false, trafficExceeded: true }, GetConnectProgress: { phase: 'idle' }, GetConnectionState: 'connected',
    }));
    await clock.advance(1500);
    expect(frame.state.connectionState).toBe('disconnected');
    expect([frame.state.sheet, frame.state.paywallContext]).toEqual(['plans', 'trafficExhausted']);
    expect(count('GetTrafficState')).toBe(2); // the boot's read and one for the mark
  });

  it('a switching progress while idle toasts the stalled text with article 44', async () => {
    const { frame, clock } = await boot(base({ GetRecoveryStatus: { recovering: false }, GetConnectProgress: { phase: 'switching', switching: true } }));
    await clock.advance(500);
    expect([frame.state.toast?.message, frame.state.toast?.article]).toEqual(['Network unstable, switching node', 44]);
  });
});

describe('guest identity notice', () => {
  it('asks at once and 2.5 s after each answer; a true answer toasts and refreshes the account', async () => {
    let n = 0;
    const { frame, clock, count } = await boot(base({ TakeGuestIdentityNotice: () => (++n === 2), RefreshEntitlements: {} }));
    expect(count('TakeGuestIdentityNotice')).toBe(1);
    await clock.advance(2500);
    expect(count('TakeGuestIdentityNotice')).toBe(2);
    expect(frame.state.toast?.message).toBe('Your guest identity has been updated');
    expect(count('RefreshEntitlements')).toBe(1);
    // While the toast shows (2.4 s) the loop pauses; it asks again at once when the toast ends.
    await clock.advance(2399);
    expect(count('TakeGuestIdentityNotice')).toBe(2);
    await clock.advance(1);
    expect(count('TakeGuestIdentityNotice')).toBe(3);
  });
});

describe('outside addresses', () => {
  it('an address the shell could not open toasts the reason', async () => {
    const { frame, fire } = await boot(base());
    fire('app:open-failed', { url: 'https://zelmar.example/help', message: 'the browser could not be opened: exit 3' });
    expect(frame.state.toast?.message).toBe('The browser could not be opened');
  });
});

describe('poll rounds to the shell', () => {
  // The frame with a runtime that records which calls leave together (a gathering inside one joins it, as the
  // shell runtime's does).
  function gatheringFrame(answers: Record<string, Answer> = {}) {
    const fake = scriptedBackend(base(answers));
    const groups: { at: number; calls: string[] }[] = [];
    const byId = new Map(Object.entries(Methods).map(([n, m]) => [m.id, n]));
    const runtime = fake.backend.runtime;
    const inner = runtime.call.bind(runtime);
    const clock = new FakeClock();
    let open: string[] | undefined;
    runtime.call = (id, args) => { open?.push(byId.get(id)!); return inner(id, args); };
    runtime.gather = (fn) => {
      if (open) return fn();
      open = [];
      try { return fn(); } finally { groups.push({ at: clock.t, calls: open }); open = undefined; }
    };
    const frame = new FrameController({ backend: fake.backend, storage: new MemoryStorage(), clock, hash: '' });
    return { frame, clock, groups, count: fake.count };
  }
  const recovery = ['GetRecoveryStatus', 'GetConnectProgress', 'GetConnectionMode', 'GetCurrentConnection'];

  it('the polls due together send their reads as one request', async () => {
    const { frame, clock, groups } = gatheringFrame();
    frame.start();
    await clock.advance(0);
    expect(frame.state.bootState).toBe('ready');
    groups.length = 0;
    await clock.advance(2500);
    const at = (t: number) => groups.filter((g) => g.at === t).map((g) => [...g.calls].sort());
    for (const t of [1000, 2000]) expect(at(t)).toEqual([[...recovery, 'GetTrafficStats', 'GetNetworkStatus'].sort()]);
    expect(at(1500)).toEqual([[...recovery].sort()]);
    expect(at(2500)).toHaveLength(1);
    expect(at(2500)[0]).toEqual(expect.arrayContaining([...recovery, 'GetConnectionState']));
    expect(at(2500)[0].filter((c) => c === 'GetRecoveryStatus')).toHaveLength(2);
    frame.stop();
  });

  it('while the recovery rounds answer slowly the network status leaves on its own, and joins again after a quick one', async () => {
    let slow = true;
    let clockRef: FakeClock | undefined;
    const { frame, clock, groups, count } = gatheringFrame({
      GetRecoveryStatus: () => (slow ? new Promise((r) => clockRef!.setTimeout(() => r({}), 300)) : {}),
    });
    clockRef = clock;
    frame.start();
    await clock.advance(0);
    await clock.advance(2000);
    groups.length = 0;
    const before = count('GetNetworkStatus');
    await clock.advance(3000);
    expect(count('GetNetworkStatus') - before).toBe(3);
    expect(groups.flatMap((g) => g.calls)).not.toContain('GetNetworkStatus');
    slow = false;
    await clock.advance(3000);
    expect(groups.flatMap((g) => g.calls)).toContain('GetNetworkStatus');
    frame.stop();
  });
});

describe('poll timing', () => {
  // Which calls each fired timer sends before it returns.
  function timedFrame(answers: Record<string, Answer>) {
    const fake = scriptedBackend(base(answers));
    const byId = new Map(Object.entries(Methods).map(([n, m]) => [m.id, n]));
    const runtime = fake.backend.runtime;
    const inner = runtime.call.bind(runtime);
    let open: string[] | undefined;
    const tasks: { at: number; calls: string[] }[] = [];
    runtime.call = (id, args) => { open?.push(byId.get(id)!); return inner(id, args); };
    const clock = new FakeClock();
    const set = clock.setTimeout.bind(clock);
    clock.setTimeout = (fn, ms) => set(() => {
      open = [];
      try { fn(); } finally { if (open.length) tasks.push({ at: clock.t, calls: open }); open = undefined; }
    }, ms);
    const frame = new FrameController({ backend: fake.backend, storage: new MemoryStorage(), clock, hash: '' });
    return { frame, clock, tasks, count: fake.count };
  }

  it('the one-second polls and the recovery round due at the same moment leave from one timer', async () => {
    const { frame, clock, tasks } = timedFrame({});
    frame.start();
    await clock.advance(0);
    expect(frame.state.bootState).toBe('ready');
    tasks.length = 0;
    await clock.advance(3000);
    const at = (t: number) => tasks.filter((x) => x.at === t).map((x) => x.calls);
    for (const t of [1000, 2000, 3000]) {
      expect(at(t)).toHaveLength(1);
      expect(at(t)[0]).toEqual(expect.arrayContaining(['GetTrafficStats', 'GetNetworkStatus', 'GetRecoveryStatus']));
    }
    expect(at(1500)).toEqual([['GetRecoveryStatus', 'GetConnectProgress', 'GetConnectionMode', 'GetCurrentConnection']]);
    frame.stop();
  });

  it('a round shorter than its period keeps the period; a longer one is followed a period after it ended', async () => {
    let slow = 300;
    let clockRef: FakeClock | undefined;
    const { frame, clock, count } = timedFrame({
      GetTrafficStats: () => new Promise((r) => clockRef!.setTimeout(() => r({ bytesSent: 1, bytesRecv: 1 }), slow)),
    });
    clockRef = clock;
    frame.start();
    await clock.advance(1000);
    expect(count('GetTrafficStats')).toBe(1);
    await clock.advance(1000); // 2000: the next one is due a second after the first was, not after it ended
    expect(count('GetTrafficStats')).toBe(2);
    slow = 1500;
    await clock.advance(1000); // 3000: the third starts and answers at 4500
    expect(count('GetTrafficStats')).toBe(3);
    await clock.advance(2499);
    expect(count('GetTrafficStats')).toBe(3);
    await clock.advance(1); // 5500
    expect(count('GetTrafficStats')).toBe(4);
    frame.stop();
  });
});
