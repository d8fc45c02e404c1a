// Rules of the account tab: who the user is, the membership card, the traffic
// line, setting labels and the one routine that saves desktop settings.
import { normalizeError } from './apperror';
import { networkBody } from './errors';
import { bindTexts, formatDate, formatSize, normalizeLanguage, type TextFn } from './i18n';
import type { DesktopSettingsOutput, DeviceOutput, FeatureFlagsOutput, SessionOutput, TrafficStateOutput, UserProfileOutput } from '../generated/records';

/** The App's profile and session records as the frame holds them (absent until read). */
export type Profile = UserProfileOutput | null | undefined;
export type Session = SessionOutput | null | undefined;
/** The configuration's feature flags (a flag left out is off). */
export type Flags = Partial<FeatureFlagsOutput>;

/** The domain part, with its separator, of the pseudo addresses the service gives device accounts. */
export const GUEST_EMAIL_SUFFIX = '@guest.zelmar.local';

/** The service's site pages the account tab opens in the user's browser. */
export const SITE_BASE = 'https://zelmar.app/';
export const HELP_CENTER_URL = 'https://help.zelmar.app/';
export const TERMS_URL = `${SITE_BASE}terms/`;
export const PRIVACY_URL = `${SITE_BASE}privacy/`;

/** A session is a guest's unless `isGuest` is exactly false. */
export const isGuestSession = (session: Session): boolean => session?.isGuest !== false;

export const isPseudoEmail = (email: string): boolean => email.trim().toLowerCase().endsWith(GUEST_EMAIL_SUFFIX);

/** The summary card's label key and value. */
export function accountSummary(profile: Profile, session: Session): { labelKey: string; value: string } {
  const email = String(profile?.email || session?.userEmail || '').trim();
  if (email && !isPseudoEmail(email)) return { labelKey: 'account.email', value: email };
  const id = String(profile?.id || session?.userId || '').trim();
  if (id) return { labelKey: 'account.userId', value: id };
  return { labelKey: 'account.userId', value: 'Unavailable' };
}

/** The account status in words. */
export function statusText(status: unknown, t: TextFn): string {
  const s = typeof status === 'string' ? status : '';
  switch (s) {
    case 'suspended': return t('account.statusSuspended');
    case 'expired': return t('account.statusExpired');
    case '': case 'active': return t('account.statusActive');
    case 'traffic_exceeded': return t('account.statusTrafficExceeded');
    default: return s.charAt(0).toUpperCase() + s.slice(1);
  }
}

/** Identifiers of 18 characters or fewer as they are, longer ones as the first 8, "..." and the last 6. */
export const shortId = (id: string): string => ([...id].length <= 18 ? id : `${[...id].slice(0, 8).join('')}...${[...id].slice(-6).join('')}`);

/** Upper-cases a section label: Turkish rules in Turkish, English rules otherwise. */
export const sectionLabel = (language: string, text: string): string =>
  text.toLocaleUpperCase(normalizeLanguage(language) === 'tr' ? 'tr' : 'en');

/** Splits a text into runs, marking runs of Latin words that sit inside right-to-left text. */
export function latinRuns(text: string, rtl: boolean): { text: string; ltr: boolean }[] {
  if (!rtl || !/[\u0590-\u08ff]/.test(text)) return [{ text, ltr: false }];
  const out: { text: string; ltr: boolean }[] = [];
  let at = 0;
  for (const m of text.matchAll(/[A-Za-z][A-Za-z0-9.\-_/@+]*(?:[ ]+[A-Za-z0-9][A-Za-z0-9.\-_/@+]*)*/g)) {
    if (m.index! > at) out.push({ text: text.slice(at, m.index), ltr: false });
    out.push({ text: m[0], ltr: true });
    at = m.index! + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at), ltr: false });
  return out;
}

// Labels of the setting rows.

export const dnsLabel = (v: unknown, t: TextFn) =>
  v === 'cloudflare' ? 'Cloudflare (1.1.1.1)' : v === 'google' ? 'Google (8.8.8.8)' : t('dns.default');

export const protocolSettingLabel = (v: unknown, t: TextFn) =>
  v === 'stealth' || v === 'vless' ? 'Zelmar Stealth' : v === 'fast' ? 'Zelmar Fast' : v === 'turbo' ? 'Zelmar Turbo' : t('protocol.auto');

export const routingModeKey = (mode: unknown) => (mode === 'direct' ? 'routing.directOnly' : mode === 'rules' ? 'routing.ruleMode' : 'routing.globalProxy');

export const LANGUAGE_NAMES: Record<string, string> = {
  system: 'Default', en: 'English', ar: 'العربية', fa: 'فارسی', tr: 'Türkçe', 'zh-Hans': '简体中文',
};
export const languageName = (setting: unknown): string =>
  LANGUAGE_NAMES[typeof setting === 'string' && setting in LANGUAGE_NAMES ? setting : normalizeLanguage(String(setting ?? ''))];

// Membership.

/** Needs an e-mail account: not a signed-in profile with a verified real e-mail. */
export function needsEmailAccount(profile: Profile): boolean {
  const email = String(profile?.email ?? '').trim();
  return !(profile && profile.isGuest === false && profile.emailVerified === true && email !== '' && !isPseudoEmail(email));
}

export const isFixedTerm = (p: Profile) =>
  !!p?.isPremium && p?.premiumAccessSource === 'paid' && p?.premiumPaidProvider === 'stripe' && p?.premiumPaidStripeKind === 'alipay_fixed';

/** Whole days left of a fixed-term payment ending within 3 days (at least 1), else 0. */
export function fixedTermDaysLeft(profile: Profile, nowMs: number): number {
  if (!isFixedTerm(profile) || !profile?.premiumExpiresAt) return 0;
  const end = new Date(profile.premiumExpiresAt).getTime();
  if (!Number.isFinite(end) || end <= nowMs || end - nowMs > 3 * 86_400_000) return 0;
  return Math.max(1, Math.ceil((end - nowMs) / 86_400_000));
}

export function portalOffered(flags: Flags, session: Session, profile: Profile): boolean {
  if (flags.stripeCustomerPortalEnabled !== true || isGuestSession(session) || needsEmailAccount(profile)) return false;
  return profile?.stripeCardSubscriptionStatus === 'past_due'
    || (!!profile?.isPremium && profile?.premiumAccessSource === 'paid' && profile?.premiumPaidProvider === 'stripe' && profile?.premiumPaidStripeKind === 'card_subscription');
}

export type MembershipButton = 'manage' | 'refresh' | 'extend' | 'upgrade' | 'lifetime';

export interface MembershipInput {
  profile: Profile; session: Session; flags: Flags; channel: string; nowMs: number;
  /** The recorded term of the last fixed-term payment (from the checkout confirmation), when it ends at the profile's expiry. */
  fixedTerm?: { days: number; expiry: string };
}

export interface Membership { titleKey: string; detail: string; lines: { text: string; warning?: boolean }[]; buttons: MembershipButton[] }

export function membership({ profile: p, session, flags, channel, nowMs, fixedTerm }: MembershipInput, language: string, t: TextFn): Membership {
  const premium = !!p?.isPremium;
  const lifetime = !!p?.isLifetime;
  const titleKey = lifetime ? 'account.lifetimeMember' : premium && p?.premiumAccessSource === 'promo' ? 'account.premiumPromo'
    : premium ? 'account.premiumPaid' : 'account.upgradePro';
  let detail: string;
  if (lifetime) detail = t('account.lifetimeDetail');
  else if (premium) {
    if (p?.premiumExpiresAt) detail = t('account.premiumExpiry', { date: formatDate(language, p.premiumExpiresAt) || String(p.premiumExpiresAt) });
    else detail = t('subscription.activeBody', { plan: t(p?.premiumAccessSource === 'promo' ? 'account.premiumPromo' : p?.premiumAccessSource === 'paid' ? 'account.premiumPaid' : 'account.premium') });
  } else detail = t(flags.stripeDirectAppCheckoutEnabled === true ? 'account.subscriptionHelp' : 'subscription.checkoutUnavailable');
  const lines: Membership['lines'] = [];
  if (fixedTerm && isFixedTerm(p) && fixedTerm.expiry === p?.premiumExpiresAt) lines.push({ text: t('subscription.fixedTerm', { days: fixedTerm.days }) });
  if (p?.stripeCardSubscriptionStatus === 'past_due') lines.push({ text: t('subscription.renewalFailed'), warning: true });
  const left = fixedTermDaysLeft(p, nowMs);
  if (left > 0) lines.push({ text: t('account.expiringSoon', { days: left }) });
  const buttons: MembershipButton[] = [];
  if (!lifetime) {
    const portal = portalOffered(flags, session, p);
    if (portal) buttons.push('manage');
    if (premium && !isFixedTerm(p) && !portal) buttons.push('refresh');
    else if (!portal) buttons.push(isFixedTerm(p) ? 'extend' : 'upgrade');
    if (portal && !premium && p?.stripeCardSubscriptionStatus === 'past_due') buttons.push('upgrade');
    if (premium && channel === 'direct' && flags.lifetimePlanEnabled === true) buttons.push('lifetime');
  }
  return { titleKey, detail, lines, buttons };
}

/** The usage card's value. */
export function trafficLine(input: { language: string; profile: Profile; trafficState: TrafficStateOutput | null | undefined; connectionState: string; traffic: { bytesSent: number; bytesRecv: number } }, t: TextFn): string {
  const { language, profile, connectionState, traffic } = input;
  const ts = input.trafficState ?? profile?.trafficState;
  const live = connectionState === 'connected' || connectionState === 'connecting' ? (Number(traffic?.bytesSent) || 0) + (Number(traffic?.bytesRecv) || 0) : 0;
  const used = (Number(ts?.trafficUsed) || 0) + live;
  if (profile?.isPremium || ts?.isUnlimited) return `${formatSize(language, used)} / ${t('account.trafficUnlimited')}`;
  const limit = Number(ts?.trafficLimit);
  if (!ts || !(limit > 0)) return t('account.trafficSyncing');
  return `${formatSize(language, used)} / ${formatSize(language, limit)}`;
}

export function deviceDescription(d: DeviceOutput | undefined): string {
  const parts = [d?.deviceModel, d?.osVersion, d?.platform].filter((x) => typeof x === 'string' && x.trim() !== '');
  return parts.length ? parts.join(' · ') : (typeof d?.status === 'string' && d.status) || 'Device';
}

// Saving settings.

/** The App's settings record, or a change to some of its keys. */
export type Settings = Partial<DesktopSettingsOutput>;

export interface SaveDeps {
  settings(): Settings;
  connectionState(): string;
  confirm(text: string): boolean;
  save(settings: Settings): Promise<Settings>;
  /** Stores settings (an answer, or the previous ones after a failure). */
  apply(settings: Settings): Promise<void> | void;
  reloadServers(): void;
  toast(message: string): void;
  busy(on: boolean): void;
}

/** The kill switch's change: the LAN choice follows it unless the user set LAN explicitly. */
export function killSwitchChange(settings: Settings, on: boolean): Settings {
  return settings.allowLANExplicit ? { killSwitchEnabled: on } : { killSwitchEnabled: on, allowLANEnabled: !on };
}

/** The one save routine of every switch and choice; answers whether the settings were saved. */
export class SettingsSaver {
  private running = false;
  constructor(private readonly deps: SaveDeps) {}
  get busy() { return this.running; }

  async save(change: Settings): Promise<boolean> {
    if (this.running) return false;
    const d = this.deps;
    const previous = d.settings();
    const next: Settings = { ...previous, ...change };
    const connected = d.connectionState() === 'connected';
    const rebuild = connected && (next.killSwitchEnabled !== previous.killSwitchEnabled || next.allowLANEnabled !== previous.allowLANEnabled);
    const t = bindTexts(String(previous.language ?? 'en'));
    if (rebuild && !d.confirm(t('settings.rebuildConfirm'))) return false;
    this.running = true;
    d.busy(true);
    try {
      const answer = (await d.save(next)) ?? next;
      await d.apply(answer);
      if (answer.language !== previous.language) d.reloadServers();
      const tn = bindTexts(String(answer.language ?? 'en'));
      const reconnect = connected && (answer.dnsOption !== previous.dnsOption || answer.preferredProtocol !== previous.preferredProtocol);
      d.toast(tn(reconnect ? 'toast.settingsSavedReconnect' : rebuild ? 'toast.settingsApplied' : 'toast.settingsSaved'));
      return true;
    } catch (e) {
      await d.apply(previous);
      d.toast(`${t('toast.settingsSaveFailed')}: ${networkBody(normalizeError(e), t)}`);
      return false;
    } finally {
      this.running = false;
      d.busy(false);
    }
  }
}
