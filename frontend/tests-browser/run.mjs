// Browser tests of the built page against the scripted stand-in shell, in
// Debian's Chromium through playwright-core. Screenshots go to test-artifacts/
// (or the folder PAGE_ARTIFACTS names).
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { startStandin } from './standin.mjs';
import { addScreenScenarios } from './screens.mjs';
import { addAccountScenarios } from './account.mjs';
import { addCommerceScenarios } from './commerce.mjs';

const root = fileURLToPath(new URL('..', import.meta.url));
const dist = join(root, 'dist');
const methodsTs = join(root, 'src', 'generated', 'methods.ts');
const artifacts = process.env.PAGE_ARTIFACTS || join(root, 'test-artifacts');
mkdirSync(artifacts, { recursive: true });

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try { return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim(); } catch { /* next */ }
  }
  return '/usr/bin/chromium';
}

const servers = {
  sections: [{ title: 'VIP', servers: [
    { id: 'jp-1', name: 'Tokyo', shortName: 'Tokyo', countryCode: 'JP' },
    { id: 'sg-1', name: 'Singapore', shortName: 'Singapore', countryCode: 'SG' },
  ] }],
  quickConnect: { nodeId: 'jp-1' }, autoSelectAvailable: true,
};

const base = (over = {}) => ({
  GetAppInfo: { version: '2.3.4', storageScope: 'zelmar.release' },
  GetReportingPreferences: { usageAnalytics: true },
  RestoreSession: { isLoggedIn: true, userId: 'u1', isGuest: true },
  CheckOrphanTunnel: { state: 'none' },
  GetAppConfig: { channel: 'release' },
  GetConnectionState: 'disconnected',
  GetRoutingPreferences: { mode: 'global' },
  GetDesktopSettings: { language: 'en' },
  GetCheckoutStatus: { state: 'idle' },
  GetTrafficState: { isUnlimited: true },
  GetUserProfile: { id: 'u1' },
  GetCachedServers: { sections: [] },
  LoadServersFrom: servers,
  GetSessionState: { phase: 'ready' },
  GetConnectionMode: { mode: 'auto', nodeId: '' },
  GetLaunchContext: { autostart: false, windowShown: true },
  GetRecoveryStatus: { recovering: false },
  GetConnectProgress: { phase: 'idle' },
  GetNetworkStatus: { available: true },
  GetTrafficStats: { bytesSent: 0, bytesRecv: 0 },
  TakeGuestIdentityNotice: false,
  ...over,
});

const INIT = () => {
  window.__sent = [];
  window.webkit = { messageHandlers: { zelmarEvent: { postMessage: (m) => window.__sent.push(m) } } };
};

const scenarios = [];
const scenario = (name, fn) => scenarios.push({ name, fn });

async function open(browser, answers, hash = '') {
  const standin = await startStandin({ dist, methodsTs, answers });
  const context = await browser.newContext({ viewport: { width: 416, height: 716 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text()); });
  await page.addInitScript(INIT);
  await page.goto(standin.url + hash);
  return { page, standin, errors, close: async () => { await context.close(); await standin.close(); } };
}

const bootState = (page, state) => page.waitForSelector(`.frame[data-boot-state="${state}"]`, { timeout: 10_000 });
const shot = async (page, name) => {
  // Let entrance animations finish (the spinner runs forever and is left alone).
  await page.evaluate(() => Promise.all(document.getAnimations()
    .filter((a) => a.effect?.getTiming().iterations !== Infinity).map((a) => a.finished.catch(() => undefined))));
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
};

scenario('booting', async (browser) => {
  const s = await open(browser, base({ GetAppInfo: { $hang: true } }), '#account');
  try {
    await bootState(s.page, 'booting');
    await s.page.waitForSelector('.startup');
    assert.equal(await s.page.locator('.tab[disabled]').count(), 3);
    assert.equal(await s.page.getAttribute('.tabView', 'data-view'), 'home');
    assert.equal(await s.page.title(), 'Tavro');
    await shot(s.page, 'booting');
  } finally { await s.close(); }
});

scenario('ready', async (browser) => {
  const s = await open(browser, base(), '#account');
  try {
    await bootState(s.page, 'ready');
    assert.equal(await s.page.getAttribute('.tabView', 'data-view'), 'account');
    await s.page.click('.tab[data-tab="home"]');
    await s.page.waitForSelector('.tabView[data-view="home"] .powerControl');
    await s.page.waitForFunction(() => [...document.styleSheets].some((x) => /flags/.test(x.href ?? '')));
    await s.page.evaluate(() => new Promise((resolve, reject) => {
      const m = /url\("?([^")]+)"?\)/.exec(getComputedStyle(document.querySelector('.fi-jp')).backgroundImage);
      if (!m) { reject(new Error('no flag image')); return; }
      const img = new Image(); img.onload = () => requestAnimationFrame(() => requestAnimationFrame(resolve)); img.onerror = reject; img.src = m[1];
    }));
    assert.equal(await s.page.getAttribute('.frame', 'lang'), 'en');
    assert.equal(await s.page.getAttribute('.frame', 'dir'), 'ltr');
    assert.match(await s.page.textContent('.statusBar'), /v2\.3\.4/);
    assert.equal(await s.page.locator('.fi.fi-jp').count(), 1);
    assert.deepEqual(s.errors, []);
    await shot(s.page, 'ready');
  } finally { await s.close(); }
});

scenario('forced-update gate', async (browser) => {
  const s = await open(browser, base({
    RestoreSession: { isLoggedIn: false },
    GetAppConfig: { update: { kind: 'forced', currentVersion: '1.2.0', latestVersion: '2.0.0', url: 'https://zelmar.app/download',
      message: 'Security fixes.', messageI18n: { en: 'This release fixes a security problem.' } } },
  }));
  try {
    await bootState(s.page, 'forcedUpdate');
    assert.equal(await s.page.textContent('.gate h1'), 'Zelmar VPN update required');
    assert.match(await s.page.textContent('.gate'), /Version 1\.2\.0 is no longer supported\. Update to 2\.0\.0 to continue\./);
    assert.match(await s.page.textContent('.gateMessage'), /security problem/);
    assert.equal(await s.page.getAttribute('.gate .helpLink', 'href'), 'https://help.zelmar.app/a/109/');
    assert.equal(s.standin.calls.filter((c) => c.name === 'EnsureSession').length, 0);
    await shot(s.page, 'forced-update');
  } finally { await s.close(); }
});

scenario('maintenance in Arabic, right to left', async (browser) => {
  const s = await open(browser, base({
    GetDesktopSettings: { language: 'ar' },
    GetAppConfig: { maintenance: { active: true, message: 'نعود قريبًا بعد الصيانة.' } },
  }));
  try {
    await bootState(s.page, 'maintenance');
    assert.equal(await s.page.getAttribute('.frame', 'dir'), 'rtl');
    assert.equal(await s.page.getAttribute('.frame', 'lang'), 'ar');
    assert.equal(await s.page.textContent('.gate h1'), 'الصيانة جارية');
    assert.equal(await s.page.textContent('.gateMessage'), 'نعود قريبًا بعد الصيانة.');
    assert.equal(await s.page.textContent('.gate button.secondary'), 'إعادة المحاولة');
    await shot(s.page, 'maintenance-ar');
  } finally { await s.close(); }
});

scenario('network notice with Persian digits', async (browser) => {
  const s = await open(browser, base({
    RestoreSession: { isLoggedIn: false },
    EnsureSession: { $error: { kind: 'network', message: 'offline', networkCode: 'N1' } },
    GetCachedServers: servers,
    GetDesktopSettings: { language: 'fa' },
    GetNetworkStatus: { available: false, code: 'N1' },
    ValidateNetworkRecovery: false,
    GetRecoveryStatus: { recovering: false, serviceUnavailable: true },
    RepairBackgroundService: { $error: { kind: 'rate_limited', message: 'slow down', retryAfter: 30 } },
    ConnectAuto: { $error: { kind: 'internal', code: 'LOCAL_SERVICE_UNAVAILABLE', message: 'the background service is not running' } },
  }));
  try {
    await bootState(s.page, 'ready');
    await s.page.waitForSelector('.networkNotice[data-network-code="N1"]');
    assert.equal(await s.page.getAttribute('.networkNotice', 'dir'), 'rtl');
    assert.equal(await s.page.textContent('.networkNotice strong'), 'اتصال اینترنت وجود ندارد');
    // A failed repair shows its wait in Persian digits; the toast moves to the top while the notice shows.
    await s.page.waitForSelector('.serviceNotice');
    // Nothing is parked yet: the repair runner does nothing (no administrator prompt for nothing).
    await s.page.click('.serviceNotice button.primary');
    assert.equal(s.standin.calls.filter((c) => c.name === 'RepairBackgroundService').length, 0);
    // A connect that finds no background service parks itself for the repair.
    await s.page.click('.powerControl');
    await s.page.waitForFunction(() => document.querySelector('.powerControl')?.classList.contains('failed') || !!document.querySelector('.serviceNotice'));
    await s.page.click('.serviceNotice button.primary');
    await s.page.waitForSelector('.toast.raised');
    assert.equal(await s.page.textContent('.toastText'), 'تلاش‌های زیاد. ۳۰ ثانیه دیگر دوباره تلاش کنید.');
    assert.ok(s.standin.calls.some((c) => c.name === 'ReportNetworkError' && c.args[0] === 'N1' && c.args[2] === true));
    await shot(s.page, 'network-notice-fa');
  } finally { await s.close(); }
});

scenario('quit prompt', async (browser) => {
  const s = await open(browser, base());
  try {
    await bootState(s.page, 'ready');
    const payload = { message: 'Zelmar VPN is connected. Disconnect before quitting?', disconnect: 'Disconnect and quit', keep: 'Quit and keep connected', cancel: 'Cancel', language: 'en' };
    await s.page.evaluate((p) => window.__zelmarEmit('app:quit-confirm', p), payload);
    await s.page.waitForSelector('.quitPrompt');
    // The dialog focuses its first button once it is shown.
    await s.page.waitForFunction(() => document.activeElement?.getAttribute('data-choice') != null);
    assert.equal(await s.page.evaluate(() => document.activeElement?.getAttribute('data-choice')), 'keep');
    assert.deepEqual(await s.page.$$eval('.quitActions button', (b) => b.map((x) => x.textContent)), [payload.keep, payload.disconnect, payload.cancel]);
    await s.page.keyboard.press('Tab');
    await s.page.keyboard.press('Tab');
    await s.page.keyboard.press('Tab');
    assert.equal(await s.page.evaluate(() => document.activeElement?.getAttribute('data-choice')), 'keep', 'Tab wraps inside the dialog');
    await s.page.keyboard.press('Shift+Tab');
    assert.equal(await s.page.evaluate(() => document.activeElement?.getAttribute('data-choice')), 'cancel');
    await shot(s.page, 'quit-prompt');
    await s.page.keyboard.press('Escape');
    await s.page.waitForSelector('.quitPrompt', { state: 'detached' });
    assert.deepEqual(await s.page.evaluate(() => window.__sent), [{ name: 'app:quit-choice', data: 'cancel' }]);
    await s.page.evaluate(() => window.__zelmarEmit('app:quit-confirm', { message: 'هل تريد الخروج؟', disconnect: 'قطع الاتصال', keep: 'إبقاء الاتصال', cancel: 'إلغاء', language: 'ar' }));
    await s.page.waitForSelector('.quitPrompt[dir="rtl"]');
    await shot(s.page, 'quit-prompt-ar');
    await s.page.click('button[data-choice="keep"]');
    assert.deepEqual((await s.page.evaluate(() => window.__sent)).at(-1), { name: 'app:quit-choice', data: 'keep' });
  } finally { await s.close(); }
});

scenario('direct-update panel', async (browser) => {
  let installed = false;
  const s = await open(browser, base({
    GetConnectionState: 'connected',
    GetAppConfig: { update: { kind: 'forced', currentVersion: '1.2.0', latestVersion: '2.0.0', url: 'https://zelmar.app/download', directUpdate: { version: '2.0.0', sizeBytes: 50_000_000 } } },
    GetDirectUpdateStatus: (_a, i) => (i < 3 ? { state: 'downloading', version: '2.0.0', receivedBytes: 20_000_000, totalBytes: 50_000_000 } : { state: 'ready', version: '2.0.0', receivedBytes: 50_000_000, totalBytes: 50_000_000 }),
    StopTunnel: () => { assert.equal(installed, false, 'the tunnel stops before the install'); return { status: 'disconnected' }; },
    InstallDirectUpdate: () => { installed = true; return { state: 'installing' }; },
  }));
  try {
    await bootState(s.page, 'forcedUpdate');
    await s.page.waitForSelector('.directUpdate[data-update-state="downloading"]');
    assert.match(await s.page.textContent('.directUpdate'), /Downloading… 40%/);
    assert.equal(await s.page.locator('.gate > .gateActions button.primary').count(), 0, 'no download button with a direct update');
    await shot(s.page, 'direct-update-40');
    await s.page.waitForSelector('.directUpdate[data-update-state="ready"]');
    await s.page.click('.directUpdate button.primary');
    await s.page.waitForSelector('.duConfirm');
    await shot(s.page, 'direct-update-confirm');
    await s.page.click('.duConfirm button.primary');
    await s.page.waitForFunction(() => window.__sent.some((m) => m.name === 'app:update-install-quit'));
    const order = s.standin.calls.map((c) => c.name).filter((n) => n === 'StopTunnel' || n === 'InstallDirectUpdate');
    assert.deepEqual(order, ['StopTunnel', 'InstallDirectUpdate']);
  } finally { await s.close(); }
});

scenario('toast', async (browser) => {
  const s = await open(browser, base());
  try {
    await bootState(s.page, 'ready');
    await s.page.evaluate(() => window.__zelmarEmit('tray:recent-server', { key: 'free-jp', action: 'unavailable' }));
    await s.page.waitForSelector('.toast');
    assert.equal(await s.page.textContent('.toastText'), 'This free location is unavailable right now');
    await shot(s.page, 'toast');
    await s.page.waitForSelector('.toast', { state: 'detached', timeout: 5000 });
  } finally { await s.close(); }
});

scenario('server text is rendered as text', async (browser) => {
  const s = await open(browser, base({ GetAppConfig: { maintenance: { active: true, message: '<img src=x onerror="window.__pwned=1"><b>bold</b>' } } }));
  try {
    await bootState(s.page, 'maintenance');
    assert.equal(await s.page.textContent('.gateMessage'), '<img src=x onerror="window.__pwned=1"><b>bold</b>');
    assert.equal(await s.page.locator('.gateMessage img, .gateMessage b').count(), 0);
    assert.equal(await s.page.evaluate(() => window.__pwned), undefined);
  } finally { await s.close(); }
});

scenario('welcome gift in Arabic', async (browser) => {
  const s = await open(browser, base({
    GetDesktopSettings: { language: 'ar' },
    GetAppConfig: { flags: { welcomeGiftEnabled: true } },
    GetUserProfile: { id: 'u1', welcomeGift: { campaignId: 'spring', days: 2, expiresAt: '2027-01-15T00:00:00Z' } },
    AckWelcomeGift: {},
  }));
  try {
    await bootState(s.page, 'ready');
    await s.page.waitForSelector('.welcome');
    assert.equal(await s.page.textContent('#welcomeTitle'), 'يومين من VIP هدية منا');
    assert.match(await s.page.textContent('.welcome'), /2027/);
    assert.equal(await s.page.evaluate(() => document.activeElement?.textContent), 'جرّبه الآن');
    await s.page.waitForFunction(() => true);
    assert.ok(s.standin.calls.some((c) => c.name === 'AckWelcomeGift' && c.args[0] === 'spring'));
    await shot(s.page, 'welcome-gift-ar');
    await s.page.keyboard.press('Escape');
    await s.page.waitForSelector('.welcome', { state: 'detached' });
    assert.equal(await s.page.evaluate(() => localStorage.getItem('zelmar.release.welcomeGiftShown.u1')), '["spring"]');
  } finally { await s.close(); }
});

scenario('optional update banner', async (browser) => {
  const s = await open(browser, base({
    GetAppConfig: { update: { kind: 'optional', latestVersion: '2.4.0', url: 'https://zelmar.app/download', message: 'Faster connects.', directUpdate: { version: '2.4.0' } } },
    GetDirectUpdateStatus: { state: 'idle' },
  }));
  try {
    await bootState(s.page, 'ready');
    await s.page.waitForSelector('.updateBanner .directUpdate.compact[data-update-state="idle"]');
    assert.match(await s.page.textContent('.updateBanner'), /Zelmar VPN 2\.4\.0 is available\. You can update later\./);
    await shot(s.page, 'optional-update');
    await s.page.click('.updateBanner > button.secondary');
    await s.page.waitForSelector('.updateBanner', { state: 'detached' });
  } finally { await s.close(); }
});

addScreenScenarios({ scenario, open, base, bootState, shot });
addAccountScenarios({ scenario, open, base, bootState, shot });
addCommerceScenarios({ scenario, open, base, bootState, shot });

const browser = await chromium.launch({
  executablePath: findChromium(),
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--lang=en-US'],
});
let passed = 0;
let failed = 0;
// BROWSER_ONLY=<pattern> runs the scenarios whose names match.
const only = process.env.BROWSER_ONLY ? new RegExp(process.env.BROWSER_ONLY) : undefined;
for (const { name, fn } of scenarios) {
  if (only && !only.test(name)) continue;
  try {
    await fn(browser);
    passed++;
    console.log(`ok   ${name}`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}\n${e?.stack ?? e}`);
  }
}
await browser.close();
console.log(`browser tests: ${passed} passed, ${failed} failed; screenshots in ${artifacts}`);
process.exit(failed ? 1 : 0);
