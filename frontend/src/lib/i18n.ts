// Text lookup, language choice, direction, and the formats of numbers, sizes,
// durations, dates and country names in the five interface languages.
import { en } from '../i18n/en';
import { BUILDERS, WORD_DEFAULTS, flatten, isAreaKey } from '../i18n/table';
import { LINUX_REPAIR_BODY, ROUTING_STATUS, networkRow } from '../i18n/network';
import { isPresentableCode } from './apperror';

export const LANGUAGES = ['en', 'zh-Hans', 'ar', 'fa', 'tr'] as const;
export type Language = (typeof LANGUAGES)[number];
export type Params = Record<string, string | number | boolean | undefined | null>;

/** English is built in; the other tables load on first use of their language. */
export const TABLES: Record<Language, Record<string, string>> = { en: flatten(en), 'zh-Hans': {}, ar: {}, fa: {}, tr: {} };
const loaded = new Map<Language, Promise<void>>([['en', Promise.resolve()]]);

const PACKS: Record<Exclude<Language, 'en'>, () => Promise<{ table: Record<string, string> }>> = {
  'zh-Hans': () => import('../i18n/pack-zh-Hans'),
  ar: () => import('../i18n/pack-ar'),
  fa: () => import('../i18n/pack-fa'),
  tr: () => import('../i18n/pack-tr'),
};

export const isLanguageLoaded = (language: string) => {
  const l = normalizeLanguage(language);
  return l === 'en' || Object.keys(TABLES[l]).length > 0;
};

export function loadLanguage(language: string): Promise<void> {
  const l = normalizeLanguage(language);
  let p = loaded.get(l);
  if (!p) {
    p = PACKS[l as Exclude<Language, 'en'>]().then((m) => { TABLES[l] = m.table; }, (e) => { loaded.delete(l); console.error('text table failed to load', l, e); });
    loaded.set(l, p);
  }
  return p;
}

export const loadAllLanguages = () => Promise.all(LANGUAGES.map((l) => loadLanguage(l))).then(() => undefined);

export function normalizeLanguage(setting: string | undefined | null): Language {
  switch (setting) {
    case 'zh': case 'zh-CN': case 'zh-Hans': return 'zh-Hans';
    case 'ar': case 'fa': case 'tr': case 'en': return setting;
    default: return 'en';
  }
}

export const isRTL = (lang: string): boolean => {
  const l = normalizeLanguage(lang);
  return l === 'ar' || l === 'fa';
};
export const direction = (lang: string): 'rtl' | 'ltr' => (isRTL(lang) ? 'rtl' : 'ltr');

// Made on first use: a number format brings up the locale data, which an
// interface in another language never needs.
let persian: Intl.NumberFormat | undefined;
export const persianDigits = (n: number): string =>
  (persian ??= new Intl.NumberFormat('fa', { useGrouping: false, maximumFractionDigits: 20 })).format(n);
export const toPersianDigitText = (s: string): string => s.replace(/[0-9]/g, (d) => '۰۱۲۳۴۵۶۷۸۹'[Number(d)]);

function fill(text: string, params: Params): string {
  return text.replace(/\{([A-Za-z]+)\}/g, (_m, name: string) => {
    const v = params[name];
    return v === undefined || v === null ? '' : String(v);
  });
}

/** Looks a key up in language `language` (a setting or a normalised tag). */
export function translate(language: string, key: string, params: Params = {}): string {
  const m = /^network\.([A-Z][0-9])\.(title|body)$/.exec(key);
  if (m && isPresentableCode(m[1])) return networkRow(m[1], normalizeLanguage(language))[m[2] as 'title' | 'body'];
  const lang = normalizeLanguage(language);
  let p: Params = params;
  if (lang === 'fa') {
    p = {};
    for (const [k, v] of Object.entries(params)) p[k] = typeof v === 'number' ? persianDigits(v) : v;
  }
  if (key === 'serviceRepair.body') return LINUX_REPAIR_BODY[lang] ?? LINUX_REPAIR_BODY.en;
  if (isAreaKey(key)) {
    const text = TABLES[lang][key] ?? TABLES.en[key];
    if (text !== undefined) return fill(text, p);
  }
  const text = TABLES[lang][key] ?? TABLES.en[key] ?? TABLES['zh-Hans'][key];
  if (text === undefined) return key;
  const builder = BUILDERS[key];
  if (!builder) return text;
  const args: Params = {};
  for (const [name, def] of Object.entries(builder)) {
    const given = p[name];
    const wordDefault = WORD_DEFAULTS[key]?.[lang]?.[name];
    args[name] = given ?? (typeof def === 'number' ? (lang === 'fa' ? persianDigits(def) : def) : (wordDefault ?? def));
  }
  if (key === 'account.expiringSoon' && lang === 'en') {
    return `Expires in ${args.days ?? ''} ${Number(params.days) === 1 ? 'day' : 'days'}`;
  }
  return fill(text, args);
}

export type TextFn = (key: string, params?: Params) => string;
export const bindTexts = (language: string): TextFn => (key, params) => translate(language, key, params);

/** Routing status note: the language's text, else English, else the name. */
export function routingStatusText(language: string, name: string): string {
  const lang = normalizeLanguage(language);
  return ROUTING_STATUS[lang]?.[name] ?? ROUTING_STATUS.en[name] ?? name;
}
export const routingStatusName = (pendingReason: string): string =>
  ['candidate_invalid', 'commit_failed', 'candidate_scope_mismatch'].includes(pendingReason) ? 'failed' : 'pending';

/** A backend text given per language tag (the update and maintenance messages). */
export function localizedBackendText(language: string, texts: Record<string, string> | undefined | null, fallback = ''): string {
  const byTag = new Map<string, string>();
  for (const [k, v] of Object.entries(texts ?? {})) if (typeof v === 'string') byTag.set(k.trim().toLowerCase(), v);
  let tag = language.trim().toLowerCase();
  while (tag) {
    const v = byTag.get(tag);
    if (v !== undefined && v.trim() !== '') return v.trim();
    const cut = tag.lastIndexOf('-');
    tag = cut > 0 ? tag.slice(0, cut) : '';
  }
  const v = byTag.get('en');
  if (v !== undefined && v.trim() !== '') return v.trim();
  return fallback.trim();
}

// Numbers and formats.

export function formatNumber(language: string, n: number, opts: { decimals?: number; minInt?: number } = {}): string {
  const lang = normalizeLanguage(language);
  if (lang === 'fa') {
    return new Intl.NumberFormat('fa', {
      useGrouping: false, minimumIntegerDigits: opts.minInt ?? 1,
      minimumFractionDigits: opts.decimals ?? 0, maximumFractionDigits: opts.decimals ?? 20,
    }).format(n);
  }
  let text = opts.decimals !== undefined ? n.toFixed(opts.decimals) : String(n);
  if (opts.minInt) {
    const neg = text.startsWith('-');
    const [i, f] = (neg ? text.slice(1) : text).split('.');
    text = (neg ? '-' : '') + i.padStart(opts.minInt, '0') + (f !== undefined ? '.' + f : '');
  }
  return text;
}

export function formatSize(language: string, bytes: number): string {
  const lang = normalizeLanguage(language);
  const giga = bytes >= 1_000_000_000;
  const value = giga ? bytes / 1_000_000_000 : bytes / 1_000_000;
  const decimals = giga ? 2 : 1;
  if (lang === 'ar' || lang === 'fa') {
    return new Intl.NumberFormat(lang === 'ar' ? 'ar-u-nu-latn' : 'fa', {
      style: 'unit', unit: giga ? 'gigabyte' : 'megabyte', unitDisplay: 'long',
      minimumFractionDigits: decimals, maximumFractionDigits: decimals, useGrouping: false,
    }).format(value);
  }
  return `${formatNumber(lang, value, { decimals })} ${giga ? 'GB' : 'MB'}`;
}

export function formatDuration(language: string, seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const parts = [Math.floor(s / 3600), Math.floor((s % 3600) / 60), s % 60];
  return parts.map((p) => formatNumber(language, p, { minInt: 2 })).join(':');
}

export function formatLatency(language: string, text: string): string {
  if (normalizeLanguage(language) === 'fa') {
    const unit = new Intl.NumberFormat('fa', { style: 'unit', unit: 'millisecond', unitDisplay: 'narrow' })
      .formatToParts(1).filter((p) => p.type === 'unit').map((p) => p.value).join('');
    return `${toPersianDigitText(text)}${unit}`;
  }
  return `${text}ms`;
}

export function formatDays(language: string, days: number): string {
  const lang = normalizeLanguage(language);
  if (lang === 'en') return `${days}d`;
  const tag = { 'zh-Hans': 'zh-CN', ar: 'ar-u-nu-latn', fa: 'fa', tr: 'tr' }[lang];
  return new Intl.NumberFormat(tag, { style: 'unit', unit: 'day', unitDisplay: 'short', useGrouping: lang !== 'fa' }).format(days);
}

const DATE_TAGS: Record<Language, string> = {
  en: 'en-u-ca-gregory-nu-latn', 'zh-Hans': 'zh-CN-u-ca-gregory-nu-latn', ar: 'ar-u-ca-gregory-nu-latn',
  fa: 'fa-u-ca-gregory-nu-arabext', tr: 'tr-u-ca-gregory-nu-latn',
};

export function formatDate(language: string, value: string | number | Date | undefined | null): string {
  if (value === undefined || value === null || value === '') return '';
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return new Intl.DateTimeFormat(DATE_TAGS[normalizeLanguage(language)], { dateStyle: 'long' }).format(d);
}

export function formatUntil(language: string, value: string | number | Date): string {
  const lang = normalizeLanguage(language);
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  const base = lang === 'zh-Hans' ? 'zh-CN' : lang === 'ar' || lang === 'fa' || lang === 'tr' ? lang : 'en';
  const tag = `${base}-u-ca-gregory-nu-${lang === 'fa' ? 'arabext' : 'latn'}`;
  return new Intl.DateTimeFormat(tag, { dateStyle: 'short', timeStyle: 'short' }).format(d);
}

/** The Arabic phrase for a number of days, by the Arabic plural rules. */
export function arabicDays(n: number): string {
  switch (new Intl.PluralRules('ar').select(n)) {
    case 'one': return 'يوم واحد';
    case 'two': return 'يومين';
    case 'few': return `${n} أيام`;
    case 'many': return `${n} يومًا`;
    default: return `${n} يوم`;
  }
}

// Countries.

export function normalizeCountry(text: string | undefined | null): string | undefined {
  let c = (text ?? '').trim().toUpperCase();
  if (c === 'UNITED STATES') c = 'US';
  else if (c === 'UNITED KINGDOM' || c === 'UK') c = 'GB';
  else c = c.slice(0, 2);
  return /^[A-Z]{2}$/.test(c) && c !== 'XX' ? c : undefined;
}

export function countryName(language: string, text: string | undefined | null): string {
  const lang = normalizeLanguage(language);
  const code = normalizeCountry(text);
  if (!code) return translate(lang, 'country.unknown');
  const key = `country.${code}`;
  const own = TABLES[lang][key];
  if (own !== undefined && (lang === 'en' || lang === 'zh-Hans' || own !== TABLES.en[key])) return own;
  try {
    const name = new Intl.DisplayNames([lang === 'zh-Hans' ? 'zh-Hans' : lang], { type: 'region' }).of(code);
    if (name && name !== code) return name;
  } catch {
    // fall through to the code
  }
  return code;
}

/** Flag element classes for a country, or undefined for the globe fallback. */
export const flagClass = (text: string | undefined | null): string | undefined => {
  const code = normalizeCountry(text);
  return code ? `fi fi-${code.toLowerCase()}` : undefined;
};
