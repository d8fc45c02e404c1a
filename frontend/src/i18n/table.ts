// Shapes of the text tables and the key sets that decide how a key is looked up.
export type Group = Record<string, string>;
export type Table = Record<string, Group>;

export function flatten(t: Table): Record<string, string> {
  const out: Record<string, string> = {};
  for (const [g, keys] of Object.entries(t)) for (const [k, v] of Object.entries(keys)) out[`${g}.${k}`] = v;
  return out;
}

/** Groups whose every key belongs to an area table (complete in all languages, "{name}" placeholders). */
export const AREA_GROUPS = ['serviceRepair', 'reporting', 'ladder', 'recoveryLadder', 'dedicated', 'welcome', 'lifetime', 'guestCheckout', 'directUpdate', 'diagnostics', 'feedback', 'paymentRecovery'];

/** Single keys of other groups that belong to area tables. */
export const AREA_KEYS = new Set([
  'connection.otherVpnTakeover', 'connection.killSwitchBlocking', 'connection.disconnectVPN', 'connection.recoverNetwork',
  'connection.restoreInternet', 'connection.disconnectRetry',
  'account.lifetimeDetail', 'account.lifetimeMember',
  'subscription.payAlipay', 'subscription.payCard', 'subscription.payWithStripe',
  'session.paymentEmailConfirmedBody',
]);

export function isAreaKey(key: string): boolean {
  return AREA_KEYS.has(key) || AREA_GROUPS.includes(key.slice(0, key.indexOf('.')));
}

/** The text builders of the main table: parameters and their defaults. */
export const BUILDERS: Record<string, Record<string, string | number | undefined>> = {
  'toast.rateLimited': { seconds: undefined },
  'error.sandboxPermission': { permission: undefined },
  'toast.switchedNode': { node: undefined },
  'toast.blockedSwitched': { node: undefined },
  'toast.mergeInfo': { status: undefined },
  'toast.notificationsUnread': { count: 0 },
  'probe.title': { count: 1 },
  'update.forcedBody': { current: undefined, latest: undefined },
  'update.optionalBody': { latest: undefined },
  'session.repairingBody': { failures: 0 },
  'servers.lockedTitleNamed': { node: undefined },
  'servers.lockedBodyCount': { count: 0 },
  'servers.lockedBody': { server: undefined },
  'account.premiumExpiry': { date: undefined },
  'account.subscriptionExpiry': { date: undefined },
  'account.expiringSoon': { days: undefined },
  'subscription.monthlyAnchor': { price: undefined, percent: undefined },
  'subscription.perMonths': { months: undefined },
  'subscription.perDays': { days: undefined },
  'subscription.activeBody': { plan: 'VIP' },
  'login.resendIn': { seconds: undefined },
  'devices.limitHint': { count: undefined, limit: undefined },
  'devices.removeConfirm': { name: undefined },
  'referral.completed': { count: 0 },
  'notifications.unread': { count: 0 },
  'debug.exported': { path: undefined },
  'redeem.successPlan': { plan: undefined },
  'routing.geoRequiredMissing': { missing: undefined },
};

/** Language-specific defaults of builder parameters that are words. */
export const WORD_DEFAULTS: Record<string, Record<string, Record<string, string>>> = {
  'update.forcedBody': {
    en: { latest: 'the latest version' }, 'zh-Hans': { latest: '最新版本' }, ar: { latest: 'أحدث إصدار' },
    fa: { latest: 'آخرین نسخه' }, tr: { latest: 'en son sürüm' },
  },
};
