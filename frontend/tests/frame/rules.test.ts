// Tables for the frame parts' framework-free rules.
import { describe, expect, it } from 'vitest';
import { featureFlags } from '../../src/lib/frame/flags';
import { isDrop } from '../../src/lib/frame/polls';
import { isGuestRebuild } from '../../src/lib/frame/serverLoader';
import { recordStart } from '../../src/lib/frame/since';
import { connectRunning, defaultSelection, recordedStart, sameRecord, tabFromHash } from '../../src/lib/frame/state';
import { parseShownGifts, withShownGift } from '../../src/lib/frame/welcomeGift';

describe('feature flags', () => {
  const cases: { name: string; config: unknown; want: Record<string, boolean> }[] = [
    { name: 'no configuration: all off but the quota, not present', config: undefined,
      want: { freeTrafficQuotaEnabled: true, routingEnabled: false, autoSelectEnabled: false, present: false } },
    { name: 'the configuration\'s flags apply and make them present', config: { flags: { routingEnabled: true, freeTrafficQuotaEnabled: false, present: false } },
      want: { routingEnabled: true, freeTrafficQuotaEnabled: false, present: true } },
    { name: 'members that are not booleans keep the default', config: { flags: { routingEnabled: 'yes', welcomeGiftEnabled: 1 } },
      want: { routingEnabled: false, welcomeGiftEnabled: false, present: true } },
    { name: 'a flags member that is not an object is no flags', config: { flags: 'on' }, want: { present: false, freeTrafficQuotaEnabled: true } },
    { name: 'other members than "flags" are not read', config: { features: { routingEnabled: true }, featureFlags: { referralEnabled: true } },
      want: { routingEnabled: false, referralEnabled: false, present: false } },
  ];
  it.each(cases)('$name', ({ config, want }) => {
    const flags = featureFlags(config as never) as unknown as Record<string, boolean>;
    for (const [k, v] of Object.entries(want)) expect([k, flags[k]]).toEqual([k, v]);
  });

  it('a name the App does not write is left out', () => {
    const flags = featureFlags({ flags: { madeUpEnabled: true } as never });
    expect(Object.keys(flags)).toEqual(Object.keys(featureFlags(undefined)));
  });
});

describe('state rules', () => {
  const list = {
    sections: [{ servers: [
      { id: 'a', name: 'A' }, { id: 'locked', name: 'L', locked: true }, { id: 'denied', name: 'D', access: { allowed: false } }, { id: 'q', name: 'Q' },
    ] }],
    quickConnect: { nodeId: 'q' },
  } as never;
  it.each([
    ['a stored selectable node stays', 'a', 'a'],
    ['a locked stored node gives way to the quick-connect node', 'locked', 'q'],
    ['a denied stored node gives way to the quick-connect node', 'denied', 'q'],
    ['an unknown stored node gives way to the quick-connect node', 'gone', 'q'],
    ['nothing stored: the quick-connect node', '', 'q'],
  ])('default selection: %s', (_name, stored, want) => {
    expect(defaultSelection(list, stored)).toBe(want);
  });
  it('default selection without a listed quick-connect node is none', () => {
    expect(defaultSelection({ sections: [], quickConnect: { nodeId: 'q' } } as never, 'a')).toBe('');
    expect(defaultSelection(undefined, 'a')).toBe('');
  });

  it.each([
    [undefined, false], [{ phase: '' }, false], [{ phase: 'idle' }, false], [{ phase: 'failed' }, false],
    [{ phase: 'configuring' }, true], [{ phase: 'connecting' }, true], [{ phase: 'probing' }, true], [{ phase: 'switching' }, true],
  ])('a connect runs for progress %j: %s', (progress, want) => {
    expect(connectRunning(progress as never)).toBe(want);
  });

  it.each([['#servers', 'servers'], ['#account', 'account'], ['#', 'home'], ['', 'home'], [undefined, 'home'], ['#other', 'home']])(
    'the hash %j opens the tab %s', (hash, tab) => { expect(tabFromHash(hash)).toBe(tab); });

  it.each([
    ['2026-12-31T23:00:00Z', Date.parse('2026-12-31T23:00:00Z')], ['', undefined], ['not a time', undefined],
    ['0001-01-01T00:00:00Z', undefined], [42, undefined], [undefined, undefined],
  ])('the recorded start %j reads as %s', (text, want) => { expect(recordedStart(text)).toBe(want); });

  it('records are the same when their JSON texts are', () => {
    expect(sameRecord({ a: 1, b: [2] }, { a: 1, b: [2] })).toBe(true);
    expect(sameRecord({ a: 1 }, { a: 2 })).toBe(false);
    expect(sameRecord({ a: 1, b: 2 }, { b: 2, a: 1 })).toBe(false);
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(sameRecord(loop, {})).toBe(false);
  });
});

describe('connection drops', () => {
  const up = { userDisconnected: false, trafficExceeded: false };
  it.each([
    ['connected to disconnected', 'connected', 'disconnected', up, true],
    ['connected to failed', 'connected', 'failed', up, true],
    ['connected to connecting', 'connected', 'connecting', up, false],
    ['disconnected to disconnected', 'disconnected', 'disconnected', up, false],
    ['no recovery status', 'connected', 'disconnected', undefined, false],
    ['the user stopped it', 'connected', 'disconnected', { ...up, userDisconnected: true }, false],
    ['the traffic ran out', 'connected', 'disconnected', { ...up, trafficExceeded: true }, false],
    ['the recovery ladder runs', 'connected', 'disconnected', { ...up, ladder: { level: 'soft' } }, false],
  ])('%s', (_name, prev, next, status, want) => {
    expect(isDrop(prev as string, next as string, status as never)).toBe(want);
  });
});

describe('the guest rebuild', () => {
  it.each([
    [{ phase: 'rebuilding', session: { isGuest: true } }, true],
    [{ phase: 'rebuilding', session: { isGuest: true }, nextRetryAt: '2027-01-01T00:00:00Z' }, false],
    [{ phase: 'rebuilding', session: { isGuest: false } }, false],
    [{ phase: 'ready', session: { isGuest: true } }, false],
    [undefined, false],
  ])('%j: %s', (state, want) => { expect(!!isGuestRebuild(state as never)).toBe(want); });
});

describe('the connection record\'s start', () => {
  const at = (iso: string) => Date.parse(iso);
  const cur = { nodeId: 'n1', startedAt: '2027-01-01T04:00:00Z', autoSelect: false };
  const now = at('2027-01-01T05:00:00Z');
  it.each([
    ['the connected node\'s record', cur, 'n1', undefined, at('2027-01-01T04:00:00Z')],
    ['no connected node yet', cur, '', undefined, at('2027-01-01T04:00:00Z')],
    ['another node\'s record', cur, 'n2', undefined, undefined],
    ['no record', undefined, 'n1', undefined, undefined],
    ['a record without a start', { ...cur, startedAt: '' }, 'n1', undefined, undefined],
    ['a record older than the tunnel seen down', cur, 'n1', at('2027-01-01T04:30:00Z'), undefined],
    ['a record newer than the tunnel seen down', cur, 'n1', at('2027-01-01T03:30:00Z'), at('2027-01-01T04:00:00Z')],
    ['a start in the future counts from now', { ...cur, startedAt: '2027-01-01T06:00:00Z' }, 'n1', undefined, now],
  ])('%s', (_name, record, connected, downAt, want) => {
    expect(recordStart(record as never, connected as string, downAt as number | undefined, now)).toBe(want);
  });
});

describe('the shown welcome gifts', () => {
  it.each([
    [null, []], ['', []], ['not json', []], ['{"a":1}', []], ['["c1", 2, "c2", null]', ['c1', 'c2']],
  ])('the stored %j names %j', (raw, want) => { expect(parseShownGifts(raw as string | null)).toEqual(want); });

  it('a shown campaign goes last, once, and the list keeps the last 20', () => {
    expect(withShownGift(['a', 'b'], 'a')).toEqual(['b', 'a']);
    const many = Array.from({ length: 20 }, (_, i) => `c${i}`);
    const next = withShownGift(many, 'new');
    expect([next.length, next[0], next[19]]).toEqual([20, 'c1', 'new']);
  });
});
