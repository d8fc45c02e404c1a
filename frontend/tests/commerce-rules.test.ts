// The lifetime card's yearly price, the monthly anchor's currency and
// rounding, the plans sheet's use-free offer and the dedicated node's
// reconnect after its address changed.
import { describe, expect, it } from 'vitest';
import { annualEquivalentPrice, monthlyAnchors, useFreeOffered } from '../src/lib/plans';
import { mergeOutcome } from '../src/lib/dedicated';

type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

const lifetime = (unitAmount: number, years: unknown, currency = 'USD') => ({
  id: 'life', isLifetime: true, annualEquivalentYears: years,
  checkoutOptions: [{ variant: 'card_lifetime', unitAmount, currency, interval: 'one_time', intervalCount: 1, recurring: false }],
});

describe('lifetime yearly price', () => {
  it.each([
    ['ten years of 299.00', lifetime(29900, '10'), 'en', '\u2066USD\u00a029.90\u2069'],
    ['rounded up to a cent', lifetime(10000, '3'), 'en', '\u2066USD\u00a033.34\u2069'],
    ['a decimal count of years', lifetime(9900, ' 12.5 '), 'en', '\u2066USD\u00a07.92\u2069'],
    ['yuan without decimals', lifetime(120000, '12', 'CNY'), 'zh-Hans', '\u2066¥100\u2069'],
    ['no years', lifetime(29900, ''), 'en', ''],
    ['zero years', lifetime(29900, '0'), 'en', ''],
    ['words besides the number', lifetime(29900, '10 years'), 'en', ''],
    ['a number instead of a text', lifetime(29900, 10), 'en', ''],
    ['no lifetime option', { annualEquivalentYears: '10', checkoutOptions: [] }, 'en', ''],
  ])('%s', (_, plan, language, price) => {
    expect(annualEquivalentPrice(plan, language)).toBe(price);
  });
});

describe('monthly anchor', () => {
  const fixed = (id: string, variant: string, unitAmount: number, currency: string) => ({
    id, checkoutOptions: [{ variant, unitAmount, currency, interval: 'one_time', intervalCount: 1, recurring: false }],
  });
  it('the 30-day base matches its currency whatever the case of the code, and never another currency', () => {
    const a = monthlyAnchors([fixed('m', 'alipay_30_day', 3000, 'cny'), fixed('q', 'alipay_90_day', 6000, 'CNY')], 'zh-Hans');
    expect(a.get('q')).toEqual({ price: '\u2066¥20\u2069', percent: 33 });
    expect(monthlyAnchors([fixed('m', 'alipay_30_day', 3000, 'USD'), fixed('q', 'alipay_90_day', 6000, 'CNY')], 'zh-Hans').get('q')).toBeUndefined();
  });
  it('a saving of exactly ten percent shows; the percent is the whole part', () => {
    expect(monthlyAnchors([fixed('m', 'alipay_30_day', 1000, 'CNY'), fixed('y', 'alipay_365_day', 10800, 'CNY')], 'zh-Hans').get('y')?.percent).toBe(10);
    expect(monthlyAnchors([fixed('m', 'alipay_30_day', 1000, 'CNY'), fixed('y', 'alipay_365_day', 10801, 'CNY')], 'zh-Hans').get('y')).toBeUndefined();
  });
});

describe('use-free offer of the plans sheet', () => {
  it.each([
    ['trafficExhausted', { isPremium: false }, { freeSharedNodesEnabled: true }, true],
    ['trafficExhausted', undefined, { freeSharedNodesEnabled: true }, true],
    ['default', { isPremium: false }, { freeSharedNodesEnabled: true }, false],
    ['trafficExhausted', { isPremium: true }, { freeSharedNodesEnabled: true }, false],
    ['trafficExhausted', { isPremium: false }, { freeSharedNodesEnabled: 'true' }, false],
  ])('context %s, profile %j, flags %j: %s', (context, profile, flags, offered) => {
    expect(useFreeOffered(context, profile, flags)).toBe(offered);
  });
});

describe('dedicated node merge', () => {
  const servers = { sections: [{ key: 'dedicated_nodes', servers: [{ id: 'ded-1', serverId: 'srv-9' }] }] };
  const node = (status: string) => ({ id: 'n1', status, serverId: 'srv-9', regionId: 'jp' });
  const record = (status: string) => ({ enabled: true, nodes: [node(status)] });
  const connected = { state: 'connected', nodeId: 'ded-1' };
  it.each<[string, Json, boolean, Json, Json]>([
    ['an address change ready again while connected through the node reconnects', record('replacing'), true, connected,
      { toast: 'dedicated.ipChangedToast', serversChanged: true, ipChangeDone: true, reconnect: 'ded-1' }],
    ['an address change ready again while connected elsewhere does not reconnect', record('replacing'), true, { state: 'connected', nodeId: 'other' },
      { toast: 'dedicated.ipChangedToast', serversChanged: true, ipChangeDone: true, reconnect: undefined }],
    ['an address change ready again while disconnected does not reconnect', record('replacing'), true, { state: 'disconnected', nodeId: 'ded-1' },
      { toast: 'dedicated.ipChangedToast', serversChanged: true, ipChangeDone: true, reconnect: undefined }],
    ['an address change still replacing waits', record('ready'), true, connected, { serversChanged: false, ipChangeDone: false, reconnect: undefined }],
    ['a created node announces itself once', record('creating'), false, connected, { toast: 'dedicated.readyToast', serversChanged: true, reconnect: undefined }],
    ['a ready node merged again announces nothing', record('ready'), false, connected, { toast: undefined, serversChanged: false }],
  ])('%s', (_, before, ipChange, connection, expected) => {
    const answer = node(expected.ipChangeDone === false && ipChange ? 'replacing' : 'ready');
    const out = mergeOutcome(before, answer, ipChange, servers, connection);
    expect(out).toMatchObject(expected);
    expect(out.record.nodes[0]).toEqual(answer);
    expect(out.record.nodes).toHaveLength(1);
  });
});
