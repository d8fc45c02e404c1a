// The orphan-tunnel check: at a cold start it asks up to three more times,
// 3 seconds apart, while the answer is unknown or skipped; then the tunnel
// path is confirmed.
import type { FrameController } from '../frame';
import type { OrphanTunnelOutput } from '../../generated/records';

export const ORPHAN_RETRY_MS = 3000;

export class OrphanCheck {
  /** The cold start's check has run: later checks are named by the tab that asks. */
  firstDone = false;

  constructor(private readonly frame: FrameController) {}

  /** Runs a check; `stale` tells that the boot which asked is no longer the latest. */
  async run(trigger: string, n = 0, stale?: () => boolean): Promise<void> {
    const f = this.frame;
    const b = f.backend;
    let answer: OrphanTunnelOutput | undefined = await b.checkOrphanTunnel(trigger).catch(() => undefined);
    while (trigger === 'cold_start' && n < 3 && (!answer || answer.state === 'unknown' || answer.state === 'skipped')) {
      await new Promise<void>((r) => f.clock.setTimeout(r, ORPHAN_RETRY_MS));
      if (stale?.()) return;
      n++;
      answer = await b.checkOrphanTunnel(trigger).catch(() => undefined);
    }
    if (answer?.state === 'cleaned') {
      f.store.set({ orphanNotice: 'cleaned' });
      const st = await b.getConnectionState().catch(() => 'disconnected');
      f.store.set({ connectionState: st || 'disconnected', connectionKnown: true });
    } else if (answer?.state === 'failed') f.store.set({ orphanNotice: 'failed' });
    else if (answer?.state === 'none' && f.state.orphanNotice === 'failed') f.store.set({ orphanNotice: undefined });
    await b.confirmTunnelPath(trigger).catch(() => undefined);
  }
}
