// The page's fixtures follow the App's records: the keys, their order and which
// members the App may leave out are read from the record types generated from
// the C++ field tables (src/generated/records.ts). What the page itself reads
// is checked by tsc against the same types.
import { describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';

const repo = new URL('../../', import.meta.url);
const read = (p: string) => readFileSync(new URL(p, repo), 'utf8');

interface Field { key: string; omitEmpty: boolean }

/** Every generated interface with its keys in table order; `k?:` is a key the App may leave out. */
function generatedRecords(): Record<string, Field[]> {
  const out: Record<string, Field[]> = {};
  for (const m of read('frontend/src/generated/records.ts').matchAll(/^export interface (\w+) \{\n([\s\S]*?)^\}/gm)) {
    out[m[1]] = [...m[2].matchAll(/^ {2}'?([^'?:]+)'?(\?)?: /gm)].map((f) => ({ key: f[1], omitEmpty: !!f[2] }));
  }
  return out;
}

const GENERATED = generatedRecords();
const RECORDS = Object.fromEntries(
  ['SessionOutput', 'SessionStateOutput', 'OTPCodeOutput', 'DesktopSettingsOutput', 'CheckoutOptionOutput', 'SubscriptionPlanOutput',
    'CheckoutStatusOutput', 'StripeCheckoutOutput', 'UserProfileOutput', 'TrafficStateOutput', 'DeviceListOutput', 'DeviceOutput']
    .map((name) => [name, GENERATED[name] ?? []]),
) as Record<string, Field[]>;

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

describe('the generated record types', () => {
  const text = read('frontend/src/generated/records.ts');
  const results = Object.fromEntries([...text.slice(text.indexOf('export interface MethodResults')).matchAll(/^ {2}(\w+): (.+);$/gm)].map((m) => [m[1], m[2]]));
  const bound = read('app/desktop/bound-methods.txt').split('\n').map((l) => l.replace(/#.*/, '').trim()).filter(Boolean).map((l) => l.split(/\s+/)[0]);
  it('name the result of every bound method', () => {
    expect(Object.keys(results)).toEqual(bound);
    expect(results.GetSessionState).toBe('SessionStateOutput');
    expect(results.GetCurrentConnection).toBe('CurrentConnectionOutput');
    expect(results.GetConnectionState).toBe('string');
  });
  it('declare every record a result or a member names', () => {
    const declared = new Set([...text.matchAll(/^export (?:interface|type) (\w+)/gm)].map((m) => m[1]));
    const named = new Set([...text.matchAll(/: ([A-Z]\w+)/g)].map((m) => m[1]).filter((n) => n !== 'Record'));
    expect([...named].filter((n) => !declared.has(n))).toEqual([]);
  });
});
