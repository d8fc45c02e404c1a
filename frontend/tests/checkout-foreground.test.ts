// The foreground check: returns tied to the waiting checkout, a restored
// attempt handled once per account, the entitlement check of a success
// return and the foreground answer applied in order.
import { describe, expect, it, vi } from 'vitest';
import { CheckoutTracker, ForegroundCheck } from '../src/lib/checkout';

type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

const START = Date.parse('2027-01-01T10:00:00Z');

function world(opts: { links?: Json[][]; status?: Json | (() => Json); fg?: Json; confirm?: Json; entitlements?: Json; sessionState?: Json } = {}) {
  let links = opts.links ?? [];
  const rec = (v: Json) => Promise.resolve(typeof v === 'function' ? v() : v);
  const backend = {
    takeDeepLinks: vi.fn(() => { const l = links[0] ?? []; links = links.slice(1); return rec(l); }),
    getCheckoutStatus: vi.fn(() => rec(opts.status ?? { state: 'idle' })),
    checkCheckoutEntitlements: vi.fn((_a: number) => rec(opts.entitlements ?? null)),
    getCachedServers: vi.fn(() => rec({ sections: [{ key: 'x', servers: [] }] })),
    getSessionState: vi.fn(() => rec(opts.sessionState ?? null)),
    onForeground: vi.fn(() => rec(opts.fg ?? { appConfig: {}, unreadCount: 0, unreadKnown: false, session: { phase: 'ready' } })),
    startDirectCheckout: vi.fn(() => Promise.resolve({ idempotencyKey: 'k1' })),
    awaitCheckoutConfirmation: vi.fn((_a?: number) => rec(opts.confirm ?? null)),
    dismissCheckout: vi.fn(() => Promise.resolve(null)),
  };
  const tracker = new CheckoutTracker(backend, { toast: () => undefined, refreshProfile: () => undefined });
  let revision = 1;
  const applied: Json = { profile: undefined, servers: undefined, unread: undefined, sessionState: undefined, loginRequired: 0, failed: 0 };
  const hooks = {
    now: () => START + 2000,
    revision: () => revision,
    refreshEntitlements: vi.fn(() => rec({ id: 'u1' })),
    applyProfile: (p: Json) => { applied.profile = p; },
    applyServers: (l: Json) => { applied.servers = l; },
    applyConfig: (c: Json) => !c.error,
    setUnread: (n: number) => { applied.unread = n; },
    setSessionState: (s: Json) => { applied.sessionState = s; },
    loginRequired: () => { applied.loginRequired++; },
    failed: () => { applied.failed++; },
  };
  const check = new ForegroundCheck(backend, tracker, hooks);
  return { backend, tracker, check, hooks, applied, moveAccount: () => { revision++; } };
}

const restored = { state: 'processing', restored: true, checkoutAttempt: 7, planId: 'p', variant: 'card_subscription_monthly', attempts: 1 };
const fail = (record: Json) => Promise.reject(new Error(JSON.stringify({ message: 'x', ...record })));

describe('foreground check', () => {
  it('confirms a restored attempt once per account and again for a new account', async () => {
    const w = world({ status: restored });
    await w.check.request();
    expect(w.tracker.status).toMatchObject({ checkoutAttempt: 7, restored: true });
    expect(w.backend.awaitCheckoutConfirmation).toHaveBeenCalledTimes(1);
    expect(w.backend.awaitCheckoutConfirmation).toHaveBeenLastCalledWith(7);
    await w.check.request();
    expect(w.backend.awaitCheckoutConfirmation).toHaveBeenCalledTimes(1);
    expect(w.hooks.refreshEntitlements).not.toHaveBeenCalled();
    w.moveAccount();
    await w.check.request();
    expect(w.backend.awaitCheckoutConfirmation).toHaveBeenCalledTimes(2);
  });

  it('a success return checks the entitlements of its attempt and applies them only while nothing moved', async () => {
    const profile = { id: 'u1', isPremium: true, trafficState: { isUnlimited: true } };
    const cases = [
      { name: 'everything matches', gen: 4, user: 'u1', second: 9, applies: true },
      { name: 'another generation', gen: 5, user: 'u1', second: 9, applies: false },
      { name: 'another user', gen: 4, user: 'u2', second: 9, applies: false },
      { name: 'another attempt meanwhile', gen: 4, user: 'u1', second: 10, applies: false },
    ];
    for (const c of cases) {
      let n = 0;
      const w = world({
        links: [[{ kind: 'checkout_return', result: 'success', checkoutAttempt: 9, entitlementAttempt: 9 }]],
        status: () => ({ state: 'pending', checkoutAttempt: n++ === 0 ? 9 : c.second }),
        entitlements: { profile, generation: 4 }, sessionState: { generation: c.gen, session: { userId: c.user } },
      });
      await w.check.request();
      await w.check.entitlementCheck;
      expect(w.applied.profile, c.name).toEqual(c.applies ? profile : undefined);
      expect(w.applied.servers !== undefined, c.name).toBe(c.applies);
      expect(w.backend.checkCheckoutEntitlements).toHaveBeenCalledWith(9);
      expect(w.backend.awaitCheckoutConfirmation, c.name).not.toHaveBeenCalled();
    }
  });

  it('a focus half a second after the checkout started confirms nothing; a cancelled return abandons the checkout', async () => {
    const early = world({ status: { state: 'pending', checkoutAttempt: 3, startedAt: new Date(START + 1500).toISOString() } });
    await early.check.request();
    expect(early.backend.awaitCheckoutConfirmation).not.toHaveBeenCalled();
    expect(early.hooks.refreshEntitlements).toHaveBeenCalledTimes(1);

    const w = world({ links: [[{ kind: 'checkout_return', result: 'cancel', checkoutAttempt: 3 }]], status: { state: 'pending', checkoutAttempt: 3, idempotencyKey: 'k1' } });
    await w.tracker.start('p', 'card_subscription_monthly');
    await w.check.request();
    expect(w.tracker.status).toMatchObject({ state: 'idle', abandoned: true, planId: 'p', attempts: 0 });
    expect(w.backend.awaitCheckoutConfirmation).toHaveBeenCalledWith(3);
    expect(w.hooks.refreshEntitlements).toHaveBeenCalledTimes(1); // the confirmation answered nothing
  });

  it('a success return of the pending checkout marks it as being checked', async () => {
    let seen: Json;
    const w = world({ links: [[{ kind: 'checkout_return', result: 'success', checkoutAttempt: 3 }]], status: { state: 'pending', checkoutAttempt: 3, idempotencyKey: 'k1' } });
    await w.tracker.start('p', 'card_subscription_monthly');
    w.backend.awaitCheckoutConfirmation.mockImplementation(() => { seen = w.tracker.status; return Promise.resolve(null); });
    await w.check.request();
    expect(seen).toMatchObject({ state: 'pending', checking: true });
    expect(w.tracker.status.checking).toBe(false);
  });

  it('applies the foreground answer in order and stops where it says so', async () => {
    const cases: { fg: Json; unread: Json; loginRequired: number; checkout?: Json }[] = [
      { fg: { appConfig: {}, unreadCount: 4, unreadKnown: true, session: { phase: 'ready', generation: 2 } }, unread: 4, loginRequired: 0 },
      { fg: { appConfig: {}, unreadCount: 4, unreadKnown: false, session: { phase: 'ready' } }, unread: undefined, loginRequired: 0 },
      { fg: { appConfig: { error: { kind: 'network' } }, unreadCount: 4, unreadKnown: true, session: { phase: 'ready' } }, unread: undefined, loginRequired: 0 },
      { fg: { appConfig: {}, session: { phase: 'login_required' }, checkout: { state: 'pending', checkoutAttempt: 5 } }, unread: undefined, loginRequired: 1 },
      { fg: { appConfig: {}, session: { phase: 'ready' }, checkout: { state: 'pending', checkoutAttempt: 5 } }, unread: undefined, loginRequired: 0, checkout: { checkoutAttempt: 5 } },
    ];
    for (const c of cases) {
      const w = world({ fg: c.fg });
      await w.check.request();
      expect(w.applied.unread).toBe(c.unread);
      expect(w.applied.loginRequired).toBe(c.loginRequired);
      expect(w.applied.sessionState).toEqual(c.fg.appConfig.error ? undefined : c.fg.session);
      if (c.checkout) expect(w.tracker.status).toMatchObject(c.checkout);
      else expect(w.tracker.status).toBeUndefined();
    }
  });

  it('an idle status drops a shown restored checkout; a restored answer replaces only a restored one of its attempt', async () => {
    const drop = world({ status: { state: 'idle' } });
    drop.tracker.show(restored);
    await drop.check.request();
    expect(drop.tracker.status).toBeUndefined();

    const keep = world({ status: { state: 'idle' }, fg: { appConfig: {}, session: { phase: 'ready' }, checkout: { ...restored, attempts: 3 } } });
    await keep.tracker.start('p', 'card_subscription_monthly');
    await keep.check.request();
    expect(keep.tracker.status).toMatchObject({ state: 'pending', idempotencyKey: 'k1' });
  });

  it('requests during a run fold into one more run, and an account change stops a run quietly', async () => {
    const w = world();
    await Promise.all([w.check.request(), w.check.request(), w.check.request()]);
    expect(w.backend.takeDeepLinks).toHaveBeenCalledTimes(2);

    const m = world({ status: { state: 'idle' } });
    m.backend.getCheckoutStatus.mockImplementation(() => { m.moveAccount(); return Promise.resolve({ state: 'idle' }); });
    await m.check.request();
    expect(m.backend.onForeground).not.toHaveBeenCalled();
    expect(m.hooks.refreshEntitlements).not.toHaveBeenCalled();
  });

  it('a failure is presented; login_required sets its boot state', async () => {
    const w = world();
    w.backend.onForeground.mockImplementation(() => fail({ kind: 'network' }));
    await w.check.request();
    expect(w.applied.failed).toBe(1);
    const l = world();
    l.backend.getCheckoutStatus.mockImplementation(() => fail({ kind: 'login_required' }));
    await l.check.request();
    expect(l.applied.loginRequired).toBe(1);
  });
});
