// What the home view shows for the connection values: heading, the line under
// it, progress texts while a connect runs, the shield card, the route and the
// recovery strips. Pure functions of the values; the view only draws them.
import { formatDuration } from './i18n';

import type { ConnectProgress, RecoveryStatusOutput } from '../generated/records';

type Recovery = Partial<RecoveryStatusOutput> | undefined;

/** Seconds since a progress record's start (0 when missing or unreadable). */
export function elapsedSince(startedAt: unknown, nowMs: number): number {
  if (typeof startedAt !== 'string' && typeof startedAt !== 'number') return 0;
  const t = new Date(startedAt).getTime();
  if (!Number.isFinite(t)) return 0;
  return Math.max(0, Math.floor((nowMs - t) / 1000));
}

/** The text key while an automatic connect runs, by elapsed seconds and the soft notice. */
export function autoProgressKey(seconds: number, softNotice: boolean): string {
  if (seconds >= 120) return 'ladder.progressLast';
  if (seconds >= 30 || softNotice) return 'ladder.progressBusy';
  if (seconds >= 10) return 'ladder.progressSearch';
  return 'ladder.progressStart';
}

const PHASE_KEYS: Record<string, string> = {
  configuring: 'progress.configuring', connecting: 'progress.connecting', probing: 'progress.probing', switching: 'progress.switching',
};

export interface ProgressInput { shownState: string; progress: ConnectProgress | undefined; autoOn: boolean; nowMs: number }

export const isAutoRun = ({ shownState, progress, autoOn }: Omit<ProgressInput, 'nowMs'>) =>
  shownState === 'connecting' && (!!progress?.autoSelect || autoOn) && progress?.phase !== 'failed';

/** The progress text key, or undefined when none shows. */
export function progressKey(input: ProgressInput): string | undefined {
  const p = input.progress;
  if (isAutoRun(input)) return autoProgressKey(elapsedSince(p?.startedAt, input.nowMs), !!p?.softNotice);
  return p ? PHASE_KEYS[p.phase] : undefined;
}

/** Whether "ladder.vipEntry" shows. */
export function vipEntryVisible(input: ProgressInput & { premium: boolean }): boolean {
  const p = input.progress;
  if (input.premium || !isAutoRun(input) || !p?.autoSelect || p?.pool !== 'free_shared' || p?.phase === 'failed') return false;
  return !!p.softNotice || elapsedSince(p.startedAt, input.nowMs) >= 30;
}

/** The shown state; "booting" while the connection state is not known yet (the page claims nothing meanwhile). */
export function shownState(actionState: string, recovery: Recovery, connectionState: string, connectionKnown = true): string {
  if (actionState) return actionState;
  if (recovery?.recovering) return 'connecting';
  return connectionKnown ? connectionState : 'booting';
}

export function headingKey(recovery: Recovery, state: string): string {
  if (recovery?.recovering) {
    const level = recovery?.ladder?.level;
    if (level === 'S1' || level === 'S2') return 'recoveryLadder.switching';
    if (level === 'S3') return 'recoveryLadder.searching';
    return 'connection.recovering';
  }
  switch (state) {
    case 'connected': return 'connection.protected';
    case 'connecting': return 'connection.connecting';
    case 'disconnecting': return 'connection.disconnecting';
    case 'failed': return 'connection.failed';
    case 'booting': return '';
    default: return 'connection.unprotected';
  }
}

/** The status bar's connection text: the recovery ladder level's text while recovering. */
export const statusBarKey = (recovery: Recovery, connectionState: string, connectionKnown = true): string =>
  recovery?.recovering ? headingKey(recovery, 'connecting') : !connectionKnown ? '' : connectionState === 'connected' ? 'status.connected' : 'status.disconnected';

/** The text button under the heading (when the state is neither connected nor disconnecting). */
export function toggleLineKey(state: string, paused: boolean, progress: string | undefined): string {
  if (paused) return 'home.disconnect';
  if (progress) return progress;
  switch (state) {
    case 'booting': return '';
    case 'connected': return 'home.tapDisconnect';
    case 'connecting': return 'connection.connecting';
    case 'disconnecting': return 'connection.disconnecting';
    default: return 'home.tapConnect';
  }
}

export function shield(state: string, killSwitchBlocking: boolean) {
  if (state === 'booting' && !killSwitchBlocking) return { cls: 'pending', title: '', detail: '- - -', button: false };
  const cls = state === 'connected' ? 'safe' : state === 'connecting' || state === 'disconnecting' || killSwitchBlocking ? 'pending' : 'danger';
  const title = killSwitchBlocking ? 'connection.killSwitchBlocking'
    : state === 'connected' ? 'home.protected' : state === 'connecting' ? 'home.securing' : state === 'disconnecting' ? 'connection.disconnecting' : 'home.ipExposure';
  const detail = killSwitchBlocking || state === 'connecting' || state === 'disconnecting' ? '- - -' : state === 'connected' ? 'home.encrypted' : 'status.disconnected';
  return { cls, title, detail, button: state === 'disconnected' || state === 'failed' };
}

/** The connection timer: hours, minutes and seconds in the language's numerals. */
export const timerText = (language: string, sinceMs: number | undefined, nowMs: number): string =>
  formatDuration(language, sinceMs === undefined ? 0 : Math.floor((nowMs - sinceMs) / 1000));

export interface ButtonInput { shownState: string; bootReady: boolean; busy: boolean; paused: boolean }

export function connectButton({ shownState: s, bootReady, busy, paused }: ButtonInput) {
  const active = s === 'connected' || s === 'connecting' || paused;
  return {
    label: active ? 'home.disconnect' : 'home.connect',
    busy: !bootReady || busy || s === 'connecting' || s === 'disconnecting' || s === 'booting',
    disabled: !bootReady || s === 'disconnecting' || s === 'booting' || (busy && s !== 'connecting'),
  };
}

/** Whether the network-recovery strip shows, and which parts. */
export function recoveryStrip(input: { recovery: Recovery; serviceUnavailable: boolean; connectionState: string; busy: boolean }) {
  const r = input.recovery ?? {};
  const blocking = !!r.killSwitchBlocking;
  const unreachable = input.serviceUnavailable && !r.sandboxPermission;
  const active = input.connectionState !== 'disconnected' || input.busy;
  const takeover = !!r.otherVpnTakeover && input.connectionState === 'disconnected' && !input.busy;
  return {
    visible: blocking || unreachable || active || takeover,
    stopButton: blocking || unreachable || active,
    blocking, unreachable, takeover,
  };
}
