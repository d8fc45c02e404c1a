// Browser scenarios of the home and servers screens and the connect dialogs.
import assert from 'node:assert/strict';

export const screenServers = {
  sections: [
    { key: 'independent_nodes', title: 'Servers', hasUnlocked: true, servers: [
      { id: 'jp-1', name: 'Tokyo 1', shortName: 'Tokyo', city: 'Tokyo', cityLocalized: '东京', countryCode: 'JP', tier: 'pro', category: 'independent_pro', latency: '38ms', protocol: 'vless', access: { allowed: true } },
      { id: 'jp-2', name: 'Osaka 1', shortName: 'Osaka', city: 'Osaka', cityLocalized: '大阪', countryCode: 'JP', tier: 'pro', category: 'independent_pro', latency: '44ms', locked: true, access: { allowed: false, reason: 'locked' } },
      { id: 'gb-1', name: 'London 1', shortName: 'London', city: 'London', cityLocalized: '伦敦', countryCode: 'GB', tier: 'pro', category: 'independent_pro', latency: '120ms', locked: true, access: { allowed: false } },
      { id: 'de-1', name: 'Frankfurt 1', shortName: 'Frankfurt', city: 'Frankfurt', cityLocalized: '法兰克福', countryCode: 'DE', tier: 'free', category: 'independent_free', latency: '61ms', protocol: 'wireguard', access: { allowed: true } },
      { id: 'nl-1', name: 'Amsterdam 1', shortName: 'Amsterdam', city: 'Amsterdam', cityLocalized: '阿姆斯特丹', countryCode: 'NL', tier: 'free', category: 'independent_free', latency: '58ms', access: { allowed: true } },
      { id: 'us-1', name: 'New York 1', shortName: 'New York', city: 'New York', cityLocalized: '纽约', countryCode: 'US', tier: 'pro', category: 'independent_pro', latency: '170ms', primaryText: 'نيويورك', access: { allowed: true } },
    ] },
    { key: 'free_shared_nodes', title: '免费节点', hasUnlocked: true, servers: [
      { id: 'free-jp', name: 'Free Japan', countryCode: 'JP', shared: true, category: 'free_shared', tier: 'free', latency: '90ms', access: { allowed: true } },
      { id: 'free-de', name: 'Free Germany', countryCode: 'DE', shared: true, category: 'free_shared', tier: 'free', latency: '75ms', access: { allowed: true } },
    ] },
  ],
  quickConnect: { nodeId: 'jp-1' }, autoSelectAvailable: true, freeSharedNodesEnabled: true,
};

export function addScreenScenarios({ scenario, open, base, bootState, shot }) {
  const screens = (over = {}) => base({ LoadServersFrom: screenServers, GetConnectionMode: { mode: 'manual', nodeId: 'jp-1' }, ...over });

  scenario('home disconnected', async (browser) => {
    const s = await open(browser, screens());
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.powerControl.disconnected');
      assert.equal(await s.page.textContent('.stateHeading'), 'Not protected');
      assert.equal(await s.page.getAttribute('.powerControl', 'aria-label'), 'Connect');
      assert.equal(await s.page.textContent('.serverCard .cardText strong'), 'Tokyo');
      assert.equal(await s.page.textContent('.serverCard .secondaryLine'), 'Tokyo, Japan');
      assert.equal(await s.page.textContent('.routePill'), 'Choose route');
      assert.equal(await s.page.locator('.recoveryStrip').count(), 0);
      assert.deepEqual(s.errors, []);
      await shot(s.page, 'home-disconnected');
    } finally { await s.close(); }
  });

  scenario('home connecting with the progress text', async (browser) => {
    const startedAt = new Date(Date.now() - 12_000).toISOString();
    const s = await open(browser, screens({
      GetConnectionMode: { mode: 'auto', nodeId: '' },
      ConnectAuto: { $hang: true },
      GetConnectProgress: { phase: 'connecting', autoSelect: true, pool: 'free_shared', startedAt },
    }));
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.powerControl');
      await s.page.waitForSelector('.powerControl.connecting');
      await s.page.waitForFunction(() => document.querySelector('.stateLine')?.textContent === 'Finding an available route for you…');
      assert.equal(await s.page.textContent('.stateHeading'), 'Connecting…');
      assert.equal(await s.page.textContent('.routePill'), 'Selecting the best route…');
      assert.equal(await s.page.getAttribute('.powerControl', 'aria-label'), 'Disconnect');
      assert.equal(await s.page.isEnabled('.powerControl'), true, 'a running connect can be stopped');
      assert.ok(s.standin.calls.some((c) => c.name === 'ConnectAuto' && c.args[0] === 'list'));
      await shot(s.page, 'home-connecting');
    } finally { await s.close(); }
  });

  scenario('home connected with the timer', async (browser) => {
    const s = await open(browser, screens({
      GetConnectionState: 'connected',
      GetCurrentConnection: { nodeId: 'de-1', autoSelect: false, category: 'independent_free' },
    }));
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.powerControl.connected');
      const first = await s.page.textContent('.connTimer');
      assert.match(first, /^00:00:0\d$/);
      await s.page.waitForFunction((t) => document.querySelector('.connTimer')?.textContent !== t, first);
      assert.equal(await s.page.textContent('.stateHeading'), 'Protected');
      assert.equal(await s.page.textContent('.stateLine'), 'WireGuard');
      assert.equal(await s.page.textContent('.serverCard .cardText strong'), 'Frankfurt');
      assert.equal(await s.page.getAttribute('.shieldCard', 'class'), 'card shieldCard safe');
      await s.page.waitForSelector('.recoveryStrip');
      await shot(s.page, 'home-connected');
    } finally { await s.close(); }
  });

  scenario('home exhausted card', async (browser) => {
    const s = await open(browser, screens({
      RestoreSession: { isLoggedIn: true, userId: 'u1', isGuest: false },
      GetTrafficState: { isUnlimited: false, isExhausted: true, trafficUsed: 1_000_000_000, trafficLimit: 1_000_000_000, trafficRemaining: 0 },
      SetConnectionMode: null,
      ConnectAuto: { $hang: true },
    }));
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.exhaustedCard');
      assert.equal(await s.page.textContent('.exhaustedCard h2'), 'Shared nodes only');
      assert.deepEqual(await s.page.$$eval('.exhaustedCard button', (b) => b.map((x) => x.textContent)), ['Keep using free routes', 'Upgrade to VIP']);
      assert.equal(await s.page.getAttribute('.exhaustedCard .helpLink', 'href'), 'https://help.zelmar.app/a/61/');
      await shot(s.page, 'home-exhausted');
      await s.page.click('.exhaustedCard button.secondary');
      await s.page.waitForFunction(() => true);
      await s.page.waitForSelector('.powerControl.connecting');
      assert.ok(s.standin.calls.some((c) => c.name === 'SetConnectionMode' && c.args[0] === 'auto'));
    } finally { await s.close(); }
  });

  scenario('servers: all, free, and a search for "japn"', async (browser) => {
    const s = await open(browser, screens({ GetRecentServers: [], TrackFeatureUse: null, SetConnectionMode: null }), '#servers');
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.serversView .serverRow');
      const groups = () => s.page.$$eval('.serverGroup .groupHeader span:first-child', (h) => h.map((x) => x.textContent));
      assert.deepEqual(await groups(), ['VIP', 'Free']);
      assert.equal(await s.page.locator('.autoRow').count(), 1);
      assert.equal(await s.page.locator('.quickConnect .bestLocation').count(), 1);
      assert.equal(await s.page.locator('.serverRow[data-node-id="free-jp"] .star').count(), 0, 'shared servers have no star');
      assert.equal(await s.page.textContent('.serverRow[data-node-id="us-1"] .rowLine'), 'New York, United States', 'an Arabic primary text is not used in English');
      await shot(s.page, 'servers-all');
      await s.page.click('.filterTab[data-filter="free"]');
      await s.page.waitForSelector('.serversView[data-filter="free"]');
      assert.deepEqual(await groups(), ['Free']);
      assert.deepEqual(await s.page.$$eval('.serverGroup .serverRow', (r) => r.map((x) => x.getAttribute('data-node-id'))), ['de-1', 'nl-1', 'free-jp', 'free-de']);
      await shot(s.page, 'servers-free');
      await s.page.click('.filterTab[data-filter="all"]');
      await s.page.fill('.searchBox', 'japn');
      await s.page.waitForFunction(() => document.querySelector('.serverGroup .groupHeader span')?.textContent === 'Search results');
      assert.deepEqual(await s.page.$$eval('.serverGroup .serverRow', (r) => r.map((x) => x.getAttribute('data-node-id'))), ['jp-1', 'jp-2', 'free-jp']);
      assert.equal(await s.page.locator('.quickConnect').count(), 0);
      await s.page.waitForFunction(() => true);
      assert.ok(s.standin.calls.some((c) => c.name === 'TrackFeatureUse' && c.args[0] === 'server_search'));
      await shot(s.page, 'servers-search-japn');
      await s.page.fill('.searchBox', 'dongjing');
      await s.page.waitForFunction(() => document.querySelectorAll('.serverGroup .serverRow').length === 1);
      assert.equal(await s.page.getAttribute('.serverGroup .serverRow', 'data-node-id'), 'jp-1');
      // Selecting never connects: it switches to the home tab.
      await s.page.click('.serverRow[data-node-id="jp-1"] .rowMain');
      await s.page.waitForSelector('.tabView[data-view="home"]');
      assert.equal(s.standin.calls.filter((c) => c.name === 'ConnectNode' || c.name === 'ConnectAuto').length, 0);
    } finally { await s.close(); }
  });

  scenario('servers: the locked-server dialog', async (browser) => {
    const s = await open(browser, screens({ GetRecentServers: [], TrackFeatureUse: null }), '#servers');
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.serverRow[data-node-id="jp-2"] .rowMain');
      await s.page.waitForSelector('.lockedDialog');
      assert.equal(await s.page.textContent('.lockedDialog h2'), 'Osaka needs VIP');
      assert.equal(await s.page.textContent('.lockedDialog p'), '2 more VIP locations');
      assert.deepEqual(await s.page.$$eval('.lockedDialog button', (b) => b.map((x) => x.textContent)), ['Upgrade', 'Keep using free routes', 'OK']);
      await shot(s.page, 'servers-locked-dialog');
      await s.page.keyboard.press('Escape');
      await s.page.waitForSelector('.lockedDialog', { state: 'detached' });
    } finally { await s.close(); }
  });

  scenario('connection-failed overlay and the auto-select prompt', async (browser) => {
    let prompt = false;
    const s = await open(browser, screens({
      ConnectNode: { $error: { kind: 'probe_failed', message: 'probe failed', triedNodes: 3 } },
      GetConnectProgress: () => (prompt ? { phase: 'failed', promptAutoSelect: true, pool: 'independent' } : { phase: 'idle' }),
      RespondAutoSelectPrompt: null,
      TrackFeatureUse: null,
    }));
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.powerControl');
      await s.page.waitForSelector('.connectFailed');
      assert.equal(await s.page.textContent('.connectFailed h2'), 'Connection failed');
      assert.match(await s.page.textContent('.connectFailed p'), /Tried 3 node\(s\)/);
      assert.equal(await s.page.evaluate(() => document.activeElement?.textContent), 'Try again');
      await shot(s.page, 'connection-failed');
      await s.page.click('.connectFailed button.secondary');
      await s.page.waitForSelector('.connectFailed', { state: 'detached' });
      prompt = true;
      await s.page.waitForSelector('.connectFailed.autoPrompt');
      assert.equal(await s.page.textContent('.autoPrompt h2'), 'Unstable connection');
      assert.deepEqual(await s.page.$$eval('.autoPrompt button', (b) => b.map((x) => x.textContent)), ['Turn on automatic selection', 'Upgrade to VIP', 'Cancel']);
      await shot(s.page, 'auto-select-prompt');
      prompt = false;
      await s.page.click('.autoPrompt button:has-text("Cancel")');
      await s.page.waitForSelector('.autoPrompt', { state: 'detached' });
      assert.ok(s.standin.calls.some((c) => c.name === 'RespondAutoSelectPrompt' && c.args[0] === false));
    } finally { await s.close(); }
  });

  scenario('home in Arabic, right to left', async (browser) => {
    const s = await open(browser, screens({
      GetDesktopSettings: { language: 'ar' },
      GetConnectionState: 'connected',
      GetCurrentConnection: { nodeId: 'us-1', autoSelect: false, category: 'independent_pro' },
    }));
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.powerControl.connected');
      assert.equal(await s.page.getAttribute('.frame', 'dir'), 'rtl');
      assert.equal(await s.page.getAttribute('.connTimer', 'dir'), 'ltr');
      await s.page.waitForFunction(() => document.querySelector('.serverCard .cardText strong')?.textContent === 'New York');
      // The Arabic primary text suits Arabic, joined with the Arabic comma.
      assert.match(await s.page.textContent('.serverCard .secondaryLine'), /^نيويورك، /);
      const box = await s.page.locator('.serverCard .fi').boundingBox();
      const card = await s.page.locator('.serverCard').boundingBox();
      assert.ok(box.x > card.x + card.width / 2, 'the flag sits on the right in a right-to-left layout');
      await shot(s.page, 'home-ar');
    } finally { await s.close(); }
  });

  scenario('servers: recent rows and clearing them', async (browser) => {
    let cleared = false;
    const rows = [
      { key: 'r-jp', nodeId: 'jp-1', name: 'Tokyo 1', shortName: 'Tokyo', city: 'Tokyo', countryCode: 'JP', connected: true },
      { key: 'r-free', nodeId: 'free-jp', countryCode: 'JP', shared: true },
      { key: 'r-gb', nodeId: 'gb-1', shortName: 'London', city: 'London', countryCode: 'GB', locked: true },
      { key: 'r-nl', nodeId: 'nl-1', shortName: 'Amsterdam', countryCode: 'NL', offline: true },
    ];
    const s = await open(browser, screens({
      GetRecentServers: () => (cleared ? [] : rows), ClearRecentServers: () => { cleared = true; return null; }, TrackFeatureUse: null,
    }), '#servers');
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.filterTab[data-filter="recent"]');
      await s.page.waitForSelector('.recentServers .serverRow');
      assert.deepEqual(await s.page.$$eval('.recentServers .rowName', (r) => r.map((x) => x.textContent)), ['Tokyo', 'Free · Japan', 'London', 'Amsterdam']);
      assert.equal(await s.page.textContent('.recentServers .serverRow.offline .rowLine'), 'Offline');
      assert.equal(await s.page.locator('.recentServers .serverRow.selected').count(), 1);
      await s.page.waitForFunction(() => true);
      assert.ok(s.standin.calls.some((c) => c.name === 'TrackFeatureUse' && c.args[0] === 'recent_list'));
      await shot(s.page, 'servers-recent');
      await s.page.click('.recentServers .groupHeader button');
      await s.page.waitForSelector('.emptyState');
      assert.equal(await s.page.textContent('.emptyState strong'), 'No recent servers');
    } finally { await s.close(); }
  });

  scenario('servers in Arabic, right to left', async (browser) => {
    const s = await open(browser, screens({ GetDesktopSettings: { language: 'ar' }, GetRecentServers: [], TrackFeatureUse: null }), '#servers');
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.serversView .serverRow');
      await s.page.fill('.searchBox', 'نيويورك');
      await s.page.waitForFunction(() => document.querySelectorAll('.serverGroup .serverRow').length === 1);
      assert.equal(await s.page.getAttribute('.serverGroup .serverRow', 'data-node-id'), 'us-1');
      await s.page.fill('.searchBox', '');
      await s.page.waitForFunction(() => document.querySelectorAll('.serverGroup').length === 2);
      await shot(s.page, 'servers-ar');
    } finally { await s.close(); }
  });

  scenario('server names are rendered as text', async (browser) => {
    const evil = '<img src=x onerror="window.__pwned=1"><b>Tokyo</b>';
    const list = { sections: [{ key: 'independent_nodes', servers: [
      { id: 'x-1', name: evil, shortName: evil, city: '<i>city</i>', countryCode: 'XX', tier: 'pro', access: { allowed: true } }] }],
    quickConnect: { nodeId: 'x-1' }, autoSelectAvailable: false };
    const s = await open(browser, screens({ LoadServersFrom: list, GetConnectionMode: { mode: 'manual', nodeId: 'x-1' }, GetRecentServers: [] }), '#servers');
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.serverRow[data-node-id="x-1"]');
      assert.equal(await s.page.textContent('.serverRow[data-node-id="x-1"] .rowName'), evil);
      assert.equal(await s.page.locator('.serversView img, .serversView b, .serversView i').count(), 0);
      assert.equal(await s.page.locator('.serverRow[data-node-id="x-1"] svg.flagGlyph').count(), 1, 'an unknown country shows the globe');
      assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
      await shot(s.page, 'servers-text-only');
    } finally { await s.close(); }
  });

  scenario('servers: a list of 20,000 nodes opens at once and draws more as it scrolls', async (browser) => {
    const servers = [];
    for (let i = 0; i < 20000; i++) {
      servers.push({ id: `n-${i}`, name: `Node ${i}`, countryCode: 'DE', city: 'Frankfurt', tier: 'pro', access: { allowed: true } });
    }
    const list = { sections: [{ key: 'independent_nodes', servers }], quickConnect: { nodeId: 'n-0' }, autoSelectAvailable: false };
    const s = await open(browser, screens({ LoadServersFrom: list, GetConnectionMode: { mode: 'manual', nodeId: 'n-0' }, GetRecentServers: [] }));
    try {
      await bootState(s.page, 'ready');
      const opened = await s.page.evaluate(async () => {
        const began = performance.now();
        document.querySelector('.tab[data-tab="servers"]').click();
        while (!document.querySelector('.serverRow[data-node-id="n-0"]')) await new Promise((r) => requestAnimationFrame(r));
        return performance.now() - began;
      });
      assert.ok(opened < 1000, `the tab took ${Math.round(opened)} ms`);
      const rows = () => s.page.locator('.serverGroup .serverRow').count();
      const first = await rows();
      assert.ok(first > 0 && first <= 200, `${first} rows drawn at first`);
      assert.equal(await s.page.textContent('.serverGroup .groupHeader .count'), '20000', 'the header counts every node');
      await s.page.evaluate(() => document.querySelector('.moreRows').scrollIntoView());
      await s.page.waitForFunction((n) => document.querySelectorAll('.serverGroup .serverRow').length > n, first);
      await s.page.fill('.searchBox', 'Node 19999');
      await s.page.waitForSelector('.serverRow[data-node-id="n-19999"]');
    } finally { await s.close(); }
  });

  scenario('servers: the shared-only dialog shows the first time only', async (browser) => {
    const list = JSON.parse(JSON.stringify(screenServers));
    list.sections[1].servers[0].access = { allowed: true, upgradePrompt: true };
    const s = await open(browser, screens({ LoadServersFrom: list, GetRecentServers: [], SetConnectionMode: null }), '#servers');
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.serverRow[data-node-id="free-jp"] .rowMain');
      await s.page.waitForSelector('.sharedOnlyDialog');
      assert.equal(await s.page.textContent('.sharedOnlyDialog h2'), 'Shared nodes only');
      await shot(s.page, 'servers-shared-only');
      await s.page.click('.sharedOnlyDialog button.secondary');
      await s.page.waitForSelector('.tabView[data-view="home"]');
      assert.ok(s.standin.calls.some((c) => c.name === 'SetConnectionMode' && c.args[0] === 'manual' && c.args[1] === 'free-jp'));
      assert.equal(await s.page.evaluate(() => localStorage.getItem('zelmar.release.lastSelectedServerId')), null);
      await s.page.click('.tab[data-tab="servers"]');
      await s.page.click('.serverRow[data-node-id="free-jp"] .rowMain');
      await s.page.waitForSelector('.tabView[data-view="home"]');
      assert.equal(await s.page.locator('.sharedOnlyDialog').count(), 0);
    } finally { await s.close(); }
  });

  scenario('home: the 80 % quota reminder', async (browser) => {
    const s = await open(browser, screens({
      RestoreSession: { isLoggedIn: true, userId: 'u1', isGuest: false },
      GetTrafficState: { isUnlimited: false, isExhausted: false, trafficUsed: 850, trafficLimit: 1000, trafficRemaining: 150, quotaCycleId: 'c7' },
    }));
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.quotaReminder[data-level="80"]');
      assert.equal(await s.page.textContent('.quotaReminder h2'), '80% of free traffic used');
      await s.page.waitForFunction(() => localStorage.getItem('zelmar.release.quotaReminder.u1') === '{"cycle:c7":[80]}');
      await shot(s.page, 'home-quota-80');
      await s.page.click('.quotaReminder .dismiss');
      await s.page.waitForSelector('.quotaReminder', { state: 'detached' });
    } finally { await s.close(); }
  });
}
