import { beforeAll, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { LANGUAGES, TABLES, loadAllLanguages } from '../src/lib/i18n';

beforeAll(() => loadAllLanguages());

// The screens name their texts by literal dotted keys; every one must exist in every language.
const FILES = ['src/ui/Home.tsx', 'src/ui/Servers.tsx', 'src/ui/ConnectDialogs.tsx', 'src/lib/home.ts', 'src/lib/connect.ts', 'src/lib/servers.ts',
  'src/ui/account/AccountView.tsx', 'src/ui/account/SignIn.tsx', 'src/ui/account/sheets.tsx', 'src/ui/account/RoutingSheet.tsx', 'src/ui/account/Dialogs.tsx',
  'src/lib/account.ts', 'src/lib/accountActions.ts', 'src/lib/login.ts', 'src/lib/routing.ts', 'src/lib/diagnostics.ts'];
const GROUPS = new Set(Object.keys(TABLES.en).map((k) => k.slice(0, k.indexOf('.'))));
const keys = [...new Set(FILES.flatMap((f) => [...readFileSync(new URL(`../${f}`, import.meta.url), 'utf8').matchAll(/'([a-zA-Z]+\.[a-zA-Z0-9.]+)'/g)]
  .map((m) => m[1]).filter((k) => GROUPS.has(k.slice(0, k.indexOf('.'))))))].sort();

describe('texts of the home, servers and account screens', () => {
  it('name a good number of keys (the scan works)', () => expect(keys.length).toBeGreaterThan(100));
  it.each(LANGUAGES)('%s has every key the screens use', (lang) => {
    // Turkish leaves country names equal to English to its region list; none are used here by key.
    // Arabic, Persian and Turkish keep the debug sheet's texts in English.
    const englishOnly = (k: string) => (lang === 'ar' || lang === 'fa' || lang === 'tr') && k.startsWith('debug.');
    expect(keys.filter((k) => TABLES[lang][k] === undefined && !englishOnly(k))).toEqual([]);
  });
});
