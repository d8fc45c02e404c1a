import { beforeAll, describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import {
  SettingsSaver, accountSummary, deviceDescription, dnsLabel, fixedTermDaysLeft, killSwitchChange, languageName, latinRuns, membership,
  portalOffered, protocolSettingLabel, routingModeKey, sectionLabel, shortId, statusText, trafficLine, type Settings,
} from '../src/lib/account';
import { CodeForm, cooldownEnd, cooldownSeconds, gateTexts } from '../src/lib/login';
import { consentDue } from '../src/lib/reporting';
import { bindTexts, loadAllLanguages } from '../src/lib/i18n';
import { DEFAULT_SETTINGS } from '../src/lib/frame/state';
import { backendError } from './fakes';

beforeAll(() => loadAllLanguages());

const answers = JSON.parse(readFileSync(new URL('../../tests/data/bridge/app-answers.json', import.meta.url), 'utf8'));
const t = bindTexts('en');

describe('settings save routine', () => {
  interface Case {
    name: string; connected: boolean; change: Settings; confirm?: boolean; fail?: boolean; answerLanguage?: string;
    asked: boolean; saved: boolean; toast: string | undefined; reload?: boolean;
  }
  const cases: Case[] = [
    { name: 'a switch while disconnected saves without asking', connected: false, change: { autoReconnectEnabled: false }, asked: false, saved: true, toast: 'Settings saved' },
    { name: 'allow LAN while connected asks, and a refusal calls nothing', connected: true, change: { allowLANEnabled: false, allowLANExplicit: true }, confirm: false, asked: true, saved: false, toast: undefined },
    { name: 'allow LAN while connected, confirmed, is applied', connected: true, change: { allowLANEnabled: false, allowLANExplicit: true }, confirm: true, asked: true, saved: true, toast: 'Applied' },
    { name: 'the kill switch while connected asks too', connected: true, change: { killSwitchEnabled: true }, confirm: true, asked: true, saved: true, toast: 'Applied' },
    { name: 'DNS while connected needs a reconnect', connected: true, change: { dnsOption: 'cloudflare' }, asked: false, saved: true, toast: 'Settings saved. Reconnect to apply fully' },
    { name: 'the protocol while connected needs a reconnect', connected: true, change: { preferredProtocol: 'fast' }, asked: false, saved: true, toast: 'Settings saved. Reconnect to apply fully' },
    { name: 'DNS while disconnected is simply saved', connected: false, change: { dnsOption: 'google' }, asked: false, saved: true, toast: 'Settings saved' },
    { name: 'a language change toasts in the new language and reloads the servers', connected: false, change: { language: 'tr' }, asked: false, saved: true, toast: 'Ayarlar kaydedildi', reload: true },
    { name: 'a failed save restores and names the network body', connected: false, change: { autoReconnectEnabled: false }, fail: true, asked: false, saved: false,
      toast: "Failed to save settings. Try again shortly: Your device is offline. Check Wi-Fi or mobile data. We'll retry automatically when you're back online." },
  ];
  it.each(cases)('$name', async (c) => {
    let settings: Settings = { ...DEFAULT_SETTINGS };
    const previous = settings;
    const toasts: string[] = [];
    const confirm = vi.fn(() => c.confirm ?? true);
    const save = vi.fn(async (s: Settings) => {
      if (c.fail) throw backendError({ kind: 'network', message: 'offline', networkCode: 'N1' });
      return { ...s };
    });
    const busy: boolean[] = [];
    const reload = vi.fn();
    const saver = new SettingsSaver({
      settings: () => settings, connectionState: () => (c.connected ? 'connected' : 'disconnected'), confirm, save,
      apply: (s) => { settings = s; }, reloadServers: reload, toast: (m) => toasts.push(m), busy: (on) => busy.push(on),
    });
    const ok = await saver.save(c.change);
    expect(ok).toBe(c.saved);
    expect(confirm.mock.calls.length > 0).toBe(c.asked);
    if (c.asked) expect(confirm.mock.calls[0]).toEqual(['Reconnect now to apply the change?']);
    expect(save.mock.calls.length > 0).toBe(c.saved || !!c.fail);
    if (save.mock.calls.length) expect(save.mock.calls[0][0]).toEqual({ ...previous, ...c.change });
    expect(toasts).toEqual(c.toast ? [c.toast] : []);
    expect(settings).toEqual(c.saved ? { ...previous, ...c.change } : previous);
    expect(reload).toHaveBeenCalledTimes(c.reload ? 1 : 0);
    expect(busy).toEqual(save.mock.calls.length ? [true, false] : []);
  });

  it('ignores a change while a save runs', async () => {
    let release!: () => void;
    const save = vi.fn(() => new Promise<Settings>((r) => { release = () => r({ ...DEFAULT_SETTINGS, autoReconnectEnabled: false }); }));
    const saver = new SettingsSaver({
      settings: () => ({ ...DEFAULT_SETTINGS }), connectionState: () => 'disconnected', confirm: () => true, save, apply: () => undefined,
      reloadServers: () => undefined, toast: () => undefined, busy: () => undefined,
    });
    const first = saver.save({ autoReconnectEnabled: false });
    expect(await saver.save({ dnsOption: 'google' })).toBe(false);
    release();
    expect(await first).toBe(true);
    expect(save).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ allowLANExplicit: false }, true, { killSwitchEnabled: true, allowLANEnabled: false }],
    [{ allowLANExplicit: false }, false, { killSwitchEnabled: false, allowLANEnabled: true }],
    [{ allowLANExplicit: true }, true, { killSwitchEnabled: true }],
  ])('the kill switch from %o to %s changes %o', (s, on, want) => expect(killSwitchChange(s, on)).toEqual(want));
});

describe('account summary and labels', () => {
  it.each([
    [{ email: ' mina@example.com ' }, undefined, 'account.email', 'mina@example.com'],
    [{ email: 'dev-1@GUEST.zelmar.local', id: 'u9' }, undefined, 'account.userId', 'u9'],
    [undefined, answers.session.signedIn, 'account.email', 'mina@example.com'],
    [undefined, answers.session.guest, 'account.userId', answers.session.guest.userId],
    [undefined, undefined, 'account.userId', 'Unavailable'],
  ])('profile %o session %o shows %s %s', (profile, session, labelKey, value) => expect(accountSummary(profile, session)).toEqual({ labelKey, value }));

  it.each([
    ['suspended', 'Suspended'], ['expired', 'Expired'], ['active', 'Active'], [undefined, 'Active'], ['traffic_exceeded', 'Traffic used up'], ['frozen', 'Frozen'],
  ])('status %s reads %s', (status, want) => expect(statusText(status, t)).toBe(want));

  it.each([
    ['short-id', 'short-id'], ['123456789012345678', '123456789012345678'], ['1234567890123456789', '12345678...456789'],
    ['e3b0c44298fc1c149afbf4c8996fb924b855aa', 'e3b0c442...b855aa'], [answers.session.guest.userId, answers.session.guest.userId],
  ])('identifier %s shortens to %s', (id, want) => expect(shortId(id)).toBe(want));

  it('section labels upper-case with the Turkish rules in Turkish only', () => {
    expect(sectionLabel('tr', 'gizlilik')).toBe('GİZLİLİK');
    expect(sectionLabel('en', 'privacy')).toBe('PRIVACY');
    expect(sectionLabel('fa', 'general')).toBe('GENERAL');
  });

  it('marks Latin runs left to right inside right-to-left text only', () => {
    expect(latinRuns('اجرای Zelmar VPN هنگام ورود', true)).toEqual([{ text: 'اجرای ', ltr: false }, { text: 'Zelmar VPN', ltr: true }, { text: ' هنگام ورود', ltr: false }]);
    expect(latinRuns('Start Zelmar VPN', true)).toEqual([{ text: 'Start Zelmar VPN', ltr: false }]);
    expect(latinRuns('اجرای Zelmar', false)).toEqual([{ text: 'اجرای Zelmar', ltr: false }]);
  });

  it.each([
    ['cloudflare', 'Cloudflare (1.1.1.1)'], ['google', 'Google (8.8.8.8)'], ['default', 'Default'], ['other', 'Default'],
  ])('DNS %s reads %s', (v, want) => expect(dnsLabel(v, t)).toBe(want));
  it.each([
    ['stealth', 'Zelmar Stealth'], ['vless', 'Zelmar Stealth'], ['fast', 'Zelmar Fast'], ['turbo', 'Zelmar Turbo'], ['auto', 'Automatic'], ['x', 'Automatic'],
  ])('protocol %s reads %s', (v, want) => expect(protocolSettingLabel(v, t)).toBe(want));
  it.each([['direct', 'routing.directOnly'], ['rules', 'routing.ruleMode'], ['global', 'routing.globalProxy'], [undefined, 'routing.globalProxy']])(
    'routing mode %s reads %s', (m, want) => expect(routingModeKey(m)).toBe(want));
  it.each([['system', 'Default'], ['en', 'English'], ['ar', 'العربية'], ['fa', 'فارسی'], ['tr', 'Türkçe'], ['zh-Hans', '简体中文'], ['zh-CN', '简体中文']])(
    'language %s is named %s', (l, want) => expect(languageName(l)).toBe(want));

  it.each([
    [{ deviceModel: 'X1', osVersion: 'Debian 12', platform: 'linux' }, 'X1 · Debian 12 · linux'],
    [{ platform: 'android', status: 'active' }, 'android'],
    [{ status: 'revoked' }, 'revoked'],
    [{}, 'Device'],
  ])('device %o is described as %s', (d, want) => expect(deviceDescription(d)).toBe(want));
});

describe('traffic line', () => {
  const base = { profile: { isPremium: false }, connectionState: 'disconnected', traffic: { bytesSent: 0, bytesRecv: 0 } };
  it.each([
    ['en', { trafficUsed: 734_000_000, trafficLimit: 2_000_000_000 }, base, '734.0 MB / 2.00 GB'],
    ['en', { trafficUsed: 999_000_000, trafficLimit: 2_000_000_000 }, { ...base, connectionState: 'connected', traffic: { bytesSent: 600_000, bytesRecv: 400_000 } }, '1.00 GB / 2.00 GB'],
    ['en', { trafficUsed: 999_000_000, trafficLimit: 2_000_000_000 }, { ...base, traffic: { bytesSent: 600_000, bytesRecv: 400_000 } }, '999.0 MB / 2.00 GB'],
    ['en', { trafficUsed: 5_000_000, isUnlimited: true }, base, '5.0 MB / Unlimited'],
    ['en', { trafficUsed: 5_000_000, trafficLimit: 0 }, base, 'Syncing…'],
    ['en', undefined, base, 'Syncing…'],
    ['en', undefined, { ...base, profile: { isPremium: true } }, '0.0 MB / Unlimited'],
    ['fa', { trafficUsed: 1_500_000_000, trafficLimit: 10_000_000_000 }, base, '۱٫۵۰ گیگابایت / ۱۰٫۰۰ گیگابایت'],
  ])('%s %o reads', (language, trafficState, rest, want) => {
    expect(trafficLine({ language, trafficState, ...rest }, bindTexts(language))).toBe(want);
  });
  it('takes the profile\'s traffic state when the frame has none', () => {
    expect(trafficLine({ language: 'en', trafficState: undefined, ...base, profile: { trafficState: { trafficUsed: 1_000_000, trafficLimit: 2_000_000_000 } } }, t)).toBe('1.0 MB / 2.00 GB');
  });
});

describe('membership card', () => {
  const now = Date.parse('2027-01-10T00:00:00Z');
  const signed = answers.session.signedIn;
  const card = { isPremium: true, premiumAccessSource: 'paid', premiumPaidProvider: 'stripe', premiumPaidStripeKind: 'card_subscription', isGuest: false, emailVerified: true, email: 'mina@example.com' };
  const fixed = { ...card, premiumPaidStripeKind: 'alipay_fixed', premiumExpiresAt: '2027-01-12T06:00:00Z' };
  it.each([
    ['free, checkout off', { isPremium: false }, {}, answers.session.guest, 'account.upgradePro', 'Checkout is unavailable right now', ['upgrade']],
    ['free, checkout on', { isPremium: false }, { stripeDirectAppCheckoutEnabled: true }, answers.session.guest, 'account.upgradePro', 'Subscription help', ['upgrade']],
    ['lifetime', { isPremium: true, isLifetime: true }, {}, signed, 'account.lifetimeMember', 'Lifetime membership, no renewals', []],
    ['promo premium', { isPremium: true, premiumAccessSource: 'promo' }, {}, signed, 'account.premiumPromo', 'You are a VIP (promotion) member', ['refresh']],
    ['card subscriber with the portal', card, { stripeCustomerPortalEnabled: true }, signed, 'account.premiumPaid', 'You are a VIP (paid) member', ['manage']],
    ['card subscriber, portal off', card, {}, signed, 'account.premiumPaid', 'You are a VIP (paid) member', ['refresh']],
    ['fixed term', fixed, {}, signed, 'account.premiumPaid', 'VIP until January 12, 2027', ['extend']],
    ['past due without premium', { isPremium: false, stripeCardSubscriptionStatus: 'past_due', isGuest: false, emailVerified: true, email: 'mina@example.com' },
      { stripeCustomerPortalEnabled: true }, signed, 'account.upgradePro', 'Checkout is unavailable right now', ['manage', 'upgrade']],
    ['premium with the lifetime offer', { isPremium: true, premiumAccessSource: 'promo' }, { lifetimePlanEnabled: true }, signed, 'account.premiumPromo', 'You are a VIP (promotion) member', ['refresh', 'lifetime']],
  ])('%s', (_n, profile, flags, session, titleKey, detail, buttons) => {
    const m = membership({ profile, session, flags, channel: 'direct', nowMs: now }, 'en', t);
    expect([m.titleKey, m.detail, m.buttons]).toEqual([titleKey, detail, buttons]);
  });
  it('a fixed term ending within 3 days shows its days, rounded up', () => {
    expect(fixedTermDaysLeft(fixed, now)).toBe(3);
    expect(fixedTermDaysLeft(fixed, Date.parse('2027-01-12T05:00:00Z'))).toBe(1);
    expect(fixedTermDaysLeft(fixed, Date.parse('2027-01-08T00:00:00Z'))).toBe(0);
    expect(fixedTermDaysLeft(card, now)).toBe(0);
    expect(membership({ profile: fixed, session: signed, flags: {}, channel: 'direct', nowMs: now }, 'en', t).lines).toEqual([{ text: 'Expires in 3 days' }]);
  });
  it('a past-due card warns about the renewal', () => {
    expect(membership({ profile: { ...card, stripeCardSubscriptionStatus: 'past_due' }, session: signed, flags: {}, channel: 'direct', nowMs: now }, 'en', t).lines)
      .toEqual([{ text: 'Renewal failed. Update your payment method.', warning: true }]);
  });
  it('the portal needs a signed-in account with a verified real e-mail', () => {
    const flags = { stripeCustomerPortalEnabled: true };
    expect(portalOffered(flags, signed, card)).toBe(true);
    expect(portalOffered(flags, answers.session.guest, card)).toBe(false);
    expect(portalOffered(flags, signed, { ...card, email: 'x@guest.zelmar.local' })).toBe(false);
    expect(portalOffered(flags, signed, { ...card, emailVerified: false })).toBe(false);
  });
});

describe('code cooldown', () => {
  const now = 1_800_000_000_000;
  it.each([
    [1_900_000_000, 1_900_000_000_000], [60, now + 60_000], [1, now + 1000], [0, 0], [undefined, 0], [-5, 0], ['abc', 0], [1_000_000_001, 1_000_000_001_000],
  ])('resendAfter %s ends at %s', (v, want) => expect(cooldownEnd(v, now)).toBe(want));
  it.each([[now + 59_001, 60], [now + 60_000, 60], [now + 500, 1], [now, 0], [now - 1, 0]])('%s leaves %s seconds', (end, want) => expect(cooldownSeconds(end, now)).toBe(want));
});

describe('code form', () => {
  function form(login: (email: string, code?: string) => Promise<unknown>) {
    let now = 1_800_000_000_000;
    const done = vi.fn();
    const f = new CodeForm({ login, done, now: () => now, t: () => t }, 'mina@example.com');
    return { f, done, advance: (ms: number) => { now += ms; }, now: () => now };
  }

  it('sends a code, counts down from resendAfter, and verifies with the same call road', async () => {
    const login = vi.fn(async (_e: string, code?: string) => (code ? answers.session.signedIn : answers.otp.relative));
    const { f, done, advance, now } = form(login);
    expect(f.button(now())).toEqual({ key: 'login.sendCode', disabled: false });
    await f.submit();
    expect(login.mock.calls).toEqual([['mina@example.com']]);
    expect(f.state.message).toBe('Code sent');
    expect(f.button(now())).toEqual({ key: 'login.resendIn', seconds: 60, disabled: true });
    await f.submit();
    expect(login).toHaveBeenCalledTimes(1);
    advance(59_600);
    expect(f.button(now())).toEqual({ key: 'login.resendIn', seconds: 1, disabled: true });
    advance(400);
    expect(f.button(now())).toEqual({ key: 'login.resend', disabled: false });
    f.setCode('123456');
    expect(f.button(now()).key).toBe('login.verifyBind');
    await f.submit();
    expect(login.mock.calls[1]).toEqual(['mina@example.com', '123456']);
    expect(done).toHaveBeenCalledWith(answers.session.signedIn);
  });

  it('reads a resendAfter above 1e9 as a time stamp', async () => {
    const { f, now } = form(async () => answers.otp.epoch);
    await f.submit();
    expect(f.state.cooldownUntil).toBe(1_900_000_000_000);
    expect(f.button(now()).seconds).toBe(100_000_000);
  });

  it.each([
    ['a rate-limited send without retryAfter waits 30 s', false, { kind: 'rate_limited', message: 'slow' }, 'Too many attempts. Try again later.', 30, 27],
    ['a rate-limited send with retryAfter', false, { kind: 'rate_limited', message: 'slow', retryAfter: 45 }, 'Too many attempts. Try again in 45s.', 45, 27],
    ['a rate-limited verify without retryAfter', true, { kind: 'rate_limited', message: 'slow' }, 'Too many attempts. Try again in 30s.', 30, 27],
    ['a wrong code', true, { kind: 'otp_invalid', message: 'bad' }, 'The code is wrong or expired', 0, 28],
    ['a validation failure', false, { kind: 'validation', message: 'email' }, 'Sign-in failed. Try again.', 0, undefined],
    ['a generic failure reads as a failed sign-in', false, { kind: 'server_error', message: 'boom' }, 'Sign-in failed. Try again.', 0, undefined],
    ['a network failure keeps its text', false, { kind: 'network', message: 'down' }, t('toast.networkError'), 0, undefined],
  ])('%s', async (_n, verify, record, message, cooldown, article) => {
    const { f, now } = form(async () => { throw backendError(record); });
    if (verify) f.setCode('111111');
    await f.submit();
    expect(f.state.message).toBe(message);
    expect(cooldownSeconds(f.state.cooldownUntil, now())).toBe(cooldown);
    expect(f.state.article).toBe(article);
    expect(f.state.busy).toBe(false);
    if (cooldown && !verify) expect(f.button(now())).toMatchObject({ key: 'login.resendIn', disabled: true });
  });

  it('a guest purchase that cannot merge shows the notice, whose bind action empties the form', async () => {
    const { f } = form(async () => { throw backendError({ kind: 'forbidden', code: 'GUEST_DIRECT_PURCHASE_NOT_MERGEABLE', message: 'x' }); });
    await f.submit();
    expect(f.state.notice).toEqual({ key: 'guestCheckout.purchaseExists', actions: ['bindOtherEmail', 'contactSupport'] });
    f.reset();
    expect(f.state).toMatchObject({ email: '', code: '', sent: false, message: '', notice: undefined, cooldownUntil: 0 });
  });

  it('fills the initial e-mail once, only while empty', () => {
    const f = new CodeForm({ login: async () => ({}), done: () => undefined, now: () => 0, t: () => t });
    f.offerEmail('a@example.com');
    f.offerEmail('b@example.com');
    expect(f.state.email).toBe('a@example.com');
  });

  it.each([
    ['email_login_required', 'session.emailLoginRequiredTitle', 'session.emailLoginRequiredBody', false],
    ['session_expired', 'session.loginRequiredTitle', 'session.expiredBody', true],
    ['payment_email_confirmed_elsewhere', 'session.loginRequiredTitle', 'session.paymentEmailConfirmedBody', false],
    ['other', 'session.loginRequiredTitle', 'session.loginRequiredBody', true],
    [undefined, 'session.loginRequiredTitle', 'session.loginRequiredBody', true],
  ])('gate for %s', (reason, titleKey, bodyKey, canContinue) => expect(gateTexts(reason)).toEqual({ titleKey, bodyKey, canContinue }));
});

describe('reporting consent', () => {
  const ready = { bootState: 'ready', welcomeGift: undefined };
  it.each([
    [{ needs_consent: true, consent_version: 1 }, ready, true],
    [{ needs_consent: false, consent_version: 0 }, ready, true],
    [{ needs_consent: false, consent_version: 1 }, ready, false],
    [{ usageAnalytics: true }, ready, false],
    [undefined, ready, false],
    [{ needs_consent: true }, { bootState: 'booting', welcomeGift: undefined }, false],
    [{ needs_consent: true }, { bootState: 'ready', welcomeGift: { campaignId: 'x' } }, false],
  ])('%o in %o is due: %s', (reporting, s, want) => expect(consentDue({ reporting, ...s })).toBe(want));
});
