import { beforeAll, describe, expect, it } from 'vitest';
import { loadAllLanguages } from '../src/lib/i18n';

beforeAll(() => loadAllLanguages());
import { readFileSync } from 'node:fs';
import { LANGUAGES, TABLES, translate, countryName, normalizeLanguage, direction, routingStatusText, routingStatusName, localizedBackendText } from '../src/lib/i18n';
import { BUILDERS, isAreaKey } from '../src/i18n/table';
import { NETWORK_TEXTS, ROUTING_STATUS, LINUX_REPAIR_BODY } from '../src/i18n/network';
import { PRESENTABLE_CODES } from '../src/lib/apperror';

const required = readFileSync(new URL('./data/text-keys.txt', import.meta.url), 'utf8')
  .split('\n').filter((l) => l && !l.startsWith('#'));

/** Arabic, Persian and Turkish translate every key but the debug panel's, which stays English. */
const overlayKeys = required.filter((k) => !k.startsWith('debug.'));

const placeholders = (s: string) => [...s.matchAll(/\{([A-Za-z]+)\}/g)].map((m) => m[1]).sort();

describe('text tables', () => {
  it('English holds exactly the required keys', () => {
    expect(Object.keys(TABLES.en).sort()).toEqual([...required].sort());
  });
  it('Simplified Chinese holds every English key and nothing else', () => {
    expect(Object.keys(TABLES['zh-Hans']).sort()).toEqual(Object.keys(TABLES.en).sort());
  });
  it.each(['ar', 'fa', 'tr'] as const)('%s translates every key but the debug group, and adds no unknown key', (lang) => {
    // Turkish leaves out the country names that equal the English ones (its region list names them).
    const missing = overlayKeys.filter((k) => !(k in TABLES[lang]) && !(lang === 'tr' && (k === 'country.HK' || k === 'country.SG')));
    expect(missing).toEqual([]);
    expect(Object.keys(TABLES[lang]).filter((k) => !(k in TABLES.en) || k.startsWith('debug.'))).toEqual([]);
  });
  it.each(['ar', 'fa', 'tr'] as const)('%s keeps the debug group in English', (lang) => {
    for (const k of required.filter((k) => k.startsWith('debug.'))) expect(translate(lang, k, { path: '/p' })).toBe(translate('en', k, { path: '/p' }));
  });
  it.each(LANGUAGES.filter((l) => l !== 'en'))('%s uses the same placeholders as English', (lang) => {
    for (const [k, v] of Object.entries(TABLES[lang])) {
      if (lang === 'ar' && k === 'welcome.title') { expect(placeholders(v)).toEqual(['duration']); continue; }
      expect([k, placeholders(v)]).toEqual([k, placeholders(TABLES.en[k])]);
    }
  });
  it('placeholders in the main table occur only in its text builders', () => {
    for (const [k, v] of Object.entries(TABLES.en)) {
      if (isAreaKey(k)) continue;
      expect([k, placeholders(v)]).toEqual([k, BUILDERS[k] ? Object.keys(BUILDERS[k]).sort() : []]);
    }
    expect(Object.keys(BUILDERS)).toHaveLength(28);
  });
  it('network, routing status and repair texts exist in all five languages', () => {
    for (const lang of LANGUAGES) {
      for (const c of PRESENTABLE_CODES) { expect(NETWORK_TEXTS[lang][c].title).not.toBe(''); expect(NETWORK_TEXTS[lang][c].body).not.toBe(''); }
      expect(Object.keys(ROUTING_STATUS[lang]).sort()).toEqual(['actual', 'disabled', 'failed', 'fallback', 'pending', 'recommended', 'unknown']);
      expect(LINUX_REPAIR_BODY[lang]).toContain('systemctl start zelmar-tavrod');
    }
  });
  it('no text is empty', () => {
    for (const lang of LANGUAGES) for (const [k, v] of Object.entries(TABLES[lang])) expect([lang, k, v.trim() === '']).toEqual([lang, k, false]);
  });
});

describe('text lookup', () => {
  it.each([
    ['system', 'en'], ['zh', 'zh-Hans'], ['zh-CN', 'zh-Hans'], ['zh-Hans', 'zh-Hans'], ['fa', 'fa'], ['de', 'en'], ['', 'en'],
  ])('language %s normalises to %s', (set, lang) => expect(normalizeLanguage(set)).toBe(lang));

  it.each([
    ['en', 'ltr'], ['system', 'ltr'], ['ar', 'rtl'], ['fa', 'rtl'], ['tr', 'ltr'], ['zh-Hans', 'ltr'],
  ])('direction of %s is %s', (l, d) => expect(direction(l)).toBe(d));

  it.each([
    ['fa', 'recoveryLadder.nextRetry', { seconds: 12 }, 'تلاش بعدی تا ۱۲ ثانیه دیگر'],
    ['tr', 'recoveryLadder.nextRetry', { seconds: 12 }, '12 sn sonra yeniden denenecek'],
    ['en', 'recoveryLadder.nextRetry', { seconds: 12 }, 'Next try in 12 s'],
    ['system', 'toast.rateLimited', { seconds: 30 }, 'Too many attempts. Try again in 30s.'],
    ['ar', 'debug.exported', { path: '/tmp/x.zip' }, 'Logs exported to /tmp/x.zip'],
    ['en', 'no.such.key', {}, 'no.such.key'],
    ['en', 'diagnostics.verboseConsent', {}, 'Detailed logging stays on until .'],
    ['en', 'update.forcedBody', { current: '1.0' }, 'Version 1.0 is no longer supported. Update to the latest version to continue.'],
    ['en', 'probe.title', {}, 'Tried 1 node(s) automatically; the route from your network to these nodes is unstable.'],
    ['fa', 'session.repairingBody', {}, 'بازیابی نشست ۰ بار ناموفق بود؛ به‌طور خودکار دوباره تلاش می‌شود.'],
    ['en', 'subscription.activeBody', {}, 'You are a VIP member'],
    ['en', 'account.expiringSoon', { days: 1 }, 'Expires in 1 day'],
    ['en', 'account.expiringSoon', { days: 3 }, 'Expires in 3 days'],
    ['en', 'network.N1.title', {}, 'No internet connection'],
    ['system', 'network.S2.body', {}, 'Please try again shortly. Your account and settings are safe.'],
    ['zh-Hans', 'network.N4.title', {}, '网络较慢'],
    ['en', 'network.S1.title', {}, 'network.S1.title'],
    ['en', 'serviceRepair.body', {}, 'Select Repair and approve the administrator prompt to install the background service. If you installed the .deb package, run sudo systemctl start zelmar-tavrod in a terminal.'],
    ['ar', 'country.unknown', {}, 'منطقة غير معروفة'],
  ] as const)('%s %s', (lang, key, params, want) => expect(translate(lang, key, params)).toBe(want));

  it.each([
    ['en', 'uk', 'United Kingdom'], ['en', 'XX', 'Unknown region'], ['en', '', 'Unknown region'], ['en', 'United States', 'United States'],
    ['en', 'us-west', 'United States'], ['zh-Hans', 'JP', '日本'], ['en', '12', 'Unknown region'],
  ])('country %s %s', (lang, text, want) => expect(countryName(lang, text)).toBe(want));

  it('Turkish shows its own region list where its table equals English', () => {
    const name = countryName('tr', 'HK');
    expect(name).toBe(new Intl.DisplayNames(['tr'], { type: 'region' }).of('HK'));
  });

  it.each([
    ['candidate_invalid', 'failed'], ['commit_failed', 'failed'], ['candidate_scope_mismatch', 'failed'], ['other', 'pending'], ['', 'pending'],
  ])('routing reason %s selects %s', (r, n) => expect(routingStatusName(r)).toBe(n));
  it('routing status falls back to English, then the name', () => {
    expect(routingStatusText('de', 'actual')).toBe('Currently active');
    expect(routingStatusText('fa', 'nope')).toBe('nope');
  });

  it.each([
    ['zh-Hans', { 'zh-hans': ' 你好 ', en: 'hi' }, 'fb', '你好'],
    ['zh-Hans', { ZH: 'zh', en: 'hi' }, 'fb', 'zh'],
    ['fa', { EN: 'hi' }, 'fb', 'hi'],
    ['tr', {}, ' fallback ', 'fallback'],
  ])('backend text for %s', (lang, map, fb, want) => expect(localizedBackendText(lang, map, fb)).toBe(want));
});
