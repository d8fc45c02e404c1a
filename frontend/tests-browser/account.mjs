// Browser scenarios of the account tab, its sheets, sign-in, diagnostics and
// the reporting consent dialog.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const answers = JSON.parse(readFileSync(new URL('../../tests/data/bridge/app-answers.json', import.meta.url), 'utf8'));

const reporting = { usage_analytics: true, crash_reports: false, consent_version: 1, needs_consent: false };

export function addAccountScenarios({ scenario, open, base, bootState, shot }) {
  const guest = (over = {}) => base({
    RestoreSession: answers.session.guest, GetSessionState: answers.sessionState.guest, GetReportingPreferences: reporting,
    GetUserProfile: { id: answers.session.guest.userId, isGuest: true, status: 'active' },
    GetTrafficState: { isUnlimited: false, isExhausted: false, trafficUsed: 734_000_000, trafficLimit: 2_000_000_000, trafficRemaining: 1_266_000_000, stateVersion: 3, shouldPromptUpgrade: false },
    GetLaunchContext: { autostart: false, windowShown: true, launchAtLoginSupported: true },
    GetDesktopSettings: answers.settings.default,
    GetAppConfig: { channel: 'release', features: { diagnosticsUploadEnabled: true, routingEnabled: true, keepConnectedEnabled: true } },
    ...over,
  });
  const signedIn = (over = {}) => guest({
    RestoreSession: answers.session.signedIn, GetSessionState: answers.sessionState.signedIn,
    GetUserProfile: {
      id: answers.session.signedIn.userId, email: answers.session.signedIn.userEmail, isGuest: false, emailVerified: true, status: 'active',
      isPremium: true, premiumAccessSource: 'paid', premiumPaidProvider: 'stripe', premiumPaidStripeKind: 'card_subscription', premiumExpiresAt: '2027-03-01T00:00:00Z',
    },
    GetDevices: { devices: [
      { id: 'd1', name: 'Work laptop', platform: 'linux', deviceModel: 'ThinkPad X1', osVersion: 'Debian 12', isCurrent: true, status: 'active', canRename: true, canRemove: false },
      { id: 'd2', name: '<b>Phone</b>', platform: 'android', status: 'active', canRename: false, canRemove: true },
    ], deviceCount: 2, deviceLimit: 5 },
    ...over,
  });

  scenario('account as a guest', async (browser) => {
    const s = await open(browser, guest(), '#account');
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.accountView');
      assert.equal(await s.page.textContent('.accountHeading .badge2'), 'Guest');
      assert.equal(await s.page.locator('.summaryCard').count(), 0);
      assert.match(await s.page.textContent('.bindCard'), /Bind email/);
      assert.equal(await s.page.textContent('.supportCard .mono'), 'e3b0c442...b855aa');
      assert.equal(await s.page.textContent('.usageValue'), '734.0 MB / 2.00 GB');
      assert.equal(await s.page.getAttribute('[data-setting-id="allow-lan"]', 'aria-checked'), 'true');
      assert.equal(await s.page.locator('[data-setting-id="connect-on-launch"]').count(), 0, 'connect on launch needs launch at login');
      assert.equal(await s.page.locator('[data-setting-id="kill-switch"]').count(), 0, 'no kill switch row on Linux');
      assert.equal(await s.page.textContent('[data-setting-id="language"] .rowValue'), 'English');
      assert.match(await s.page.textContent('.accountView'), /PRIVACY & SECURITY/);
      assert.equal(await s.page.textContent('.dangerGroup .rowTitle'), 'Clear session');
      assert.deepEqual(s.errors, []);
      await shot(s.page, 'account-guest');
      // Copying the identifier reads "Copied" for a moment.
      await s.page.click('.supportCard .copyButton');
      await s.page.waitForFunction(() => /Copied/.test(document.querySelector('.supportCard .copyButton')?.textContent ?? ''));
    } finally { await s.close(); }
  });

  scenario('account signed in, then in Persian', async (browser) => {
    let settings = { ...answers.settings.default };
    const s = await open(browser, signedIn({
      GetDesktopSettings: () => settings,
      SaveDesktopSettings: ([next]) => { settings = { ...next }; return settings; },
    }), '#account');
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.summaryCard');
      assert.equal(await s.page.textContent('.summaryValue'), 'mina@example.com');
      assert.match(await s.page.textContent('.summaryCard'), /Active · Synced/);
      assert.match(await s.page.textContent('.membershipCard'), /VIP \(paid\)/);
      assert.match(await s.page.textContent('.membershipCard'), /VIP until March 1, 2027/);
      assert.equal(await s.page.textContent('.dangerGroup [data-setting-id="logout"] .rowTitle'), 'Sign out');
      await s.page.waitForSelector('.deviceRow[data-device-id="d2"]');
      assert.equal(await s.page.textContent('.deviceHeader'), 'Devices2/5');
      assert.equal(await s.page.textContent('.deviceRow[data-device-id="d1"] .secondaryLine'), 'ThinkPad X1 · Debian 12 · linux');
      assert.equal(await s.page.textContent('.deviceRow[data-device-id="d2"] strong'), '<b>Phone</b>');
      assert.equal(await s.page.locator('.deviceRow b').count(), 0, 'a device name is text, never markup');
      await shot(s.page, 'account-signed-in');
      await s.page.click('[data-setting-id="language"]');
      await s.page.waitForSelector('.sheet[data-sheet="language"]');
      await shot(s.page, 'sheet-language');
      await s.page.click('.choice[data-value="fa"]');
      await s.page.waitForSelector('.frame[lang="fa"][dir="rtl"]');
      await s.page.waitForSelector('.toast');
      assert.equal(await s.page.textContent('.toastText'), 'تنظیمات ذخیره شد');
      assert.equal(settings.language, 'fa');
      assert.equal(await s.page.textContent('[data-setting-id="language"] .rowValue'), 'فارسی');
      assert.equal(await s.page.textContent('.deviceHeader span:last-child'), '۲/۵');
      await s.page.waitForSelector('.toast', { state: 'detached', timeout: 5000 });
      await s.page.evaluate(() => document.querySelector('.tabView')?.scrollTo(0, 0));
      await shot(s.page, 'account-signed-in-fa');
    } finally { await s.close(); }
  });

  scenario('a setting change while connected asks first; a failed save restores it', async (browser) => {
    const s = await open(browser, guest({
      GetConnectionState: 'connected',
      GetCurrentConnection: { nodeId: 'jp-1', autoSelect: false },
      SaveDesktopSettings: { $error: { kind: 'network', message: 'offline', networkCode: 'N1' } },
    }), '#account');
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('[data-setting-id="allow-lan"]');
      const dialogs = [];
      s.page.on('dialog', (d) => { dialogs.push(d.message()); void (dialogs.length === 1 ? d.dismiss() : d.accept()); });
      await s.page.click('[data-setting-id="allow-lan"]');
      await s.page.waitForFunction(() => true);
      assert.deepEqual(dialogs, ['Reconnect now to apply the change?']);
      assert.equal(s.standin.calls.filter((c) => c.name === 'SaveDesktopSettings').length, 0, 'a refusal calls nothing');
      await s.page.click('[data-setting-id="allow-lan"]');
      await s.page.waitForSelector('.toast');
      assert.equal(dialogs.length, 2);
      assert.equal(await s.page.textContent('.toastText'), "Failed to save settings. Try again shortly: Your device is offline. Check Wi-Fi or mobile data. We'll retry automatically when you're back online.");
      assert.equal(await s.page.getAttribute('[data-setting-id="allow-lan"]', 'aria-checked'), 'true', 'the previous position is back');
    } finally { await s.close(); }
  });
}
