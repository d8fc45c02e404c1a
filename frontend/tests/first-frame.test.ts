// The first frame and the boot: nothing claims a connection state before one
// is read, the version is the document's from the start, and the connected
// time counts from the connection's recorded start.
import { describe, expect, it } from 'vitest';
import { FrameController } from '../src/lib/frame';
import { recordedStart } from '../src/lib/frame/state';
import { connectButton, headingKey, shield, shownState, statusBarKey, toggleLineKey } from '../src/lib/home';
import { MemoryStorage, Store } from '../src/lib/store';
import { FakeClock, scriptedBackend, type Answer } from './fakes';

const HOUR = 3_600_000;
const WALL = Date.parse('2026-12-31T12:00:00Z');

function answers(over: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    GetAppInfo: { version: '2.3.4', storageScope: 'zelmar.dev' },
    RestoreSession: { isLoggedIn: true, userId: 'u1', isGuest: true },
    CheckOrphanTunnel: { state: 'none' },
    GetAppConfig: { channel: 'release' },
    GetConnectionState: 'connected',
    GetDesktopSettings: { language: 'en' },
    GetCachedServers: { sections: [] },
    LoadServersFrom: { sections: [{ servers: [{ id: 'n-1', name: 'Node' }] }], autoSelectAvailable: true },
    GetSessionState: { phase: 'ready' },
    GetConnectionMode: { mode: 'auto', nodeId: '' },
    GetLaunchContext: { autostart: false, windowShown: true },
    GetCurrentConnection: { nodeId: 'n-1', autoSelect: false, startedAt: new Date(WALL - HOUR).toISOString() },
    ...over,
  };
}

function frameWith(over: Record<string, Answer> = {}, wall = () => WALL, initialVersion?: string) {
  const fake = scriptedBackend(answers(over));
  const clock = new FakeClock();
  const frame = new FrameController({ backend: fake.backend, storage: new MemoryStorage(), clock, wallNow: wall, initialVersion });
  return { frame, clock, ...fake };
}

/** What the home view would say for the frame's state now. */
function said(frame: FrameController) {
  const s = frame.state;
  const state = shownState('', s.recovery, s.connectionState, s.connectionKnown);
  return {
    state, heading: headingKey(s.recovery, state), shield: shield(state, false).title,
    line: toggleLineKey(state, false, undefined), bar: statusBarKey(s.recovery, s.connectionState, s.connectionKnown),
    button: connectButton({ shownState: state, bootReady: s.bootState === 'ready', busy: false, paused: false }),
  };
}

describe('the booting state', () => {
  it('claims nothing until the connection state is read, then shows it', async () => {
    let release: (v: string) => void = () => undefined;
    const { frame, clock } = frameWith({ GetConnectionState: () => new Promise<string>((r) => { release = r; }) });
    expect(said(frame)).toMatchObject({ state: 'booting', heading: '', shield: '', line: '', bar: '' });
    frame.start();
    await clock.advance(2_000); // recovery rounds run meanwhile; the state read waits
    const booting = said(frame);
    expect(frame.state.bootState).toBe('booting');
    expect(booting).toMatchObject({ state: 'booting', heading: '', shield: '', bar: '' });
    expect(booting.button).toMatchObject({ busy: true, disabled: true });
    for (const key of ['connection.unprotected', 'home.ipExposure', 'status.disconnected']) {
      expect(Object.values(booting)).not.toContain(key);
    }
    release('connected');
    await clock.advance(0);
    expect(frame.state.bootState).toBe('ready');
    expect(said(frame)).toMatchObject({ state: 'connected', heading: 'connection.protected', shield: 'home.protected', bar: 'status.connected' });
    frame.stop();
  });

  it('a known "disconnected" shows as such; a reboot keeps the known state', async () => {
    const { frame, clock } = frameWith({ GetConnectionState: 'disconnected', GetCurrentConnection: {} });
    frame.start();
    await clock.advance(0);
    expect(said(frame)).toMatchObject({ state: 'disconnected', heading: 'connection.unprotected', shield: 'home.ipExposure' });
    frame.reboot();
    expect(frame.state.bootState).toBe('booting');
    expect(said(frame).state).toBe('disconnected');
    frame.stop();
  });

  it('a recovering daemon shows as connecting even before the state is read', () => {
    expect(shownState('', { recovering: true }, 'disconnected', false)).toBe('connecting');
    expect(shownState('connecting', {}, 'disconnected', false)).toBe('connecting');
  });
});

describe('the version', () => {
  it('is the document\'s from the first frame and the answer\'s after boot', async () => {
    const { frame, clock } = frameWith({}, () => WALL, '2.3.4');
    expect(frame.state.version).toBe('2.3.4');
    const bare = frameWith();
    expect(bare.frame.state.version).toBe('0.0.0');
    frame.start();
    await clock.advance(0);
    expect(frame.state.version).toBe('2.3.4');
    frame.stop();
  });
});

describe('the connected-since time', () => {
  it('counts from the recorded start of a tunnel kept over a relaunch', async () => {
    const { frame, clock } = frameWith();
    frame.start();
    await clock.advance(1_000);
    expect(frame.state.connectionState).toBe('connected');
    expect(frame.state.connectedSince).toBe(WALL - HOUR);
    frame.stop();
  });

  /** The frame state at the first store change that shows "connected". */
  function firstConnected(frame: FrameController) {
    let first: { since: number | undefined; node: string; boot: string } | undefined;
    frame.store.subscribe(() => {
      const s = frame.state;
      if (!first && s.connectionState === 'connected') first = { since: s.connectedSince, node: s.connectedNodeId, boot: s.bootState };
    });
    return () => first;
  }

  it('the first "connected" frame of a boot over a kept tunnel already has the record\'s start and server', async () => {
    let answered = false;
    const { frame, clock } = frameWith({
      GetCurrentConnection: () => { answered = true; return { nodeId: 'n-1', autoSelect: false, startedAt: new Date(WALL - HOUR).toISOString() }; },
    });
    const first = firstConnected(frame);
    frame.start();
    await clock.advance(0);
    expect(answered).toBe(true);
    expect(first()).toEqual({ since: WALL - HOUR, node: 'n-1', boot: 'booting' });
    expect(frame.state.bootState).toBe('ready');
    expect(frame.state.connectedSince).toBe(WALL - HOUR);
    frame.stop();
  });

  it('takes the record when it is read after the state', async () => {
    let record: unknown = {};
    const { frame, clock } = frameWith({ GetCurrentConnection: () => record });
    frame.start();
    await clock.advance(0);
    expect(frame.state.connectedSince).toBe(WALL); // no record yet: the moment it turned connected
    record = { nodeId: 'n-1', startedAt: new Date(WALL - 2 * HOUR).toISOString() };
    await clock.advance(600);
    expect(frame.state.connectedSince).toBe(WALL - 2 * HOUR);
    frame.stop();
  });

  it('ignores a record older than a drop this page saw, and one from the future', async () => {
    let wall = WALL;
    let state = 'disconnected';
    const { frame, clock } = frameWith({ GetConnectionState: () => state, GetCurrentConnection: {} }, () => wall);
    frame.start();
    await clock.advance(0);
    expect(frame.state.connectedSince).toBeUndefined();
    // The poll finds a tunnel whose record predates the page's last "disconnected".
    wall = WALL + 60_000;
    frame.store.set({ currentConnection: { nodeId: 'n-1', startedAt: new Date(WALL - HOUR).toISOString() }, connectedNodeId: 'n-1' });
    state = 'connected';
    await clock.advance(2_600);
    expect(frame.state.connectionState).toBe('connected');
    expect(frame.state.connectedSince).toBe(WALL + 60_000);
    frame.stop();

    expect(recordedStart('0001-01-01T00:00:00Z')).toBeUndefined();
    expect(recordedStart('not a time')).toBeUndefined();
    expect(recordedStart('')).toBeUndefined();
    const future = frameWith({ GetCurrentConnection: { nodeId: 'n-1', startedAt: new Date(WALL + HOUR).toISOString() } });
    future.frame.start();
    await future.clock.advance(1_000);
    expect(future.frame.state.connectedSince).toBe(WALL);
    future.frame.stop();
  });
});

describe('a client at rest', () => {
  it('a quiet key alone tells no subscriber; with a drawn key the subscribers see both', () => {
    const store = new Store({ traffic: 1, state: 'a' }, new Set(['traffic'] as const));
    const seen: { traffic: number; state: string }[] = [];
    store.subscribe((s) => seen.push(s));
    store.set({ traffic: 2 });
    expect([seen, store.get().traffic]).toEqual([[], 2]);
    store.set({ traffic: 3, state: 'b' });
    store.set({ state: 'b' });
    expect(seen).toEqual([{ traffic: 3, state: 'b' }]);
  });

  it('equal traffic counters leave the store as it is, and new ones are kept without drawing anything', async () => {
    let sent = 5;
    const { frame, clock } = frameWith({ GetTrafficStats: () => ({ bytesSent: sent, bytesRecv: 7 }), GetRecoveryStatus: { recovering: false } });
    frame.start();
    await clock.advance(3_000);
    let changes = 0;
    frame.store.subscribe(() => { changes++; });
    const before = frame.state.traffic;
    await clock.advance(10_000);
    expect(changes).toBe(0);
    expect(frame.state.traffic).toBe(before);
    expect(frame.state.traffic).toEqual({ bytesSent: 5, bytesRecv: 7 });
    sent = 9;
    await clock.advance(1_000);
    expect(frame.state.traffic).toEqual({ bytesSent: 9, bytesRecv: 7 });
    expect(changes).toBe(0);
    frame.stop();
  });
});
