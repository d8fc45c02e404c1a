// Browser scenarios of the plans sheet: prices in Chinese and Arabic and a
// purchase that the page follows until it is confirmed.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const answers = JSON.parse(readFileSync(new URL('../../tests/data/bridge/app-answers.json', import.meta.url), 'utf8'));

const cny = (variant, unitAmount) => ({ variant, unitAmount, currency: 'CNY', interval: 'one_time', intervalCount: 1, recurring: false });
const card = (variant, unitAmount, interval = 'month', intervalCount = 1) => ({ variant, unitAmount, currency: 'USD', interval, intervalCount, recurring: true });

const PLANS = [
  { id: 'vip-month', name: 'VIP <b>Monthly</b>', nameI18n: { 'zh-Hans': '月度 VIP' }, description: '', durationDays: 30, deviceLimit: 5, popular: false,
    checkoutVariants: ['alipay_30_day', 'card_subscription_monthly'], checkoutOptions: [card('card_subscription_monthly', 1200), cny('alipay_30_day', 3000)] },
  { id: 'vip-year', name: 'VIP Annual', nameI18n: { 'zh-Hans': '年度 VIP' }, description: '', durationDays: 365, deviceLimit: 5, popular: true,
    checkoutVariants: ['alipay_365_day'], checkoutOptions: [cny('alipay_365_day', 24000)] },
  { id: 'vip-quarter', name: 'VIP Quarter', durationDays: 90, deviceLimit: 5, popular: false,
    checkoutVariants: ['alipay_90_day'], checkoutOptions: [cny('alipay_90_day', 8290)] },
];

export function addCommerceScenarios({ scenario, open, base, bootState, shot }) {
  const profile = { id: answers.session.signedIn.userId, email: answers.session.signedIn.userEmail, isGuest: false, emailVerified: true, status: 'active', isPremium: false };
  const buyer = (language, over = {}) => base({
    RestoreSession: answers.session.signedIn, GetSessionState: answers.sessionState.signedIn,
    GetUserProfile: profile, RefreshEntitlements: profile,
    GetDesktopSettings: { ...answers.settings.default, language },
    GetAppConfig: { channel: 'release', flags: { stripeDirectAppCheckoutEnabled: true, stripeCustomerPortalEnabled: true } },
    GetSubscriptionPlans: PLANS,
    GetTrafficState: { isUnlimited: false, isExhausted: false, trafficUsed: 1, trafficLimit: 100, trafficRemaining: 99 },
    ...over,
  });
  const recordOpener = () => { window.__opened = []; window.open = (u) => { window.__opened.push(String(u)); return null; }; };
  const openPlans = async (page) => {
    await page.waitForSelector('.membershipCard .cardActions .primary');
    await page.click('.membershipCard .cardActions .primary');
    await page.waitForSelector('[data-sheet="plans"] .planCard');
  };

  scenario('plans sheet in Chinese with yuan prices', async (browser) => {
    const s = await open(browser, buyer('zh-Hans'), '#account');
    try {
      await bootState(s.page, 'ready');
      await openPlans(s.page);
      const names = await s.page.$$eval('.planCard .planName', (n) => n.map((x) => x.textContent));
      assert.deepEqual(names, ['月度 VIP', '年度 VIP', 'VIP Quarter']);
      const prices = await s.page.$$eval('.planCard .planPrice', (n) => n.map((x) => x.textContent));
      assert.equal(prices[0], '\u2066¥30\u2069 每 30 天', 'Chinese lists the fixed term first');
      assert.match(prices[2], /\u2066¥82\.90\u2069/);
      assert.match(await s.page.textContent('[data-plan-id="vip-year"] .planAnchor'), /¥20.*33/);
      assert.equal(await s.page.textContent('[data-plan-id="vip-year"] .badge2'), '热门');
      assert.deepEqual(s.standin.calls.filter((c) => c.name === 'ReportPaywallEvent').map((c) => c.args), [['paywall_shown', 'account', '']]);
      assert.deepEqual(s.errors, []);
      await shot(s.page, 'plans-zh-Hans');
      await s.page.click('[data-sheet="plans"] .sheetClose');
      await s.page.waitForFunction(() => !document.querySelector('[data-sheet="plans"]'));
      assert.deepEqual(s.standin.calls.filter((c) => c.name === 'ReportPaywallEvent').at(-1).args, ['paywall_dismissed', 'account', '']);
    } finally { await s.close(); }
  });

  scenario('plans sheet in Arabic, right to left', async (browser) => {
    const s = await open(browser, buyer('ar'), '#account');
    try {
      await bootState(s.page, 'ready');
      await openPlans(s.page);
      assert.equal(await s.page.getAttribute('.frame', 'dir'), 'rtl');
      // A name that looks like markup is shown as text.
      assert.equal(await s.page.textContent('[data-plan-id="vip-month"] .planName'), 'VIP <b>Monthly</b>');
      assert.equal(await s.page.locator('.planName b').count(), 0);
      const price = await s.page.textContent('[data-plan-id="vip-month"] .planPrice');
      assert.ok(price.startsWith('\u2066USD'), price);
      const width = await s.page.evaluate(() => document.querySelector('[data-sheet="plans"]').scrollWidth);
      assert.ok(width <= 416, `sheet is ${width} px wide`);
      assert.deepEqual(s.errors, []);
      await shot(s.page, 'plans-ar');
    } finally { await s.close(); }
  });

  scenario('a purchase in the browser ending confirmed', async (browser) => {
    let confirmed = false;
    const s = await open(browser, buyer('en', {
      StartDirectCheckout: ([planId, variant]) => ({ url: 'https://checkout.stripe.com/c/pay/cs_1', idempotencyKey: 'key-1', variant, planId }),
      GetCheckoutStatus: () => ({ state: 'pending', planId: 'vip-month', variant: 'card_subscription_monthly', idempotencyKey: 'key-1', attempts: 0, checkoutAttempt: 7, startedAt: '2020-01-01T00:00:00Z' }),
      AwaitCheckoutAttemptConfirmation: () => { confirmed = true; return { state: 'confirmed', planId: 'vip-month', variant: 'card_subscription_monthly', attempts: 1, checkoutAttempt: 7 }; },
      AwaitCheckoutConfirmation: () => { confirmed = true; return { state: 'confirmed', planId: 'vip-month', variant: 'card_subscription_monthly', attempts: 1, checkoutAttempt: 7 }; },
      RefreshEntitlements: () => ({ id: answers.session.signedIn.userId, email: answers.session.signedIn.userEmail, isGuest: false, emailVerified: true, isPremium: confirmed, premiumAccessSource: 'paid', premiumPaidProvider: 'stripe', premiumPaidStripeKind: 'card_subscription' }),
      TakeDeepLinks: [],
    }), '#account');
    try {
      await s.page.evaluate(recordOpener);
      await bootState(s.page, 'ready');
      await openPlans(s.page);
      await s.page.click('[data-plan-id="vip-month"]');
      await s.page.click('.payButton[data-variant="card_subscription_monthly"]');
      await s.page.waitForFunction(() => /Checkout opened/.test(document.querySelector('.messageLine')?.textContent ?? ''));
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'StartDirectCheckout').args, ['vip-month', 'card_subscription_monthly']);
      assert.ok(s.standin.calls.some((c) => c.name === 'ReportPaywallEvent' && c.args[0] === 'paywall_plan_tapped' && c.args[2] === 'card_subscription_monthly'));
      assert.equal(await s.page.textContent('[data-action="check"]'), 'Check now');
      await shot(s.page, 'plans-checkout-opened');
      await s.page.click('[data-action="check"]');
      await s.page.waitForSelector('[data-phase="confirmed"]');
      assert.ok(s.standin.calls.some((c) => c.name === 'DismissCheckout' || c.name === 'DismissCheckoutAttempt'));
      await s.page.waitForFunction(() => /Membership activated/.test(document.body.textContent));
      assert.deepEqual(s.errors, []);
      await shot(s.page, 'plans-confirmed');
    } finally { await s.close(); }
  });

  scenario('messages with a body that looks like markup, shown literally', async (browser) => {
    const messages = [
      { id: 'm1', title: 'Welcome <img src=x onerror=alert(1)>', body: '<b>Bold?</b> <a href="https://evil.example">link</a>', isRead: false, publishedAt: '2026-12-01T10:00:00Z',
        actionUrl: 'javascript:alert(1)', ctaDeeplink: 'zelmar://paywall?trigger=winback_d7', ctaLabel: ' See plans ' },
      { id: 'm2', title: 'Maintenance', body: 'Tokyo nodes restart tonight.', isRead: true, createdAt: '2026-11-20T10:00:00Z', actionUrl: 'https://zelmar.app/status' },
    ];
    const s = await open(browser, buyer('en', {
      GetNotifications: { messages, nextCursor: '', unreadCount: 1 },
      GetNotification: ([id]) => messages.find((m) => m.id === id),
      MarkNotificationRead: { message: 'ok', unreadCount: 0 },
      DeleteNotification: { message: 'ok', unreadCount: 0 },
    }), '#account');
    try {
      await s.page.evaluate(recordOpener);
      await bootState(s.page, 'ready');
      await s.page.click('.settingRow:has-text("Notifications")');
      await s.page.waitForSelector('[data-sheet="notifications"] .messageRow');
      assert.equal(await s.page.textContent('[data-message-id="m1"] .messageBody'), '<b>Bold?</b> <a href="https://evil.example">link</a>');
      assert.equal(await s.page.locator('[data-sheet="notifications"] b, [data-sheet="notifications"] a, [data-sheet="notifications"] img').count(), 0);
      assert.match(await s.page.textContent('.messageToolbar'), /1/);
      await shot(s.page, 'messages-list');
      await s.page.click('[data-message-id="m1"]');
      await s.page.waitForSelector('.messageDetail');
      assert.equal(await s.page.textContent('.messageDetail .messageTitle'), 'Welcome <img src=x onerror=alert(1)>');
      assert.equal(await s.page.isDisabled('[data-action="open-link"]'), true, 'a link that is not https is shown disabled');
      assert.equal(await s.page.textContent('[data-action="in-app"]'), 'See plans');
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'MarkNotificationRead').args, ['m1']);
      await shot(s.page, 'messages-detail');
      await s.page.click('.messageDetail .linkButton');
      await s.page.click('[data-message-id="m2"]');
      await s.page.click('[data-action="open-link"]');
      assert.deepEqual(await s.page.evaluate(() => window.__opened), ['https://zelmar.app/status']);
      await s.page.click('.messageDetail .danger');
      await s.page.waitForFunction(() => !document.querySelector('[data-message-id="m2"]') && document.querySelector('[data-message-id="m1"]'));
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  scenario('devices sheet after a device-limit refusal: rename and remove', async (browser) => {
    const s = await open(browser, buyer('en', {
      ConnectAuto: { $error: { kind: 'device_limit_exceeded', message: 'device limit', deviceLimit: 2, activeCount: 2 } },
      GetDevices: { devices: [
        { id: 'd1', name: 'Work laptop', platform: 'linux', deviceModel: 'ThinkPad X1', osVersion: 'Debian 12', isCurrent: true, status: 'active', canRename: true, canRemove: false },
        { id: 'd2', name: '<i>Old phone</i>', platform: 'android', status: 'active', canRename: false, canRemove: true },
      ], deviceCount: 2, deviceLimit: 2 },
      RenameDevice: ([id, name]) => ({ id, name, platform: 'linux', deviceModel: 'ThinkPad X1', osVersion: 'Debian 12', isCurrent: true, status: 'active', canRename: true, canRemove: false }),
      RemoveDevice: { message: 'ok' },
    }), '');
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.powerControl.disconnected');
      await s.page.click('.powerControl');
      await s.page.waitForSelector('[data-sheet="devices"] .deviceRow');
      assert.ok(await s.page.isVisible('.deviceHint'));
      assert.equal(await s.page.textContent('[data-device-id="d2"] .deviceName'), '<i>Old phone</i>');
      assert.equal(await s.page.isDisabled('[data-device-id="d1"] .danger'), true, 'the current device cannot be removed');
      await shot(s.page, 'devices-limit');
      await s.page.click('[data-device-id="d1"] [data-action="rename"]');
      await s.page.fill('[data-device-id="d1"] input', '  Home laptop ');
      await s.page.click('[data-device-id="d1"] button[type="submit"]');
      await s.page.waitForFunction(() => document.querySelector('[data-device-id="d1"] .deviceName')?.textContent === 'Home laptop');
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'RenameDevice').args, ['d1', 'Home laptop']);
      await s.page.click('[data-device-id="d2"] [data-action="remove"]');
      await s.page.waitForFunction(() => !document.querySelector('[data-device-id="d2"]'));
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'RemoveDevice').args, ['d2']);
      assert.match(await s.page.textContent('[data-sheet="devices"] .messageToolbar'), /1 \/ 2/);
      assert.deepEqual(s.errors, []);
      await shot(s.page, 'devices-after');
    } finally { await s.close(); }
  });

  scenario('dedicated node: regions, confirm, progress and manage', async (browser) => {
    let polls = 0;
    const node = (status, extra = {}) => ({ id: 'n1', status, progressStep: status === 'ready' ? 'done' : 'deploying', regionId: 'jp', protocol: '', serverId: 'ded-1',
      ipChangesRemaining: 2, trafficQuotaBytes: 500 * 1024 ** 3, trafficUsedBytes: 3 * 1024 ** 3, trafficExhausted: false, expiresAt: '2027-03-01T00:00:00Z', ...extra });
    const dedicatedServers = { sections: [{ key: 'dedicated_nodes', title: 'Dedicated', hasUnlocked: true, servers: [{ id: 'ded-1', name: 'My Tokyo', countryCode: 'JP', sectionKey: 'dedicated_nodes', category: 'dedicated', shared: false, access: {} }] },
      { key: 'vip', title: 'VIP', hasUnlocked: true, servers: [{ id: 'jp-1', name: 'Tokyo', shortName: 'Tokyo', countryCode: 'JP', tier: 'pro' }] }], quickConnect: { nodeId: 'jp-1' }, autoSelectAvailable: true };
    const s = await open(browser, buyer('en', {
      GetUserProfile: { id: answers.session.signedIn.userId, email: answers.session.signedIn.userEmail, isGuest: false, emailVerified: true, isPremium: true, premiumAccessSource: 'paid' },
      GetAppConfig: { channel: 'release', flags: { dedicatedNodesEnabled: true } },
      GetDedicatedNodes: { enabled: true, promoUntil: '2099-01-01T00:00:00Z', nodes: [] },
      GetDedicatedRegions: { regions: [
        { regionId: 'jp', name: 'Tokyo <Japan>', countryCode: 'JP', recommended: true, available: true, estimatedReadySeconds: 240 },
        { regionId: 'de', name: 'Frankfurt', countryCode: 'DE', recommended: false, available: false, estimatedReadySeconds: 0 },
      ], protocols: ['vless'], maxPerUser: 1, ipChangeLimit: 2, trafficQuotaBytes: 500 * 1024 ** 3 },
      CreateDedicatedNode: () => node('creating'),
      GetDedicatedNode: () => (++polls >= 1 ? node('ready') : node('creating')),
      LoadServersFrom: () => dedicatedServers,
      GetCachedServers: dedicatedServers,
    }), '#servers');
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.dedicatedCard [data-action="create-node"]');
      await s.page.click('.dedicatedCard [data-action="create-node"]');
      await s.page.waitForSelector('[data-sheet="dedicatedRegions"] [data-region-id="jp"]');
      assert.equal(await s.page.isDisabled('[data-region-id="de"]'), true);
      assert.match(await s.page.textContent('[data-region-id="jp"] .planName'), /Tokyo <Japan>/);
      await s.page.click('[data-region-id="jp"]');
      await shot(s.page, 'dedicated-regions');
      await s.page.click('[data-action="next"]');
      await s.page.waitForSelector('[data-sheet="dedicatedConfirm"]');
      await shot(s.page, 'dedicated-confirm');
      await s.page.click('[data-action="create"]');
      await s.page.waitForSelector('[data-sheet="dedicatedProgress"] [data-step="active"]');
      const create = s.standin.calls.find((c) => c.name === 'CreateDedicatedNode').args;
      assert.deepEqual(create.slice(0, 2), ['jp', '']);
      assert.match(create[2], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      await shot(s.page, 'dedicated-progress');
      await s.page.waitForFunction(() => document.querySelectorAll('[data-sheet="dedicatedProgress"] [data-step="done"]').length === 4, null, { timeout: 15_000 });
      await s.page.waitForFunction(() => /ready/i.test(document.body.textContent));
      await s.page.click('[data-sheet="dedicatedProgress"] .sheetClose');
      await s.page.click('.dedicatedCard [data-action="manage"]');
      await s.page.waitForSelector('[data-sheet="dedicatedManage"] [data-action="delete"]');
      await shot(s.page, 'dedicated-manage');
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  scenario('a cancelled payment shows the payment recovery panel', async (browser) => {
    let started = false;
    const s = await open(browser, buyer('en', {
      StartDirectCheckout: ([planId, variant]) => { started = true; return { url: 'https://checkout.stripe.com/c/pay/cs_2', idempotencyKey: 'key-2', variant, planId }; },
      GetCheckoutStatus: () => (started ? { state: 'pending', planId: 'vip-month', variant: 'card_subscription_monthly', idempotencyKey: 'key-2', attempts: 0, checkoutAttempt: 9, startedAt: '2020-01-01T00:00:00Z' } : { state: 'idle', attempts: 0 }),
      TakeDeepLinks: () => (started ? [{ kind: 'checkout_return', result: 'cancel', checkoutAttempt: 9 }] : []),
      // A cancelled return ends the unpaid checkout as abandoned at the next wait.
      AwaitCheckoutConfirmation: { state: 'idle', planId: 'vip-month', variant: 'card_subscription_monthly', attempts: 0, checkoutAttempt: 9, abandoned: true },
    }), '#account');
    try {
      await s.page.evaluate(recordOpener);
      await bootState(s.page, 'ready');
      await openPlans(s.page);
      await s.page.click('[data-plan-id="vip-month"]');
      await s.page.click('.payButton[data-variant="card_subscription_monthly"]');
      await s.page.waitForFunction(() => /Checkout opened/.test(document.querySelector('.messageLine')?.textContent ?? ''));
      await s.page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await s.page.waitForSelector('[data-recovery="payment"]');
      assert.match(await s.page.textContent('[data-recovery="payment"]'), /The payment was not completed/);
      await shot(s.page, 'plans-payment-recovery');
      await s.page.click('[data-recovery="payment"] .recoveryHelp');
      assert.deepEqual(await s.page.evaluate(() => window.__opened), ['https://zelmar.app/help/pay-card/']);
      await s.page.click('[data-recovery="payment"] .primary');
      await s.page.waitForFunction(() => !document.querySelector('[data-recovery="payment"]'));
      assert.equal(s.standin.calls.filter((c) => c.name === 'StartDirectCheckout').length, 2, 'reopen starts the same plan again');
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  scenario('a payment still processing after the wait warns before a second purchase', async (browser) => {
    const s = await open(browser, buyer('en', {
      StartDirectCheckout: ([planId, variant]) => ({ url: 'https://checkout.stripe.com/c/pay/cs_3', idempotencyKey: 'key-3', variant, planId }),
      AwaitCheckoutConfirmation: { state: 'processing', planId: 'vip-month', variant: 'card_subscription_monthly', attempts: 3, checkoutAttempt: 4 },
      TakeDeepLinks: [],
    }), '#account');
    try {
      await bootState(s.page, 'ready');
      await openPlans(s.page);
      await s.page.click('[data-plan-id="vip-month"]');
      await s.page.click('.payButton[data-variant="card_subscription_monthly"]');
      await s.page.waitForFunction(() => /Checkout opened/.test(document.querySelector('.messageLine')?.textContent ?? ''));
      await s.page.click('[data-action="check"]');
      await s.page.waitForSelector('[data-phase="processing"]');
      await s.page.click('.payButton[data-variant="card_subscription_monthly"]');
      await s.page.waitForSelector('[data-warning="second-purchase"]');
      assert.equal(s.standin.calls.filter((c) => c.name === 'StartDirectCheckout').length, 1, 'nothing is bought before the user agrees');
      await shot(s.page, 'plans-second-purchase-warning');
      await s.page.click('[data-warning="second-purchase"] .primary');
      await s.page.waitForFunction(() => !document.querySelector('[data-warning="second-purchase"]'));
      await s.page.waitForFunction(() => /Checkout opened/.test(document.querySelector('.messageLine')?.textContent ?? ''));
      assert.equal(s.standin.calls.filter((c) => c.name === 'StartDirectCheckout').length, 2);
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  scenario('the lifetime card tells its yearly price; an exhausted user may keep using free routes', async (browser) => {
    const life = { id: 'life', name: 'Lifetime', isLifetime: true, deviceLimit: 5, annualEquivalentYears: '10', termsUrl: 'https://example.com/terms',
      checkoutVariants: ['card_lifetime'], checkoutOptions: [{ variant: 'card_lifetime', unitAmount: 29900, currency: 'USD', interval: 'one_time', intervalCount: 1, recurring: false }] };
    const s = await open(browser, buyer('en', {
      GetAppConfig: { channel: 'release', flags: { stripeDirectAppCheckoutEnabled: true, lifetimePlanEnabled: true, freeSharedNodesEnabled: true } },
      GetSubscriptionPlans: [...PLANS, life],
    }), '#account');
    try {
      await bootState(s.page, 'ready');
      await openPlans(s.page);
      await s.page.waitForSelector('.lifetimeCard');
      assert.match(await s.page.textContent('.lifetimeCard'), /About \u2066USD\u00a029\.90\u2069 per year/);
      assert.equal(await s.page.$('[data-action="use-free"]'), null, 'the default context offers no free routes');
      assert.deepEqual(s.errors, []);
    } finally { await s.close(); }
  });

  scenario('an exhausted free user picks "use free" in the plans sheet: it closes, picks a free shared route and connects', async (browser) => {
    const shared = { id: 'nl-shared', name: 'Amsterdam shared', shortName: 'Amsterdam', countryCode: 'NL', shared: true, category: 'free_shared', access: { allowed: true } };
    const s = await open(browser, buyer('en', {
      GetAppConfig: { channel: 'release', flags: { stripeDirectAppCheckoutEnabled: true, freeSharedNodesEnabled: true } },
      GetTrafficState: { isUnlimited: false, isExhausted: true, trafficUsed: 100, trafficLimit: 100, trafficRemaining: 0 },
      LoadServersFrom: { sections: [{ title: 'Free', servers: [shared] }], autoSelectAvailable: false, freeSharedNodesEnabled: true },
      GetConnectionMode: { mode: 'manual', nodeId: '' },
      SetConnectionMode: {},
      ConnectNode: { $error: { kind: 'network', message: 'offline' } },
    }), '');
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.exhaustedCard .primary');
      await s.page.click('.exhaustedCard .primary');
      await s.page.waitForSelector('[data-sheet="plans"] [data-action="use-free"]');
      assert.equal(await s.page.textContent('[data-sheet="plans"] [data-action="use-free"]'), 'Keep using free routes');
      await shot(s.page, 'plans-use-free');
      await s.page.click('[data-sheet="plans"] [data-action="use-free"]');
      await s.page.waitForFunction(() => !document.querySelector('[data-sheet="plans"]'));
      const calls = () => s.standin.calls.map((c) => [c.name, c.args]);
      // The connect is the page's last call of the choice: wait for it to reach the stand-in.
      for (let i = 0; i < 400 && !s.standin.calls.some((c) => c.name === 'ConnectNode'); i++) await new Promise((r) => setTimeout(r, 25));
      assert.deepEqual(calls().filter(([n]) => n === 'SetConnectionMode').at(-1), ['SetConnectionMode', ['manual', 'nl-shared']]);
      assert.deepEqual(calls().filter(([n]) => n === 'ConnectNode').at(-1), ['ConnectNode', ['nl-shared']]);
      // The free route is out of reach here: the choice lands on the servers list.
      await s.page.waitForFunction(() => location.hash === '#servers');
      assert.deepEqual(s.errors, []);
      await shot(s.page, 'plans-use-free-after');
    } finally { await s.close(); }
  });

  scenario('promo code and referral sheets', async (browser) => {
    const s = await open(browser, buyer('en', {
      GetAppConfig: { channel: 'release', flags: { stripeDirectAppCheckoutEnabled: true, referralEnabled: true } },
      RedeemCode: { $error: { kind: 'rate_limited', message: 'slow down' } },
      GetReferralStatus: { referralCode: 'MINA<42>', referralLink: 'https://zelmar.app/r/MINA42', completedReferralCount: 2, pendingReferralCount: 0, canBindReferral: false, hasBoundReferral: false,
        milestones: [{ count: 3, rewardDays: 7, status: 'locked', claimable: true }, { count: 1, rewardDays: 3, status: 'claimed', claimable: false }], totalEarnedDays: 3 },
      ClaimReferralMilestone: ([count]) => ({ referralCode: 'MINA<42>', completedReferralCount: 3, milestones: [{ count, rewardDays: 7, status: 'claimed', claimable: false }] }),
    }), '#account');
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.settingRow:has-text("Redeem code")');
      await s.page.waitForSelector('[data-sheet="redeem"]');
      await s.page.fill('[data-sheet="redeem"] input', '   ');
      await s.page.click('[data-sheet="redeem"] button[type="submit"]');
      assert.ok((await s.page.textContent('[data-sheet="redeem"] .messageLine')).length > 0, 'a blank code says so');
      assert.equal(s.standin.calls.filter((c) => c.name === 'RedeemCode').length, 0, 'a blank code calls nothing');
      await s.page.fill('[data-sheet="redeem"] input', ' zel-2027 ');
      await s.page.click('[data-sheet="redeem"] button[type="submit"]');
      await s.page.waitForFunction(() => /30/.test(document.querySelector('[data-sheet="redeem"] .messageLine')?.textContent ?? ''));
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'RedeemCode').args, ['zel-2027']);
      assert.equal(await s.page.isDisabled('[data-sheet="redeem"] button[type="submit"]'), true, 'the cooldown disables the button');
      await shot(s.page, 'redeem-cooldown');
      await s.page.click('[data-sheet="redeem"] .sheetClose');
      await s.page.click('.settingRow:has-text("Invite friends")');
      await s.page.waitForSelector('[data-sheet="referral"] [data-copy="code"]');
      assert.equal(await s.page.textContent('[data-copy="code"] .mono'), 'MINA<42>');
      await s.page.click('[data-copy="code"]');
      await s.page.waitForFunction(() => /Copied/.test(document.querySelector('[data-sheet="referral"] .messageLine')?.textContent ?? ''));
      await s.page.click('.milestone button');
      await s.page.waitForFunction(() => /Claimed|claimed/.test(document.querySelector('.milestone')?.textContent ?? ''));
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'ClaimReferralMilestone').args, [3]);
      assert.deepEqual(s.errors, []);
      await shot(s.page, 'referral');
    } finally { await s.close(); }
  });
}
