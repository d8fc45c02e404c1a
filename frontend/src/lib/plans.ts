// Rules of the plans sheet: which checkout options a plan offers and in which
// order, their price texts, the monthly anchor of longer terms, the lifetime
// offer, the portal and sign-in gates and the display state of a checkout.
// Plan names, descriptions and every address from the service are data: the
// sheet shows them as text and opens addresses only through the shell.

import { fixedTermDaysLeft, isFixedTerm as isFixedTermProfile, needsEmailAccount, portalOffered, type Flags, type Profile, type Session } from './account';
import type { ShownCheckout } from './checkout';
import type { CheckoutOptionOutput, CheckoutStatusOutput, SubscriptionPlanOutput } from '../generated/records';

export { fixedTermDaysLeft, needsEmailAccount, portalOffered };

type Plan = SubscriptionPlanOutput;
type Option = CheckoutOptionOutput;
type Translate = (key: string, params?: Record<string, string | number>) => string;

export const CARD_VARIANTS: Record<string, { interval: string; count?: number }> = {
  card_subscription: { interval: 'month' },
  card_subscription_monthly: { interval: 'month', count: 1 },
  card_subscription_quarterly: { interval: 'month', count: 3 },
  card_subscription_annual: { interval: 'year', count: 1 },
};
export const FIXED_TERM_DAYS: Record<string, number> = { alipay_30_day: 30, alipay_90_day: 90, alipay_365_day: 365 };
export const LIFETIME_VARIANT = 'card_lifetime';

const isWhole = (n: unknown, min: number) => typeof n === 'number' && Number.isSafeInteger(n) && n >= min;
const isCurrency = (c: unknown) => typeof c === 'string' && /^[A-Za-z]{3}$/.test(c);
export const isFixedTerm = (variant: unknown) => typeof variant === 'string' && variant in FIXED_TERM_DAYS;
export const isChinese = (language: string) => language.startsWith('zh');

export function isValidOption(o: Option | undefined): boolean {
  if (!o || !isWhole(o.unitAmount, 1) || !isCurrency(o.currency)) return false;
  const count = o.intervalCount ?? 1;
  if (!isWhole(count, 1)) return false;
  const card = CARD_VARIANTS[o.variant];
  if (card) return o.recurring === true && o.interval === card.interval && (card.count === undefined || count === card.count);
  if (isFixedTerm(o.variant)) return o.interval === 'one_time' && o.recurring === false;
  return false;
}

/** The plans with the options they offer, in the order of the language; plans without options are dropped. */
export function offeredPlans(plans: Plan[], fixedTermOnly: boolean, language: string): Plan[] {
  const out: Plan[] = [];
  for (const plan of Array.isArray(plans) ? plans : []) {
    const allowed: string[] = Array.isArray(plan?.checkoutVariants) ? plan.checkoutVariants : [];
    const seen = new Set<string>();
    const options: Option[] = [];
    for (const o of Array.isArray(plan?.checkoutOptions) ? plan.checkoutOptions : []) {
      if (!allowed.includes(o?.variant) || !isValidOption(o) || seen.has(o.variant)) continue;
      if (fixedTermOnly && !isFixedTerm(o.variant)) continue;
      seen.add(o.variant);
      options.push(o);
    }
    const ordered = isChinese(language)
      ? [...options.filter((o) => isFixedTerm(o.variant)), ...options.filter((o) => !isFixedTerm(o.variant))]
      : [...options.filter((o) => !((FIXED_TERM_DAYS[o.variant] ?? 0) > 30)), ...options.filter((o) => (FIXED_TERM_DAYS[o.variant] ?? 0) > 30)];
    if (ordered.length) out.push({ ...plan, checkoutOptions: ordered });
  }
  return out;
}

export function selectedPlan(plans: Plan[], current?: string): Plan | undefined {
  return (current ? plans.find((p) => p.id === current) : undefined)
    ?? plans.find((p) => p.preselected) ?? plans.find((p) => p.popular) ?? plans[0];
}

/** The option marked as preferred for a preselected plan in a Chinese interface. */
export function preferredOption(plan: Plan | undefined, language: string, cardFirst: boolean): Option | undefined {
  const options: Option[] = plan?.checkoutOptions ?? [];
  if (!plan?.preselected || !isChinese(language) || !options.some((o) => isFixedTerm(o.variant))) return undefined;
  return cardFirst ? options.find((o) => o.variant in CARD_VARIANTS) : options.find((o) => isFixedTerm(o.variant));
}

function formatAmount(unitAmount: number, currency: string, language: string): string {
  const code = currency.toUpperCase();
  const minor = new Intl.NumberFormat('en-US', { style: 'currency', currency: code }).resolvedOptions().maximumFractionDigits ?? 2;
  let fmt: Intl.NumberFormat;
  if (code === 'CNY') {
    const digits = unitAmount % 100 === 0 ? 0 : 2;
    fmt = new Intl.NumberFormat('en-US', { style: 'currency', currency: code, currencyDisplay: 'narrowSymbol', minimumFractionDigits: digits, maximumFractionDigits: digits });
  } else {
    const locale = isChinese(language) ? 'zh-CN' : language === 'fa' ? 'fa' : 'en-US';
    fmt = new Intl.NumberFormat(locale, { style: 'currency', currency: code, currencyDisplay: 'code' });
  }
  const text = fmt.format(unitAmount / 10 ** minor).replace(/\u200e/g, '');
  return `\u2066${text}\u2069`;
}

/** The price of an option and its period, isolated so it reads the same in right-to-left text; empty when invalid. */
export function priceText(o: Option, language: string, t: Translate, withPeriod = true): string {
  if (!isValidOption(o)) return '';
  try {
    const price = formatAmount(o.unitAmount, o.currency, language);
    if (!withPeriod) return price;
    const days = FIXED_TERM_DAYS[o.variant];
    const count = o.intervalCount ?? 1;
    const period = days ? t('subscription.perDays', { days })
      : o.interval === 'year' ? t('subscription.perYear')
        : count === 1 ? t('subscription.perMonth') : t('subscription.perMonths', { months: count });
    return `${price} ${period}`;
  } catch {
    return '';
  }
}

/** Per plan, the monthly price of its first option against the monthly base and the saving in percent. */
export function monthlyAnchors(plans: Plan[], language: string): Map<string, { price: string; percent: number }> {
  const out = new Map<string, { price: string; percent: number }>();
  const all = plans.flatMap((p) => (p.checkoutOptions ?? []) as Option[]);
  const sameCurrency = (a: string, b: string) => a.toUpperCase() === b.toUpperCase();
  const find = (v: string, currency?: string) => all.find((o) => o.variant === v && (!currency || sameCurrency(o.currency, currency)));
  for (const plan of plans) {
    const f = plan.checkoutOptions?.[0];
    if (!f) continue;
    let months = 0;
    let base: Option | undefined;
    if (isChinese(language) && (f.variant === 'alipay_90_day' || f.variant === 'alipay_365_day')) {
      months = f.variant === 'alipay_90_day' ? 3 : 12;
      base = find('alipay_30_day', f.currency);
    } else if (f.variant === 'card_subscription_quarterly' || f.variant === 'card_subscription_annual') {
      months = f.variant === 'card_subscription_quarterly' ? 3 : 12;
      if (find('card_subscription_quarterly') && find('card_subscription_annual')) base = find('card_subscription_monthly', f.currency);
    }
    if (!months || !base) continue;
    const full = base.unitAmount * months;
    if (f.unitAmount >= full) continue;
    // Whole numbers throughout: the floor of a float quotient can land one below.
    const saved = 100 * (full - f.unitAmount);
    const percent = (saved - (saved % full)) / full;
    if (percent < 10) continue;
    let price = '';
    try { price = formatAmount(Math.ceil(f.unitAmount / months), f.currency, language); } catch { continue; }
    out.set(plan.id, { price, percent });
  }
  return out;
}

/** The plans sheet offers the use-free flow to a user without premium who ran out of traffic while free shared nodes are on. */
export const useFreeOffered = (context: string, profile: Profile, flags: Flags) =>
  context === 'trafficExhausted' && !profile?.isPremium && flags?.freeSharedNodesEnabled === true;

/** Whole days, months, weeks or days of a plan's term in the interface language. */
export function durationText(days: number, language: string): string {
  if (!isWhole(days, 1)) return '';
  const [n, unit] = days >= 365 && days % 365 === 0 ? [days / 365, 'year'] : days >= 28 && days % 30 === 0 ? [days / 30, 'month']
    : days >= 7 && days % 7 === 0 ? [days / 7, 'week'] : [days, 'day'];
  if (isChinese(language)) return `${n} ${{ year: '年', month: '个月', week: '周', day: '天' }[unit]}`;
  if (language === 'ar' || language === 'fa' || language === 'tr') {
    try { return new Intl.NumberFormat(language, { style: 'unit', unit, unitDisplay: 'long' }).format(n); } catch { /* English below */ }
  }
  return `${n} ${unit}${n === 1 ? '' : 's'}`;
}

export function localized(plan: Plan | undefined, field: 'name' | 'description', language: string): string {
  const table = plan?.[`${field}I18n`];
  const v = table && typeof table === 'object' ? table[language] ?? table[language.split('-')[0]] : undefined;
  return typeof v === 'string' && v.trim() ? v : typeof plan?.[field] === 'string' ? plan[field] : '';
}

// ----- lifetime -----

export function lifetimeOption(plan: Plan | undefined): Option | undefined {
  const o = (plan?.checkoutOptions ?? []).find((x: Option) => x?.variant === LIFETIME_VARIANT);
  return o && o.interval === 'one_time' && isWhole(o.unitAmount, 1) && isCurrency(o.currency) ? o : undefined;
}

export function lifetimePlan(plans: Plan[], flags: Flags, profile: Profile, channel = 'direct'): Plan | undefined {
  if (channel !== 'direct' || flags?.lifetimePlanEnabled !== true || profile?.isLifetime) return undefined;
  return (Array.isArray(plans) ? plans : []).find((p) => p?.isLifetime && lifetimeOption(p));
}

/** An https address with a host and no user name, else undefined. */
export function secureAddress(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  try {
    const u = new URL(value);
    return u.protocol === 'https:' && u.hostname && !u.username && !u.password ? u.href : undefined;
  } catch { return undefined; }
}

export const isDecimal = (v: unknown) => typeof v === 'string' && /^\d+(\.\d+)?$/.test(v.trim());

/**
 * The yearly price the lifetime payment comes to over the plan's number of
 * years ("lifetime.annualEquivalent" reads "About {price} per year"): the
 * lifetime amount divided by the years, rounded up to a whole minor unit;
 * empty when the years are not a decimal number above 0 or the plan has no
 * lifetime option.
 */
export function annualEquivalentPrice(plan: Plan | undefined, language: string): string {
  const years = isDecimal(plan?.annualEquivalentYears) ? Number(String(plan?.annualEquivalentYears).trim()) : 0;
  const option = lifetimeOption(plan);
  if (!option || !(years > 0)) return '';
  try { return formatAmount(Math.ceil(option.unitAmount / years), option.currency, language); } catch { return ''; }
}

export type LifetimeFailure = { text: string; refreshProfile?: boolean; reloadPlans?: boolean; refreshConfig?: boolean } | undefined;

export function lifetimeFailure(err: { code?: string; status?: number; message?: string }): LifetimeFailure {
  if (err.code === 'LIFETIME_ALREADY_ACTIVE') return { text: 'lifetime.alreadyActive', refreshProfile: true };
  if (err.code === 'LIFETIME_SOLD_OUT') return { text: 'lifetime.soldOut', reloadPlans: true };
  if (err.status === 400 && /unsupported checkout_variant/i.test(err.message ?? '')) return { text: 'lifetime.unavailable', refreshConfig: true, reloadPlans: true };
  return undefined;
}

// ----- profile gates -----

export function signInBeforePaywall(flags: Flags, profile: Profile, session: Session): boolean {
  if (flags?.stripeDirectAppCheckoutEnabled !== true) return false;
  if (flags?.stripeGuestCheckoutEnabled === true) return false;
  if (profile?.isPremium) return false;
  if (profile) return needsEmailAccount(profile);
  return session?.isGuest !== false;
}

const paidStripeCard = (p: Profile) => !!p?.isPremium && p.premiumAccessSource === 'paid' && p.premiumPaidProvider === 'stripe' && p.premiumPaidStripeKind === 'card_subscription';

export function hasRecurringSubscription(p: Profile): boolean {
  if (p?.stripeCardSubscriptionStatus === 'active' || p?.stripeCardSubscriptionStatus === 'past_due') return true;
  if (!p?.isPremium || p.premiumAccessSource !== 'paid') return false;
  return p.premiumPaidProvider === 'store' || p.premiumPaidProvider === 'amazon' || paidStripeCard(p);
}

export const isFixedTermBuyer = isFixedTermProfile;

// ----- checkout display -----

export type CheckoutDisplay = 'idle' | 'opened' | 'checking' | 'processing' | 'confirmed';

export function checkoutDisplay(status: Partial<ShownCheckout> | null | undefined, previous: CheckoutDisplay = 'idle'): CheckoutDisplay {
  if (!status) return previous === 'confirmed' ? 'confirmed' : 'idle';
  switch (status.state) {
    case 'pending': return status.checking ? 'checking' : 'opened';
    case 'processing': return 'processing';
    case 'confirmed': return 'confirmed';
    case 'idle': case 'failed': return 'idle';
    default: return previous;
  }
}

/** Plans can be chosen and checkouts started or reopened in these display states. */
export const canChoosePlans = (d: CheckoutDisplay) => d !== 'checking' && d !== 'confirmed';

/** The card-payment help page of the service's site in the interface language. */
export function cardHelpAddress(site: string, language: string): string {
  const path = language === 'zh-Hans' ? '/zh-hans' : language === 'ar' ? '/ar' : language === 'tr' ? '/tr' : '';
  return `${site.replace(/\/+$/, '')}${path}/help/pay-card/`;
}

export function reopenable(checkout: Pick<CheckoutStatusOutput, 'planId' | 'variant'> | null | undefined, plans: Plan[], lifetime: Plan | undefined): boolean {
  if (!checkout?.planId || !checkout?.variant) return false;
  if (checkout.variant === LIFETIME_VARIANT) return lifetime?.id === checkout.planId;
  return plans.some((p) => p.id === checkout.planId && (p.checkoutOptions ?? []).some((o: Option) => o.variant === checkout.variant));
}

// ----- checkout errors -----

export interface CheckoutErrorResult {
  text?: string;
  mark?: 'subscriptionExists' | 'overlap' | 'checkoutUnavailable' | 'portalUnavailable' | 'validation';
  phase?: CheckoutDisplay;
  refreshProfile?: boolean;
  reloadPlans?: boolean;
  startEmail?: boolean;
}

/** What the sheet does with a failed checkout or portal call. */
export function checkoutErrorResult(err: { kind?: string; code?: string; message?: string; networkCode?: string }, portal: boolean, variant: string, guestCheckout: boolean, fallbackText: string): CheckoutErrorResult {
  const kind = err.kind ?? '';
  if (kind === 'stale_response') return {};
  if (kind === 'stripe') {
    switch (err.code) {
      case 'STRIPE_SUBSCRIPTION_EXISTS': return { text: 'subscription.existing', mark: portal ? undefined : 'subscriptionExists', refreshProfile: true };
      case 'STRIPE_PAYMENT_TYPE_OVERLAP': return { text: 'subscription.overlap', mark: isFixedTerm(variant) ? 'overlap' : undefined };
      case 'STRIPE_CHECKOUT_IN_PROGRESS': return { text: 'subscription.inProgress' };
      case 'STRIPE_PAYMENT_RETRY_MISMATCH': return { phase: 'processing', reloadPlans: true, refreshProfile: true };
      case 'STRIPE_PAYMENT_ALREADY_FINALIZED': case 'STRIPE_CHECKOUT_STATE_ERROR':
        return { phase: 'processing', text: 'subscription.processingLater', refreshProfile: true };
      default: return { text: 'subscription.checkoutFailed' };
    }
  }
  if (guestCheckout && kind === 'rate_limited') return { text: 'guestCheckout.rateLimited' };
  if (guestCheckout && (kind === 'network' || !!err.networkCode)) return { text: 'guestCheckout.networkUnavailable' };
  if (kind === 'forbidden' && /verified persistent account required/i.test(err.message ?? '')) return { text: 'subscription.needEmail', startEmail: true };
  if (kind === 'not_implemented') return { text: 'subscription.checkoutUnavailable', mark: portal ? 'portalUnavailable' : 'checkoutUnavailable' };
  if (kind === 'validation') return { text: 'subscription.loadFailed', mark: 'validation', reloadPlans: true };
  return { text: fallbackText };
}

// ----- guest checkout -----

export type BindAction = 'confirmEmail' | 'bindOtherEmail' | 'useOriginalAccount' | 'bindEmail' | 'contactSupport';

/** The notice of a guest checkout's e-mail binding, from the profile's bind status. */
export function guestCheckoutNotice(profile: Profile): { key: string; email?: string; actions: BindAction[] } | undefined {
  const status = String(profile?.directCheckoutEmailBindStatus ?? '').trim().toLowerCase();
  if (status === 'bound') return { key: 'guestCheckout.bound', email: profile?.email, actions: profile?.emailVerified ? [] : ['confirmEmail'] };
  if (status === 'email_taken') return { key: 'guestCheckout.emailTaken', actions: ['bindOtherEmail', 'useOriginalAccount'] };
  if (status === 'email_missing') return { key: 'guestCheckout.emailMissing', actions: ['bindEmail'] };
  return undefined;
}

/** The prompt a subscriber sees before buying the lifetime plan, if any. */
export function lifetimePromptKey(profile: Profile): string | undefined {
  if (profile?.isPremium && profile.premiumAccessSource === 'paid' && (profile.premiumPaidProvider === 'store' || profile.premiumPaidProvider === 'amazon')) return 'lifetime.storePrompt';
  if (profile?.stripeCardSubscriptionStatus === 'active' || profile?.stripeCardSubscriptionStatus === 'past_due') return 'lifetime.cardPrompt';
  return undefined;
}
