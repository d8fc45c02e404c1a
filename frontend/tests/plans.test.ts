import { describe, expect, it, vi } from 'vitest';
import {
  checkoutDisplay, checkoutErrorResult, lifetimeFailure, lifetimeOption, lifetimePlan, monthlyAnchors, offeredPlans, priceText,
  selectedPlan, signInBeforePaywall, secureAddress, durationText, portalOffered,
} from '../src/lib/plans';
import { CheckoutTracker } from '../src/lib/checkout';

const t = (k: string, p?: Record<string, unknown>) => (p ? `${k}${JSON.stringify(p)}` : k);
const card = (variant: string, unitAmount: number, interval = 'month', intervalCount = 1, currency = 'USD') => ({ variant, unitAmount, currency, interval, intervalCount, recurring: true });
const fixed = (variant: string, unitAmount: number, currency = 'CNY') => ({ variant, unitAmount, currency, interval: 'one_time', intervalCount: 1, recurring: false });
const ALL = ['card_subscription_monthly', 'card_subscription_quarterly', 'card_subscription_annual', 'alipay_30_day', 'alipay_90_day', 'alipay_365_day', 'card_lifetime'];

describe('offered plans', () => {
  const plan = {
    id: 'p', checkoutVariants: ALL.filter((v) => v !== 'card_subscription_quarterly'),
    checkoutOptions: [card('card_subscription_monthly', 1200), fixed('alipay_90_day', 9000), card('card_subscription_monthly', 1300),
      card('card_subscription_quarterly', 3000, 'month', 3), fixed('alipay_30_day', 3000), card('card_subscription_annual', 10000, 'year')],
  };
  it.each([
    ['en', ['card_subscription_monthly', 'alipay_30_day', 'card_subscription_annual', 'alipay_90_day']],
    ['ar', ['card_subscription_monthly', 'alipay_30_day', 'card_subscription_annual', 'alipay_90_day']],
    ['zh-Hans', ['alipay_90_day', 'alipay_30_day', 'card_subscription_monthly', 'card_subscription_annual']],
  ])('in %s the options are %j', (lang, order) => {
    const [p] = offeredPlans([plan], false, lang);
    expect(p.checkoutOptions.map((o: { variant: string }) => o.variant)).toEqual(order);
    expect(p.checkoutOptions[lang === 'zh-Hans' ? 2 : 0].unitAmount).toBe(1200);
  });
  it.each([
    [{ ...card('card_subscription_monthly', 0) }], [{ ...card('card_subscription_monthly', 1.5) }], [{ ...card('card_subscription_monthly', 100), currency: 'US' }],
    [{ ...card('card_subscription_monthly', 100), recurring: false }], [card('card_subscription_monthly', 100, 'month', 2)], [card('card_subscription_annual', 100, 'month')],
    [{ ...fixed('alipay_30_day', 100), recurring: true }], [{ ...fixed('alipay_30_day', 100), interval: 'month' }], [{ ...fixed('crypto_30', 100) }],
  ])('an invalid option is hidden: %j', (o) => {
    expect(offeredPlans([{ id: 'x', checkoutVariants: [o.variant], checkoutOptions: [o] }], false, 'en')).toEqual([]);
  });
  it('fixed-term only keeps fixed-term options and drops emptied plans', () => {
    const out = offeredPlans([plan, { id: 'c', checkoutVariants: ALL, checkoutOptions: [card('card_subscription_monthly', 1)] }], true, 'en');
    expect(out.map((p) => p.id)).toEqual(['p']);
    expect(out[0].checkoutOptions.map((o: { variant: string }) => o.variant)).toEqual(['alipay_30_day', 'alipay_90_day']);
  });
  it.each([
    ['b', 'b'], [undefined, 'c'], ['missing', 'c'],
  ])('current %s selects %s', (cur, id) => {
    expect(selectedPlan([{ id: 'a' }, { id: 'b', popular: true }, { id: 'c', preselected: true }], cur)?.id).toBe(id);
  });
  it('falls back to popular, then first, then none', () => {
    expect(selectedPlan([{ id: 'a' }, { id: 'b', popular: true }])?.id).toBe('b');
    expect(selectedPlan([{ id: 'a' }])?.id).toBe('a');
    expect(selectedPlan([])).toBeUndefined();
  });
});

describe('price text', () => {
  it.each([
    [fixed('alipay_30_day', 3000), 'en', '\u2066¥30\u2069 subscription.perDays{"days":30}'],
    [fixed('alipay_30_day', 2990), 'zh-Hans', '\u2066¥29.90\u2069 subscription.perDays{"days":30}'],
    [card('card_subscription_monthly', 1200), 'en', '\u2066USD\u00a012.00\u2069 subscription.perMonth'],
    [card('card_subscription_annual', 10000, 'year'), 'en', '\u2066USD\u00a0100.00\u2069 subscription.perYear'],
    [card('card_subscription', 3000, 'month', 3), 'en', '\u2066USD\u00a030.00\u2069 subscription.perMonths{"months":3}'],
    [card('card_subscription_monthly', 1200, 'month', 1, 'JPY'), 'en', '\u2066JPY\u00a01,200\u2069 subscription.perMonth'],
    [card('card_subscription_monthly', 0), 'en', ''],
  ])('%j in %s', (o, lang, text) => expect(priceText(o, lang, t)).toBe(text));
  it('is isolated and free of left-to-right marks in every language', () => {
    for (const lang of ['ar', 'fa', 'tr', 'zh-Hans']) {
      const p = priceText(card('card_subscription_monthly', 1200), lang, t);
      expect(p.startsWith('\u2066')).toBe(true);
      expect(p).not.toMatch(/\u200e/);
      expect(p).toContain('\u2069 subscription.perMonth');
    }
    expect(priceText(card('card_subscription_monthly', 1200), 'fa', t)).toMatch(/۱۲/);
  });
});

describe('monthly anchor', () => {
  const plans = (annual: number, withQuarterly = true) => [
    { id: 'm', checkoutOptions: [card('card_subscription_monthly', 1200)] },
    ...(withQuarterly ? [{ id: 'q', checkoutOptions: [card('card_subscription_quarterly', 3500, 'month', 3)] }] : []),
    { id: 'y', checkoutOptions: [card('card_subscription_annual', annual, 'year')] },
  ];
  it('annual 100.00 against monthly 12.00 saves 30 percent at 8.34 a month', () => {
    const a = monthlyAnchors(plans(10000), 'en');
    expect(a.get('y')).toEqual({ price: '\u2066USD\u00a08.34\u2069', percent: 30 });
    expect(a.get('m')).toBeUndefined();
  });
  it.each([
    ['a saving below 10 percent', plans(13104)], ['no saving', plans(14400)], ['no quarterly variant offered', plans(10000, false)],
  ])('none for %s', (_, p) => expect(monthlyAnchors(p, 'en').get('y')).toBeUndefined());
  it('fixed terms anchor on the 30-day term only in Chinese', () => {
    const p = [{ id: 'a', checkoutOptions: [fixed('alipay_30_day', 3000)] }, { id: 'b', checkoutOptions: [fixed('alipay_365_day', 24000)] }];
    expect(monthlyAnchors(p, 'zh-Hans').get('b')).toEqual({ price: '\u2066¥20\u2069', percent: 33 });
    expect(monthlyAnchors(p, 'en').get('b')).toBeUndefined();
  });
});

describe('lifetime', () => {
  const life = { id: 'life', isLifetime: true, checkoutOptions: [{ variant: 'card_lifetime', unitAmount: 19900, currency: 'USD', interval: 'one_time' }] };
  it.each([
    [{ lifetimePlanEnabled: true }, {}, 'direct', 'life'],
    [{ lifetimePlanEnabled: false }, {}, 'direct', undefined],
    [{ lifetimePlanEnabled: true }, { isLifetime: true }, 'direct', undefined],
    [{ lifetimePlanEnabled: true }, {}, 'store', undefined],
  ])('flags %j profile %j channel %s offers %s', (flags, profile, channel, id) => expect(lifetimePlan([{ id: 'x' }, life], flags, profile, channel)?.id).toBe(id));
  it('needs a one-time positive amount with a currency', () => {
    expect(lifetimeOption({ checkoutOptions: [{ variant: 'card_lifetime', unitAmount: 10, currency: 'USD', interval: 'month' }] })).toBeUndefined();
    expect(lifetimeOption({ checkoutOptions: [{ variant: 'card_lifetime', unitAmount: 0, currency: 'USD', interval: 'one_time' }] })).toBeUndefined();
    expect(lifetimeOption(life)).toBe(life.checkoutOptions[0]);
  });
  it.each([
    [{ code: 'LIFETIME_ALREADY_ACTIVE' }, { text: 'lifetime.alreadyActive', refreshProfile: true }],
    [{ code: 'LIFETIME_SOLD_OUT' }, { text: 'lifetime.soldOut', reloadPlans: true }],
    [{ status: 400, message: 'Unsupported CHECKOUT_VARIANT x' }, { text: 'lifetime.unavailable', refreshConfig: true, reloadPlans: true }],
    [{ status: 500, message: 'unsupported checkout_variant' }, undefined],
  ])('failure %j', (err, r) => expect(lifetimeFailure(err)).toEqual(r));
  it('terms links only to https addresses with a host and no user name', () => {
    expect(secureAddress('https://zelmar.app/terms')).toBe('https://zelmar.app/terms');
    for (const bad of ['http://zelmar.app/', 'javascript:alert(1)', 'https://u@zelmar.app/', 'zelmar://x', 42]) expect(secureAddress(bad)).toBeUndefined();
  });
});

describe('gates', () => {
  const on = { stripeDirectAppCheckoutEnabled: true };
  it.each([
    [{}, { isGuest: true }, undefined, false],
    [on, { isGuest: true }, undefined, true],
    [{ ...on, stripeGuestCheckoutEnabled: true }, { isGuest: true }, undefined, false],
    [on, { isGuest: false, emailVerified: true, email: 'a@b.com' }, undefined, false],
    [on, { isGuest: false, emailVerified: true, email: 'x@guest.zelmar.local' }, undefined, true],
    [on, { isGuest: true, isPremium: true }, undefined, false],
    [on, undefined, { isGuest: false }, false],
    [on, undefined, { isGuest: true }, true],
  ])('sign-in before the paywall: flags %j profile %j session %j gives %s', (f, p, s, want) => expect(signInBeforePaywall(f, p, s)).toBe(want));
  it('the portal needs its flag, a verified account and a card subscription', () => {
    const p = { isGuest: false, emailVerified: true, email: 'a@b.com', isPremium: true, premiumAccessSource: 'paid', premiumPaidProvider: 'stripe', premiumPaidStripeKind: 'card_subscription' };
    expect(portalOffered({ stripeCustomerPortalEnabled: true }, { isGuest: false }, p)).toBe(true);
    expect(portalOffered({ stripeCustomerPortalEnabled: false }, { isGuest: false }, p)).toBe(false);
    expect(portalOffered({ stripeCustomerPortalEnabled: true }, { isGuest: false }, { ...p, premiumPaidStripeKind: 'alipay_fixed' })).toBe(false);
  });
});

describe('durations', () => {
  it.each([[365, 'en', '1 year'], [730, 'en', '2 years'], [30, 'en', '1 month'], [90, 'zh-Hans', '3 个月'], [14, 'en', '2 weeks'], [5, 'en', '5 days'], [1, 'zh-Hans', '1 天']])(
    '%i days in %s', (d, lang, text) => expect(durationText(d, lang)).toBe(text));
  it('Turkish uses the long unit names', () => expect(durationText(30, 'tr')).toMatch(/ay/));
});

describe('checkout display state', () => {
  it.each([
    [undefined, 'opened', 'idle'], [undefined, 'confirmed', 'confirmed'],
    [{ state: 'pending' }, 'idle', 'opened'], [{ state: 'pending', checking: true }, 'idle', 'checking'],
    [{ state: 'processing' }, 'idle', 'processing'], [{ state: 'confirmed' }, 'idle', 'confirmed'],
    [{ state: 'failed' }, 'processing', 'idle'], [{ state: 'strange' }, 'processing', 'processing'],
  ] as const)('status %j after %s shows %s', (st, prev, want) => expect(checkoutDisplay(st, prev)).toBe(want));
});

describe('checkout errors', () => {
  it.each([
    [{ kind: 'stale_response' }, false, '', {}],
    [{ kind: 'stripe', code: 'STRIPE_SUBSCRIPTION_EXISTS' }, false, 'card_subscription_monthly', { text: 'subscription.existing', mark: 'subscriptionExists', refreshProfile: true }],
    [{ kind: 'stripe', code: 'STRIPE_SUBSCRIPTION_EXISTS' }, true, '', { text: 'subscription.existing', mark: undefined, refreshProfile: true }],
    [{ kind: 'stripe', code: 'STRIPE_PAYMENT_TYPE_OVERLAP' }, false, 'alipay_30_day', { text: 'subscription.overlap', mark: 'overlap' }],
    [{ kind: 'stripe', code: 'STRIPE_CHECKOUT_IN_PROGRESS' }, false, '', { text: 'subscription.inProgress' }],
    [{ kind: 'stripe', code: 'STRIPE_PAYMENT_RETRY_MISMATCH' }, false, '', { phase: 'processing', reloadPlans: true, refreshProfile: true }],
    [{ kind: 'stripe', code: 'STRIPE_CHECKOUT_STATE_ERROR' }, false, '', { phase: 'processing', text: 'subscription.processingLater', refreshProfile: true }],
    [{ kind: 'stripe', code: 'OTHER' }, false, '', { text: 'subscription.checkoutFailed' }],
    [{ kind: 'forbidden', message: 'Verified persistent account required' }, false, '', { text: 'subscription.needEmail', startEmail: true }],
    [{ kind: 'not_implemented' }, true, '', { text: 'subscription.checkoutUnavailable', mark: 'portalUnavailable' }],
    [{ kind: 'validation' }, false, '', { text: 'subscription.loadFailed', mark: 'validation', reloadPlans: true }],
    [{ kind: 'rate_limited' }, false, '', { text: 'fallback' }],
  ])('%j (portal %s, %s)', (err, portal, variant, want) => expect(checkoutErrorResult(err, portal, variant, false, 'fallback')).toEqual(want));
  it('guest checkout names rate limits and network failures', () => {
    expect(checkoutErrorResult({ kind: 'rate_limited' }, false, '', true, 'f').text).toBe('guestCheckout.rateLimited');
    expect(checkoutErrorResult({ kind: 'unknown', networkCode: 'N1' }, false, '', true, 'f').text).toBe('guestCheckout.networkUnavailable');
  });
});

describe('checkout tracker', () => {
  const setup = () => {
    let release: (v: unknown) => void = () => undefined;
    const backend = {
      startDirectCheckout: vi.fn(async (planId: string, variant: string) => ({ url: 'https://pay', idempotencyKey: 'k1', planId, variant })),
      awaitCheckoutConfirmation: vi.fn(() => new Promise((r) => { release = r; })),
      dismissCheckout: vi.fn(async () => ({})),
      getCheckoutStatus: vi.fn(async () => ({ state: 'idle' })),
    };
    const hooks = { toast: vi.fn(), refreshProfile: vi.fn(async () => ({})) };
    return { backend, hooks, tracker: new CheckoutTracker(backend, hooks), release: (v: unknown) => release(v) };
  };
  it('a second confirmation joins the running one, then a confirmed answer is dismissed', async () => {
    const { backend, hooks, tracker, release } = setup();
    await tracker.start('p', 'alipay_30_day');
    expect(tracker.status).toMatchObject({ state: 'pending', idempotencyKey: 'k1', attempts: 0 });
    const a = tracker.confirm(true);
    const b = tracker.confirm();
    expect(a).toBe(b);
    expect(tracker.status.checking).toBe(true);
    release({ state: 'confirmed', variant: 'alipay_30_day', premiumExpiresAt: '2027-02-01T00:00:00Z', checkoutAttempt: 3 });
    expect(await a).toMatchObject({ state: 'confirmed' });
    expect(backend.awaitCheckoutConfirmation).toHaveBeenCalledTimes(1);
    expect(backend.dismissCheckout).toHaveBeenCalledWith(3);
    expect(hooks.toast).toHaveBeenCalledWith('toast.checkoutConfirmed');
    expect(tracker.status).toBeUndefined();
    expect(tracker.fixedTerm).toEqual({ variant: 'alipay_30_day', expiresAt: '2027-02-01T00:00:00Z' });
  });
  it('a wait that ends processing warns before a second purchase', async () => {
    const { hooks, tracker, release } = setup();
    await tracker.start('p', 'card_subscription_monthly');
    const a = tracker.confirm();
    release({ state: 'processing', planId: 'p', variant: 'card_subscription_monthly' });
    await a;
    expect(hooks.toast).toHaveBeenCalledWith('toast.checkoutProcessing', 75);
    expect(tracker.warnBeforePurchase).toBe(true);
  });
  it('an account change drops the answer of a running confirmation', async () => {
    const { tracker, release } = setup();
    await tracker.start('p', 'card_subscription_monthly');
    const a = tracker.confirm();
    tracker.reset();
    release({ state: 'confirmed' });
    expect(await a).toBeUndefined();
    expect(tracker.status).toBeUndefined();
  });
  it('no answer clears the checking mark', async () => {
    const { backend, tracker } = setup();
    await tracker.start('p', 'card_subscription_monthly');
    backend.awaitCheckoutConfirmation.mockImplementationOnce(async () => { throw new Error('{"kind":"network"}'); });
    expect(await tracker.confirm(true)).toBeUndefined();
    expect(tracker.status.checking).toBe(false);
  });
});

import { RedeemCooldown, redeemInput, milestoneText, withoutDevice, withDevice, markRead, deviceCountText } from '../src/lib/engagement';

describe('promo cooldown', () => {
  it.each([[undefined, 30], [0, 30], [-3, 30], [12, 12], [4.2, 5], ['9', 30]])('retryAfter %j waits %i seconds', (after, secs) => {
    let now = 1000;
    const c = new RedeemCooldown(() => now);
    expect(c.start(after)).toBe(secs);
    expect(c.active).toBe(true);
    now += secs * 1000 - 1;
    expect(c.active).toBe(true);
    expect(c.left).toBe(1);
    now += 1;
    expect(c.active).toBe(false);
  });
  it('a blank code is not redeemed', () => {
    expect(redeemInput('   ')).toBeUndefined();
    expect(redeemInput(' ab12 ')).toBe('ab12');
  });
});

describe('engagement lists', () => {
  it('milestones read in the language', () => {
    expect(milestoneText({ count: 3, rewardDays: 7 }, 'en')).toBe('3 · +7d');
    expect(milestoneText({ count: 3, rewardDays: 7 }, 'fa')).toMatch(/^۳ · \+/);
  });
  it.each([
    ['en', { deviceCount: 2, deviceLimit: 2 }, '2 / 2'],
    ['fa', { deviceCount: 2, deviceLimit: 2 }, '۲ / ۲'],
    ['fa', { deviceCount: 0, deviceLimit: 10 }, '۰ / ۱۰'],
    ['ar', { deviceCount: 3, deviceLimit: 5 }, '3 / 5'],
    ['zh-Hans', {}, '0 / 0'],
  ])('the devices count in %s of %j reads %s', (language, d, want) => expect(deviceCountText(language, d)).toBe(want));

  it('a removed device leaves the list and the count never drops below 0', () => {
    const d = { devices: [{ id: 'a' }, { id: 'b' }], deviceCount: 0, deviceLimit: 5 };
    expect(withoutDevice(d, 'a')).toEqual({ devices: [{ id: 'b' }], deviceCount: 0, deviceLimit: 5 });
    expect(withDevice(d, { id: 'b', name: 'x' }).devices[1]).toEqual({ id: 'b', name: 'x' });
    expect(markRead([{ id: 'm', isRead: false }], 'm')).toEqual([{ id: 'm', isRead: true }]);
  });
});

import { CreateKeys, dedicatedError, cardKind, stepStates, statusKey, expiringSoon, mergeNode, nodeServer, gib, minutes } from '../src/lib/dedicated';

describe('dedicated nodes', () => {
  it.each([
    [{ reason: 'dedicated_feature_off', code: 'DEDICATED_BUSY' }, 'hide', 'dedicated.error.generic'],
    [{ code: 'dedicated_not_entitled' }, 'intro', 'dedicated.error.notEntitled'],
    [{ code: 'DEDICATED_QUOTA_EXCEEDED' }, 'manageReload', 'dedicated.error.quota'],
    [{ code: 'DEDICATED_REGION_UNAVAILABLE' }, 'regions', 'dedicated.error.region'],
    [{ code: 'DEDICATED_PROMO_ENDED' }, 'reload', 'dedicated.error.promoEnded'],
    [{ code: 'DEDICATED_BUSY' }, 'refresh', 'dedicated.error.busy'],
    [{ code: 'DEDICATED_NOT_FOUND' }, 'refresh', 'dedicated.error.notFound'],
    [{ code: 'DEDICATED_IP_CHANGE_LIMIT' }, 'hideIpChange', 'dedicated.error.ipLimit'],
    [{ code: 'OTHER' }, 'retry', 'dedicated.error.generic'],
    [{}, 'retry', 'dedicated.error.generic'],
  ])('error %j maps to %s / %s', (err, action, key) => expect(dedicatedError(err)).toEqual({ action, key }));

  it('a retry after an uncoded transient failure reuses the key of the same region and protocol', () => {
    let n = 0;
    const keys = new CreateKeys(() => `k${++n}`);
    expect(keys.keyFor('jp', 'vless')).toBe('k1');
    keys.failed({ kind: 'network' });
    expect(keys.keyFor('jp', 'vless')).toBe('k1');
    keys.failed({ kind: 'server_error' });
    expect(keys.keyFor('jp', 'wireguard')).toBe('k2');
    keys.failed({ kind: 'network', code: 'DEDICATED_BUSY' });
    expect(keys.keyFor('jp', 'wireguard')).toBe('k3');
    keys.failed({ kind: 'validation' });
    expect(keys.keyFor('jp', 'wireguard')).toBe('k4');
    keys.succeeded();
    expect(keys.keyFor('jp', 'wireguard')).toBe('k5');
  });
  it.each(['network', 'server_error', 'service_unavailable', 'rate_limited', 'cancelled', 'unknown', 'internal'])('kind %s keeps the key', (kind) => {
    const keys = new CreateKeys(() => 'same-then-other');
    const k = keys.keyFor('sg', '');
    keys.failed({ kind });
    expect(keys.keyFor('sg', '')).toBe(k);
  });

  const now = Date.parse('2026-12-31T00:00:00Z');
  it.each([
    [{ enabled: false, nodes: [{ id: 'a', status: 'ready' }] }, true, '2027-02-01', 'hidden'],
    [{ enabled: true, nodes: [{ id: 'a', status: 'ready' }] }, false, '', 'node'],
    [{ enabled: true, nodes: [{ id: 'a', status: 'failed' }] }, true, '2027-02-01', 'create'],
    [{ enabled: true, nodes: [] }, true, '2026-12-01', 'promoEnded'],
    [{ enabled: true }, false, '2027-02-01', 'intro'],
  ])('card of %j (premium %s, promo %s) is %s', (rec, premium, promo, kind) => expect(cardKind(rec, premium, promo, now)).toBe(kind));

  it.each([
    [{ status: 'creating', progressStep: 'deploying' }, ['done', 'active', 'pending', 'pending']],
    [{ status: 'checking' }, ['done', 'done', 'active', 'pending']],
    [{ status: 'creating' }, ['active', 'pending', 'pending', 'pending']],
    [{ status: 'ready', progressStep: 'allocating' }, ['done', 'done', 'done', 'done']],
  ])('steps of %j', (n, want) => expect(stepStates(n)).toEqual(want));

  it('status, expiry and units', () => {
    expect(statusKey({ status: 'ready', trafficExhausted: true })).toBe('dedicated.status.exhausted');
    expect(statusKey({ status: 'weird' })).toBe('dedicated.status.creating');
    expect(expiringSoon({ status: 'ready', expiresAt: '2027-01-02T00:00:00Z' }, now)).toBe(true);
    expect(expiringSoon({ status: 'ready', expiresAt: '2027-01-05T00:00:00Z' }, now)).toBe(false);
    expect(gib(1.5 * 1024 ** 3)).toBe(1.5);
    expect(minutes(20)).toBe(1);
    expect(minutes(300)).toBe(5);
  });
  it('a merged node moves to the front and a finished creation turns ready once', () => {
    const rec = { enabled: true, nodes: [{ id: 'x', status: 'ready' }, { id: 'a', status: 'creating' }] };
    const m = mergeNode(rec, { id: 'a', status: 'ready' });
    expect(m.record.nodes.map((n: { id: string }) => n.id)).toEqual(['a', 'x']);
    expect(m.becameReady).toBe(true);
    expect(mergeNode(m.record, { id: 'a', status: 'ready' }).becameReady).toBe(false);
  });
  it('finds the node server by id, else the only one of the section', () => {
    const servers = { sections: [{ key: 'dedicated_nodes', servers: [{ id: 's1' }, { id: 's2', serverId: 'srv-2' }] }] };
    expect(nodeServer({ status: 'ready', serverId: ' srv-2 ' }, servers)?.id).toBe('s2');
    expect(nodeServer({ status: 'ready', serverId: 'nope' }, servers)).toBeUndefined();
    expect(nodeServer({ status: 'ready' }, { sections: [{ key: 'dedicated_nodes', servers: [{ id: 'only' }] }] })?.id).toBe('only');
    expect(nodeServer({ status: 'ready', trafficExhausted: true }, servers)).toBeUndefined();
  });
});

import { guestCheckoutNotice, lifetimePromptKey } from '../src/lib/plans';

describe('guest checkout and lifetime prompts', () => {
  it.each([
    [{ directCheckoutEmailBindStatus: ' Bound ', email: 'a@b.c', emailVerified: false }, { key: 'guestCheckout.bound', email: 'a@b.c', actions: ['confirmEmail'] }],
    [{ directCheckoutEmailBindStatus: 'bound', email: 'a@b.c', emailVerified: true }, { key: 'guestCheckout.bound', email: 'a@b.c', actions: [] }],
    [{ directCheckoutEmailBindStatus: 'email_taken' }, { key: 'guestCheckout.emailTaken', actions: ['bindOtherEmail', 'useOriginalAccount'] }],
    [{ directCheckoutEmailBindStatus: 'EMAIL_MISSING' }, { key: 'guestCheckout.emailMissing', actions: ['bindEmail'] }],
    [{ directCheckoutEmailBindStatus: 'already_has_email' }, undefined],
  ])('%j', (p, want) => expect(guestCheckoutNotice(p)).toEqual(want));
  it.each([
    [{ isPremium: true, premiumAccessSource: 'paid', premiumPaidProvider: 'store' }, 'lifetime.storePrompt'],
    [{ stripeCardSubscriptionStatus: 'past_due' }, 'lifetime.cardPrompt'],
    [{ isPremium: true, premiumAccessSource: 'promo' }, undefined],
  ])('lifetime prompt for %j', (p, want) => expect(lifetimePromptKey(p)).toBe(want));
});
