// Rules of the server list shared by the servers and home screens: filters,
// the regrouping of the free filter, favourites, naming in the user's
// language, locks and the locked-server dialog, and the list state.
import { countryName, normalizeLanguage, translate } from './i18n';

import type { CurrentConnectionOutput, RecentServerOutput, ServerListOutput, ServerOutput, ServerSectionOutput, SessionStateOutput } from '../generated/records';

type Row = ServerOutput | undefined;
/** A list row, a recent-servers row or a route built from the connection record: what naming and the lock rules read. */
export type ServerLike = Partial<ServerOutput & RecentServerOutput>;
type Entry = ServerLike | undefined;
type Section = ServerSectionOutput;

export type ServerFilter = 'all' | 'pro' | 'free' | 'favorites' | 'recent';
export const FILTERS: ServerFilter[] = ['all', 'pro', 'free', 'favorites', 'recent'];

export const serversOf = (list: ServerListOutput | undefined): ServerOutput[] => (list?.sections ?? []).flatMap((s) => (Array.isArray(s?.servers) ? s.servers : []));
export const findServer = (list: ServerListOutput | undefined, id: string): Row => (id ? serversOf(list).find((n) => n?.id === id) : undefined);

export const isSharedServer = (n: Entry): boolean => n?.shared === true || n?.category === 'free_shared' || n?.sectionKey === 'free_shared_nodes';
export const isLockedRow = (n: Entry): boolean => n?.locked === true || n?.access?.allowed === false;
export const isFairUseLock = (n: Entry): boolean => n?.lockedReason === 'fair_use' || n?.access?.reason === 'fair_use';
/** A server's name; a blank one falls back to its city or country, never to the node's internal id. */
export const displayName = (n: Entry): string => {
  for (const v of [n?.shortName, n?.name, n?.fullName, n?.cityLocalized, n?.city, n?.country, n?.countryCode]) {
    if (typeof v === 'string' && v.trim()) return v.trim();
  }
  return '';
};
const usable = (n: Row) => !n?.locked && n?.access?.allowed !== false;

/** The sections the filter "free" shows: independent free servers join the free shared group, which comes last. */
export function regroupFree(sections: Section[], freeSharedTitle?: string): Section[] {
  const independentFree: ServerOutput[] = [];
  let shared: Section | undefined;
  let legacyExtra: ServerOutput[] = [];
  const out: Section[] = [];
  for (const section of sections ?? []) {
    const servers: ServerOutput[] = section?.servers ?? [];
    const kept = servers.filter((n) => { if (n?.category === 'independent_free') { independentFree.push(n); return false; } return true; });
    if (section?.key === 'free_shared_nodes') { shared = { ...section, servers: kept }; continue; }
    if (section?.key === 'independent_nodes') { legacyExtra = legacyExtra.concat(kept); continue; }
    out.push(kept.length === servers.length ? section : { ...section, servers: kept, hasUnlocked: kept.some(usable) });
  }
  if (legacyExtra.length) {
    const at = out.findIndex((s) => s?.key === 'legacy');
    if (at >= 0) {
      const servers = [...(out[at].servers ?? []), ...legacyExtra];
      out[at] = { ...out[at], servers, hasUnlocked: servers.some(usable) };
    } else out.push({ key: 'legacy', title: '', servers: legacyExtra, hasUnlocked: legacyExtra.some(usable) });
  }
  const freeServers = [...independentFree, ...(shared?.servers ?? [])];
  out.push({ ...(shared ?? {}), key: 'free_shared_nodes', title: shared?.title ?? freeSharedTitle ?? '', servers: freeServers, hasUnlocked: freeServers.some(usable) });
  return out.filter((s) => (s?.servers ?? []).length > 0);
}

/** Section content of the filters "all", "pro" and "free". */
export function sectionsForFilter(sections: Section[], filter: ServerFilter, dedicatedCardShown = false): Section[] {
  let out = (sections ?? []).map((s) => {
    const servers: ServerOutput[] = s?.servers ?? [];
    const kept = filter === 'pro' ? servers.filter((n) => n?.tier === 'pro') : filter === 'free' ? servers.filter((n) => n?.tier !== 'pro') : servers;
    return kept.length === servers.length ? s : { ...s, servers: kept };
  }).filter((s) => (s?.servers ?? []).length > 0);
  if (filter === 'free') out = regroupFree(out);
  if (dedicatedCardShown) out = out.filter((s) => s?.key !== 'dedicated_nodes');
  return out;
}

/** The title key (or text) of a group. */
export function groupTitle(section: Partial<Section> | undefined, t: (k: string) => string): string {
  switch (section?.key) {
    case 'free_shared_nodes': return t('servers.sectionFree');
    case 'independent_nodes': return t('servers.sectionVip');
    case 'dedicated_nodes': return t('dedicated.title');
    default: return section?.title || t('servers.sectionLegacy');
  }
}

export type ViewMode = { content: 'search' | 'favorites' | 'recent' | 'sections'; autoRow: boolean; quickConnect: boolean };

/** What the servers screen shows for a filter and a search text. */
export function viewMode(filter: ServerFilter, searchText: string): ViewMode {
  if (searchText.trim() !== '') return { content: 'search', autoRow: true, quickConnect: false };
  if (filter === 'favorites' || filter === 'recent') return { content: filter, autoRow: false, quickConnect: false };
  return { content: 'sections', autoRow: filter === 'all', quickConnect: filter === 'all' };
}

export type ListState = 'list' | 'empty' | 'error' | 'loading';

export function listState(list: ServerListOutput | undefined, loading: boolean, failed: boolean, sessionState: SessionStateOutput | undefined): ListState {
  if (serversOf(list).length > 0) return 'list';
  if (list?.emptyConfirmed) return 'empty';
  const guestRebuild = sessionState?.phase === 'rebuilding' && sessionState?.session?.isGuest && !sessionState?.nextRetryAt;
  if (failed && !loading && !guestRebuild) return 'error';
  return 'loading';
}

// Favourites.

export function parseFavorites(raw: string | null): string[] {
  try {
    const v = JSON.parse(raw ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
  } catch { return []; }
}

export const toggleFavorite = (list: string[], id: string): string[] => (list.includes(id) ? list.filter((x) => x !== id) : [...list, id]);

export const favoriteServers = (servers: ServerListOutput | undefined, favorites: string[]): ServerOutput[] =>
  serversOf(servers).filter((n) => !isSharedServer(n) && favorites.includes(n?.id));

// Naming in the user's language.

const ARABIC = /[\u0600-\u06FF\u0750-\u077F\u08A0-\u08FF\uFB50-\uFDFF\uFE70-\uFEFF]/;
const CJK = /[\u3400-\u9FFF]/;

/** A text suits a language unless it holds a script that language does not read. */
export function suitsLanguage(text: string, language: string): boolean {
  const l = normalizeLanguage(language);
  if (ARABIC.test(text) && l !== 'ar' && l !== 'fa') return false;
  if (CJK.test(text) && l !== 'zh-Hans') return false;
  return true;
}

const joiner = (language: string) => {
  const l = normalizeLanguage(language);
  return l === 'zh-Hans' ? '，' : l === 'ar' || l === 'fa' ? '، ' : ', ';
};

/** The line that names a server in the user's language, with a label (usually the country's name). */
export function nameServer(server: Entry, language: string, label: string): string {
  const primary: string = typeof server?.primaryText === 'string' ? server.primaryText : '';
  const primaryUsable = !!primary && primary !== server?.name && suitsLanguage(primary, language);
  if (isSharedServer(server)) return (primaryUsable ? primary : '') || label || primary || '';
  const localized: string = server?.cityLocalized || '';
  const place = (localized && suitsLanguage(localized, language) ? localized : '') || (primaryUsable ? primary : '') || server?.city || '';
  if (place) return label && label !== place ? `${place}${joiner(language)}${label}` : place;
  return primary || '';
}

/** The location line of a row: the server named with its country. */
export const locationLine = (server: Entry, language: string): string =>
  nameServer(server, language, countryName(language, server?.countryCode || server?.country));

/** The automatic-selection label. */
export function autoLabel(language: string, autoOn: boolean, state: string, server: Entry): string {
  if (!autoOn) return '';
  if (state === 'connecting') return translate(language, 'auto.selecting');
  // The name is isolated: one written in the other direction keeps its place.
  if (state === 'connected' && server) return `${translate(language, 'auto.label')} · \u2068${displayName(server)}\u2069`;
  return translate(language, 'auto.label');
}

/** The name of a recent-servers row. */
export const recentName = (row: RecentServerOutput | undefined, language: string): string =>
  row?.shared ? `${translate(language, 'servers.freeCountry')} · ${countryName(language, row?.countryCode)}` : (row?.shortName || row?.name || '');

export function recentSecondLine(row: Entry, language: string): string {
  if (row?.offline) return translate(language, 'servers.offline');
  return row?.shared ? countryName(language, row?.countryCode) : locationLine(row, language);
}

// Locks.

const upgradable = (n: Row) => n?.tier === 'pro' && !isSharedServer(n) && isLockedRow(n) && !isFairUseLock(n) && n?.status !== 'offline';

export type LockedForm = { kind: 'fairUse' } | { kind: 'named'; node: string; count: number } | { kind: 'generic' };

/** The form of the locked-server dialog for a server. */
export function lockedDialogForm(list: ServerListOutput | undefined, server: Row, sectionKey?: string): LockedForm {
  if (isFairUseLock(server)) return { kind: 'fairUse' };
  const outside = (list?.sections ?? []).filter((s) => s?.key !== 'dedicated_nodes').flatMap((s) => s?.servers ?? []);
  const count = outside.filter(upgradable).length;
  const key = sectionKey ?? server?.sectionKey;
  const name = server?.shortName || server?.name || server?.fullName;
  if (name && key !== 'dedicated_nodes' && upgradable(server) && count >= 2) return { kind: 'named', node: name, count };
  return { kind: 'generic' };
}

/** The first free shared server the use-free flow can connect to, section by section. */
export const firstFreeShared = (list: ServerListOutput | undefined): Row =>
  serversOf(list).find((n) => n?.shared === true && n?.category === 'free_shared' && !n?.locked && n?.access?.allowed !== false && n?.status !== 'offline');

// Presentation helpers shared with the home view.

export function protocolLabel(protocol: string | undefined): string {
  const p = (protocol ?? '').toLowerCase();
  if (p.includes('wireguard')) return 'WireGuard';
  if (p.includes('hysteria')) return 'Hysteria2';
  return 'Zelmar Stealth';
}

/** A route built from the current-connection record for a node the list lacks. */
export const routeFromConnection = (c: CurrentConnectionOutput | undefined): ServerLike => ({
  id: c?.nodeId, name: c?.name || c?.nodeId, country: c?.country, countryCode: c?.countryCode, city: c?.city, protocol: c?.protocol,
  category: c?.category, sectionKey: c?.sectionKey, shared: c?.category === 'free_shared' || c?.sectionKey === 'free_shared_nodes', access: { allowed: true },
});

/** How many rows the list draws at first, and how many more each time its end comes into view. */
export const FIRST_ROWS = 120;
export const MORE_ROWS = 240;

/**
 * The groups as far as `limit` rows reach, in order: a long list draws only
 * what can be seen soon, and a group past the limit is not drawn at all.
 * Each group keeps the count of all its rows; `hidden` tells that rows remain.
 */
export function rowsWithin<G extends { servers?: unknown[] }>(groups: G[], limit: number): { groups: (G & { total: number })[]; hidden: boolean } {
  const out: (G & { total: number })[] = [];
  let left = limit;
  let hidden = false;
  for (const g of groups) {
    const all = g.servers ?? [];
    if (left <= 0) {
      if (all.length > 0) hidden = true;
      continue;
    }
    const shown = all.slice(0, left);
    left -= shown.length;
    if (shown.length < all.length) hidden = true;
    out.push({ ...g, servers: shown, total: all.length });
  }
  return { groups: out, hidden };
}
