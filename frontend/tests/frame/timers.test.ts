// The frame parts that run on the clock: the poll, the orphan check's retries,
// the list's empty retry and the guest notice loop.
import { describe, expect, it } from 'vitest';
import { FrameController } from '../../src/lib/frame';
import { Periodic, PollTimers } from '../../src/lib/frame/periodic';
import { MemoryStorage } from '../../src/lib/store';
import { FakeClock, flush, scriptedBackend, type Answer } from '../fakes';

describe('a poll', () => {
  it('runs one round at a time, a period after a round that outlasted its period ended', async () => {
    const clock = new FakeClock();
    const starts: number[] = [];
    let finish: (() => void) | undefined;
    const poll = new Periodic(new PollTimers(clock), clock, 1000, () => { starts.push(clock.now()); return new Promise<void>((r) => { finish = r; }); });
    poll.start();
    await clock.advance(1000);
    expect(starts).toEqual([1000]);
    await clock.advance(5000); // the round is still running: nothing else starts
    expect(starts).toEqual([1000]);
    finish!();
    await clock.advance(1000);
    expect(starts).toEqual([1000, 7000]);
  });

  it('a restart drops the running round\'s next one; a stop ends it; a failed round keeps polling', async () => {
    const clock = new FakeClock();
    const starts: number[] = [];
    let fail = true;
    const poll = new Periodic(new PollTimers(clock), clock, 1000, () => { starts.push(clock.now()); if (fail) { fail = false; throw new Error('once'); } });
    const quiet = console.error;
    console.error = () => undefined;
    try {
      poll.start(0);
      await clock.advance(0);
      await clock.advance(1000);
      expect(starts).toEqual([0, 1000]);
      poll.start(500);
      await clock.advance(500);
      expect(starts).toEqual([0, 1000, 1500]);
      poll.stop();
      await clock.advance(10_000);
      expect(starts).toEqual([0, 1000, 1500]);
      expect(clock.pending()).toBe(0);
    } finally { console.error = quiet; }
  });
});

describe('the polls\' timer', () => {
  it('rounds of one lane due together start inside one gathering; a round without a lane and a later one do not', async () => {
    const clock = new FakeClock();
    const log: string[] = [];
    let depth = 0;
    const timers = new PollTimers(clock, (fn) => { log.push('gather('); depth++; try { return fn(); } finally { depth--; log.push(')'); } });
    const round = (name: string) => () => { log.push(depth ? `${name}*` : name); };
    new Periodic(timers, clock, 1000, round('a'), { lane: 'daemon' }).start();
    new Periodic(timers, clock, 1000, round('n')).start();
    new Periodic(timers, clock, 1000, round('b'), { lane: 'daemon' }).start();
    new Periodic(timers, clock, 1500, round('c'), { lane: 'daemon' }).start();
    await clock.advance(1000);
    expect(log).toEqual(['gather(', 'a*', 'b*', ')', 'n']);
    log.length = 0;
    await clock.advance(500);
    expect(log).toEqual(['c']);
  });

  it('a round that may join starts with its lane\'s next round within reach, keeping its period, and alone without one', async () => {
    const clock = new FakeClock();
    const starts: string[] = [];
    let depth = 0;
    const timers = new PollTimers(clock, (fn) => { depth++; try { return fn(); } finally { depth--; } });
    const round = (name: string) => () => { starts.push(`${name}@${clock.now()}${depth ? '*' : ''}`); };
    const anchor = new Periodic(timers, clock, 500, round('r'), { lane: 'd' });
    anchor.start(200); // rounds at 200, 700, 1200, ...
    new Periodic(timers, clock, 1000, round('t'), { lane: 'd', joinWithin: 500 }).start(); // due at 1000, 2000, ...
    new Periodic(timers, clock, 1000, round('n'), { lane: 'd', joinWithin: 500 }).start(); // due with t
    await clock.advance(2300);
    expect(starts.filter((x) => !x.startsWith('r'))).toEqual(['t@1200*', 'n@1200*', 't@2200*', 'n@2200*']);
    anchor.stop(); // nothing left to join: on time, alone
    starts.length = 0;
    await clock.advance(1000);
    expect(starts).toEqual(['t@3000*', 'n@3000*']); // the two due together still leave together
  });
});

function frameWith(answers: Record<string, Answer>) {
  const fake = scriptedBackend(answers);
  const clock = new FakeClock();
  const frame = new FrameController({ backend: fake.backend, storage: new MemoryStorage(), clock });
  return { frame, clock, ...fake };
}

describe('the orphan check', () => {
  it.each([
    { name: 'a cold start asks again 3 s apart while unknown, at most three more times', trigger: 'cold_start', states: ['unknown'], at: [0, 3000, 6000, 9000] },
    { name: 'a cold start stops asking at a clear answer', trigger: 'cold_start', states: ['skipped', 'none'], at: [0, 3000] },
    { name: 'a foreground check asks once', trigger: 'foreground', states: ['unknown'], at: [0] },
  ])('$name', async ({ trigger, states, at }) => {
    const asked: number[] = [];
    let now = () => 0;
    const { frame, clock, calls } = frameWith({
      CheckOrphanTunnel: () => { asked.push(now()); return { state: states[Math.min(asked.length - 1, states.length - 1)] }; },
      ConfirmTunnelPath: { state: 'ok' },
    });
    now = () => clock.now();
    const run = frame.orphanCheck(trigger);
    await clock.advance(20_000);
    await run;
    expect(asked).toEqual(at);
    expect(calls.at(-1)).toEqual({ name: 'ConfirmTunnelPath', args: [trigger] });
  });

  it('a check of a boot that is no longer the latest stops between its asks', async () => {
    const { frame, clock, count } = frameWith({ CheckOrphanTunnel: { state: 'unknown' }, ConfirmTunnelPath: { state: 'ok' } });
    const run = frame.orphanCheck('cold_start', 0, 0);
    await clock.advance(0);
    frame.abandonLoads();
    await clock.advance(20_000);
    await run;
    expect([count('CheckOrphanTunnel'), count('ConfirmTunnelPath')]).toEqual([1, 0]);
  });

  it.each([
    ['cleaned', 'cleaned', 'disconnected'],
    ['failed', 'failed', undefined],
  ])('an answer "%s" shows the notice %s', async (state, notice, connection) => {
    const { frame, clock } = frameWith({ CheckOrphanTunnel: { state }, ConfirmTunnelPath: {}, GetConnectionState: '' });
    const run = frame.orphanCheck('foreground');
    await clock.advance(0);
    await run;
    expect(frame.state.orphanNotice).toBe(notice);
    if (connection) expect([frame.state.connectionState, frame.state.connectionKnown]).toEqual([connection, true]);
  });
});

describe('the server list', () => {
  it('a list whose content is pending is asked for again after 30 s, and a later load replaces that retry', async () => {
    let n = 0;
    const { frame, clock, calls } = frameWith({
      GetSessionState: { phase: 'ready' },
      LoadServersFrom: () => (n++ === 0 ? { sections: [], emptyPending: true } : { sections: [{ servers: [{ id: 'a' }] }] }),
    });
    const first = frame.loadServers(false, false, 'page_navigation');
    await clock.advance(0);
    await first;
    await clock.advance(29_999);
    expect(calls.filter((c) => c.name === 'LoadServersFrom').length).toBe(1);
    await clock.advance(1);
    expect(calls.filter((c) => c.name === 'LoadServersFrom').map((c) => c.args)).toEqual([[false, false, 'page_navigation'], [true, true, 'background_refresh']]);
    await flush();
    expect(frame.state.servers.sections.length).toBe(1);
    await clock.advance(60_000);
    expect(calls.filter((c) => c.name === 'LoadServersFrom').length).toBe(2);
  });

  it('only the latest of two loads applies', async () => {
    const answers: ((v: unknown) => void)[] = [];
    const { frame, clock } = frameWith({ GetSessionState: { phase: 'ready' }, LoadServersFrom: () => new Promise((r) => answers.push(r)) });
    const older = frame.loadServers(false, false, 'a');
    await clock.advance(0);
    const newer = frame.loadServers(false, false, 'b');
    await clock.advance(0);
    answers[1]({ sections: [{ key: 'new', servers: [{ id: 'b' }] }] });
    await newer;
    answers[0]({ sections: [{ key: 'old', servers: [{ id: 'a' }] }] });
    await older;
    expect(frame.state.servers.sections.map((s) => s.key)).toEqual(['new']);
    expect(frame.state.serversLoading).toBe(false);
  });
});
