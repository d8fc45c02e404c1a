// The servers view: refresh, search, filters, the automatic-selection row,
// quick connect, sections, favourites, recent rows and the locked dialogs.
// The rules are lib/servers and lib/search; server texts are drawn as text.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { FrameController } from '../lib/frame';
import type { RecentServerOutput, ServerOutput, ServerSectionOutput } from '../generated/records';
import { buildIndex, search } from '../lib/search';
import {
  FILTERS, displayName, favoriteServers, findServer, groupTitle, isFairUseLock, isLockedRow, isSharedServer, listState, locationLine,
  lockedDialogForm, parseFavorites, recentName, recentSecondLine, rowsWithin, sectionsForFilter, toggleFavorite, viewMode, type ServerFilter,
  FIRST_ROWS, MORE_ROWS,
} from '../lib/servers';
import { formatLatency, formatNumber } from '../lib/i18n';
import { errorText } from '../lib/errors';
import { useFocusTrap, useStore, useTexts } from './context';
import { Dialog, Flag, HelpLink, LockIcon } from './parts';
import { DedicatedCardSlot } from './lazy';


const FILTER_KEYS: Record<ServerFilter, string> = {
  all: 'servers.filterAll', pro: 'servers.filterPro', free: 'servers.filterFree', favorites: 'servers.filterFavorites', recent: 'servers.filterRecent',
};

/**
 * The rows the list may draw: FIRST_ROWS at first, MORE_ROWS more whenever the
 * marker after the last drawn row comes near the view; back to the first
 * rows when what the list shows changes.
 */
function useRowLimit(resetKey: string) {
  const [limit, setLimit] = useState(FIRST_ROWS);
  useEffect(() => setLimit(FIRST_ROWS), [resetKey]);
  const marker = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = marker.current;
    if (!el || typeof IntersectionObserver === 'undefined') return undefined;
    const seen = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setLimit((l) => l + MORE_ROWS);
    }, { rootMargin: '600px 0px' });
    seen.observe(el);
    return () => seen.disconnect();
  });
  return { limit, marker };
}

/** Recent rows of the last identity, kept while the tab is left. */
let recentCache: { identity: string; rows: RecentServerOutput[] } | undefined;
/** The shared-only dialog shows once per run of the page. */
let sharedOnlyShown = false;

export function ServersView({ frame }: { frame: FrameController }) {
  const s = useStore(frame.store);
  const { t, language } = useTexts();
  const identity = `zelmar:${s.session?.userId || s.session?.deviceId || ''}`;
  const [filter, setFilter] = useState<ServerFilter>('all');
  const [query, setQuery] = useState('');
  const [settled, setSettled] = useState('');
  const [favorites, setFavorites] = useState<string[]>(() => parseFavorites(frame.storage.get('favoriteServers')));
  const [locked, setLocked] = useState<ServerOutput>();
  const [sharedOnly, setSharedOnly] = useState<ServerOutput>();
  const cached = recentCache?.identity === identity ? recentCache : undefined;
  const [recent, setRecent] = useState<RecentServerOutput[]>(cached?.rows ?? []);
  const [recentReady, setRecentReady] = useState(!!cached);
  const recentRequest = useRef(0);
  const tracked = useRef({ search: false, recent: false });
  const autoOn = s.mode === 'auto' && !!s.servers?.autoSelectAvailable;
  const selected = autoOn ? '' : s.selectedNodeId;
  const premium = !!s.profile?.isPremium;

  // Settle the search 150 ms after the last keystroke; an emptied box at once.
  useEffect(() => {
    if (query.trim() === '') { setSettled(''); return; }
    const h = setTimeout(() => setSettled(query), 150);
    return () => clearTimeout(h);
  }, [query]);
  useEffect(() => {
    if (settled.trim() && !tracked.current.search) { tracked.current.search = true; frame.backend.trackFeatureUse('server_search').catch(() => undefined); }
  }, [settled]);

  // Recent rows: now and every 3 seconds while the view is open.
  useEffect(() => {
    const c = recentCache?.identity === identity ? recentCache : undefined;
    setRecent(c?.rows ?? []);
    setRecentReady(!!c);
    let open = true;
    const ask = async () => {
      const n = ++recentRequest.current;
      try {
        const rows = await frame.backend.getRecentServers();
        if (!open || n !== recentRequest.current) return;
        const list = Array.isArray(rows) ? rows : [];
        recentCache = { identity, rows: list };
        setRecent(list);
        setRecentReady(true);
      } catch { /* the next round asks again */ }
    };
    void ask();
    const h = setInterval(() => void ask(), 3000);
    return () => { open = false; clearInterval(h); };
  }, [identity]);

  const sections: ServerSectionOutput[] = s.servers?.sections ?? [];
  const index = useMemo(() => buildIndex(sections), [sections]);
  const mode = viewMode(filter, settled);
  const state = listState(s.servers, s.serversLoading, s.serversFailed, s.sessionState);
  const guestRebuild = s.sessionState?.phase === 'rebuilding' && s.sessionState?.session?.isGuest && !s.sessionState?.nextRetryAt;
  const dedicatedCard = s.flags.dedicatedNodesEnabled === true && filter === 'all' && !settled;

  useEffect(() => {
    if (filter === 'recent' && recent.length > 0 && mode.content === 'recent' && !tracked.current.recent) {
      tracked.current.recent = true;
      frame.backend.trackFeatureUse('recent_list').catch(() => undefined);
    }
  }, [filter, recent.length, mode.content]);

  const selectRow = (n: ServerOutput) => {
    if (isLockedRow(n)) {
      if (isFairUseLock(n)) frame.control.store.set({ fairUseOpen: true }); else setLocked(n);
      return;
    }
    if (isSharedServer(n) && n?.access?.upgradePrompt && !sharedOnlyShown) { sharedOnlyShown = true; setSharedOnly(n); return; }
    doSelect(n);
  };
  const doSelect = (n: ServerOutput) => {
    frame.store.set({ mode: 'manual', selectedNodeId: n.id });
    frame.backend.setConnectionMode('manual', n.id).catch(() => undefined);
    if (isSharedServer(n)) frame.storage.remove('lastSelectedServerId'); else frame.storage.set('lastSelectedServerId', n.id);
    frame.selectTab('home');
  };
  const chooseAuto = async () => {
    try { await frame.backend.setConnectionMode('auto', ''); } catch { return; }
    frame.store.set({ mode: 'auto' });
    frame.selectTab('home');
  };
  const upgrade = () => frame.openPaywall('default', 'servers_upgrade');
  const star = (id: string) => {
    const next = toggleFavorite(favorites, id);
    setFavorites(next);
    frame.storage.set('favoriteServers', JSON.stringify(next));
  };
  const clearRecent = async () => {
    recentRequest.current++;
    try {
      await frame.backend.clearRecentServers();
      setRecent([]);
      recentCache = { identity, rows: [] };
    } catch (e) { frame.showToast(errorText(e, t)); }
  };
  const recentConnect = (row: RecentServerOutput) => {
    if (s.connectBusy) return;
    frame.selectTab('home');
    void frame.control.connect({ recent: row });
  };

  const rowProps = { language, t, selected, favorites, onSelect: selectRow, onStar: star };
  const { limit, marker } = useRowLimit(`${filter}|${mode.content}|${settled}`);
  const more = <div class="moreRows" ref={marker} aria-hidden="true" />;
  let content;
  if (state !== 'list') {
    content = state === 'loading' ? <Empty title={t('servers.emptyLoadingTitle')} body={t('servers.emptyLoadingBody')} />
      : state === 'error' ? <Empty title={s.notice ? t(`network.${s.notice.code}.title`) : t('error.generic')} body={s.notice ? t(`network.${s.notice.code}.body`) : ''}
        action={{ label: t('common.retry'), run: () => void frame.loadServers(true, false, 'pull_refresh') }} />
        : <Empty title={t('servers.emptyTitle')} action={{ label: t('servers.refresh'), run: () => void frame.loadServers(true, false, 'pull_refresh') }} />;
  } else if (mode.content === 'search') {
    const hits = search(index, settled, 'all');
    content = hits.length === 0 ? <Empty title={t('servers.emptySearchTitle')} body={t('servers.emptySearchBody')} /> : (<>
      <Group title={t('servers.searchResults')} count={hits.length} language={language}>
        {hits.slice(0, limit).map((h) => <ServerRow key={h.entry.server.id} server={h.entry.server} badge={t(isSharedServer(h.entry.server) ? 'servers.sectionFree' : 'servers.sectionVip')} {...rowProps} />)}
      </Group>
      {hits.length > limit && more}
    </>);
  } else if (mode.content === 'favorites') {
    const favs = favoriteServers(s.servers, favorites);
    content = favs.length === 0 ? <Empty title={t('servers.emptyFavorites')} /> : (
      <Group title={t('servers.favorites')} count={favs.length} language={language}>{favs.map((n) => <ServerRow key={n.id} server={n} {...rowProps} />)}</Group>
    );
  } else if (mode.content === 'recent') {
    content = recent.length === 0 ? (recentReady ? <Empty title={t('servers.emptyRecent')} /> : null) : (
      <section class="serverGroup recentServers">
        <header class="groupHeader"><span>{t('servers.recent')}</span><button class="textButton" onClick={() => void clearRecent()}>{t('servers.clearRecent')}</button></header>
        {recent.map((r) => (
          <div key={r.key} class={`serverRow${r.locked ? ' locked' : ''}${r.offline ? ' offline' : ''}${r.connected ? ' selected' : ''}`}>
            <button class="rowMain" onClick={() => (r.locked && !r.offline ? upgrade() : recentConnect(r))}>
              <Flag country={r.countryCode ?? ''} />
              <span class="rowText"><span class="rowName" dir="auto">{recentName(r, language)}</span><span class="rowLine" dir="auto">{recentSecondLine(r, language)}</span></span>
              {r.connected && <span class="rowBadge">{t('servers.recentConnected')}</span>}
              {r.locked && <span class="lockGlyph" role="img" aria-label={t('servers.upgradeTitle')}><LockIcon /></span>}
            </button>
          </div>
        ))}
      </section>
    );
  } else {
    const groups = sectionsForFilter(sections, filter, dedicatedCard);
    const any = groups.some((g) => (g.servers ?? []).length > 0);
    const drawn = rowsWithin(groups, limit);
    content = !any ? (s.notice ? <Empty title={t(`network.${s.notice.code}.title`)} body={t(`network.${s.notice.code}.body`)} />
      : <Empty title={t('servers.emptyLoadingTitle')} body={t('servers.emptyLoadingBody')} article={51} frame={frame} />)
      : (<>
        {drawn.groups.map((g) => (
          <Group key={g.key || g.title} title={groupTitle(g, t)} count={g.total} language={language} sectionKey={g.key}>
            {g.servers.map((n) => <ServerRow key={n.id} server={n} {...rowProps} />)}
          </Group>
        ))}
        {drawn.hidden && more}
      </>);
  }

  const quick = findServer(s.servers, s.servers?.quickConnect?.nodeId ?? '');
  return (
    <section class={`serversView${s.servers?.stale && state === 'list' ? ' stale' : ''}`} data-filter={filter}>
      <div class="serversTop">
        <input class="searchBox" type="search" value={query} placeholder={t('servers.search')} aria-label={t('servers.search')}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        {query && <button class="clearSearch" aria-label={t('servers.clearSearch')} onClick={() => setQuery('')}>×</button>}
        <button class="secondary refresh" disabled={s.serversLoading} aria-busy={s.serversLoading}
          onClick={() => void frame.loadServers(true, false, 'pull_refresh')}>{t('servers.refresh')}</button>
      </div>
      {s.servers?.refreshFailed && state === 'list' && !guestRebuild && (
        <div class="strip updateFailed"><span>{t('servers.updateFailed')}</span>
          <button class="secondary" onClick={() => void frame.loadServers(true, false, 'pull_refresh')}>{t('common.retry')}</button></div>
      )}
      <nav class="filterTabs" role="tablist">
        {FILTERS.map((f) => (
          <button key={f} role="tab" aria-selected={filter === f} class={`filterTab${filter === f ? ' active' : ''}`} data-filter={f} onClick={() => setFilter(f)}>{t(FILTER_KEYS[f])}</button>
        ))}
      </nav>
      {dedicatedCard && <DedicatedCardSlot frame={frame} />}
      {mode.autoRow && s.servers?.autoSelectAvailable && (
        <button class={`autoRow${autoOn ? ' selected' : ''}`} aria-pressed={autoOn} onClick={() => void chooseAuto()}>
          <span class="autoDot" aria-hidden="true" />
          <span class="rowText"><span class="rowName">{t('auto.recommended')}</span><span class="rowLine">{t('auto.subtitle')}</span></span>
          {autoOn && <span class="check" aria-hidden="true">✓</span>}
        </button>
      )}
      {mode.quickConnect && quick && (
        <section class="quickConnect">
          <h3 class="groupHeader">{t('servers.quickConnect')}</h3>
          <button class="bestLocation" onClick={() => selectRow(quick)}>
            <Flag country={quick.countryCode || quick.country || ''} />
            <span class="rowText"><span class="rowName">{t('servers.bestLocation')}</span><span class="rowLine" dir="auto">{displayName(quick)}</span></span>
            {quick.latency && <span class="latency">{formatLatency(language, String(quick.latency).replace(/ms$/, ''))}</span>}
          </button>
        </section>
      )}
      <div class="serverContent">{content}</div>
      {locked && <LockedDialog frame={frame} server={locked} premium={premium} onClose={() => setLocked(undefined)} onUpgrade={upgrade}
        onUseFree={() => { setFilter('free'); void frame.control.useFree(); }} />}
      {sharedOnly && (
        <Dialog onClose={() => setSharedOnly(undefined)} cls="sharedOnlyDialog">
          <h2>{t('servers.sharedOnlyTitle')}</h2>
          <p>{t('servers.sharedOnlyBody')}</p>
          <button class="primary" onClick={() => { setSharedOnly(undefined); frame.openPaywall('trafficExhausted', 'shared_only'); }}>{t('servers.upgradeAction')}</button>
          <button class="secondary" onClick={() => { const n = sharedOnly; setSharedOnly(undefined); doSelect(n); }}>{t('servers.continueFree')}</button>
        </Dialog>
      )}
    </section>
  );
}

function Group({ title, count, language, sectionKey, children }: { title: string; count: number; language: string; sectionKey?: string; children: preact.ComponentChildren }) {
  return (
    <section class="serverGroup" data-section={sectionKey}>
      <header class="groupHeader"><span>{title}</span><span class="count">{formatNumber(language, count)}</span></header>
      {children}
    </section>
  );
}

interface RowProps {
  server: ServerOutput; badge?: string; language: string; t: (k: string, p?: Record<string, string | number>) => string; selected: string; favorites: string[];
  onSelect: (n: ServerOutput) => void; onStar: (id: string) => void;
}

function ServerRow({ server: n, badge, language, t, selected, favorites, onSelect, onStar }: RowProps) {
  const locked = isLockedRow(n);
  const shared = isSharedServer(n);
  const fav = favorites.includes(n.id);
  const tier = shared ? t('servers.sharedBadge') : n.tier === 'pro' ? t('servers.filterPro') : t('servers.filterFree');
  return (
    <div class={`serverRow${locked ? ' locked' : ''}${n.status === 'offline' ? ' offline' : ''}${selected === n.id ? ' selected' : ''}`}
      data-node-id={n.id} data-server-id={n.serverId || n.id}>
      <button class="rowMain" onClick={() => onSelect(n)}>
        <Flag country={n.countryCode || n.country || ''} />
        <span class="rowText"><span class="rowName" dir="auto">{displayName(n)}</span><span class="rowLine" dir="auto">{locationLine(n, language)}</span></span>
        {badge && <span class="rowBadge">{badge}</span>}
        {typeof n.latency === 'string' && /^\d+ms$/.test(n.latency) && <span class="latency">{formatLatency(language, n.latency.slice(0, -2))}</span>}
        <span class={`tierBadge${n.tier === 'pro' && !shared ? ' pro' : ''}`}>{tier}</span>
      </button>
      {shared ? <span class="starSpacer" aria-hidden="true" />
        : <button class={`star${fav ? ' on' : ''}`} aria-label={t('servers.favorites')} aria-pressed={fav} onClick={() => onStar(n.id)}>{fav ? '★' : '☆'}</button>}
      <span class="rowEnd" aria-hidden="true">{locked ? <LockIcon /> : selected === n.id ? '✓' : ''}</span>
    </div>
  );
}

function Empty({ title, body, action, article, frame }: { title: string; body?: string; action?: { label: string; run: () => void }; article?: number; frame?: FrameController }) {
  return (
    <div class="emptyState">
      <strong>{title}</strong>
      {body && <p class="secondaryLine">{body}</p>}
      {article && frame && <HelpLink article={article} backend={frame.backend} />}
      {action && <button class="secondary" onClick={action.run}>{action.label}</button>}
    </div>
  );
}

function LockedDialog({ frame, server, premium, onClose, onUpgrade, onUseFree }: {
  frame: FrameController; server: ServerOutput; premium: boolean; onClose: () => void; onUpgrade: () => void; onUseFree: () => void;
}) {
  const { t } = useTexts();
  const s = frame.state;
  const form = lockedDialogForm(s.servers, server);
  const freeShared = s.servers?.freeSharedNodesEnabled === true || s.flags.freeSharedNodesEnabled === true;
  return (
    <Dialog onClose={onClose} cls="lockedDialog">
      {form.kind === 'named' ? (
        <>
          <div class="dialogFlag"><Flag country={server.countryCode || server.country || ''} /></div>
          <h2>{t('servers.lockedTitleNamed', { node: form.node })}</h2>
          <p>{t('servers.lockedBodyCount', { count: form.count })}</p>
        </>
      ) : (
        <>
          <h2>{t('servers.upgradeTitle')}</h2>
          <p>{t('servers.upgradeBody')}</p>
        </>
      )}
      <HelpLink article={49} backend={frame.backend} />
      <button class="primary" data-autofocus onClick={() => { onClose(); onUpgrade(); }}>{t('servers.upgradeAction')}</button>
      {!premium && freeShared && <button class="secondary" onClick={() => { onClose(); onUseFree(); }}>{t('ladder.fairUseUseFree')}</button>}
      <button class="secondary" onClick={onClose}>{t('common.ok')}</button>
    </Dialog>
  );
}
