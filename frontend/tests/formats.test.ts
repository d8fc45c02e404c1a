import { beforeAll, describe, expect, it } from 'vitest';
import { loadAllLanguages } from '../src/lib/i18n';

beforeAll(() => loadAllLanguages());
import { formatNumber, formatSize, formatDuration, formatLatency, formatDays, formatDate, formatUntil, arabicDays } from '../src/lib/i18n';

describe('formats', () => {
  it.each([
    ['en', 12, {}, '12'], ['en', 3.14159, { decimals: 2 }, '3.14'], ['en', 7, { minInt: 2 }, '07'], ['ar', 1234567, {}, '1234567'],
    ['fa', 12, {}, '۱۲'], ['fa', 1234567, {}, '۱۲۳۴۵۶۷'], ['fa', 7, { minInt: 2 }, '۰۷'], ['tr', 2.5, { decimals: 1 }, '2.5'],
  ] as const)('number %s %s', (lang, n, opts, want) => expect(formatNumber(lang, n, opts)).toBe(want));

  it.each([
    ['en', 0, '0.0 MB'], ['en', 1_500_000, '1.5 MB'], ['en', 999_999_999, '1000.0 MB'], ['en', 1_000_000_000, '1.00 GB'],
    ['tr', 2_345_000_000, '2.35 GB'], ['zh-Hans', 12_300_000, '12.3 MB'],
  ] as const)('size %s %d', (lang, b, want) => expect(formatSize(lang, b)).toBe(want));

  it('sizes in Arabic and Persian use long unit names and their digits', () => {
    const a = formatSize('ar', 1_500_000);
    expect(a).toMatch(/1\.5/);
    expect(a).toMatch(/ميغابايت|ميجابايت/);
    const f = formatSize('fa', 2_000_000_000);
    expect(f).toMatch(/۲٫۰۰/);
    expect(f).toMatch(/گیگابایت/);
  });

  it.each([
    ['en', 0, '00:00:00'], ['en', 59, '00:00:59'], ['en', 3661, '01:01:01'], ['en', 360000, '100:00:00'],
    ['fa', 3661, '۰۱:۰۱:۰۱'], ['ar', 3661, '01:01:01'], ['en', -5, '00:00:00'],
  ] as const)('duration %s %d', (lang, s, want) => expect(formatDuration(lang, s)).toBe(want));

  it('latency', () => {
    expect(formatLatency('en', '120')).toBe('120ms');
    expect(formatLatency('fa', '120')).toMatch(/^۱۲۰/);
    expect(formatLatency('fa', '120')).not.toMatch(/[0-9]/);
  });

  it('days', () => {
    expect(formatDays('en', 30)).toBe('30d');
    expect(formatDays('zh-Hans', 30)).toMatch(/30\s*天/);
    expect(formatDays('fa', 30)).toMatch(/۳۰/);
    expect(formatDays('ar', 30)).toMatch(/30/);
  });

  it.each([
    ['en', '2026-03-05T12:00:00Z', 'March 5, 2026'],
    ['tr', '2026-03-05T12:00:00Z', '5 Mart 2026'],
    ['zh-Hans', '2026-03-05T12:00:00Z', '2026年3月5日'],
    ['en', 'not a date', ''],
    ['en', '', ''],
  ])('date %s %s', (lang, v, want) => expect(formatDate(lang, v)).toBe(want));

  it('dates in Persian use Persian digits and the Gregorian calendar, Arabic Latin digits', () => {
    const f = formatDate('fa', '2026-03-05T12:00:00Z');
    expect(f).toMatch(/۲۰۲۶/);
    expect(f).toMatch(/مارس/);
    const a = formatDate('ar', '2026-03-05T12:00:00Z');
    expect(a).toMatch(/2026/);
    expect(a).toMatch(/مارس/);
    expect(formatUntil('fa', '2026-03-05T12:00:00Z')).toMatch(/۲۰۲۶|۲۶/);
    expect(formatUntil('en', 'bad')).toBe('');
  });

  it.each([
    [1, 'يوم واحد'], [2, 'يومين'], [3, '3 أيام'], [10, '10 أيام'], [11, '11 يومًا'], [99, '99 يومًا'], [100, '100 يوم'],
  ])('Arabic day phrase %d', (n, want) => expect(arabicDays(n)).toBe(want));
});

import { updatePercent, updateErrorKey } from '../src/lib/update';
import { quitIsRTL, readQuitPayload } from '../src/lib/quit';

describe('direct-update panel rules', () => {
  it.each([
    [{ state: 'downloading', receivedBytes: 40, totalBytes: 100 }, 40],
    [{ state: 'downloading', receivedBytes: 999, totalBytes: 1000 }, 99],
    [{ state: 'downloading', receivedBytes: 50, totalBytes: 0 }, 0],
    [{ state: 'downloading', receivedBytes: 150, totalBytes: 100 }, 100],
    [{ state: 'verifying', receivedBytes: 1, totalBytes: 100 }, 100],
    [{ state: 'ready' }, 100], [{ state: 'installing' }, 100], [{ state: 'idle' }, 0],
  ])('%j is %d %%', (s, p) => expect(updatePercent(s)).toBe(p));
  it.each([
    ['hash_mismatch', 'directUpdate.errorVerify'], ['size_mismatch', 'directUpdate.errorVerify'], ['host_not_allowed', 'directUpdate.errorSource'],
    ['invalid_package', 'directUpdate.errorSource'], ['launch_failed', 'directUpdate.errorLaunch'], ['storage', 'directUpdate.errorStorage'],
    ['cancelled', 'directUpdate.cancelled'], ['network', 'directUpdate.errorNetwork'], [undefined, 'directUpdate.errorNetwork'],
  ])('error %s reads %s', (c, k) => expect(updateErrorKey(c)).toBe(k));
});

describe('quit prompt payload', () => {
  it.each([['ar', true], ['fa-IR', true], ['fa_IR', true], ['en', false], ['zh-CN', false], ['far', false]])('%s right to left: %s', (l, r) => expect(quitIsRTL(l)).toBe(r));
  it('reads missing members as empty texts', () => {
    expect(readQuitPayload({ message: 'm', keep: 3 })).toEqual({ message: 'm', disconnect: '', keep: '', cancel: '', language: '' });
    expect(readQuitPayload(null)).toBeUndefined();
  });
});
