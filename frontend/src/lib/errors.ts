// Error texts and help articles of failures that are not network notices.
import { normalizeError, type AppError } from './apperror';
import type { TextFn } from './i18n';

export const HELP_BASE = 'https://help.zelmar.app/';
export const helpURL = (article: number) => `${HELP_BASE}a/${article}/`;

export function errorText(failure: unknown, t: TextFn, generic = 'error.generic'): string {
  const e = normalizeError(failure);
  if (e.code === 'LOCAL_SERVICE_UNAVAILABLE') return t('serviceRepair.title');
  if (e.code === 'GUEST_DIRECT_PURCHASE_NOT_MERGEABLE') return t(e.reason === 'checkout_open' ? 'guestCheckout.checkoutOpen' : 'guestCheckout.purchaseExists');
  if (e.networkCode) return `${t(`network.${e.networkCode}.title`)} ${t(`network.${e.networkCode}.body`)}`;
  switch (e.kind) {
    case 'sandbox_permission': return t('error.sandboxPermission', { permission: e.message });
    case 'rate_limited': return e.retryAfter > 0 ? t('toast.rateLimited', { seconds: e.retryAfter }) : t('error.rateLimited');
    case 'network': case 'service_unavailable': return t('toast.networkError');
    case 'login_required': case 'session_invalid': return t('toast.loginRequired');
    case 'traffic_exceeded': return t('toast.trafficExhausted');
    case 'device_limit_exceeded': return t('toast.deviceLimit');
    case 'maintenance': return t('toast.maintenance');
    case 'not_implemented': return t('subscription.checkoutUnavailable');
    default: return t(generic);
  }
}

export function helpArticle(failure: unknown, context?: 'connect' | 'otp'): number | undefined {
  const e: AppError = normalizeError(failure);
  if (e.code === 'LOCAL_SERVICE_UNAVAILABLE') return 59;
  switch (e.networkCode) {
    case 'V2': return 44;
    case 'A1': return 59;
    case 'N1': case 'N2': case 'N3': case 'N4': return 43;
    case 'S2': case 'T1': return undefined;
    default: break;
  }
  switch (e.kind) {
    case 'otp_invalid': return 28;
    case 'session_invalid': case 'login_required': case 'session_repair_failed': return 31;
    case 'device_limit_exceeded': return 37;
    case 'node_offline': case 'node_not_found': return 47;
    case 'upgrade_required': return 49;
    case 'probe_failed': return 44;
    case 'traffic_exceeded': return 61;
    case 'forced_update': return 109;
    case 'maintenance': return 110;
    case 'rate_limited': return context === 'otp' ? 27 : undefined;
    case 'network': case 'server_error': case 'service_unavailable': case 'internal': return context === 'connect' ? 43 : undefined;
    default: return undefined;
  }
}

/** The body text of an error's network code, else the generic text. */
export const networkBody = (failure: unknown, t: TextFn): string => {
  const c = normalizeError(failure).networkCode;
  return c ? t(`network.${c}.body`) : t('error.generic');
};

/** Launch connect failures that have a toast of their own. */
export function launchToastKey(failure: unknown, quotaOn: boolean): string | undefined {
  const e = normalizeError(failure);
  switch (e.kind) {
    case 'traffic_exceeded': return quotaOn ? 'toast.trafficExhausted' : 'toast.sharedOnlyPrompt';
    case 'access_denied': return e.reason === 'shared_only' ? 'toast.sharedOnlyPrompt' : 'toast.accessDenied';
    case 'upgrade_required': return 'toast.upgradeRequired';
    case 'device_limit_exceeded': return 'toast.deviceLimit';
    default: return undefined;
  }
}
