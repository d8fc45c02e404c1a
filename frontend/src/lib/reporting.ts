// When the reporting consent dialog is due.
import type { Preferences } from '../generated/records';

/** The consent dialog shows once the boot is done and no welcome gift shows, while the preferences ask for consent. */
export function consentDue(s: { reporting: Preferences | undefined; bootState: string; welcomeGift: unknown }): boolean {
  const r = s.reporting;
  if (!r || typeof r !== 'object' || s.bootState !== 'ready' || s.welcomeGift) return false;
  return r.needs_consent === true || (typeof r.consent_version === 'number' && r.consent_version < 1);
}
