// The one backend wrapper the frame and every screen hold. Each operation calls
// one bound App method by identifier and fails only with an AppError.
import { Methods, type MethodName } from '../generated/methods';
import type { MethodResults } from '../generated/records';
import { AppError, normalizeError } from './apperror';
import type { Runtime } from './runtime';

const list = <T>(v: T[] | null | undefined): T[] => (Array.isArray(v) ? v : []);

export class Backend {
  constructor(readonly runtime: Runtime) {}

  // The answer is typed as the record the App method writes (generated from
  // the C++ field tables), so a read of a key the App never writes fails tsc.
  async call<K extends MethodName>(name: K, ...args: unknown[]): Promise<MethodResults[K]> {
    const m = Methods[name];
    try {
      if (typeof window === 'undefined' || typeof document === 'undefined') {
        throw new AppError({ kind: 'internal', message: 'the shell page runtime is unavailable' });
      }
      return (await this.runtime.call(m.id, args)) as MethodResults[K];
    } catch (e) {
      throw normalizeError(e);
    }
  }

  /** Runs fn; the calls it makes before returning go to the shell as one request (each still answers on its own). */
  together<T>(fn: () => T): T { return this.runtime.gather ? this.runtime.gather(fn) : fn(); }

  emit(name: string, data?: unknown) { this.runtime.emit(name, data); }
  on(name: string, cb: (data: unknown) => void) { return this.runtime.on(name, (e) => cb(e.data)); }
  openURL(url: string) { this.runtime.openURL(url); }

  // Session and account
  restoreSession() { return this.call('RestoreSession'); }
  ensureSession() { return this.call('EnsureSession'); }
  continueAsGuest() { return this.call('ContinueAsGuest'); }
  retrySessionRepair() { return this.call('RetrySessionRepair'); }
  getSessionState() { return this.call('GetSessionState'); }
  takeGuestIdentityNotice() { return this.call('TakeGuestIdentityNotice'); }
  logout() { return this.call('Logout'); }
  deleteAccount() { return this.call('DeleteAccount'); }
  requestLoginCode(email: string) { return this.call('RequestLoginCode', email); }
  resendLoginCode(email: string) { return this.call('ResendLoginCode', email); }
  verifyLoginCode(email: string, code: string) { return this.call('VerifyLoginCode', email, code); }
  changePassword(pw: string) { return this.call('ChangePassword', pw); }
  getUserProfile() { return this.call('GetUserProfile'); }
  getCachedUserProfile() { return this.call('GetCachedUserProfile'); }
  refreshEntitlements() { return this.call('RefreshEntitlements'); }
  getDevices() { return this.call('GetDevices'); }
  renameDevice(id: string, name: string) { return this.call('RenameDevice', id, name); }
  removeDevice(id: string) { return this.call('RemoveDevice', id); }

  // Servers, connection and tunnel
  getGroupedServers() { return this.call('GetGroupedServers'); }
  getCachedServers() { return this.call('GetCachedServers'); }
  loadServers(force: boolean, background: boolean, trigger = '') { return this.call('LoadServersFrom', force, background, trigger); }
  getRecentServers() { return this.call('GetRecentServers'); }
  clearRecentServers() { return this.call('ClearRecentServers'); }
  connectRecentServer(key: string) { return this.call('ConnectRecentServer', key); }
  getConnectionMode() { return this.call('GetConnectionMode'); }
  setConnectionMode(mode: 'auto' | 'manual', nodeId = '') { return this.call('SetConnectionMode', mode, nodeId); }
  connectNode(id: string) { return this.call('ConnectNode', id); }
  connectAuto(trigger: 'list' | 'auto_reconnect') { return this.call('ConnectAuto', trigger); }
  respondAutoSelectPrompt(accept: boolean) { return this.call('RespondAutoSelectPrompt', accept); }
  stopTunnel(reason = 'user') { return this.call('StopTunnel', reason); }
  recoverNetworkAccess() { return this.call('RecoverNetworkAccess'); }
  reconcileConnection() { return this.call('ReconcileConnection'); }
  getConnectionState() { return this.call('GetConnectionState'); }
  getCurrentConnection() { return this.call('GetCurrentConnection'); }
  getConnectProgress() { return this.call('GetConnectProgress'); }
  getTrafficStats() { return this.call('GetTrafficStats'); }
  getTrafficState() { return this.call('GetTrafficState'); }
  repairBackgroundService() { return this.call('RepairBackgroundService'); }
  checkOrphanTunnel(trigger: string) { return this.call('CheckOrphanTunnel', trigger); }
  confirmTunnelPath(trigger: string) { return this.call('ConfirmTunnelPath', trigger); }
  reportNetworkError(code: string, trigger: string, shown: boolean, reason = '') { return this.call('ReportNetworkError', code, trigger, shown, reason); }
  getLaunchContext() { return this.call('GetLaunchContext'); }
  connectOnLaunch() { return this.call('ConnectOnLaunch'); }
  prepareLaunchConnect(input: { lastSelectedNodeId: string; uiReady: boolean }) { return this.call('PrepareLaunchConnect', input); }
  getRoutingPreferences() { return this.call('GetRoutingPreferences'); }
  saveRoutingPreferences(input: unknown) { return this.call('SaveRoutingPreferences', input); }
  async getDedicatedNodes() { const r = await this.call('GetDedicatedNodes'); return { ...r, nodes: list(r?.nodes) }; }
  async getDedicatedRegions() { const r = await this.call('GetDedicatedRegions'); return { ...r, regions: list(r?.regions) }; }
  createDedicatedNode(region: string, protocol: string, key: string) { return this.call('CreateDedicatedNode', region, protocol, key); }
  getDedicatedNode(id: string) { return this.call('GetDedicatedNode', id); }
  replaceDedicatedNodeIP(id: string) { return this.call('ReplaceDedicatedNodeIP', id); }
  deleteDedicatedNode(id: string) { return this.call('DeleteDedicatedNode', id); }
  quickConnectTarget() { return this.call('QuickConnectTarget'); }
  reconnectNode(id: string) { return this.call('ReconnectNode', id); }
  setSelectedNode(id: string) { return this.call('SetSelectedNode', id); }

  // Recovery and network
  getRecoveryStatus() { return this.call('GetRecoveryStatus'); }
  markStabilityHintTapped() { return this.call('MarkStabilityHintTapped'); }
  switchBlockedLine() { return this.call('SwitchBlockedLine'); }
  retryLadderNow() { return this.call('RetryLadderNow'); }
  getNetworkStatus() { return this.call('GetNetworkStatus'); }
  validateNetworkRecovery() { return this.call('ValidateNetworkRecovery'); }
  openNetworkLogin() { return this.call('OpenNetworkLogin'); }
  openDateTimeSettings() { return this.call('OpenDateTimeSettings'); }

  // Commerce and engagement
  async getSubscriptionPlans(retry = false) { return list(await this.call(retry ? 'RetrySubscriptionPlans' : 'GetSubscriptionPlans')); }
  startDirectCheckout(planId: string, variant: string) { return this.call('StartDirectCheckout', planId, variant); }
  getCheckoutStatus() { return this.call('GetCheckoutStatus'); }
  awaitCheckoutConfirmation(attempt?: number) {
    return attempt === undefined ? this.call('AwaitCheckoutConfirmation') : this.call('AwaitCheckoutAttemptConfirmation', attempt);
  }
  dismissCheckout(attempt?: number) {
    return attempt === undefined ? this.call('DismissCheckout') : this.call('DismissCheckoutAttempt', attempt);
  }
  checkCheckoutEntitlements(attempt: number) { return this.call('CheckCheckoutEntitlements', attempt); }
  openCustomerPortal() { return this.call('OpenCustomerPortal'); }
  refreshCryptoCheckout() { return this.call('RefreshCryptoCheckout'); }
  dismissCryptoCheckout() { return this.call('DismissCryptoCheckout'); }
  startCryptoCheckout(a: string, b: string) { return this.call('StartCryptoCheckout', a, b); }
  ackWelcomeGift(campaignId: string) { return this.call('AckWelcomeGift', campaignId); }
  reportPaywallEvent(event: string, trigger: string, planId: string) { return this.call('ReportPaywallEvent', event, trigger, planId); }
  reportPaywallDismissed(trigger: string, result: string) { return this.call('ReportPaywallDismissed', trigger, result); }
  getNotifications(cursor = '') { return this.call('GetNotifications', cursor); }
  getNotification(id: string) { return this.call('GetNotification', id); }
  markNotificationRead(id: string) { return this.call('MarkNotificationRead', id); }
  deleteNotification(id: string) { return this.call('DeleteNotification', id); }
  markAllNotificationsRead() { return this.call('MarkAllNotificationsRead'); }
  redeemCode(code: string) { return this.call('RedeemCode', code); }
  bindReferralCode(code: string) { return this.call('BindReferralCode', code); }
  getReferralStatus() { return this.call('GetReferralStatus'); }
  claimReferralMilestone(count: number) { return this.call('ClaimReferralMilestone', count); }
  async getRoutingTemplates() { return list(await this.call('GetRoutingTemplates')); }
  getGeoAssetStatus() { return this.call('GetGeoAssetStatus'); }
  updateGeoAssets() { return this.call('UpdateGeoAssets'); }

  // Configuration, update, diagnostics and settings
  getAppInfo() { return this.call('GetAppInfo'); }
  getAppConfig() { return this.call('GetAppConfig'); }
  refreshAppConfig() { return this.call('RefreshAppConfig'); }
  onForeground() { return this.call('OnForeground'); }
  getDesktopSettings() { return this.call('GetDesktopSettings'); }
  getDebugInfo() { return this.call('GetDebugInfo'); }
  exportDebugLogs() { return this.call('ExportDebugLogs'); }
  revealDebugLogs() { return this.call('RevealDebugLogs'); }
  clearDebugLogs() { return this.call('ClearDebugLogs'); }
  async takeDeepLinks() { return list(await this.call('TakeDeepLinks')); }
  saveDesktopSettings(s: unknown) { return this.call('SaveDesktopSettings', s); }
  startDirectUpdate() { return this.call('StartDirectUpdate'); }
  getDirectUpdateStatus() { return this.call('GetDirectUpdateStatus'); }
  cancelDirectUpdate() { return this.call('CancelDirectUpdate'); }
  installDirectUpdate() { return this.call('InstallDirectUpdate'); }
  getReportingPreferences() { return this.call('GetReportingPreferences'); }
  acknowledgeReportingConsent() { return this.call('AcknowledgeReportingConsent'); }
  getDiagnosticsStatus() { return this.call('GetDiagnosticsStatus'); }
  setReportingPreferences(usage: boolean, crash: boolean) { return this.call('SetReportingPreferences', usage, crash); }
  trackFeatureUse(feature: string) { return this.call('TrackFeatureUse', feature); }
  uploadDiagnostics(trigger: string, feedbackId: string, requestId = '') {
    this.trackFeatureUse('diagnostics_upload').catch(() => undefined);
    return this.call('UploadDiagnostics', trigger, feedbackId, requestId);
  }
  respondDiagnosticsRequest(id: string, accept: boolean) { return this.call('RespondDiagnosticsRequest', id, accept); }
  submitFeedback(record: unknown) { return this.call('SubmitFeedback', record); }
}
