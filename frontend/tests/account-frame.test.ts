// The account actions and the frame rules they lean on, against a scripted backend.
import { beforeAll, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { FrameController } from '../src/lib/frame';
import { MemoryStorage } from '../src/lib/store';
import { afterLogin, acknowledgeConsent, deleteAccount, settingsSaver, signOut, toggleReporting } from '../src/lib/accountActions';
import { statusBarKey } from '../src/lib/home';
import { diagnosticsScope } from '../src/lib/diagnostics';
import { loadAllLanguages } from '../src/lib/i18n';
import { FakeClock, backendError, flush, scriptedBackend, type Answer } from './fakes';

beforeAll(() => loadAllLanguages());

const answers = JSON.parse(readFileSync(new URL('../../tests/data/bridge/app-answers.json', import.meta.url), 'utf8'));

function base(over: Record<string, Answer> = {}): Record<string, Answer> {
  return {
    GetAppInfo: { version: '2.3.4', storageScope: 'zelmar.dev' },
    GetReportingPreferences: { usage_analytics: false, crash_reports: true, consent_version: 1, needs_consent: false },
    RestoreSession: answers.session.signedIn,
    EnsureSession: answers.session.signedIn,
    CheckOrphanTunnel: { state: 'none' },
    GetAppConfig: { channel: 'release' },
    GetConnectionState: 'disconnected',
    GetRoutingPreferences: { mode: 'global' },
    GetDesktopSettings: answers.settings.default,
    GetCheckoutStatus: { state: 'idle' },
    GetTrafficState: answers.trafficState.signedIn,
    GetUserProfile: answers.profile.signedIn,
    GetDevices: answers.devices.signedIn,
    GetCachedServers: { sections: [] },
    LoadServersFrom: { sections: [] },
    GetSessionState: answers.sessionState.signedIn,
    GetConnectionMode: { mode: 'auto', nodeId: '' },
    GetLaunchContext: { autostart: false, windowShown: true },
    GetDiagnosticsStatus: { enabled: true },
    ...over,
  };
}

async function boot(answersOver: Record<string, Answer>, hash = '') {
  const fake = scriptedBackend(answersOver);
  const clock = new FakeClock();
  const storage = new MemoryStorage();
  const frame = new FrameController({ backend: fake.backend, storage, clock, hash });
  frame.start();
  await clock.advance(0);
  await flush();
  return { frame, clock, storage, ...fake };
}

describe('the App\'s session record', () => {
  it('a restored signed-in session starts without EnsureSession', async () => {
    const { frame, count } = await boot(base());
    expect(frame.state.bootState).toBe('ready');
    expect(count('EnsureSession')).toBe(0);
  });
  it('a restored signed-out session asks EnsureSession', async () => {
    const { frame, count } = await boot(base({ RestoreSession: answers.session.signedOut }));
    expect(frame.state.bootState).toBe('ready');
    expect(count('EnsureSession')).toBe(1);
  });
});

describe('status bar', () => {
  it.each([
    [{ recovering: true, ladder: { level: 'S1' } }, 'connected', 'recoveryLadder.switching'],
    [{ recovering: true, ladder: { level: 'S2' } }, 'connected', 'recoveryLadder.switching'],
    [{ recovering: true, ladder: { level: 'S3' } }, 'connecting', 'recoveryLadder.searching'],
    [{ recovering: true }, 'connected', 'connection.recovering'],
    [{ recovering: false, ladder: { level: 'S3' } }, 'connected', 'status.connected'],
    [undefined, 'disconnected', 'status.disconnected'],
  ])('recovery %o while %s reads %s', (recovery, state, key) => expect(statusBarKey(recovery, state)).toBe(key));
});

describe('repair runner', () => {
  it('does nothing when nothing is pending', async () => {
    const { frame, count } = await boot(base({ RepairBackgroundService: {} }));
    await frame.runRepair();
    expect(count('RepairBackgroundService')).toBe(0);
    frame.parkForRepair(() => undefined);
    await frame.runRepair();
    expect(count('RepairBackgroundService')).toBe(1);
  });
});

describe('diagnostics follow the identity', () => {
  it.each([
    [answers.session.signedIn, { generation: 4 }, `${answers.session.signedIn.userId}:4`],
    [{ deviceId: 'dev-1' }, undefined, 'dev-1:0'],
    [{}, { generation: 2 }, ''],
  ])('session %o, state %o: scope %s', (session, st, want) => expect(diagnosticsScope(session, st)).toBe(want));

  it('refreshes at once and every 30 seconds; opening waits for it to be enabled', async () => {
    const { frame, clock, count, fire } = await boot(base());
    await flush();
    expect(frame.diagnostics?.currentScope).toBe(`${answers.session.signedIn.userId}:${answers.sessionState.signedIn.generation}`);
    const first = count('GetDiagnosticsStatus');
    expect(first).toBeGreaterThan(0);
    await clock.advance(29_000);
    expect(count('GetDiagnosticsStatus')).toBe(first);
    await clock.advance(1_000);
    expect(count('GetDiagnosticsStatus')).toBe(first + 1);
    fire('diagnostics:open');
    expect(frame.diagnostics?.state).toMatchObject({ dialog: 'diagnostics', trigger: 'user', phase: 'consent' });
    frame.diagnostics?.close();
    frame.windowFocused();
    await flush();
    expect(count('GetDiagnosticsStatus')).toBe(first + 2);
    frame.stop();
    await clock.advance(60_000);
    expect(count('GetDiagnosticsStatus')).toBe(first + 2);
  });
});

describe('account actions', () => {
  it('sign-out applies the answered session and goes to the login gate', async () => {
    const { frame, calls, storage, clock } = await boot(base({ Logout: answers.session.logoutWarning, GetDevices: { devices: [{ id: 'd1' }], deviceCount: 1, deviceLimit: 3 } }), '#account');
    storage.setItem('zelmar.dev.lastSelectedServerId', 'jp-1');
    frame.store.set({ sheet: 'routing' });
    await signOut(frame);
    const s = frame.state;
    expect(s.bootState).toBe('loginRequired');
    expect(s.toast?.message).toBe('Disconnect failed. Please try again.');
    expect([s.session, s.profile, s.trafficState, s.sheet, s.devices]).toEqual([answers.session.logoutWarning, undefined, undefined, undefined, { devices: [], deviceCount: 0, deviceLimit: 1 }]);
    expect(storage.getItem('zelmar.dev.lastSelectedServerId')).toBeNull();
    const after = calls.slice(calls.findIndex((c) => c.name === 'Logout')).map((c) => c.name);
    expect(after).toContain('GetSessionState');
    expect(after).toContain('GetConnectionState');
    expect(after).not.toContain('GetDevices');
    await clock.advance(0);
  });

  it.each([
    [{ kind: 'logout_disconnect_failed', message: 'x' }, 'Disconnect failed. Please try again.', undefined],
    [{ kind: 'login_required', message: 'x' }, "Your login expired. Sign in again or continue with this device's account.", 31],
  ])('a failed sign-out (%o) toasts and keeps the session', async (record, text, article) => {
    const { frame } = await boot(base({ Logout: backendError(record) }));
    await signOut(frame);
    expect([frame.state.toast?.message, frame.state.toast?.article, frame.state.bootState]).toEqual([text, article, 'ready']);
  });

  it('account deletion applies the answered session, resets the devices and toasts', async () => {
    const { frame, count } = await boot(base({ DeleteAccount: answers.session.guest, GetGroupedServers: { sections: [{ key: 'x', servers: [] }] } }));
    await deleteAccount(frame);
    expect(frame.state.session).toEqual(answers.session.guest);
    expect(frame.state.devices).toEqual({ devices: [], deviceCount: 0, deviceLimit: 1 });
    expect(frame.state.servers).toEqual({ sections: [{ key: 'x', servers: [] }] });
    expect(frame.state.toast?.message).toBe('Account deleted');
    expect(count('GetAppInfo')).toBe(2); // the logged-in answer re-runs the boot
  });

  it('after a sign-in the account reloads in order and a merge is announced', async () => {
    const { frame, calls } = await boot(base({ RestoreSession: answers.session.guest, GetUserProfile: { id: answers.session.mergePending.userId, trafficState: { trafficUsed: 1 } }, GetDevices: { devices: [], deviceCount: 0, deviceLimit: 5 } }));
    const from = calls.length;
    await afterLogin(frame, answers.session.mergePending);
    expect(frame.state.toast?.message).toBe('Merging your guest data…');
    expect(frame.state.trafficState).toEqual({ trafficUsed: 1 });
    expect(calls.slice(from).map((c) => c.name)).toEqual(['GetUserProfile', 'GetTrafficState', 'GetCachedServers', 'GetConnectionState', 'GetDevices']);
  });

  it('reporting switches flip one choice and re-read; a failure shows the error line', async () => {
    let fail = false;
    const { frame, calls } = await boot(base({
      SetReportingPreferences: () => (fail ? backendError({ kind: 'network' }) : {}),
      AcknowledgeReportingConsent: {},
    }));
    await toggleReporting(frame, 'usage_analytics');
    expect(calls.find((c) => c.name === 'SetReportingPreferences')?.args).toEqual([true, true]);
    fail = true;
    await toggleReporting(frame, 'crash_reports');
    expect(frame.state.reportingError).toBe('Could not save your choice');
    await acknowledgeConsent(frame);
    expect(frame.state.reportingError).toBe('');
    expect(calls.filter((c) => c.name === 'GetReportingPreferences')).toHaveLength(3);
  });

  it('the saver is the frame\'s one saver, and a saved language applies', async () => {
    const { frame, count } = await boot(base({ SaveDesktopSettings: (s: object) => s }));
    const saver = settingsSaver(frame, () => true);
    expect(settingsSaver(frame)).toBe(saver);
    await saver.save({ language: 'ar' });
    expect(frame.state.settings.language).toBe('ar');
    expect(frame.state.toast?.message).toBe('تم حفظ الإعدادات');
    await flush();
    expect(count('LoadServersFrom')).toBe(2);
  });
});
