import { describe, expect, it } from 'vitest';
import {
  autoLabel, displayName, favoriteServers, rowsWithin, firstFreeShared, listState, lockedDialogForm, nameServer, parseFavorites, protocolLabel, regroupFree, sectionsForFilter,
  suitsLanguage, toggleFavorite, viewMode,
} from '../src/lib/servers';
import { recoveryStrip, autoProgressKey, connectButton, elapsedSince, headingKey, progressKey, shield, timerText, toggleLineKey, vipEntryVisible } from '../src/lib/home';
import { parseInAppLink, messageAction } from '../src/lib/links';
import { cycleName, eligible, exhaustedCard, readShown, recordShown, reminderIdentity, reminderLevel, timerRuns, activeNodeKind } from '../src/lib/quota';

const ids = (sections: any[]) => sections.map((s) => [s.key, s.servers.map((n: any) => n.id)]);

describe('free filter regrouping', () => {
  const sections = [
    { key: 'free_shared_nodes', title: 'Free nodes', servers: [{ id: 'fs-1', category: 'free_shared', shared: true }] },
    { key: 'independent_nodes', title: 'Servers', servers: [
      { id: 'if-1', category: 'independent_free' }, { id: 'ip-1', category: 'independent_pro', tier: 'pro' }, { id: 'if-2', category: 'independent_free' },
      { id: 'io-1', category: 'other' }] },
    { key: 'legacy', title: 'Old', servers: [{ id: 'lg-1', locked: true }, { id: 'if-3', category: 'independent_free' }] },
    { key: 'dedicated_nodes', title: 'Mine', servers: [{ id: 'dn-1' }] },
  ];
  it.each([
    ['independent free servers lead the free group, which comes last; the rest of the VIP section joins legacy', sections,
      [['legacy', ['lg-1', 'ip-1', 'io-1']], ['dedicated_nodes', ['dn-1']], ['free_shared_nodes', ['if-1', 'if-2', 'if-3', 'fs-1']]]],
    ['without a legacy section one is made with an empty title', [sections[1]],
      [['legacy', ['ip-1', 'io-1']], ['free_shared_nodes', ['if-1', 'if-2']]]],
    ['empty sections are dropped', [{ key: 'x', servers: [{ id: 'if-9', category: 'independent_free' }] }],
      [['free_shared_nodes', ['if-9']]]],
  ])('%s', (_name, input, want) => expect(ids(regroupFree(input as any[]))).toEqual(want));

  it('recomputes hasUnlocked of a copied section and keeps the free-shared title', () => {
    const out = regroupFree(sections);
    expect(out.find((s) => s.key === 'legacy').hasUnlocked).toBe(true);
    expect(out.at(-1).title).toBe('Free nodes');
    const onlyLocked = regroupFree([{ key: 'legacy', title: 'Old', servers: [{ id: 'a', locked: true }, { id: 'b', category: 'independent_free' }] }]);
    expect(onlyLocked[0].hasUnlocked).toBe(false);
  });

  it.each([
    ['all', [['free_shared_nodes', ['fs-1']], ['independent_nodes', ['if-1', 'ip-1', 'if-2', 'io-1']], ['legacy', ['lg-1', 'if-3']]]],
    ['pro', [['independent_nodes', ['ip-1']]]],
    ['free', [['legacy', ['lg-1', 'io-1']], ['free_shared_nodes', ['if-1', 'if-2', 'if-3', 'fs-1']]]],
  ] as const)('filter %s (dedicated card shown)', (filter, want) => expect(ids(sectionsForFilter(sections, filter, true))).toEqual(want));
});

describe('view of a filter', () => {
  it.each([
    ['all', '', { content: 'sections', autoRow: true, quickConnect: true }],
    ['pro', '', { content: 'sections', autoRow: false, quickConnect: false }],
    ['favorites', '', { content: 'favorites', autoRow: false, quickConnect: false }],
    ['recent', ' ', { content: 'recent', autoRow: false, quickConnect: false }],
    ['all', 'tok', { content: 'search', autoRow: true, quickConnect: false }],
  ] as const)('%s with %j', (f, q, want) => expect(viewMode(f, q)).toEqual(want));

  it.each([
    [{ sections: [{ servers: [{ id: 'a' }] }] }, false, false, {}, 'list'],
    [{ sections: [], emptyConfirmed: true }, false, true, {}, 'empty'],
    [{ sections: [] }, false, true, {}, 'error'],
    [{ sections: [] }, true, true, {}, 'loading'],
    [{ sections: [] }, false, true, { phase: 'rebuilding', session: { isGuest: true } }, 'loading'],
    [{ sections: [] }, false, true, { phase: 'rebuilding', session: { isGuest: true }, nextRetryAt: 'x' }, 'error'],
  ])('list state %#', (list, loading, failed, st, want) => expect(listState(list, loading, failed, st)).toBe(want));
});

describe('favourites', () => {
  it.each([['["a",1,"b"]', ['a', 'b']], ['{"a":1}', []], ['not json', []], [null, []]])('stored %s', (raw, want) => expect(parseFavorites(raw)).toEqual(want));
  it('toggles at the end, and shared servers never show', () => {
    expect(toggleFavorite(['a'], 'b')).toEqual(['a', 'b']);
    expect(toggleFavorite(['a', 'b'], 'a')).toEqual(['b']);
    const list = { sections: [{ servers: [{ id: 'b' }, { id: 's', shared: true }, { id: 'a' }] }] };
    expect(favoriteServers(list, ['a', 's', 'b']).map((n) => n.id)).toEqual(['b', 'a']);
  });
});

describe('naming by script', () => {
  const arabic = 'طوكيو';
  it.each([
    // server, language, label, want
    [{ city: 'Tokyo', cityLocalized: '东京' }, 'zh-Hans', '日本', '东京，日本'],
    [{ city: 'Tokyo', cityLocalized: '东京' }, 'en', 'Japan', 'Tokyo, Japan'],
    [{ city: 'Tokyo', primaryText: arabic, name: 'Tokyo 1' }, 'en', 'Japan', 'Tokyo, Japan'],
    [{ city: 'Tokyo', primaryText: arabic, name: 'Tokyo 1' }, 'ar', 'اليابان', `${arabic}، اليابان`],
    [{ city: 'Tokyo', primaryText: arabic, name: 'Tokyo 1' }, 'fa', 'ژاپن', `${arabic}، ژاپن`],
    [{ city: 'Japan' }, 'en', 'Japan', 'Japan'],
    [{ primaryText: 'Only text' }, 'tr', '', 'Only text'],
    [{}, 'en', 'Japan', ''],
    [{ shared: true, primaryText: '日本免费', name: 'Free JP' }, 'en', 'Free', 'Free'],
    [{ shared: true, primaryText: '日本免费', name: 'Free JP' }, 'zh-Hans', '免费', '日本免费'],
    [{ shared: true, primaryText: '日本免费', name: 'Free JP' }, 'tr', '', '日本免费'],
  ])('%j in %s', (server, lang, label, want) => expect(nameServer(server, lang, label)).toBe(want));
  it.each([['東京', 'ja', false], ['东京', 'zh-Hans', true], ['تهران', 'fa', true], ['تهران', 'tr', false], ['İstanbul', 'en', true]])(
    '%s suits %s: %s', (text, lang, want) => expect(suitsLanguage(text, lang)).toBe(want));
});

describe('locked dialog and free nodes', () => {
  const pro = (id: string, extra = {}) => ({ id, name: id, tier: 'pro', locked: true, ...extra });
  const list = { sections: [
    { key: 'independent_nodes', servers: [pro('tokyo'), pro('osaka'), pro('seoul', { status: 'offline' }), { id: 'fu', tier: 'pro', locked: true, lockedReason: 'fair_use' }] },
    { key: 'dedicated_nodes', servers: [pro('mine')] },
    { key: 'free_shared_nodes', servers: [
      { id: 'f-off', shared: true, category: 'free_shared', status: 'offline' }, { id: 'f-ok', shared: true, category: 'free_shared', access: { allowed: true } }] },
  ] };
  it.each([
    [pro('tokyo'), undefined, { kind: 'named', node: 'tokyo', count: 2 }],
    [list.sections[0].servers[3], undefined, { kind: 'fairUse' }],
    [pro('mine'), 'dedicated_nodes', { kind: 'generic' }],
    [{ id: 'x', tier: 'pro', locked: true }, undefined, { kind: 'generic' }], // no name
  ])('%j', (server, section, want) => expect(lockedDialogForm(list, server, section)).toEqual(want));
  it('with fewer than 2 upgradable servers the generic form shows', () => {
    expect(lockedDialogForm({ sections: [{ servers: [pro('a')] }] }, pro('a'))).toEqual({ kind: 'generic' });
  });
  it('the first usable free shared server skips offline ones', () => expect(firstFreeShared(list)?.id).toBe('f-ok'));
  it.each([['', 'Zelmar Stealth'], ['WireGuard', 'WireGuard'], ['hysteria2', 'Hysteria2'], ['vless', 'Zelmar Stealth']])('protocol %s', (p, want) => expect(protocolLabel(p)).toBe(want));
});

describe('connect progress texts', () => {
  it.each([
    [0, false, 'ladder.progressStart'], [9, false, 'ladder.progressStart'], [10, false, 'ladder.progressSearch'], [29, false, 'ladder.progressSearch'],
    [30, false, 'ladder.progressBusy'], [45, false, 'ladder.progressBusy'], [5, true, 'ladder.progressBusy'], [119, true, 'ladder.progressBusy'],
    [120, false, 'ladder.progressLast'], [500, true, 'ladder.progressLast'],
  ])('%i s, soft notice %s', (sec, soft, want) => expect(autoProgressKey(sec, soft)).toBe(want));

  const now = Date.parse('2026-12-31T10:00:00Z');
  const at = (sec: number) => new Date(now - sec * 1000).toISOString();
  it.each([
    ['automatic run at 12 s', { shownState: 'connecting', autoOn: false, progress: { autoSelect: true, phase: 'connecting', startedAt: at(12) } }, 'ladder.progressSearch'],
    ['automatic mode, unreadable start', { shownState: 'connecting', autoOn: true, progress: { phase: 'probing', startedAt: 'garbage' } }, 'ladder.progressStart'],
    ['manual probing', { shownState: 'connecting', autoOn: false, progress: { phase: 'probing' } }, 'progress.probing'],
    ['failed automatic run falls to the phase', { shownState: 'connecting', autoOn: true, progress: { autoSelect: true, phase: 'failed' } }, undefined],
    ['not connecting', { shownState: 'connected', autoOn: true, progress: { phase: 'configuring' } }, 'progress.configuring'],
  ])('%s', (_n, input, want) => expect(progressKey({ ...input, nowMs: now } as any)).toBe(want));

  it.each([
    [{ autoSelect: true, pool: 'free_shared', phase: 'connecting', startedAt: at(31) }, false, true],
    [{ autoSelect: true, pool: 'free_shared', phase: 'connecting', startedAt: at(3), softNotice: 'busy' }, false, true],
    [{ autoSelect: true, pool: 'free_shared', phase: 'connecting', startedAt: at(3) }, false, false],
    [{ autoSelect: true, pool: 'independent', phase: 'connecting', startedAt: at(60) }, false, false],
    [{ autoSelect: true, pool: 'free_shared', phase: 'connecting', startedAt: at(60) }, true, false],
  ])('VIP entry %#', (progress, premium, want) =>
    expect(vipEntryVisible({ shownState: 'connecting', autoOn: true, progress, nowMs: now, premium })).toBe(want));

  it('elapsed time is 0 when the start is missing or in the future', () => {
    expect([elapsedSince(undefined, now), elapsedSince('', now), elapsedSince(at(-20), now), elapsedSince(at(75), now)]).toEqual([0, 0, 0, 75]);
  });
});

describe('home texts', () => {
  it.each([
    [{ recovering: true, ladder: { level: 'S2' } }, 'connected', 'recoveryLadder.switching'],
    [{ recovering: true, ladder: { level: 'S3' } }, 'connected', 'recoveryLadder.searching'],
    [{ recovering: true }, 'connected', 'connection.recovering'],
    [{}, 'connected', 'connection.protected'], [{}, 'failed', 'connection.failed'], [{}, 'weird', 'connection.unprotected'],
  ])('heading %#', (rec, state, want) => expect(headingKey(rec, state)).toBe(want));
  it.each([
    ['connected', true, undefined, 'home.disconnect'], ['connecting', false, 'ladder.progressBusy', 'ladder.progressBusy'],
    ['connected', false, undefined, 'home.tapDisconnect'], ['disconnected', false, undefined, 'home.tapConnect'],
  ])('line under the heading %#', (st, paused, progress, want) => expect(toggleLineKey(st, paused, progress)).toBe(want));
  it.each([
    ['connected', false, { cls: 'safe', title: 'home.protected', detail: 'home.encrypted', button: false }],
    ['connecting', false, { cls: 'pending', title: 'home.securing', detail: '- - -', button: false }],
    ['disconnected', true, { cls: 'pending', title: 'connection.killSwitchBlocking', detail: '- - -', button: true }],
    ['failed', false, { cls: 'danger', title: 'home.ipExposure', detail: 'status.disconnected', button: true }],
  ])('shield %s (blocking %s)', (st, block, want) => expect(shield(st, block)).toEqual(want));
  it('the connect button stays enabled while connecting, so a running connect can be stopped', () => {
    expect(connectButton({ shownState: 'connecting', bootReady: true, busy: true, paused: false })).toEqual({ label: 'home.disconnect', busy: true, disabled: false });
    expect(connectButton({ shownState: 'disconnecting', bootReady: true, busy: true, paused: false }).disabled).toBe(true);
    expect(connectButton({ shownState: 'disconnected', bootReady: false, busy: false, paused: false })).toEqual({ label: 'home.connect', busy: true, disabled: true });
  });
  it('the timer runs in the language numerals, left to right', () => {
    expect(timerText('en', 0, 3_723_000)).toBe('01:02:03');
    expect(timerText('fa', 0, 3_723_000)).toBe('۰۱:۰۲:۰۳');
  });
});

describe('in-app links', () => {
  it.each([
    ['zelmar://account', { to: 'account' }],
    ['ZELMAR://SUBSCRIPTION/fix-payment', { to: 'account' }],
    ['zelmar://subscription/', { to: 'account' }],
    ['zelmar://paywall?trigger=winback_d30', { to: 'paywall', trigger: 'winback_d30' }],
    ['zelmar://paywall?trigger=black_friday', { to: 'paywall', trigger: 'account' }],
    ['zelmar://paywall?trigger=WINBACK_D7', { to: 'paywall', trigger: 'account' }],
    ['zelmar://paywall', { to: 'paywall', trigger: 'account' }],
    ['zelmar://servers/jp', { to: 'home' }],
    ['zelmar://home/', { to: 'home' }],
    ['zelmar://messages/42', undefined],
    ['zelmar://checkout', undefined],
    ['zelmar://Growth/x', undefined],
    ['zelmar://account:8080', undefined],
    ['zelmar://account:', undefined],
    ['zelmar://user@account', undefined],
    ['zelmar://', undefined],
    ['zelmar:///account', undefined],
    ['zelmar://account#x', undefined],
    ['zelmar://acc ount', undefined],
    ['zelmar://account\\x', undefined],
    ['zelmar://account/%zz', undefined],
    ['zelmar://account?x=%zz', { to: 'account' }],
    ['https://zelmar.app/account', undefined],
    [42, undefined],
  ])('%s', (link, want) => expect(parseInAppLink(link)).toEqual(want));

  it.each([
    [{ ctaDeeplink: 'zelmar://account', ctaLabel: '  Open  ', deeplink: 'zelmar://home' }, { route: { to: 'account' }, label: 'Open' }],
    [{ ctaDeeplink: 'zelmar://messages', ctaLabel: 'Open', deeplink: 'zelmar://home' }, { route: { to: 'home' }, label: 'Default' }],
    [{ ctaDeeplink: 'zelmar://account', ctaLabel: '   ' }, { route: { to: 'account' }, label: 'Default' }],
    [{ deeplink: 'javascript:alert(1)' }, undefined],
  ])('message action %#', (m, want) => expect(messageAction(m, 'Default')).toEqual(want));
});

describe('quota reminders', () => {
  const ts = (used: number, extra = {}) => ({ trafficUsed: used, trafficLimit: 100, ...extra });
  const base = { premium: false, quotaFlag: true, trafficExceeded: false, connected: false, nodeKind: 'unknown' as const, shown: [] as (80 | 90)[] };
  it.each([
    ['79 % shows nothing', ts(79), {}, undefined],
    ['85 % shows 80', ts(85), {}, 80],
    ['85 % after 80 was shown shows nothing', ts(85), { shown: [80] }, undefined],
    ['92 % shows 90 even though 80 was shown', ts(92), { shown: [80] }, 90],
    ['92 % after 90 shows nothing', ts(92), { shown: [90] }, undefined],
    ['80 does not come after 90', ts(85), { shown: [90] }, undefined],
    ['connected to a shared node: none', ts(95), { connected: true, nodeKind: 'shared' }, undefined],
    ['connected to a metered node', ts(95), { connected: true, nodeKind: 'metered' }, 90],
    ['premium: none', ts(95), { premium: true }, undefined],
    ['quota flag off: none', ts(95), { quotaFlag: false }, undefined],
    ['traffic exceeded: none', ts(95), { trafficExceeded: true }, undefined],
    ['unlimited: none', ts(95, { isUnlimited: true }), {}, undefined],
    ['exhausted: none', ts(100, { isExhausted: true }), {}, undefined],
    ['no limit: none', ts(95, { trafficLimit: 0 }), {}, undefined],
    ['exact 90 % boundary', { trafficUsed: 9, trafficLimit: 10 }, {}, 90],
  ])('%s', (_n, t, over, want) => expect(reminderLevel({ ...base, ...over, trafficState: t } as any)).toBe(want));

  it('a new cycle id starts fresh, and the stored object never holds more than 4 cycles', () => {
    let shown = readShown(null);
    for (let i = 1; i <= 6; i++) shown = recordShown(shown, `cycle:${i}`, 80);
    shown = recordShown(shown, 'cycle:6', 90);
    expect(Object.keys(shown)).toEqual(['cycle:3', 'cycle:4', 'cycle:5', 'cycle:6']);
    expect(shown['cycle:6']).toEqual([80, 90]);
    expect(reminderLevel({ ...base, trafficState: ts(95), shown: shown['cycle:7'] ?? [] })).toBe(90);
  });

  it.each([
    ['{"cycle:a":[80,80,90,70],"month:2026-12":[90],"other":[80],"cycle:b":"x"}', { 'cycle:a': [80, 90], 'month:2026-12': [90] }],
    ['{"cycle:1":[],"cycle:2":[],"cycle:3":[],"cycle:4":[],"cycle:5":[80]}', { 'cycle:2': [], 'cycle:3': [], 'cycle:4': [], 'cycle:5': [80] }],
    ['[80]', {}], ['oops', {}], [null, {}],
  ])('reading %s', (raw, want) => expect(readShown(raw)).toEqual(want));

  it.each([
    [{ quotaCycleId: 'c-9' }, 'cycle:c-9'], [{ quotaCycleId: 12 }, 'cycle:12'], [{}, 'month:2027-01'], [undefined, 'month:2027-01'],
  ])('cycle of %j', (t, want) => expect(cycleName(t, new Date('2027-01-05T00:00:00Z'))).toBe(want));

  it.each([
    [{ bootState: 'ready', sessionState: { phase: 'ready' }, session: { isLoggedIn: true, userId: 'u1' }, profile: { id: 'u1' }, trafficFromSession: true }, 'u1'],
    [{ bootState: 'ready', sessionState: undefined, session: { isLoggedIn: true, deviceId: 'd1' }, profile: undefined, trafficFromSession: true }, 'd1'],
    [{ bootState: 'ready', sessionState: { phase: 'rebuilding' }, session: { isLoggedIn: true, userId: 'u1' }, profile: { id: 'u1' }, trafficFromSession: true }, undefined],
    [{ bootState: 'ready', sessionState: {}, session: { isLoggedIn: true, userId: 'u1' }, profile: { id: 'u2' }, trafficFromSession: true }, undefined],
    [{ bootState: 'booting', sessionState: {}, session: { isLoggedIn: true, userId: 'u1' }, profile: { id: 'u1' }, trafficFromSession: true }, undefined],
    [{ bootState: 'ready', sessionState: {}, session: { isLoggedIn: true, userId: 'u1' }, profile: { id: 'u1' }, trafficFromSession: false }, undefined],
  ])('identity %#', (input, want) => expect(reminderIdentity(input as any)).toBe(want));

  it('the traffic-state timer runs only connected to a metered node until 90 was shown', () => {
    const on = { connectionState: 'connected', nodeKind: 'metered' as const, scope: 'k', eligible: true, shown90: false };
    expect(timerRuns(on)).toBe(true);
    expect(timerRuns({ ...on, nodeKind: activeNodeKind({ category: 'free_shared' }) })).toBe(false);
    expect(timerRuns({ ...on, shown90: true })).toBe(false);
    expect(timerRuns({ ...on, connectionState: 'connecting' })).toBe(false);
    expect(activeNodeKind({ category: 'independent_pro' })).toBe('metered');
    expect(eligible({ trafficState: ts(1), premium: false, quotaFlag: true, trafficExceeded: false })).toBe(true);
  });

  it.each([
    [{ isExhausted: true }, 'disconnected', true], [{ trafficRemaining: 0 }, 'failed', true], [{ trafficRemaining: 5 }, 'disconnected', false],
    [{ isExhausted: true }, 'connected', false], [{ isExhausted: true, isUnlimited: true }, 'disconnected', false], [undefined, 'disconnected', false],
  ])('exhausted card %#', (t, state, want) => expect(exhaustedCard({ state, quotaFlag: true, premium: false, lifetime: false, trafficState: t })).toBe(want));
});

describe('rows drawn within a limit', () => {
  const g = (key: string, n: number) => ({ key, servers: Array.from({ length: n }, (_, i) => ({ id: `${key}-${i}` })) });
  it.each([
    [[g('a', 3), g('b', 2)], 10, [['a', 3, 3], ['b', 2, 2]], false],
    [[g('a', 3), g('b', 2)], 4, [['a', 3, 3], ['b', 1, 2]], true],
    [[g('a', 3), g('b', 2)], 3, [['a', 3, 3]], true],
    [[g('a', 0), g('b', 2)], 1, [['a', 0, 0], ['b', 1, 2]], true],
    [[g('a', 2)], 2, [['a', 2, 2]], false],
  ])('%#', (groups, limit, want, hidden) => {
    const out = rowsWithin(groups, limit);
    expect(out.groups.map((x) => [x.key, x.servers.length, x.total])).toEqual(want);
    expect(out.hidden).toBe(hidden);
  });
});

describe('server names', () => {
  it.each([
    [{ shortName: ' Tokyo ', name: 'Tokyo 1', id: 'n-1' }, 'Tokyo'],
    [{ name: '  ', fullName: '', city: 'Dubai', id: 'srv-internal-7' }, 'Dubai'],
    [{ name: '', country: 'Japan', countryCode: 'JP', id: 'n-2' }, 'Japan'],
    [{ id: 'n-3' }, ''],
  ])('a blank name never shows the internal id %#', (server, want) => expect(displayName(server)).toBe(want));
});

describe('route pill and network-recovery strip', () => {
  it.each([
    [false, 'connected', { shortName: 'Tokyo' }, ''],
    [true, 'connecting', undefined, 'Selecting the best route…'],
    [true, 'connected', { shortName: 'Tokyo' }, 'Automatic · \u2068Tokyo\u2069'],
    [true, 'connected', { shortName: 'خادم دبي 2' }, 'Automatic · \u2068خادم دبي 2\u2069'],
    [true, 'connected', undefined, 'Automatic'],
    [true, 'disconnected', { shortName: 'Tokyo' }, 'Automatic'],
  ])('auto %s, %s', (on, state, server, want) => expect(autoLabel('en', on, state, server)).toBe(want));

  it.each([
    ['idle', {}, false, 'disconnected', false, { visible: false, stopButton: false }],
    ['connected', {}, false, 'connected', false, { visible: true, stopButton: true }],
    ['busy', {}, false, 'disconnected', true, { visible: true, stopButton: true }],
    ['kill switch', { killSwitchBlocking: true }, false, 'disconnected', false, { visible: true, stopButton: true, blocking: true }],
    ['daemon unreachable', {}, true, 'disconnected', false, { visible: true, stopButton: true, unreachable: true }],
    ['sandbox hides the unreachable case', { sandboxPermission: 'x' }, true, 'disconnected', false, { visible: false, stopButton: false }],
    ['another VPN took over', { otherVpnTakeover: true }, false, 'disconnected', false, { visible: true, stopButton: false, takeover: true }],
  ])('%s', (_n, recovery, unavailable, state, busy, want) => {
    expect(recoveryStrip({ recovery, serviceUnavailable: unavailable, connectionState: state, busy })).toMatchObject(want);
  });
});
