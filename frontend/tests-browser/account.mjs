// Browser scenarios of the account tab, its sheets, sign-in, diagnostics and
// the reporting consent dialog.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const answers = JSON.parse(readFileSync(new URL('../../tests/data/bridge/app-answers.json', import.meta.url), 'utf8'));

const reporting = { usage_analytics: true, crash_reports: false, consent_version: 1, needs_consent: false };

export function addAccountScenarios({ scenario, open, base, bootState, shot }) {
  const guest = (over = {}) => base({
    RestoreSession: answers.session.guest, GetSessionState: answers.sessionState.guest, GetReportingPreferences: reporting,
    GetUserProfile: answers.profile.guest,
    GetTrafficState: { isUnlimited: false, isExhausted: false, trafficUsed: 734_000_000, trafficLimit: 2_000_000_000, trafficRemaining: 1_266_000_000, stateVersion: 3, shouldPromptUpgrade: false },
    GetLaunchContext: { autostart: false, windowShown: true, launchAtLoginSupported: true },
    GetDesktopSettings: answers.settings.default,
    GetAppConfig: { channel: 'release', flags: { diagnosticsUploadEnabled: true, routingEnabled: true, keepConnectedEnabled: true } },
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
      assert.equal(await s.page.textContent('.supportCard .mono'), answers.session.guest.userId);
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

  scenario('sign-in gate with its cooldown', async (browser) => {
    const s = await open(browser, guest({
      RestoreSession: answers.session.signedOut,
      EnsureSession: { $error: { kind: 'login_required', message: 'sign in' } },
      GetSessionState: answers.sessionState.loginRequired,
      RequestLoginCode: (_a, i) => (i === 0 ? { ...answers.otp.relative, resendAfter: 3 } : { $error: { kind: 'rate_limited', message: 'slow' } }),
      VerifyLoginCode: { $error: { kind: 'otp_invalid', message: 'bad code' } },
    }));
    try {
      await bootState(s.page, 'loginRequired');
      await s.page.waitForSelector('.gate.signIn[data-login-reason="session_expired"]');
      assert.equal(await s.page.textContent('.gate.signIn h1'), 'Sign in to Zelmar');
      assert.equal(await s.page.textContent('.gate.signIn .gateBody'), 'Your session expired.');
      assert.equal(await s.page.inputValue('.codeForm input[type="email"]'), 'mina@example.com', 'the last e-mail is filled in');
      assert.equal(await s.page.locator('.continueGuest').count(), 1);
      assert.equal(await s.page.textContent('.codeForm button[type="submit"]'), 'Send code');
      await s.page.click('.codeForm button[type="submit"]');
      await s.page.waitForSelector('.codeForm button[data-form-button="login.resendIn"]');
      assert.match(await s.page.textContent('.codeForm button[type="submit"]'), /^Resend in [123]s$/);
      assert.equal(await s.page.isDisabled('.codeForm button[type="submit"]'), true);
      assert.match(await s.page.textContent('.formMessage'), /Code sent/);
      assert.equal(await s.page.textContent('.codeForm > .helpLink'), 'Enter the 6-digit code we sent to your email');
      await shot(s.page, 'sign-in-gate-cooldown');
      await s.page.waitForSelector('.codeForm button[data-form-button="login.resend"]', { timeout: 6000 });
      // A second code while the service limits the rate: 30 seconds without retryAfter.
      await s.page.click('.codeForm button[type="submit"]');
      await s.page.waitForFunction(() => /Too many attempts/.test(document.querySelector('.formMessage')?.textContent ?? ''));
      assert.match(await s.page.textContent('.codeForm button[type="submit"]'), /^Resend in (30|29)s$/);
      assert.deepEqual(s.standin.calls.filter((c) => c.name === 'RequestLoginCode').map((c) => c.args), [['mina@example.com'], ['mina@example.com']]);
      assert.equal(s.standin.calls.filter((c) => c.name === 'ResendLoginCode').length, 0, 'every code is asked for the same way');
      await s.page.fill('.codeForm input[inputmode="numeric"]', '123456');
      assert.equal(await s.page.textContent('.codeForm button[type="submit"]'), 'Verify and bind');
      await s.page.click('.codeForm button[type="submit"]');
      await s.page.waitForFunction(() => /wrong or expired/.test(document.querySelector('.formMessage')?.textContent ?? ''));
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'VerifyLoginCode').args, ['mina@example.com', '123456']);
      assert.equal(await s.page.locator('.toast').count(), 0, 'form errors stay in the form');
      await shot(s.page, 'sign-in-gate-invalid-code');
    } finally { await s.close(); }
  });

  scenario('the gate for an e-mail sign-in offers no way to continue', async (browser) => {
    const s = await open(browser, guest({
      RestoreSession: answers.session.signedOut, EnsureSession: { $error: { kind: 'login_required', message: 'sign in' } },
      GetSessionState: answers.sessionState.emailLoginRequired, GetDesktopSettings: { ...answers.settings.default, language: 'fa' },
    }));
    try {
      await bootState(s.page, 'loginRequired');
      await s.page.waitForSelector('.gate.signIn[data-login-reason="email_login_required"]');
      assert.equal(await s.page.locator('.continueGuest').count(), 0);
      assert.equal(await s.page.getAttribute('.frame', 'dir'), 'rtl');
      await shot(s.page, 'sign-in-gate-fa');
    } finally { await s.close(); }
  });

  scenario('password change and sign-out', async (browser) => {
    const s = await open(browser, signedIn({
      ChangePassword: {},
      Logout: answers.session.signedOut,
      GetSessionState: (_a, i) => (i < 3 ? answers.sessionState.signedIn : answers.sessionState.loginRequired),
    }), '#account');
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.summaryCard button');
      await s.page.waitForSelector('.sheet[data-sheet="changePassword"]');
      const submit = '.sheet button[type="submit"]';
      assert.equal(await s.page.isDisabled(submit), true, 'both fields are required');
      await s.page.fill('.sheet input >> nth=0', 'correct horse');
      await s.page.fill('.sheet input >> nth=1', 'correct hose');
      await s.page.click(submit);
      await s.page.waitForSelector('.sheet .errorLine');
      assert.equal(await s.page.textContent('.sheet .errorLine'), 'The passwords do not match');
      assert.equal(s.standin.calls.filter((c) => c.name === 'ChangePassword').length, 0, 'mismatched passwords never call');
      await shot(s.page, 'sheet-password-mismatch');
      await s.page.fill('.sheet input >> nth=1', 'correct horse');
      await s.page.click(submit);
      await s.page.waitForSelector('.sheet', { state: 'detached' });
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'ChangePassword').args, ['correct horse']);
      await s.page.click('[data-setting-id="logout"]');
      await bootState(s.page, 'loginRequired');
      await s.page.waitForSelector('.gate.signIn');
      assert.equal(await s.page.evaluate(() => localStorage.getItem('zelmar.release.lastSelectedServerId')), null);
      await shot(s.page, 'signed-out-gate');
    } finally { await s.close(); }
  });

  scenario('the routing sheet in rule mode with the add-rule panel', async (browser) => {
    let prefs = { mode: 'rules', selectedTemplateId: 'bypass-cn', routingEnabled: true, userRules: [
      { type: 'field', outboundTag: 'direct', domain: ['domain:intranet.example'] },
      { type: 'field', outboundTag: 'teleport', ip: ['10.0.0.0/8'] },
    ], applied: { mode: 'rules', templateId: 'bypass-cn' } };
    const s = await open(browser, guest({
      GetRoutingPreferences: () => prefs,
      SaveRoutingPreferences: ([input]) => { prefs = { ...prefs, ...input, pendingReason: 'connection_active' }; return prefs; },
      GetRoutingTemplates: [
        { id: 'builtin.smart-routing', name: 'Smart', defaultOutbound: 'proxy' },
        { id: 'bypass-cn', name: 'China Direct', displayName: 'China direct', displayDescription: 'Chinese sites go direct', iconEmoji: '🇨🇳', recommended: true, effectSummary: '<i>1,204 domains</i> direct' },
        { id: 'hidden', name: 'Hidden', displayHidden: true },
      ],
      GetGeoAssetStatus: { directory: '/var/lib/zelmar/geo', ready: false, files: [{ name: 'geoip.dat', ready: false }, { name: 'geosite.dat', ready: true }] },
    }), '#account');
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.settingRow:has-text("Routing")');
      await s.page.waitForSelector('.sheet[data-sheet="routing"] .choice[data-template-id="bypass-cn"]');
      assert.deepEqual(await s.page.$$eval('.choice[data-mode]', (b) => b.map((x) => x.dataset.mode)), ['global', 'rules', 'direct']);
      assert.equal(await s.page.getAttribute('.choice[data-mode="rules"]', 'aria-checked'), 'true');
      assert.match(await s.page.textContent('.routingStatus'), /Currently active: Rules · China direct/);
      await s.page.waitForFunction(() => /Missing geo data: geoip\.dat/.test(document.querySelector('.geoRow')?.textContent ?? ''));
      assert.equal(await s.page.textContent('.geoRow button'), 'Download');
      assert.equal(await s.page.locator('.choice[data-template-id="hidden"]').count(), 0);
      assert.equal(await s.page.locator('.templates i').count(), 0, 'template texts are text');
      assert.match(await s.page.textContent('.choice[data-template-id="bypass-cn"]'), /Chinese sites go direct · Recommended<i>1,204 domains<\/i> direct/);
      assert.deepEqual(await s.page.$$eval('.ruleRow', (r) => r.map((x) => x.textContent)), ['domain:intranet.exampleDomain · Direct×', '10.0.0.0/8IP · Proxy×']);
      await shot(s.page, 'sheet-routing-rules');
      await s.page.click('.addRule');
      await s.page.waitForSelector('[data-panel="add-rule"]');
      assert.equal(await s.page.isDisabled('[data-panel="add-rule"] > button.primary'), true);
      assert.equal(await s.page.getAttribute('[data-panel="add-rule"] input', 'placeholder'), 'example.com or domain:example.com');
      await s.page.fill('[data-panel="add-rule"] input', '  example.org ');
      await s.page.click('[data-action="direct"]');
      await shot(s.page, 'sheet-routing-add-rule');
      await s.page.click('[data-panel="add-rule"] > button.primary');
      await s.page.waitForSelector('.ruleRow:has-text("domain:example.org")');
      const saved = s.standin.calls.filter((c) => c.name === 'SaveRoutingPreferences').at(-1).args[0];
      assert.deepEqual(saved, { mode: 'rules', selectedTemplateId: 'bypass-cn', userRules: [
        { type: 'field', outboundTag: 'direct', domain: ['domain:intranet.example'] },
        { type: 'field', outboundTag: 'proxy', ip: ['10.0.0.0/8'] },
        { type: 'field', outboundTag: 'direct', domain: ['domain:example.org'] },
      ] });
      await s.page.waitForSelector('.toast');
      assert.equal(await s.page.textContent('.toastText'), 'Not applied. The current connection keeps its previous configuration.');
    } finally { await s.close(); }
  });

  scenario('diagnostics consent, collecting and success', async (browser) => {
    const verboseUntil = new Date(Date.now() + 2500).toISOString();
    const expiresAt = new Date(Date.now() + 3_600_000).toISOString();
    let accepted = false;
    const s = await open(browser, guest({
      GetDiagnosticsStatus: () => ({ enabled: true, request: accepted ? { id: 'req-1', status: 'accepted', verboseUntil, expiresAt } : { id: 'req-1', status: 'pending', verboseUntil, expiresAt } }),
      RespondDiagnosticsRequest: ([id, yes]) => { accepted = yes; return { enabled: true, request: { id, status: 'accepted', verboseUntil, expiresAt } }; },
      UploadDiagnostics: { code: 'ZX-4411-KQ', expiresAt },
      TrackFeatureUse: {},
    }));
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.diagnosticsDialog[data-phase="consent"]');
      assert.match(await s.page.textContent('.diagnosticsDialog'), /Support asked for diagnostics from this device\./);
      assert.match(await s.page.textContent('.diagnosticsDialog'), /Detailed logging stays on until /);
      assert.equal(await s.page.locator('.diagnosticsDialog button:has-text("Not now")').count(), 1);
      await shot(s.page, 'diagnostics-consent');
      await s.page.click('.diagnosticsDialog button:has-text("Agree and send")');
      await s.page.waitForSelector('.diagnosticsDialog[data-phase="collecting"]');
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'RespondDiagnosticsRequest').args, ['req-1', true]);
      await shot(s.page, 'diagnostics-collecting');
      await s.page.click('.diagnosticsDialog button:has-text("Upload now")');
      await s.page.waitForSelector('.diagnosticsDialog[data-phase="success"]');
      assert.equal(await s.page.inputValue('.codeField'), 'ZX-4411-KQ');
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'UploadDiagnostics').args, ['requested', '', 'req-1']);
      const track = s.standin.calls.findIndex((c) => c.name === 'TrackFeatureUse');
      assert.ok(track >= 0 && track < s.standin.calls.findIndex((c) => c.name === 'UploadDiagnostics'), 'the feature use is tracked first');
      await shot(s.page, 'diagnostics-success');
      await s.page.keyboard.press('Escape');
      await s.page.waitForSelector('.diagnosticsDialog', { state: 'detached' });
    } finally { await s.close(); }
  });

  scenario('feedback with the logs attached', async (browser) => {
    const s = await open(browser, guest({ GetDiagnosticsStatus: { enabled: true }, SubmitFeedback: { feedbackId: 'fb-1' } }), '#account');
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.settingRow:has-text("Send feedback")');
      await s.page.waitForSelector('.diagnosticsDialog[data-dialog="feedback"] .feedbackForm');
      await s.page.click('.feedbackForm button[type="submit"]');
      await s.page.waitForSelector('.diagnosticsDialog .errorLine');
      assert.equal(await s.page.textContent('.diagnosticsDialog .errorLine'), 'Please write a message.');
      await s.page.fill('.feedbackForm input[type="text"]', 'Slow in the evening');
      await s.page.fill('.feedbackForm textarea', 'Tokyo is slow after 8 pm.');
      await shot(s.page, 'feedback-form');
      await s.page.click('.feedbackForm button[type="submit"]');
      await s.page.waitForSelector('.diagnosticsDialog .successLine');
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'SubmitFeedback').args, [{ type: 'bug', subject: 'Slow in the evening', message: 'Tokyo is slow after 8 pm.', attachDiagnostics: true }]);
    } finally { await s.close(); }
  });

  scenario('the reporting consent dialog', async (browser) => {
    let prefs = { usage_analytics: false, crash_reports: false, consent_version: 0, needs_consent: true };
    const s = await open(browser, guest({
      GetDesktopSettings: { ...answers.settings.default, language: 'ar' },
      GetReportingPreferences: () => prefs,
      SetReportingPreferences: ([usage, crash]) => { prefs = { ...prefs, usage_analytics: usage, crash_reports: crash }; return {}; },
      AcknowledgeReportingConsent: () => { prefs = { ...prefs, consent_version: 1, needs_consent: false }; return {}; },
    }));
    try {
      await bootState(s.page, 'ready');
      await s.page.waitForSelector('.consentDialog');
      assert.equal(await s.page.getAttribute('.consentDialog', 'dir'), 'rtl');
      assert.equal(await s.page.evaluate(() => document.querySelector('.tabBar')?.hasAttribute('inert')), true, 'the rest of the page is inert');
      await s.page.keyboard.press('Escape');
      assert.equal(await s.page.locator('.consentDialog').count(), 1, 'Escape does nothing');
      await s.page.click('.consentDialog [data-setting-id="crash-reports"]');
      await s.page.waitForFunction(() => document.querySelector('.consentDialog [data-setting-id="crash-reports"]')?.getAttribute('aria-checked') === 'true');
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'SetReportingPreferences').args, [false, true]);
      await shot(s.page, 'reporting-consent-ar');
      await s.page.click('.consentDialog button.primary');
      await s.page.waitForSelector('.consentDialog', { state: 'detached' });
      assert.equal(await s.page.evaluate(() => document.querySelector('.tabBar')?.hasAttribute('inert')), false);
    } finally { await s.close(); }
  });

  scenario('the sandbox notice of a connect error exports logs and dismisses', async (browser) => {
    const s = await open(browser, guest({
      ConnectAuto: { $error: { kind: 'sandbox_permission', message: 'CAP_NET_ADMIN' } },
      ExportDebugLogs: '/home/mina/zelmar-logs.zip',
    }));
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.powerControl');
      await s.page.waitForSelector('.sandboxNotice');
      assert.deepEqual(await s.page.$$eval('.sandboxNotice button', (b) => b.map((x) => x.textContent)), ['Export logs', 'Dismiss']);
      await s.page.click('.sandboxNotice button:has-text("Export logs")');
      await s.page.waitForSelector('.toast');
      assert.equal(await s.page.textContent('.toastText'), 'Logs exported to /home/mina/zelmar-logs.zip');
      await shot(s.page, 'sandbox-notice');
      await s.page.click('.sandboxNotice button:has-text("Dismiss")');
      await s.page.waitForSelector('.sandboxNotice', { state: 'detached' });
    } finally { await s.close(); }
  });

  for (const language of ['zh-Hans', 'ar', 'tr']) {
    scenario(`account signed in, in ${language}: nothing past the window's edge`, async (browser) => {
      const s = await open(browser, signedIn({ GetDesktopSettings: { ...answers.settings.default, language }, GetDiagnosticsStatus: { enabled: true } }), '#account');
      try {
        await bootState(s.page, 'ready');
        await s.page.waitForSelector('.deviceRow');
        assert.equal(await s.page.getAttribute('.frame', 'lang'), language);
        assert.deepEqual(await s.page.evaluate(() => [...document.querySelectorAll('.accountView *')].filter((e) => {
          const r = e.getBoundingClientRect();
          return r.width > 0 && (r.left < -1 || r.right > innerWidth + 1);
        }).map((e) => e.className)), []);
        await shot(s.page, `account-signed-in-${language}`);
        await s.page.evaluate(() => document.querySelector('.tabView')?.scrollTo(0, 10_000));
        await shot(s.page, `account-signed-in-${language}-end`);
      } finally { await s.close(); }
    });
  }

  scenario('a routing save that fails keeps the saved rules and the typed one', async (browser) => {
    const prefs = { mode: 'rules', selectedTemplateId: 'bypass-cn', routingEnabled: true, userRules: [], applied: { mode: 'rules', templateId: 'bypass-cn' } };
    const s = await open(browser, guest({
      GetRoutingPreferences: prefs, GetRoutingTemplates: [], GetGeoAssetStatus: { ready: true, files: [] },
      SaveRoutingPreferences: { $error: { kind: 'internal', message: 'disk full' } },
    }), '#account');
    try {
      await bootState(s.page, 'ready');
      await s.page.click('.settingRow:has-text("Routing")');
      await s.page.waitForSelector('.sheet .addRule');
      assert.match(await s.page.textContent('.templates'), /No templates/);
      await s.page.click('.addRule');
      await s.page.fill('[data-panel="add-rule"] input', '10.1.0.0/16');
      await s.page.click('[data-rule-type="ip"]');
      await s.page.click('[data-panel="add-rule"] > button.primary');
      await s.page.waitForSelector('[data-panel="add-rule"] .errorLine');
      assert.equal(await s.page.textContent('[data-panel="add-rule"] .errorLine'), 'Could not save routing');
      assert.equal(await s.page.inputValue('[data-panel="add-rule"] input'), '10.1.0.0/16');
      assert.deepEqual(s.standin.calls.find((c) => c.name === 'SaveRoutingPreferences').args[0].userRules, [{ type: 'field', outboundTag: 'proxy', ip: ['10.1.0.0/16'] }]);
      await s.page.click('[data-panel="add-rule"] .panelHeader button');
      await s.page.waitForSelector('.ruleList');
      assert.match(await s.page.textContent('.ruleList'), /No custom rules/);
    } finally { await s.close(); }
  });
}
