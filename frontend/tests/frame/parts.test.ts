// The frame's parts in a started frame: the quota timer, the window's
// visibility and the launch gates with the connect on launch.
import { describe, expect, it } from 'vitest';
import { FrameController } from '../../src/lib/frame';
import { MemoryStorage } from '../../src/lib/store';
import { FakeClock, scriptedBackend, type Answer } from '../fakes';

const servers = { sections: [{ key: 'independent_nodes', servers: [{ id: 'de-1', name: 'Frankfurt', category: 'independent_free' }] }], quickConnect: { nodeId: 'de-1' } };

function base(over: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    GetAppInfo: { version: '2.3.4', storageScope: 'zelmar.dev' },
    RestoreSession: { isLoggedIn: true, userId: 'u1', isGuest: false },
    CheckOrphanTunnel: { state: 'none' },
    GetAppConfig: { channel: 'release' },
    GetConnectionState: 'disconnected',
    GetDesktopSettings: { language: 'en' },
    GetTrafficState: { isUnlimited: true },
    GetUserProfile: { id: 'u1' },
    GetCachedServers: { sections: [] },
    LoadServersFrom: servers,
    GetSessionState: { phase: 'ready' },
    GetConnectionMode: { mode: 'manual', nodeId: 'de-1' },
    GetLaunchContext: { autostart: false, windowShown: true },
    GetRecoveryStatus: { recovering: false },
    GetConnectProgress: { phase: 'idle' },
    TakeGuestIdentityNotice: false,
    ...over,
  };
}

async function started(over: Record<string, Answer> = {}, documentVisible?: () => boolean) {
  const fake = scriptedBackend(base(over));
  const clock = new FakeClock();
  const frame = new FrameController({ backend: fake.backend, storage: new MemoryStorage(), clock, documentVisible });
  frame.start();
  await clock.advance(0);
  return { frame, clock, ...fake };
}

describe('the quota timer', () => {
  const metered = { isUnlimited: false, isExhausted: false, trafficUsed: 10, trafficLimit: 100, trafficRemaining: 90 };
  // What the App answers about the tunnel; the polls keep the frame in step with it.
  async function connectedToMetered(traffic: () => unknown) {
    const world = { state: 'connected', current: { nodeId: 'de-1', category: 'independent_free', autoSelect: false } };
    const s = await started({ GetTrafficState: traffic, GetConnectionState: () => world.state, GetCurrentConnection: () => world.current });
    s.frame.store.set({ trafficState: metered as never, connectionState: 'connected', connectedNodeId: 'de-1', currentConnection: world.current });
    return { ...s, world };
  }

  it('fetches the traffic state every 60 s while connected to a metered node, and stops at a disconnect', async () => {
    let reads = 0;
    const { frame, clock, world } = await connectedToMetered(() => { reads++; return { ...metered, trafficUsed: 10 + reads }; });
    reads = 0; // the boot's read
    expect(frame.quotaPlan()).toBeDefined();
    await clock.advance(59_999);
    expect(reads).toBe(0);
    await clock.advance(1);
    expect([reads, frame.state.trafficState?.trafficUsed]).toEqual([1, 11]);
    await clock.advance(60_000);
    expect(reads).toBe(2);
    world.state = 'disconnected';
    frame.store.set({ connectionState: 'disconnected' });
    expect(frame.quotaPlan()).toBeUndefined();
    await clock.advance(300_000);
    expect(reads).toBe(2);
  });

  it.each([
    ['a premium account', { profile: { id: 'u1', isPremium: true } }],
    ['an unlimited plan', { trafficState: { ...metered, isUnlimited: true } }],
    ['a shared node', { current: { nodeId: 'de-1', category: 'free_shared', autoSelect: false } }],
    ['the quota switched off', { flags: { freeTrafficQuotaEnabled: false } }],
  ])('does not run for %s', async (_name, patch) => {
    let reads = 0;
    const { frame, clock, world } = await connectedToMetered(() => { reads++; return 'trafficState' in patch ? patch.trafficState : metered; });
    reads = 0; // the boot's read
    if ('current' in patch) { world.current = patch.current; frame.store.set({ currentConnection: patch.current }); }
    if ('flags' in patch) frame.store.set({ flags: { ...frame.state.flags, ...patch.flags } });
    if ('profile' in patch) frame.store.set({ profile: patch.profile as never });
    if ('trafficState' in patch) frame.store.set({ trafficState: patch.trafficState as never });
    expect(frame.quotaPlan()).toBeUndefined();
    await clock.advance(180_000);
    expect(reads).toBe(0);
  });
});

describe('the window', () => {
  it.each([
    ['windows:WindowHide', 'windows:WindowShow'],
    ['windows:WindowMinimise', 'windows:WindowUnMinimise'],
  ])('%s hides it and %s shows it again', async (hide, show) => {
    const { frame, fire } = await started();
    expect(frame.state.windowVisible).toBe(true);
    fire(hide);
    expect(frame.state.windowVisible).toBe(false);
    fire(show);
    expect(frame.state.windowVisible).toBe(true);
  });

  it('a focus shows a hidden window; a hidden document keeps it hidden', async () => {
    let documentShown = true;
    const { frame, fire } = await started({}, () => documentShown);
    fire('windows:WindowHide');
    frame.windowFocused();
    expect(frame.state.windowVisible).toBe(true);
    documentShown = false;
    frame.visibilityChanged();
    expect(frame.state.windowVisible).toBe(false);
  });
});

describe('the launch', () => {
  it('an autostart without a window holds the ready gate and the exhausted prompt until the window shows', async () => {
    const { frame, fire, clock } = await started({
      GetLaunchContext: { autostart: true, windowShown: false },
      GetTrafficState: { isUnlimited: false, shouldPromptUpgrade: true },
      PrepareLaunchConnect: { connect: false, mode: '', nodeId: '' },
    });
    expect([frame.state.bootState, frame.state.launchReady, frame.state.sheet]).toEqual(['ready', false, undefined]);
    fire('app:window-shown');
    await clock.advance(0);
    expect([frame.state.launchReady, frame.state.sheet, frame.state.paywallContext]).toEqual([true, 'plans', 'trafficExhausted']);
  });

  it.each([
    { name: 'connects on launch once when the plan says so', plan: { connect: true, mode: 'manual', nodeId: 'de-1' }, autostart: true, connects: 1 },
    { name: 'does not connect when the plan says no', plan: { connect: false, mode: '', nodeId: '' }, autostart: true, connects: 0 },
    { name: 'does not ask without an autostart', plan: { connect: true, mode: 'auto', nodeId: '' }, autostart: false, connects: 0 },
  ])('$name', async ({ plan, autostart, connects }) => {
    const { count, clock } = await started({
      GetLaunchContext: { autostart, windowShown: true }, PrepareLaunchConnect: plan,
      ConnectOnLaunch: { status: 'connected', nodeId: 'de-1' },
    });
    await clock.advance(1000);
    expect([count('PrepareLaunchConnect'), count('ConnectOnLaunch')]).toEqual([autostart ? 1 : 0, connects]);
  });
});
