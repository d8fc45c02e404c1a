// The page's fixtures and the members it reads follow the App's records: the
// keys, their order and which members the App leaves out when empty are read
// from the C++ record tables themselves.
import { describe, expect, it } from 'vitest';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';

const repo = new URL('../../', import.meta.url);
const read = (p: string) => readFileSync(new URL(p, repo), 'utf8');

interface Field { key: string; omitEmpty: boolean }

/** The JSON fields of a record struct: `F("key", &S::Member[, Omit::kEmpty])` in its JsonFields table. */
function recordFields(header: string, struct: string): Field[] {
  const text = read(header);
  const at = text.indexOf(`struct ${struct} {`);
  if (at < 0) throw new Error(`${struct} not found in ${header}`);
  const end = text.indexOf('\n};', at);
  const body = text.slice(at, end);
  return [...body.matchAll(/F\("([A-Za-z0-9]+)",\s*&\w+::\w+(,\s*(?:(?:json::)?Omit::kEmpty|E))?\)/g)].map((m) => ({ key: m[1], omitEmpty: !!m[2] }));
}

const RECORDS = {
  SessionOutput: recordFields('src/desktop/records_account.h', 'SessionOutput'),
  SessionStateOutput: recordFields('src/desktop/records_account.h', 'SessionStateOutput'),
  OTPCodeOutput: recordFields('src/desktop/records_account.h', 'OTPCodeOutput'),
  DesktopSettingsOutput: recordFields('src/desktop/records.h', 'DesktopSettingsOutput'),
  CheckoutOptionOutput: recordFields('src/desktop/commerce/plans.h', 'CheckoutOptionOutput'),
  SubscriptionPlanOutput: recordFields('src/desktop/commerce/plans.h', 'SubscriptionPlanOutput'),
  CheckoutStatusOutput: recordFields('src/desktop/commerce/checkout_state.h', 'CheckoutStatusOutput'),
  StripeCheckoutOutput: recordFields('src/desktop/commerce/checkout_state.h', 'StripeCheckoutOutput'),
  UserProfileOutput: recordFields('src/desktop/commerce/profile.h', 'UserProfileOutput'),
  TrafficStateOutput: recordFields('src/desktop/records/traffic_records.h', 'TrafficStateOutput'),
  DeviceListOutput: recordFields('src/desktop/engagement/records.h', 'DeviceListOutput'),
  DeviceOutput: recordFields('src/desktop/engagement/records.h', 'DeviceOutput'),
};

const answers = JSON.parse(read('tests/data/bridge/app-answers.json'));

function checkRecord(value: Record<string, unknown>, fields: Field[], where: string) {
  const keys = Object.keys(value);
  const known = fields.map((f) => f.key);
  expect(keys.filter((k) => !known.includes(k)), `${where}: keys the App never writes`).toEqual([]);
  expect(fields.filter((f) => !f.omitEmpty && !keys.includes(f.key)).map((f) => f.key), `${where}: members the App always writes`).toEqual([]);
  expect(keys, `${where}: the App's order`).toEqual(known.filter((k) => keys.includes(k)));
}

describe('App answer fixtures', () => {
  it('the record tables are read', () => {
    expect(RECORDS.SessionOutput.map((f) => f.key)).toContain('isLoggedIn');
    expect(RECORDS.SessionOutput.find((f) => f.key === 'userId')?.omitEmpty).toBe(true);
    expect(RECORDS.DesktopSettingsOutput).toHaveLength(13);
  });
  it.each(Object.keys(answers.session))('session %s is a SessionOutput', (name) => checkRecord(answers.session[name], RECORDS.SessionOutput, name));
  it.each(Object.keys(answers.sessionState))('session state %s is a SessionStateOutput', (name) => {
    checkRecord(answers.sessionState[name], RECORDS.SessionStateOutput, name);
    checkRecord(answers.sessionState[name].session, RECORDS.SessionOutput, `${name}.session`);
  });
  it.each(Object.keys(answers.otp))('code answer %s is an OTPCodeOutput', (name) => checkRecord(answers.otp[name], RECORDS.OTPCodeOutput, name));
  it.each(Object.keys(answers.settings))('settings %s are a DesktopSettingsOutput', (name) => checkRecord(answers.settings[name], RECORDS.DesktopSettingsOutput, name));
  it.each(Object.keys(answers.profile))('profile %s is a UserProfileOutput', (name) => checkRecord(answers.profile[name], RECORDS.UserProfileOutput, name));
  it.each(Object.keys(answers.trafficState))('traffic state %s is a TrafficStateOutput', (name) => checkRecord(answers.trafficState[name], RECORDS.TrafficStateOutput, name));
  it.each(Object.keys(answers.devices))('device list %s is a DeviceListOutput of DeviceOutput', (name) => {
    checkRecord(answers.devices[name], RECORDS.DeviceListOutput, name);
    expect(answers.devices[name].devices.length).toBeGreaterThan(0);
    for (const d of answers.devices[name].devices) checkRecord(d, RECORDS.DeviceOutput, `${name}.${d.id}`);
  });
  it('every state the page tests take is recorded', () => {
    expect(Object.keys(answers.session)).toEqual(expect.arrayContaining(['signedOut', 'guest', 'signedIn', 'logoutWarning', 'mergePending']));
    expect(Object.keys(answers.sessionState)).toEqual(expect.arrayContaining(['guest', 'signedIn', 'loginRequired', 'emailLoginRequired']));
    expect(answers.session.logoutWarning.disconnectWarning).toBe(true);
    expect(answers.session.mergePending.mergeStatus).toBe('pending');
    expect([answers.sessionState.loginRequired.loginReason, answers.sessionState.emailLoginRequired.loginReason]).toEqual(['session_expired', 'email_login_required']);
  });
});

describe('what the page reads', () => {
  const files = (dir: string): string[] => readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : /\.tsx?$/.test(n) ? [p] : [];
  });
  const src = files(new URL('../src', import.meta.url).pathname).filter((f) => !f.includes('/i18n/'));
  it('reads only members of SessionOutput from a session', () => {
    const known = new Set(RECORDS.SessionOutput.map((f) => f.key));
    const read = new Set(src.flatMap((f) => [...readFileSync(f, 'utf8').matchAll(/\b[sS]ession\?\.([A-Za-z]+)/g)].map((m) => m[1])));
    expect(read.size).toBeGreaterThan(3);
    expect([...read].filter((k) => !known.has(k))).toEqual([]);
  });
  it('reads only members of DesktopSettingsOutput from the settings', () => {
    const known = new Set(RECORDS.DesktopSettingsOutput.map((f) => f.key));
    const read = new Set(src.flatMap((f) => [...readFileSync(f, 'utf8').matchAll(/\bsettings\??\.([a-z][A-Za-z]+Enabled|dnsOption|preferredProtocol|language|allowLANExplicit|keepConnectedExplicit)\b/g)].map((m) => m[1])));
    expect([...read].filter((k) => !known.has(k))).toEqual([]);
  });
  const readIn = (file: string, re: RegExp) => new Set([...readFileSync(new URL(file, import.meta.url), 'utf8').replace(/'[^'\n]*'/g, "''").matchAll(re)].map((m) => m[1]));
  const keys = (name: keyof typeof RECORDS) => new Set(RECORDS[name].map((f) => f.key));
  it('reads only members of the plan and option records in the plan rules and the plans sheet', () => {
    const known = new Set([...keys('SubscriptionPlanOutput'), ...keys('CheckoutOptionOutput')]);
    expect(known.has('annualEquivalentYears') && known.has('recurring')).toBe(true);
    const read = new Set([...readIn('../src/lib/plans.ts', /\b(?:plan|p|o|f|base)\??\.([a-z][A-Za-z0-9]+)\b/g),
      ...readIn('../src/ui/commerce/PlansSheet.tsx', /\b(?:p|o|first|lifetime|selected)\??\.([a-z][A-Za-z0-9]+)\b/g)]);
    for (const k of ['isPremium', 'premiumAccessSource', 'premiumPaidProvider', 'premiumPaidStripeKind', 'premiumExpiresAt', 'stripeCardSubscriptionStatus', 'isLifetime', 'checkoutOptions', 'id', 'map', 'find', 'some', 'length', 'filter', 'variant']) read.delete(k);
    expect([...read].filter((k) => !known.has(k))).toEqual([]);
  });
  it('reads only members of the checkout status and start records', () => {
    const known = new Set([...keys('CheckoutStatusOutput'), ...keys('StripeCheckoutOutput'), 'checking']);
    const read = new Set([...readIn('../src/lib/checkout.ts', /\b(?:answer|given|status|a|b|x)\??\.([a-z][A-Za-z0-9]+)\b/g),
      ...readIn('../src/ui/commerce/PlansSheet.tsx', /\b(?:answer|x|status)\??\.([a-z][A-Za-z0-9]+)\b/g),
      ...readIn('../src/lib/frame.ts', /\bcheckout\??\.([a-z][A-Za-z0-9]+)\b/g)]);
    read.delete('status');
    expect(read.size).toBeGreaterThan(8);
    expect([...read].filter((k) => !known.has(k))).toEqual([]);
  });
  it('reads only members of the profile record in the plan rules', () => {
    const known = keys('UserProfileOutput');
    const read = readIn('../src/lib/plans.ts', /\b(?:profile|p)\??\.((?:is|premium|email|stripe|direct)[A-Za-z]*)\b/g);
    expect([...read].filter((k) => !known.has(k))).toEqual([]);
  });
});
