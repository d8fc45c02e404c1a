// The account tab's actions on the frame: saving settings, the reporting
// choices, sign-in completion, sign-out and account deletion.
import { normalizeError } from './apperror';
import { errorText, helpArticle } from './errors';
import type { FrameController } from './frame';
import { emptyServerList, noDevices } from './frame/state';
import { SettingsSaver } from './account';
import type { Preferences, SessionOutput } from '../generated/records';

const savers = new WeakMap<FrameController, SettingsSaver>();

/** The frame's one settings saver (the confirmation is the web view's script dialog). */
export function settingsSaver(frame: FrameController, confirm: (text: string) => boolean = (text) => window.confirm(text)): SettingsSaver {
  let saver = savers.get(frame);
  if (!saver) {
    saver = new SettingsSaver({
      settings: () => frame.state.settings,
      connectionState: () => frame.state.connectionState,
      confirm: (text) => confirm(text),
      save: (s) => frame.backend.saveDesktopSettings(s),
      apply: (s) => frame.applySettings(s),
      reloadServers: () => void frame.loadServers(false, true, 'background_refresh'),
      toast: (m) => frame.showToast(m),
      busy: (on) => frame.store.set({ settingsBusy: on }),
    });
    savers.set(frame, saver);
  }
  return saver;
}

// Reporting preferences.

async function reportingCall(frame: FrameController, first: () => Promise<unknown>) {
  if (frame.state.reportingBusy) return;
  frame.store.set({ reportingBusy: true, reportingError: '' });
  try {
    await first();
    const prefs = await frame.backend.getReportingPreferences();
    frame.store.set({ reporting: prefs });
  } catch {
    frame.store.set({ reportingError: frame.t('reporting.saveFailed') });
  } finally {
    frame.store.set({ reportingBusy: false });
  }
}

export function toggleReporting(frame: FrameController, which: 'usage_analytics' | 'crash_reports') {
  const r: Partial<Preferences> = frame.state.reporting ?? {};
  const usage = which === 'usage_analytics' ? !r.usage_analytics : !!r.usage_analytics;
  const crash = which === 'crash_reports' ? !r.crash_reports : !!r.crash_reports;
  return reportingCall(frame, () => frame.backend.setReportingPreferences(usage, crash));
}

/** The consent dialog's "continue": acknowledge, then read the preferences again. */
export function acknowledgeConsent(frame: FrameController) {
  return reportingCall(frame, () => frame.backend.acknowledgeReportingConsent());
}

// Sign-in, sign-out and deletion.

function forgetServerCache(frame: FrameController) {
  frame.storage.remove('cachedServers');
  frame.storage.remove('lastSelectedServerId');
}

/** The login sheet's steps after `VerifyLoginCode` answered with a session. */
export async function afterLogin(frame: FrameController, session: SessionOutput | undefined): Promise<void> {
  const b = frame.backend;
  const before = frame.identityKey;
  frame.setSession(session);
  forgetServerCache(frame);
  const changed = frame.identityKey !== before;
  if (changed) frame.store.set({ profile: undefined, trafficState: undefined, servers: emptyServerList() });
  frame.showToast(frame.t(session?.mergeStatus === 'pending' ? 'login.mergePending' : 'toast.emailBound'));
  const id = frame.identityKey;
  const same = () => frame.identityKey === id;
  const profile = await b.getUserProfile().catch(() => undefined);
  if (!same()) return;
  frame.store.set({ profile });
  const ts = await b.getTrafficState().catch(() => undefined);
  if (!same()) return;
  frame.store.set({ trafficState: profile?.trafficState ?? ts });
  const servers = await b.getCachedServers().catch(() => emptyServerList());
  if (!same()) return;
  frame.store.set({ servers: servers ?? emptyServerList() });
  const state = await b.getConnectionState().catch(() => 'disconnected');
  if (!same()) return;
  frame.store.set({ connectionState: state || 'disconnected' });
  await frame.loadDevices();
}

export async function signOut(frame: FrameController): Promise<void> {
  const b = frame.backend;
  let session: SessionOutput;
  try {
    session = await b.logout();
  } catch (e) {
    const err = normalizeError(e);
    if (err.kind === 'logout_disconnect_failed') frame.showToast(frame.t('tunnel.logoutDisconnectFailed'));
    else frame.showToast(errorText(err, frame.t), helpArticle(err));
    return;
  }
  if (session?.disconnectWarning) frame.showToast(frame.t('tunnel.logoutDisconnectFailed'));
  frame.abandonLoads();
  frame.store.set({ serversLoading: false, serversFailed: false });
  frame.setSession(session);
  frame.store.set({
    profile: undefined, trafficState: undefined, devices: noDevices(), sheet: undefined, progress: undefined,
    currentConnection: undefined, connectedNodeId: '', connectedAuto: false,
  });
  forgetServerCache(frame);
  frame.store.set({ servers: emptyServerList(), bootState: 'loginRequired' });
  frame.clearCheckout();
  const [st, state] = await Promise.all([b.getSessionState().catch(() => undefined), b.getConnectionState().catch(() => undefined)]);
  frame.store.set({ sessionState: st, ...(state ? { connectionState: state } : {}) });
}

export async function deleteAccount(frame: FrameController): Promise<void> {
  const b = frame.backend;
  const session = await b.deleteAccount();
  frame.setSession(session);
  frame.store.set({ profile: undefined, devices: noDevices() });
  const state = await b.getConnectionState().catch(() => undefined);
  if (state) frame.store.set({ connectionState: state });
  forgetServerCache(frame);
  const servers = await b.getGroupedServers().catch(() => emptyServerList());
  frame.store.set({ servers: servers ?? emptyServerList() });
  frame.showToast(frame.t('toast.accountDeleted'));
  if (session?.isLoggedIn) frame.reboot();
}
