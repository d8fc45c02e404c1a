// When the reporting consent dialog is due.
type Json = any; // eslint-disable-line @typescript-eslint/no-explicit-any

/** The consent dialog shows once the boot is done and no welcome gift shows, while the preferences ask for consent. */
export function consentDue(s: { reporting: Json; bootState: string; welcomeGift: Json }): boolean {
  const r = s.reporting;
  if (!r || typeof r !== 'object' || s.bootState !== 'ready' || s.welcomeGift) return false;
  return r.needs_consent === true || (typeof r.consent_version === 'number' && r.consent_version < 1);
}
