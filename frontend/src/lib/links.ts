// In-app links of the product's scheme carried by messages: parsing and the
// route each one leads to. Links are followed by the page alone.

export const KNOWN_TRIGGERS = ['trial_day1', 'trial_cancel', 'winback_d7', 'winback_d30', 'winback_d90', 'checkout_abandoned', 'gift_expired'];
const REFUSED_HOSTS = new Set(['messages', 'checkout', 'growth']);
const SCHEME = 'zelmar://';

export type InAppRoute = { to: 'home' } | { to: 'account' } | { to: 'paywall'; trigger: string };

/** Parses an in-app link; undefined when it is not one we follow. */
export function parseInAppLink(value: unknown): InAppRoute | undefined {
  if (typeof value !== 'string' || value.slice(0, SCHEME.length).toLowerCase() !== SCHEME) return undefined;
  if (/[\u0000-\u0020\u007f#\\]/.test(value)) return undefined;
  const rest = value.slice(SCHEME.length);
  const hostEnd = rest.search(/[/?]/);
  const hostPart = hostEnd < 0 ? rest : rest.slice(0, hostEnd);
  if (!hostPart || hostPart.includes('@') || hostPart.endsWith(':')) return undefined;
  const beforeQuery = value.split('?')[0];
  if (/%(?![0-9A-Fa-f]{2})/.test(beforeQuery)) return undefined;
  let url: URL;
  try { url = new URL(value); } catch { return undefined; }
  if (!url.hostname || url.port) return undefined;
  const host = url.hostname.toLowerCase();
  if (REFUSED_HOSTS.has(host)) return undefined;
  const path = url.pathname === '/' ? '' : url.pathname;
  const route = (host + path).replace(/\/+$/, '');
  if (route === 'account' || route === 'subscription' || route === 'subscription/fix-payment') return { to: 'account' };
  if (route === 'paywall') {
    const t = url.searchParams.get('trigger') ?? '';
    return { to: 'paywall', trigger: /^[a-z0-9_]{1,40}$/.test(t) && KNOWN_TRIGGERS.includes(t) ? t : 'account' };
  }
  return { to: 'home' };
}

/** A message's call to action: its own link when that parses, else the message link with the default label. */
export function messageAction(message: { ctaDeeplink?: unknown; ctaLabel?: unknown; deeplink?: unknown }, defaultLabel: string) {
  const cta = parseInAppLink(message?.ctaDeeplink);
  if (cta) {
    const label = typeof message.ctaLabel === 'string' ? message.ctaLabel.trim() : '';
    return { route: cta, label: label || defaultLabel };
  }
  const link = parseInAppLink(message?.deeplink);
  return link ? { route: link, label: defaultLabel } : undefined;
}
