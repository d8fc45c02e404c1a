// Rules of the direct-update panel.
import type { UpdateStatus as UpdateStatusOutput } from '../generated/records';

export type UpdateState = 'idle' | 'downloading' | 'verifying' | 'ready' | 'installing' | 'failed' | 'cancelled';
/** The App's update status as the panel holds it (the counters may be absent before the first answer). */
export type UpdateStatus = Pick<UpdateStatusOutput, 'state'> & Partial<Omit<UpdateStatusOutput, 'state'>>;

export const INITIAL_UPDATE_STATUS: UpdateStatus = { state: 'idle', receivedBytes: 0, totalBytes: 0 };

export function updatePercent(s: UpdateStatus): number {
  if (s.state === 'ready' || s.state === 'installing' || s.state === 'verifying') return 100;
  const total = Number(s.totalBytes) || 0;
  if (total <= 0) return 0;
  return Math.min(100, Math.max(0, Math.floor(((Number(s.receivedBytes) || 0) / total) * 100)));
}

export function updateErrorKey(code: string | undefined): string {
  switch (code) {
    case 'hash_mismatch': case 'size_mismatch': return 'directUpdate.errorVerify';
    case 'host_not_allowed': case 'invalid_package': return 'directUpdate.errorSource';
    case 'launch_failed': return 'directUpdate.errorLaunch';
    case 'storage': return 'directUpdate.errorStorage';
    case 'cancelled': return 'directUpdate.cancelled';
    default: return 'directUpdate.errorNetwork';
  }
}

export const updatePolls = (s: UpdateStatus) => s.state === 'downloading' || s.state === 'verifying';
