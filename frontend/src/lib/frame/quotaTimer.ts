// The traffic-state timer: while connected to a metered node with quota
// reminders active, GetTrafficState every 60 seconds, one fetch at a time.
import type { FrameController } from '../frame';
import { activeNodeKind, cycleName, eligible, readShown, reminderIdentity, timerRuns } from '../quota';
import { findNode } from './state';

export const QUOTA_FETCH_MS = 60_000;

export class QuotaTimer {
  private timer: unknown;
  private planKey = '';
  private lastFetch = 0;
  private fetching = false;

  constructor(private readonly frame: FrameController) {}

  /** The timer's plan as a key (account, node, session), or undefined when it stops. */
  plan(): string | undefined {
    const f = this.frame;
    const s = f.state;
    const identity = reminderIdentity({ bootState: s.bootState, sessionState: s.sessionState, session: s.session, profile: s.profile, trafficFromSession: !!s.trafficState });
    if (!identity) return undefined;
    const kind = activeNodeKind(s.currentConnection?.nodeId === s.connectedNodeId ? s.currentConnection : findNode(s.servers, s.connectedNodeId));
    const ok = eligible({ trafficState: s.trafficState, premium: !!s.profile?.isPremium, quotaFlag: s.flags.freeTrafficQuotaEnabled !== false, trafficExceeded: !!s.recovery?.trafficExceeded });
    const key = `quotaReminder.${identity}`;
    const shown = readShown(f.storage.get(key))[cycleName(s.trafficState, new Date())] ?? [];
    if (!timerRuns({ connectionState: s.connectionState, nodeKind: kind, scope: key, eligible: ok, shown90: shown.includes(90) })) return undefined;
    return [identity, s.connectedNodeId, kind, f.accountRevision, s.sessionState?.generation ?? ''].join('|');
  }

  /** Follows the state: a new plan starts the wait afresh, no plan stops the timer. */
  replan() {
    const plan = this.plan() ?? '';
    if (plan === this.planKey) return;
    this.planKey = plan;
    this.clear();
    if (!plan) return;
    this.lastFetch = this.frame.clock.now();
    this.schedule(QUOTA_FETCH_MS);
  }

  /** The window became visible: an overdue fetch runs at once, otherwise the wait is planned again. */
  wake() {
    if (!this.planKey || this.fetching) return;
    this.schedule(QUOTA_FETCH_MS - (this.frame.clock.now() - this.lastFetch));
  }

  private clear() {
    if (this.timer !== undefined) this.frame.clock.clearTimeout(this.timer);
    this.timer = undefined;
  }

  private schedule(ms: number) {
    this.clear();
    const plan = this.planKey;
    this.timer = this.frame.clock.setTimeout(() => { this.timer = undefined; void this.fetch(plan); }, Math.max(0, ms));
  }

  private async fetch(plan: string) {
    if (this.fetching || plan !== this.planKey) return;
    this.fetching = true;
    try {
      const ts = await this.frame.backend.getTrafficState().catch(() => undefined);
      if (ts && plan === this.planKey && this.plan() === plan) this.frame.store.set({ trafficState: ts });
    } finally {
      this.fetching = false;
      this.lastFetch = this.frame.clock.now();
      if (plan === this.planKey) this.schedule(QUOTA_FETCH_MS);
    }
  }
}
